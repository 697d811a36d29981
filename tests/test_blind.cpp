// The blind solver: code drawn from a built-in model and text (this
// project's prose, tests/data/prose.txt) are scrambled here by random maps and recovered from
// their content alone; fill-heavy images report the lines they cannot order;
// random bytes and fill are refused; known bytes and the byte sum constrain;
// the command prints what scripts read.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "batch/commands.h"
#include "engine/engine.h"
#include "solver/blind.h"
#include "tests/blind_images.h"
#include "tests/oracle.h"
#include "tests/support.h"

namespace {

using Bytes = std::vector<uint8_t>;

ConversionSettings randomMaps(int addressBits, std::mt19937_64& rng) {
  ConversionSettings maps;
  maps.dataStage = maps.addressStage = true;
  maps.dataMap.resize(8);
  std::iota(maps.dataMap.begin(), maps.dataMap.end(), 0);
  std::shuffle(maps.dataMap.begin(), maps.dataMap.end(), rng);
  maps.addressMap.resize(static_cast<std::size_t>(addressBits));
  std::iota(maps.addressMap.begin(), maps.addressMap.end(), 0);
  std::shuffle(maps.addressMap.begin(), maps.addressMap.end(), rng);
  return maps;
}

using oracle::scramble;

int rankOf(const BlindReport& report, const Bytes& scrambled, const Bytes& good) {
  for (std::size_t r = 0; r < report.candidates.size(); ++r)
    if (convertImage(scrambled, report.candidates[r].settings) == good) return static_cast<int>(r) + 1;
  return 0;
}

bool sameDataMapOn(const Bytes& scrambled, const std::vector<int>& a, const std::vector<int>& b) {
  const ByteTable x = dataLineTable(a), y = dataLineTable(b);
  return std::all_of(scrambled.begin(), scrambled.end(), [&](uint8_t v) { return x[v] == y[v]; });
}

std::string lineList(const std::vector<int>& lines) {
  std::string text;
  for (int line : lines) text += (text.empty() ? "A" : " A") + std::to_string(line);
  return text;
}

bool contains(const std::vector<int>& lines, int line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The lines the content orders on the first candidate: those in no group.
// A model calibrated on held-out code calls them fixed (8051, text) where
// the image fits as that code did; code drawn from the Z80 model does not
// fit as held-out Z80 code did, so it orders them alike and calls none fixed.
std::vector<int> orderedLines(const std::vector<std::vector<int>>& alike, const std::vector<std::vector<int>>& unordered,
                              int width) {
  std::vector<int> lines;
  for (int line = 0; line < width; ++line) {
    bool grouped = false;
    for (const auto* groups : {&alike, &unordered})
      for (const auto& g : *groups) grouped = grouped || contains(g, line);
    if (!grouped) lines.push_back(line);
  }
  return lines;
}

CommandResult runSolve(const TempDir& dir, std::vector<std::string> args) {
  return runCommandInChild(dir.path, solveCommand, "solve", std::move(args));
}

TEST(Blind, RecoversCodeAndTextScrambledAtRandom) {
  std::mt19937_64 rng(5);
  struct Row {
    const char* name;
    Bytes good;
    const char* model;
    bool calibrated;
    bool fits = true;
  };
  const Row rows[] = {
      {"z80 code, the top quarter fill", drawnImage("z80", 4096, 3072, rng), "z80", true, false},
      {"8051 code", drawnImage("8051", 2048, 2048, rng), "8051", true},
      {"text", proseBytes(4096), "text", true},
  };
  for (const Row& row : rows) {
    for (int draw = 0; draw < 2; ++draw) {
      SCOPED_TRACE(std::string(row.name) + ", draw " + std::to_string(draw));
      const ConversionSettings truth = randomMaps(std::countr_zero(row.good.size()), rng);
      const Bytes scrambled = scramble(row.good, truth);
      BlindRequest request;
      request.scrambled = scrambled;
      const BlindReport report = solveBlind(request);
      ASSERT_EQ(report.failure, BlindFailure::none);
      EXPECT_EQ(report.model, row.model);
      ASSERT_FALSE(report.candidates.empty());
      EXPECT_LE(report.candidates.size(), 10u);
      EXPECT_TRUE(sameDataMapOn(scrambled, report.candidates.front().settings.dataMap, truth.dataMap));
      EXPECT_GT(rankOf(report, scrambled, row.good), 0);
      for (std::size_t k = 1; k < report.candidates.size(); ++k)
        EXPECT_LE(report.candidates[k].score, report.candidates[k - 1].score);
      const int width = std::countr_zero(row.good.size());
      EXPECT_TRUE(contains(orderedLines(report.addressLinesAlike, report.addressLinesUnordered, width), 0));
      EXPECT_EQ(report.calibrated, row.calibrated);
      EXPECT_EQ(contains(report.addressLinesFixed, 0), row.calibrated && row.fits);
    }
  }
}

TEST(Blind, FillHeavyImagesReportTheLinesTheyCannotOrder) {
  std::mt19937_64 rng(9);
  // Code in the lowest eighth and a little at 0x800, fill elsewhere: A9 and
  // A10 only move fill, and the piece at 0x800 (A11) could as well stand at
  // 0x200 or 0x400, fill around it either way.
  Bytes good = drawnImage("z80", 4096, 448, rng);
  const Bytes piece = drawnImage("z80", 64, 64, rng);
  std::copy(piece.begin(), piece.end(), good.begin() + 0x800);
  const ConversionSettings truth = randomMaps(12, rng);
  const Bytes scrambled = scramble(good, truth);
  BlindRequest request;
  request.scrambled = scrambled;
  const BlindReport report = solveBlind(request);
  ASSERT_EQ(report.failure, BlindFailure::none);
  for (int line : {9, 10, 11})
    EXPECT_FALSE(contains(orderedLines(report.addressLinesAlike, report.addressLinesUnordered, 12), line)) << "A" << line;
  // Which of A9 to A11 carries the piece is the content's guess: the other
  // two are alike (or A8 with one of them, where the drawn code ends in fill
  // before 0x100), and they form one unordered group with the lines below
  // them down to where the code's blocks tell their order.
  ASSERT_EQ(report.addressLinesAlike.size(), 1u);
  const std::vector<int>& alike = report.addressLinesAlike.front();
  EXPECT_EQ(alike.size(), 2u);
  EXPECT_TRUE(std::all_of(alike.begin(), alike.end(), [](int line) { return line >= 8; }));
  ASSERT_EQ(report.addressLinesUnordered.size(), 1u);
  const std::vector<int>& group = report.addressLinesUnordered.front();
  ASSERT_GE(group.size(), 3u);
  const int lowest = group.front();
  std::vector<int> upward(static_cast<std::size_t>(12 - lowest)), below(static_cast<std::size_t>(lowest));
  std::iota(upward.begin(), upward.end(), lowest);
  std::iota(below.begin(), below.end(), 0);
  EXPECT_EQ(group, upward);
  EXPECT_TRUE(std::includes(group.begin(), group.end(), alike.begin(), alike.end()));
  // The Z80 model orders these lines but calls none fixed: 64 bytes of
  // drawn code cost less than its held-out code did.
  EXPECT_TRUE(report.calibrated);
  EXPECT_EQ(report.verdict, BlindVerdict::noModel);
  EXPECT_EQ(orderedLines(report.addressLinesAlike, report.addressLinesUnordered, 12), below);
  EXPECT_TRUE(report.addressLinesFixed.empty());
  EXPECT_TRUE(report.dataLinesFixed.empty());
  EXPECT_TRUE(report.dataLinesAlike.empty());
  EXPECT_TRUE(report.dataLinesUnordered.empty());
  // The group's orders, of which each two that only exchange the alike lines give one image.
  uint64_t orders = 1;
  for (std::size_t k = 2; k <= group.size(); ++k) orders *= k;
  EXPECT_EQ(report.orderings, orders / 2);
  // Each of these in the command's words, after the model's line.
  TempDir dir;
  writeFile(dir / "dump.bin", std::string(scrambled.begin(), scrambled.end()));
  const CommandResult r = runSolve(dir, {"--blind", "--cpu", "z80", "--limit", "3", dir / "dump.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("zelkor solve: model: z80 (as asked), "), std::string::npos) << r.err;
  const std::string verdict = r.err.substr(r.err.find("\n") + 1);
  EXPECT_EQ(verdict.rfind("zelkor solve: no model explains this image as code of its CPU: ", 0), 0u) << verdict;
  // The reason is the test it failed: its cost, not its lead.
  const std::string reason = verdict.substr(0, verdict.find("\n"));
  EXPECT_NE(reason.find(" bits a byte under z80, less than the "), std::string::npos) << reason;
  EXPECT_NE(reason.find(" that held-out code of its CPU cost: the model may have learnt from this very code"),
            std::string::npos) << reason;
  EXPECT_EQ(reason.find("less than under"), std::string::npos) << reason;
  EXPECT_EQ(verdict.substr(verdict.find("\n") + 1),
            "zelkor solve: data lines fixed with confidence: none\n"
            "zelkor solve: address lines fixed with confidence: none\n"
            "zelkor solve: address lines " + lineList(alike) +
                " cannot be told apart: exchanging them gives the same image\n"
                "zelkor solve: address lines " + lineList(group) + ": the content cannot order them (exchanging two costs "
                "under 12 bits, or under 24 to 48 among the top three lines, whose exchanges change few neighbouring "
                "bytes)\n"
                "zelkor solve: that leaves " + std::to_string(orders / 2) +
                " orderings; the candidates are the best 3 of them by score\n");
  // The good image is among them where they all fit in the list.
  if (report.orderings <= report.candidates.size()) {
    EXPECT_GT(rankOf(report, scrambled, good), 0);
  }
  // The margins the confidence is measured against: an ordered line's
  // cheapest exchange costs the confidence or more, a line of the unordered
  // group has one that costs less.
  ASSERT_EQ(report.addressLineMargins.size(), 12u);
  for (int line : below) EXPECT_GE(report.addressLineMargins[static_cast<std::size_t>(line)], 12.0) << "A" << line;
  for (int line : group) {
    if (!contains(alike, line)) {
      EXPECT_LT(report.addressLineMargins[static_cast<std::size_t>(line)], 12.0) << "A" << line;
    }
  }
}

// Eight blocks of 256 bytes, each of code drawn from the z80 model padded
// with fill, so that little but the calls orders the blocks: routines that
// each begin after a return, and calls to them, in the first calledBlocks.
Bytes codeWithCalls(std::size_t calledBlocks, std::mt19937_64& rng) {
  Bytes image;
  for (int block = 0; block < 8; ++block) {
    Bytes code = drawnImage("z80", 256, 224, rng);
    image.insert(image.end(), code.begin(), code.end());
  }
  const auto inCode = [&](std::size_t room) { return rng() % calledBlocks * 256 + 1 + rng() % (224 - room); };
  std::vector<std::size_t> routines;
  for (int k = 0; k < 24; ++k) routines.push_back(inCode(1));
  for (int k = 0; k < 80; ++k) {
    const std::size_t at = inCode(3);
    const std::size_t target = routines[rng() % routines.size()];
    image[at] = 0xCD;
    image[at + 1] = static_cast<uint8_t>(target);
    image[at + 2] = static_cast<uint8_t>(target >> 8);
  }
  for (std::size_t at : routines) image[at - 1] = 0xC9;
  return image;
}

// The lines above the blocks' own make few neighbour pairs, most of them
// fill (without the calls the content leaves them unordered); the calls
// whose targets follow returns order those that move them.
TEST(Blind, CallsIntoRoutinesOrderTheTopLines) {
  struct Row {
    const char* name;
    std::size_t calledBlocks;
    std::vector<int> fixed;
    std::vector<std::vector<int>> unordered;
    uint64_t orderings;
  };
  const Row rows[] = {
      {"calls across all blocks", 8, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {}, 1},
      {"calls within the first two", 2, {0, 1, 2, 3, 4, 5, 6, 7, 8}, {{9, 10}}, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::mt19937_64 rng(13);
    const Bytes good = codeWithCalls(row.calledBlocks, rng);
    const ConversionSettings truth = randomMaps(11, rng);
    const Bytes scrambled = scramble(good, truth);
    BlindRequest request;
    request.scrambled = scrambled;
    request.cpu = "z80";
    const BlindReport report = solveBlind(request);
    ASSERT_EQ(report.failure, BlindFailure::none);
    EXPECT_EQ(orderedLines(report.addressLinesAlike, report.addressLinesUnordered, 11), row.fixed);
    EXPECT_EQ(report.addressLinesUnordered, row.unordered);
    EXPECT_TRUE(report.addressLinesAlike.empty());
    EXPECT_EQ(report.orderings, row.orderings);
    EXPECT_TRUE(report.dataLinesUnordered.empty());
    // The Z80 model is not calibrated: it orders the lines and calls none fixed.
    EXPECT_TRUE(report.addressLinesFixed.empty());
    EXPECT_TRUE(report.dataLinesFixed.empty());
    // Where the calls leave two lines unordered, the truth is one of the two orderings listed first.
    EXPECT_GE(rankOf(report, scrambled, good), 1);
    EXPECT_LE(rankOf(report, scrambled, good), static_cast<int>(row.orderings));
  }
}

TEST(Blind, RefusesImagesOfNoUseAndWrongRequests) {
  std::mt19937_64 rng(3);
  Bytes random(8192);
  for (uint8_t& b : random) b = static_cast<uint8_t>(rng());
  const Bytes text = proseBytes(2048);
  Bytes twoValues(4096);
  for (uint8_t& b : twoValues) b = rng() % 2 == 0 ? 0x00 : 0xFF;
  struct Row {
    const char* name;
    Bytes image;
    std::string cpu;
    std::vector<KnownByte> known;
    BlindFailure failure;
  };
  const Row rows[] = {
      {"random bytes", random, "auto", {}, BlindFailure::looksRandom},
      // Cheap under any model byte by byte, but no neighbours more alike than others.
      {"random bytes of two values", twoValues, "auto", {}, BlindFailure::looksRandom},
      {"all fill", Bytes(4096, 0xFF), "auto", {}, BlindFailure::allFill},
      {"not a power of two", Bytes(3000, 1), "auto", {}, BlindFailure::badSize},
      {"below 256 bytes", Bytes(128, 1), "auto", {}, BlindFailure::badSize},
      {"no such model", text, "pdp11", {}, BlindFailure::unknownCpu},
      {"a known byte outside", text, "auto", {{2048, 1}}, BlindFailure::knownOutside},
      {"two values for one address", text, "auto", {{7, 1}, {7, 2}}, BlindFailure::knownConflict},
      // No byte of text is 0, and a data map keeps the count of ones.
      {"a known value no data map gives", text, "auto", {{7, 0}}, BlindFailure::constraintsUnmet},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BlindRequest request;
    request.scrambled = row.image;
    request.cpu = row.cpu;
    request.known = row.known;
    EXPECT_EQ(solveBlind(request).failure, row.failure);
  }
}

TEST(Blind, KnownBytesAndTheByteSumPruneTheCandidates) {
  std::mt19937_64 rng(21);
  const Bytes good = drawnImage("z80", 2048, 1536, rng);
  const ConversionSettings truth = randomMaps(11, rng);
  const Bytes scrambled = scramble(good, truth);
  unsigned sum = 0;
  for (uint8_t b : good) sum += b;
  BlindRequest request;
  request.scrambled = scrambled;
  request.byteSum = static_cast<uint8_t>(sum);
  for (uint64_t a : {0x10u, 0x11u, 0x3a0u, 0x5f1u}) request.known.push_back({a, good[a]});
  const BlindReport report = solveBlind(request);
  ASSERT_EQ(report.failure, BlindFailure::none);
  EXPECT_GT(rankOf(report, scrambled, good), 0);
  for (const BlindCandidate& c : report.candidates) {
    const Bytes out = convertImage(scrambled, c.settings);
    unsigned s = 0;
    for (uint8_t b : out) s += b;
    EXPECT_EQ(s & 0xFFu, sum & 0xFFu);
    for (const KnownByte& k : request.known) EXPECT_EQ(out[k.address], k.value);
  }
  // The byte sum depends on the data map alone: a wrong one leaves fewer maps.
  BlindRequest wrongSum = request;
  wrongSum.known.clear();
  wrongSum.byteSum = static_cast<uint8_t>(sum + 1);
  const BlindReport other = solveBlind(wrongSum);
  if (other.failure == BlindFailure::none) {
    EXPECT_FALSE(sameDataMapOn(scrambled, other.candidates.front().settings.dataMap, truth.dataMap));
  }
  EXPECT_LT(other.dataMapsTried, 40320u);
}

// The source address that output address j reads under the maps, without keys.
uint32_t sourceOf(const ConversionSettings& maps, uint32_t j) { return oracle::throughList(j, maps.addressMap); }

Bytes scrambleKeyed(const Bytes& good, const ConversionSettings& maps, uint8_t dataKey, uint32_t addressKey) {
  ConversionSettings keyed = maps;
  keyed.dataXor = dataKey;
  keyed.addressXor = addressKey;
  return scramble(good, keyed);
}

TEST(BlindXor, RecoversInvertedLinesWithinTheConstraints) {
  std::mt19937_64 rng(17);
  struct Row {
    const char* name;
    Bytes good;
    const char* cpu;
    uint8_t dataKey;
    std::vector<uint32_t> invertedOutputs;  // output address lines whose source line is inverted
    bool constrained;                       // the byte sum and a few known bytes given
  };
  const Row rows[] = {
      {"a data key alone", proseBytes(4096), "text", 0x81, {}, false},
      {"an address key on the two lowest lines", drawnImage("z80", 2048, 2048, rng), "z80", 0x00, {0, 1}, false},
      {"both, with known bytes and the byte sum", proseBytes(4096), "text", 0x5a, {0, 3}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int n = std::countr_zero(row.good.size());
    const ConversionSettings truth = randomMaps(n, rng);
    uint32_t addressKey = 0;
    for (uint32_t line : row.invertedOutputs) addressKey |= sourceOf(truth, 1u << line);
    const Bytes scrambled = scrambleKeyed(row.good, truth, row.dataKey, addressKey);
    BlindRequest request;
    request.scrambled = scrambled;
    request.cpu = row.cpu;
    request.xorKeys = true;
    unsigned sum = 0;
    for (uint8_t b : row.good) sum += b;
    if (row.constrained) {
      request.byteSum = static_cast<uint8_t>(sum);
      for (uint64_t a : {0x21u, 0x400u, 0x7ffu}) request.known.push_back({a, row.good[a]});
    }
    const BlindReport report = solveBlind(request);
    ASSERT_EQ(report.failure, BlindFailure::none);
    const int rank = rankOf(report, scrambled, row.good);
    ASSERT_GT(rank, 0);
    const ConversionSettings& found = report.candidates[static_cast<std::size_t>(rank - 1)].settings;
    EXPECT_EQ(found.dataXor, row.dataKey);
    EXPECT_EQ(found.addressXor & sourceOf(truth, 3), addressKey & sourceOf(truth, 3));
    for (const BlindCandidate& c : report.candidates) {
      const Bytes out = convertImage(scrambled, c.settings);
      unsigned s = 0;
      for (uint8_t b : out) s += b;
      if (row.constrained) {
        EXPECT_EQ(s & 0xFFu, sum & 0xFFu);
        for (const KnownByte& k : request.known) EXPECT_EQ(out[k.address], k.value);
      }
    }
    // Inverting the top line only trades the halves: said, not decided.
    if (!row.constrained) {
      EXPECT_TRUE(contains(report.addressInversionsUnsure, std::countr_zero(sourceOf(truth, 1u << (n - 1)))));
    }
    EXPECT_FALSE(contains(report.addressInversionsUnsure, std::countr_zero(sourceOf(truth, 1))));
    // Every data line's inversion shows in the byte histogram.
    EXPECT_EQ(report.dataInversionsUnsure, std::vector<int>{});
  }
}

// --- The command ----------------------------------------------------------------

TEST(BlindCommand, PrintsCandidatesAsConvertOptionsWithExitStatuses) {
  TempDir dir;
  std::mt19937_64 rng(11);
  const Bytes good = proseBytes(2048);
  const Bytes scrambled = scramble(good, randomMaps(11, rng));
  writeFile(dir / "dump.bin", std::string(scrambled.begin(), scrambled.end()));
  Bytes random(4096);
  for (uint8_t& b : random) b = static_cast<uint8_t>(rng());
  writeFile(dir / "random.bin", std::string(random.begin(), random.end()));
  writeFile(dir / "odd.bin", std::string(300, 'a'));

  const CommandResult found =
      runSolve(dir, {"--blind", "--limit", "3", "--save-maps", dir / "board.toml", dir / "dump.bin"});
  ASSERT_EQ(found.status, 0) << found.err;
  const std::regex format(
      "candidates: ([0-9]+)\n((--data-map [0-9]+(,[0-9]+){7} --address-map [0-9]+(,[0-9]+){10} # score [0-9.]+\n)+)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(found.out, match, format)) << found.out;
  EXPECT_EQ(match[1].str(), "3");
  EXPECT_NE(found.err.find("model: text"), std::string::npos) << found.err;
  // The top three lines order blocks of an eighth of the image: their
  // exchanges change 4 or 8 neighbouring pairs, too few to fix them on
  // text, which has no calls to count.
  EXPECT_NE(found.err.find("\nzelkor solve: data lines fixed with confidence: D0 D1 D2 D3 D4 D5 D6 D7\n"
                           "zelkor solve: address lines fixed with confidence: A0 A1 A2 A3 A4 A5 A6 A7\n"
                           "zelkor solve: address lines A8 A9 A10: the content cannot order them (exchanging two "
                           "costs under 12 bits, or under 24 to 48 among the top three lines, whose exchanges "
                           "change few neighbouring bytes)\n"),
            std::string::npos)
      << found.err;
  EXPECT_TRUE(fileExists(dir / "board.toml"));

  struct Row {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const Row rows[] = {
      {{"--blind", dir / "random.bin"}, 1, "no candidate: nothing in"},
      {{"--blind", dir / "odd.bin"}, 2, "2^n bytes, n from 8 to 20"},
      {{"--blind", "--data-lines", "16", dir / "dump.bin"}, 2, "--data-lines 16"},
      {{"--blind", "--cpu", "pdp11", dir / "dump.bin"}, 2, "--cpu must be"},
      {{"--blind", "--byte-sum", "1g", dir / "dump.bin"}, 2, "--byte-sum"},
      {{"--blind", dir / "dump.bin", dir / "dump.bin"}, 2, "exactly one file"},
      {{"--blind", "--known", "0x10", dir / "dump.bin"}, 2, "ADDR=HEX"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.front() + " " + row.args[1]);
    const CommandResult r = runSolve(dir, row.args);
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
    if (row.status == 1) {
      EXPECT_EQ(r.out, "candidates: 0\n");
    }
    if (row.status == 2) {
      EXPECT_EQ(r.out, "");
    }
  }
}

// Without --xor the search is as it was before the keys: the same
// candidates, in the same order, with the same scores, and no key on any.
TEST(BlindCommand, WithoutXorTheOutputIsAsBefore) {
  TempDir dir;
  ConversionSettings maps;
  maps.dataStage = maps.addressStage = true;
  maps.dataMap = {3, 7, 1, 6, 0, 5, 2, 4};
  maps.addressMap = {2, 10, 0, 9, 4, 6, 1, 8, 3, 7, 5};
  const Bytes scrambled = scramble(proseBytes(2048), maps);
  writeFile(dir / "dump.bin", std::string(scrambled.begin(), scrambled.end()));
  const CommandResult r = runSolve(dir, {"--blind", "--limit", "4", dir / "dump.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "candidates: 4\n"
            "--data-map 3,7,1,6,0,5,2,4 --address-map 2,10,0,9,4,6,1,8,3,7,5 # score 3.6918\n"
            "--data-map 3,7,1,6,0,5,2,4 --address-map 2,9,0,8,4,6,1,10,3,7,5 # score 3.6858\n"
            "--data-map 3,7,1,6,0,5,2,4 --address-map 2,10,0,8,4,6,1,9,3,7,5 # score 3.6857\n"
            "--data-map 3,7,1,6,0,5,2,4 --address-map 2,8,0,9,4,6,1,10,3,7,5 # score 3.6843\n");
  EXPECT_EQ(r.err.find("inverted"), std::string::npos) << r.err;
  // With it, the same image may list keys, in the form plain solve --xor prints them.
  // The 24 orderings of the lines it leaves open, each with the keys it
  // leaves undecided, come before the good image's unkeyed wiring: a list of
  // 30 holds it.
  const CommandResult keyed = runSolve(dir, {"--blind", "--xor", "--limit", "30", dir / "dump.bin"});
  ASSERT_EQ(keyed.status, 0) << keyed.err;
  EXPECT_TRUE(std::regex_search(keyed.out, std::regex(" --address-xor 0x[0-9a-f]+ # score ")));
  EXPECT_NE(keyed.out.find(
                "--data-map 3,7,1,6,0,5,2,4 --address-map 2,10,0,9,4,6,1,8,3,7,5 # score 3.6918\n"), std::string::npos)
      << keyed.out;
  EXPECT_NE(keyed.err.find("cannot tell whether they are inverted"), std::string::npos) << keyed.err;
  // The rest of the report exactly: with the keys A7 and A8 come out
  // unordered beside the top three lines, which text never fixes.
  EXPECT_EQ(keyed.err.substr(keyed.err.find('\n') + 1),
            "zelkor solve: data lines fixed with confidence: D0 D1 D2 D3 D4 D5 D6 D7\n"
            "zelkor solve: address lines fixed with confidence: A0 A1 A2 A3 A4 A5 A6\n"
            "zelkor solve: address lines A7 A8 A9 A10: the content cannot order them (exchanging two costs under 12 "
            "bits, or under 24 to 48 among the top three lines, whose exchanges change few neighbouring bytes)\n"
            "zelkor solve: address lines A3 A9 of the dump (bits of --address-xor): the content cannot tell whether "
            "they are inverted (flipping one costs under 12 bits; inverting a top line only trades blocks)\n"
            "zelkor solve: that leaves 24 orderings; the 30 candidates list the best of them first, then other wirings the "
            "search found\n");
}

}  // namespace
