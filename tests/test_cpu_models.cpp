// The models of the CPUs the cross compilers target, and of the even and odd
// bytes of code split over two 8-bit chips, each on 4 KiB of code of another
// package compiled for its CPU (tests/data/cpu/, named in
// solver/models/SOURCES.md; no model learnt from that code): scrambled here
// by a random wiring and solved with the model. Where the model is strong the
// good image is listed.
// Where it is weak (MIPS: unlinked code, whose zeroed fields the linked
// training code lacks, makes it prefer a wrong order of the words), only
// the data map is asked for. ARM, PowerPC's lanes and ARM's odd lane list
// the truth only through their stride tables (the order of the words). None
// of these models was calibrated on code kept apart from its training, so
// none may call a line fixed, however sure its margins look.

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/wiring.h"
#include "solver/blind.h"
#include "tests/oracle.h"
#include "tests/support.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Row {
  const char* cpu;
  bool strong;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.cpu; }

class CpuModel : public testing::TestWithParam<Row> {};

TEST_P(CpuModel, RecoversItsHeldOutCodeOrClaimsNothingWrong) {
  const Row row = GetParam();
  const std::string text = readFile(std::string(ZELKOR_SOURCE_DIR) + "/tests/data/cpu/" + row.cpu + ".bin");
  const Bytes good(text.begin(), text.end());
  ASSERT_EQ(good.size(), 4096u) << "tests/data/cpu/" << row.cpu << ".bin";
  std::mt19937_64 rng(27);
  ConversionSettings truth;
  truth.dataStage = truth.addressStage = true;
  truth.dataMap.resize(8);
  std::iota(truth.dataMap.begin(), truth.dataMap.end(), 0);
  std::shuffle(truth.dataMap.begin(), truth.dataMap.end(), rng);
  truth.addressMap.resize(12);
  std::iota(truth.addressMap.begin(), truth.addressMap.end(), 0);
  std::shuffle(truth.addressMap.begin(), truth.addressMap.end(), rng);
  const Bytes scrambled = oracle::scramble(good, truth);

  BlindRequest request;
  request.scrambled = scrambled;
  request.cpu = row.cpu;
  const BlindReport report = solveBlind(request);
  ASSERT_EQ(report.failure, BlindFailure::none);
  EXPECT_EQ(report.model, row.cpu);
  EXPECT_FALSE(report.calibrated);
  EXPECT_TRUE(report.dataLinesFixed.empty() && report.addressLinesFixed.empty())
      << "verdict " << blindVerdictName(report.verdict);
  EXPECT_NE(report.verdict, BlindVerdict::solved);
  int rank = 0;
  for (std::size_t r = 0; r < report.candidates.size() && rank == 0; ++r)
    if (convertImage(scrambled, report.candidates[r].settings) == good) rank = static_cast<int>(r) + 1;
  // Each score is the whole objective of its image, the stride table's part
  // too: the beam counts the pairs of words level by level, the exchanges
  // over the whole image, and both must agree.
  const BlindModel& model = *std::find_if(blindModels().begin(), blindModels().end(),
                                          [&](const BlindModel& m) { return m.name == row.cpu; });
  for (const BlindCandidate& c : report.candidates) {
    const Bytes image = convertImage(scrambled, c.settings);
    EXPECT_NEAR(c.score, 8.0 - (imageBits(image, model) + strideBits(image, model)) / 4096.0, 1e-4);
  }
  const ConversionSettings& first = report.candidates.front().settings;
  if (!row.strong) {
    const ByteTable want = dataLineTable(truth.dataMap), got = dataLineTable(first.dataMap);
    EXPECT_TRUE(std::all_of(scrambled.begin(), scrambled.end(), [&](uint8_t b) { return want[b] == got[b]; }));
    return;
  }
  EXPECT_GT(rank, 0) << "verdict " << blindVerdictName(report.verdict);
}

INSTANTIATE_TEST_SUITE_P(HeldOut, CpuModel,
                         testing::Values(Row{"arm", true}, Row{"thumb", true}, Row{"mips", false}, Row{"mipsel", false},
                                         Row{"powerpc", true}, Row{"sh", true}, Row{"sparc", true}, Row{"riscv", true},
                                         Row{"avr", true}, Row{"h8300", true}, Row{"hc08", true}, Row{"stm8", true},
                                         Row{"sm83", true}, Row{"68000-even", true}, Row{"68000-odd", true},
                                         Row{"mips-even", false}, Row{"mips-odd", false}, Row{"powerpc-even", true},
                                         Row{"powerpc-odd", true}, Row{"arm-even", true}, Row{"arm-odd", true}),
                         [](const testing::TestParamInfo<Row>& info) {
                           std::string name = info.param.cpu;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// The .model text: version 1 files, of the pair table alone, parse as they
// always did; the stride section after them is optional, and a section of
// the wrong form refuses the whole file rather than leaving a model that
// ranks by half a table.
struct ParseRow {
  const char* what;
  std::string strideSection;  // appended to a version 1 file
  bool parses;
  int stride;
};

std::string rows(int count, char cost) {
  std::string out;
  for (int r = 0; r < count; ++r) out += std::string(256, cost) + "\n";
  return out;
}

TEST(ModelText, TheStrideSectionIsOptionalAndWhole) {
  const std::string version1 = "zelkor-model 1 word\nunigram " + std::string(256, 'W') + "\n" + rows(256, 'G');
  const std::vector<ParseRow> table = {
      {"version 1, no stride section", "", true, 0},
      {"stride of 4-byte words", "stride 4 1\n" + rows(256, 'A'), true, 4},
      {"stride of a lane, weight a half", "stride 2 0.5\n" + rows(256, 'A'), true, 2},
      {"stride not a power of two", "stride 3 1\n" + rows(256, 'A'), false, 0},
      {"no weight", "stride 4\n" + rows(256, 'A'), false, 0},
      {"a weight in a locale's form", "stride 4 0,5\n" + rows(256, 'A'), false, 0},
      {"a row missing", "stride 4 1\n" + rows(255, 'A'), false, 0},
      {"a cost outside the alphabet", "stride 4 1\n" + rows(255, 'A') + std::string(256, '*') + "\n", false, 0},
      {"something else after the pairs", "unigram " + std::string(256, 'W') + "\n", false, 0},
  };
  for (const ParseRow& row : table) {
    const std::optional<BlindModel> m = parseBlindModel(version1 + row.strideSection);
    ASSERT_EQ(m.has_value(), row.parses) << row.what;
    if (!m) continue;
    EXPECT_EQ(m->next.size(), 65536u) << row.what;
    EXPECT_FLOAT_EQ(m->next[3 * 256 + 7], 16 / 4.0f) << row.what;  // 'G': 16 quarters of a bit
    EXPECT_EQ(m->stride, row.stride) << row.what;
    EXPECT_EQ(m->strided.size(), row.stride == 0 ? 0u : 65536u) << row.what;
    if (row.stride != 0) {
      EXPECT_FLOAT_EQ(m->strided[255 * 256 + 1], 10 / 4.0f) << row.what;  // 'A'
    }
    std::vector<uint8_t> image(64);
    std::iota(image.begin(), image.end(), 0);
    // Each pair a stride apart costs 'A' against the byte's own 'W': 2.5 - 8 bits, weighted.
    EXPECT_NEAR(strideBits(image, *m), row.stride == 0 ? 0.0 : m->strideWeight * (64 - row.stride) * (2.5 - 8.0), 1e-3)
        << row.what;
  }
}

}  // namespace
