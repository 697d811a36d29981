// The blind solver shares its pieces among threads: the report must not
// depend on how many there are or how they are scheduled, down to the last
// bit of every score and the map and key standing for each candidate.

#include <gtest/gtest.h>

#include <cstdio>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "solver/blind.h"
#include "tests/blind_images.h"
#include "tests/oracle.h"
#include "tests/support.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string exact(double x) {
  char text[64];
  std::snprintf(text, sizeof text, "%a", x);
  return text;
}

std::string listOf(const std::vector<int>& values) {
  std::string text;
  for (int v : values) text += std::to_string(v) + ",";
  return text + ";";
}

std::string groupsOf(const std::vector<std::vector<int>>& groups) {
  std::string text;
  for (const auto& g : groups) text += listOf(g);
  return text + "|";
}

std::string marginsOf(const std::vector<double>& margins) {
  std::string text;
  for (double m : margins) text += exact(m) + ",";
  return text + ";";
}

// Everything the report says, scores written exactly, one line a part so
// that a difference shows where it is.
std::string described(const BlindReport& r) {
  std::string text = "failure " + std::to_string(static_cast<int>(r.failure)) + " verdict " +
                     blindVerdictName(r.verdict) + " model " + r.model + " calibrated " +
                     std::to_string(r.calibrated) + " neighbours " + exact(r.neighbourBits) + " maps " +
                     std::to_string(r.dataMapsTried) + " orderings " + std::to_string(r.orderings) + "\n";
  for (const ModelFit& f : r.fits) text += "fit " + f.name + " " + exact(f.bitsPerByte) + " " + exact(f.contentBitsPerByte) + "\n";
  for (const BlindCandidate& c : r.candidates)
    text += "candidate " + listOf(c.settings.dataMap) + listOf(c.settings.addressMap) + " keys " +
            std::to_string(c.settings.dataXor) + " " + std::to_string(c.settings.addressXor) + " " + exact(c.score) + "\n";
  text += "data " + groupsOf(r.dataLinesAlike) + groupsOf(r.dataLinesUnordered) + listOf(r.dataLinesFixed) +
          marginsOf(r.dataLineMargins) + listOf(r.dataInversionsUnsure) + "\n";
  text += "address " + groupsOf(r.addressLinesAlike) + groupsOf(r.addressLinesUnordered) + listOf(r.addressLinesFixed) +
          marginsOf(r.addressLineMargins) + listOf(r.addressInversionsUnsure) + "\n";
  return text;
}


Bytes cpuImage(const std::string& cpu, std::size_t size) {
  const std::string text = readFile(std::string(ZELKOR_SOURCE_DIR) + "/tests/data/cpu/" + cpu + ".bin");
  return Bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(size));
}

struct Row {
  const char* kind;
  const char* image;  // of tests/data/cpu/, the prose, or z80 code drawn from its model
  std::size_t size;
  std::vector<int> dataMap, addressMap;
  uint8_t dataKey;
  uint32_t addressKey;
  bool xorKeys;
  bool knownByte;  // one byte of the good image given
  bool byteSum;    // the good image's byte sum given
  int beamWidth = 64;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.kind; }

// One test a row, so that they run side by side: the serial solve with keys
// takes seconds under the sanitizers.
class BlindThreads : public testing::TestWithParam<Row> {};

TEST_P(BlindThreads, AutoGivesTheSameReportOnAnyNumberOfThreads) {
  const Row& row = GetParam();
  std::mt19937_64 rng(3);
  const std::string image = row.image;
  const Bytes good = image == "prose" ? proseBytes(row.size)
                     : image == "z80" ? drawnImage("z80", row.size, row.size, rng)
                                      : cpuImage(image, row.size);
  const Bytes scrambled = oracle::scramble(good, maps(row.dataMap, row.addressMap, row.dataKey, row.addressKey));
  // Enough models that auto screens them and searches more than one whole,
  // few enough to keep the test quick (keys cost most).
  std::vector<BlindModel> models;
  for (const char* name : {"text", "sh", "6502", "z80", "x86", "thumb"})
    if (models.size() < (row.xorKeys ? 3u : 6u)) models.push_back(modelNamed(name));
  BlindRequest request;
  request.scrambled = scrambled;
  request.models = &models;
  request.xorKeys = row.xorKeys;
  if (row.knownByte) request.known = {{37, good[37]}};
  if (row.byteSum) request.byteSum = static_cast<uint8_t>(std::accumulate(good.begin(), good.end(), 0u));
  request.beamWidth = row.beamWidth;
  request.threads = 1;
  const BlindReport serial = solveBlind(request);
  ASSERT_EQ(serial.failure, BlindFailure::none);
  ASSERT_GE(serial.candidates.size(), 2u);
  const std::string expected = described(serial);
  // Keys cost most: one count of threads for them.
  for (int threads : row.xorKeys ? std::vector<int>{5} : std::vector<int>{2, 5}) {
    request.threads = threads;
    EXPECT_EQ(described(solveBlind(request)), expected) << threads << " threads";
  }
}

// With keys each search adds the pairs of a map and a key it chose to the
// shared maps: which pair stands for a table must not depend on which
// search got there first.
INSTANTIATE_TEST_SUITE_P(
    Images, BlindThreads,
    testing::Values(Row{"thumb code and its byte sum", "thumb", 2048, {3, 7, 1, 6, 0, 5, 2, 4},
                        {4, 9, 1, 6, 0, 10, 8, 2, 7, 3, 5}, 0, 0, false, false, true},
                    Row{"text with keys and a known byte", "prose", 1024, {5, 1, 7, 0, 3, 6, 2, 4},
                        {2, 0, 9, 4, 6, 1, 8, 3, 7, 5}, 0x24, 0x201, true, true, false},
                    // the calls of z80 code judged on every wiring of the beam
                    Row{"z80 code", "z80", 2048, {0, 6, 2, 5, 7, 1, 4, 3}, {8, 3, 0, 5, 9, 1, 10, 7, 2, 6, 4}, 0, 0,
                        false, false, false},
                    // a narrow beam leaves the exchanges much to improve, one after another
                    Row{"thumb code, a narrow beam", "thumb", 2048, {6, 2, 0, 5, 3, 7, 1, 4},
                        {4, 9, 1, 6, 0, 10, 8, 2, 7, 3, 5}, 0, 0, false, false, false, 1}));

}  // namespace
