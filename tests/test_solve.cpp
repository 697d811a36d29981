// The solver: images that resemble real ones, scrambled here by maps drawn at
// random and applied from their definition (not by the engine), are solved;
// every listed solution is then run through the engine's conversion.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cstdio>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "batch/commands.h"
#include "batch/settings_file.h"
#include "engine/engine.h"
#include "solver/solve.h"
#include "tests/oracle.h"
#include "tests/support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// --- Images --------------------------------------------------------------------

// Machine code: short instructions from a few opcodes, subroutines copied
// again and again, 0xFF fill in the upper part and vectors at the top.
Bytes codeImage(std::size_t size, std::mt19937_64& rng) {
  Bytes image(size, 0xFF);
  const uint8_t opcodes[] = {0x3E, 0xCD, 0xC9, 0x21, 0x77, 0x23, 0x10, 0xFE, 0x28, 0x18, 0xE5, 0xE1};
  const std::size_t codeEnd = size - size / 3;
  std::size_t at = 0;
  while (at < codeEnd) {
    if (at > 128 && rng() % 6 == 0) {
      const std::size_t length = std::min<std::size_t>(8 + rng() % 24, codeEnd - at);
      const std::size_t from = rng() % (at - length);
      for (std::size_t k = 0; k < length; ++k) image[at + k] = image[from + k];
      at += length;
      continue;
    }
    image[at++] = opcodes[rng() % sizeof opcodes];
    for (int k = static_cast<int>(rng() % 3); k > 0 && at < codeEnd; --k) image[at++] = static_cast<uint8_t>(rng() % 48);
  }
  for (std::size_t k = size - 4; k < size; ++k) image[k] = static_cast<uint8_t>(0x40 + rng() % 64);
  return image;
}

// Text: words of lower-case letters, blanks and line ends, 0 after the end.
Bytes textImage(std::size_t size, std::mt19937_64& rng) {
  Bytes image(size, 0);
  const char* words[] = {"copyright", "system", "ready", "error", "the", "of", "load", "memory", "press", "key"};
  std::size_t at = 0;
  while (at + 12 < size - size / 8) {
    for (const char* c = words[rng() % 10]; *c != 0; ++c) image[at++] = static_cast<uint8_t>(*c);
    image[at++] = rng() % 7 == 0 ? '\n' : ' ';
  }
  return image;
}

// Mostly empty: 0xFF but for a little code at the start and at the top.
Bytes mostlyEmptyImage(std::size_t size, std::mt19937_64& rng) {
  Bytes image(size, 0xFF);
  for (std::size_t k = 0; k < 96; ++k) image[k] = static_cast<uint8_t>(rng());
  for (std::size_t k = size - 32; k < size; ++k) image[k] = static_cast<uint8_t>(rng());
  return image;
}

Bytes randomImage(std::size_t size, std::mt19937_64& rng) {
  Bytes image(size);
  for (uint8_t& b : image) b = static_cast<uint8_t>(rng());
  return image;
}

// --- Scrambling from the definition ---------------------------------------------

std::vector<int> randomList(int lines, std::mt19937_64& rng) {
  std::vector<int> list(static_cast<std::size_t>(lines));
  std::iota(list.rbegin(), list.rend(), 0);
  std::shuffle(list.begin(), list.end(), rng);
  return list;
}

using oracle::scramble;

ConversionSettings randomMaps(int dataLines, bool bigEndian, int addressBits, std::mt19937_64& rng) {
  ConversionSettings maps;
  maps.dataLines = dataLines;
  maps.bigEndian = bigEndian;
  maps.dataStage = true;
  maps.dataMap = randomList(dataLines, rng);
  maps.addressStage = true;
  maps.addressMap = randomList(addressBits, rng);
  return maps;
}

std::size_t differingBytes(const Bytes& a, const Bytes& b) {
  std::size_t count = 0;
  for (std::size_t k = 0; k < a.size(); ++k) count += a[k] != b[k];
  return count;
}

bool sameMaps(const ConversionSettings& a, const ConversionSettings& b) {
  return a.dataMap == b.dataMap && a.addressMap == b.addressMap && a.dataXor == b.dataXor &&
         a.addressXor == b.addressXor;
}

bool listed(const SolveReport& report, const ConversionSettings& maps) {
  return std::any_of(report.solutions.begin(), report.solutions.end(),
                     [&](const Solution& s) { return sameMaps(s.settings, maps); });
}

// Every listed solution, run through the engine, gives the reference within
// the budget, with the number of differing bytes it claims; no two are alike.
void expectSolutionsConvert(const SolveReport& report, const Bytes& scrambled, const Bytes& good, uint64_t budget) {
  std::set<std::pair<std::vector<int>, std::vector<int>>> seen;
  for (const Solution& s : report.solutions) {
    const Bytes converted = convertImage(scrambled, s.settings);
    const std::size_t differing = differingBytes(converted, good);
    EXPECT_LE(differing, budget);
    EXPECT_EQ(differing, s.differingBytes);
    EXPECT_TRUE(seen.insert({s.settings.dataMap, s.settings.addressMap}).second) << "listed twice";
  }
}

SolveRequest referenceRequest(const Bytes& scrambled, const Bytes& good, const ConversionSettings& like) {
  return againstReference(scrambled, good, like.dataLines, like.bigEndian);
}

void expectKnownBytesGiven(const SolveReport& report, const Bytes& scrambled, const std::vector<KnownByte>& known) {
  for (const Solution& s : report.solutions) {
    const Bytes converted = convertImage(scrambled, s.settings);
    for (const KnownByte& k : known) ASSERT_EQ(converted[k.address], k.value) << "at " << k.address;
  }
}

std::vector<KnownByte> knownRun(const Bytes& good, std::size_t at, std::size_t length) {
  std::vector<KnownByte> known;
  for (std::size_t k = 0; k < length; ++k) known.push_back({at + k, good[at + k]});
  return known;
}

// --- With a reference ---------------------------------------------------------

enum class Kind { code, text, mostlyEmpty, random };

struct ImageCase {
  const char* name;
  Kind kind;
  int addressBits;
  int dataLines;
  bool bigEndian;
};

Bytes imageOf(Kind kind, std::size_t size, std::mt19937_64& rng) {
  switch (kind) {
    case Kind::code: return codeImage(size, rng);
    case Kind::text: return textImage(size, rng);
    case Kind::mostlyEmpty: return mostlyEmptyImage(size, rng);
    case Kind::random: return randomImage(size, rng);
  }
  return {};
}

// Every pair of lines is reported together (in a group or as a pair) exactly
// when exchanging the two in first still fits, as fits judges it.
void expectAlikeExactlyWhereExchangesFit(const SolveReport& report, const ConversionSettings& first,
                                         const std::function<bool(const ConversionSettings&)>& fits) {
  auto reported = [](const std::vector<std::vector<int>>& groups, const std::vector<std::pair<int, int>>& pairs,
                     int a, int b) {
    for (const std::vector<int>& g : groups)
      if (std::count(g.begin(), g.end(), a) != 0 && std::count(g.begin(), g.end(), b) != 0) return true;
    return std::count(pairs.begin(), pairs.end(), std::make_pair(a, b)) != 0;
  };
  const int addressLines = static_cast<int>(first.addressMap.size());
  for (int a = 0; a < addressLines; ++a)
    for (int b = a + 1; b < addressLines; ++b) {
      ConversionSettings s = first;
      for (int& line : s.addressMap) line = line == a ? b : line == b ? a : line;
      EXPECT_EQ(fits(s), reported(report.addressLinesAlike, report.addressPairsAlike, a, b)) << "A" << a << " A" << b;
    }
  for (int a = 0; a < 8; ++a)
    for (int b = a + 1; b < 8; ++b) {
      ConversionSettings s = first;
      std::swap(s.dataMap[static_cast<std::size_t>(7 - a)], s.dataMap[static_cast<std::size_t>(7 - b)]);
      EXPECT_EQ(fits(s), reported(report.dataLinesAlike, report.dataPairsAlike, a, b)) << "D" << a << " D" << b;
    }
}

TEST(Solve, FindsTheMapsOrAnEquivalentPairOnImagesLikeRealOnes) {
  const ImageCase cases[] = {
      {"code 2 KiB", Kind::code, 11, 8, false},
      {"code 16 KiB", Kind::code, 14, 8, false},
      {"code 64 KiB", Kind::code, 16, 8, false},
      {"text 4 KiB", Kind::text, 12, 8, false},
      {"mostly empty 8 KiB", Kind::mostlyEmpty, 13, 8, false},
      {"random 32 KiB", Kind::random, 15, 8, false},
      {"code 16-bit little 8 KiB", Kind::code, 12, 16, false},
      {"random 16-bit big 4 KiB", Kind::random, 11, 16, true},
      {"text 16-bit big 8 KiB", Kind::text, 12, 16, true},
  };
  std::mt19937_64 rng(2026);
  for (const ImageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t size = (std::size_t{1} << c.addressBits) * (c.dataLines == 16 ? 2 : 1);
    const Bytes good = imageOf(c.kind, size, rng);
    const ConversionSettings truth = randomMaps(c.dataLines, c.bigEndian, c.addressBits, rng);
    const Bytes scrambled = scramble(good, truth);
    ASSERT_EQ(convertImage(scrambled, truth), good) << "the test's own scrambling";
    SolveRequest request = referenceRequest(scrambled, good, truth);
    request.limit = 64;
    const SolveReport report = solveWiring(request);
    ASSERT_EQ(report.failure, SolveFailure::none);
    ASSERT_FALSE(report.solutions.empty());
    expectSolutionsConvert(report, scrambled, good, 0);
    // When every solution is listed, the maps used are among them.
    if (!report.more) {
      EXPECT_TRUE(listed(report, truth));
    }
    EXPECT_EQ(report.discarded, 0u);
  }
}

// Two address lines on which the image does not depend (four copies of one
// quarter) and two data lines that always carry equal bits: the four pairs of
// maps that differ by exchanging within each are all solutions, and only they.
// Four equal quarters of 1 KiB whose D6 repeats D5: A10 and A11, and D5 and
// D6, cannot be told apart, which leaves four solutions.
Bytes fourSolutionImage(std::mt19937_64& rng) {
  const std::size_t quarter = 1024;
  Bytes good(4 * quarter);
  for (std::size_t k = 0; k < quarter; ++k) {
    uint8_t b = static_cast<uint8_t>(rng()) & 0x7F;
    if (b & 0x20) b |= 0x40; else b &= static_cast<uint8_t>(~0x40);
    for (std::size_t copy = 0; copy < 4; ++copy) good[copy * quarter + k] = b;
  }
  return good;
}

TEST(Solve, ListsEverySolutionWhenLinesCannotBeToldApart) {
  std::mt19937_64 rng(5);
  const Bytes good = fourSolutionImage(rng);
  ConversionSettings truth = randomMaps(8, false, 12, rng);
  const Bytes scrambled = scramble(good, truth);
  SolveRequest request = referenceRequest(scrambled, good, truth);
  const SolveReport report = solveWiring(request);
  ASSERT_EQ(report.failure, SolveFailure::none);
  EXPECT_FALSE(report.more);
  ASSERT_EQ(report.solutions.size(), 4u);
  expectSolutionsConvert(report, scrambled, good, 0);
  EXPECT_TRUE(listed(report, truth));
  EXPECT_EQ(report.addressLinesAlike, (std::vector<std::vector<int>>{{10, 11}}));
  EXPECT_EQ(report.dataLinesAlike, (std::vector<std::vector<int>>{{5, 6}}));

  // The limit below the count: the first ones listed, and "more".
  request.limit = 3;
  const SolveReport capped = solveWiring(request);
  EXPECT_TRUE(capped.more);
  EXPECT_EQ(capped.solutions.size(), 3u);
  expectSolutionsConvert(capped, scrambled, good, 0);
  request.limit = 4;
  EXPECT_FALSE(solveWiring(request).more);
}

TEST(Solve, AnImageOfOneValueHasMoreSolutionsThanAnyLimit) {
  const Bytes good(2048, 0xA5);
  SolveRequest request;
  request.scrambled = good;
  request.hasReference = true;
  request.reference = good;
  request.limit = 5;
  const SolveReport report = solveWiring(request);
  ASSERT_EQ(report.failure, SolveFailure::none);
  EXPECT_TRUE(report.more);
  EXPECT_EQ(report.solutions.size(), 5u);
  expectSolutionsConvert(report, good, good, 0);
  // Every address line is like every other; the data lines fall in two groups
  // (the bits that are 1 in 0xA5 and those that are 0).
  ASSERT_EQ(report.addressLinesAlike.size(), 1u);
  EXPECT_EQ(report.addressLinesAlike[0].size(), 11u);
  EXPECT_EQ(report.dataLinesAlike, (std::vector<std::vector<int>>{{0, 2, 5, 7}, {1, 3, 4, 6}}));
}

TEST(Solve, ReportsNoneForAReferenceThatNoMapsGive) {
  std::mt19937_64 rng(11);
  const Bytes good = codeImage(4096, rng);
  const ConversionSettings truth = randomMaps(8, false, 12, rng);
  const Bytes scrambled = scramble(good, truth);

  Bytes otherValue = good;  // one byte changed: the histograms differ
  otherValue[100] ^= 0x01;
  Bytes moved = good;       // two different bytes exchanged: the same histogram, no wiring moves them so
  std::size_t a = 3, b = 2000;
  while (moved[a] == moved[b]) ++b;
  std::swap(moved[a], moved[b]);
  const Bytes shorter(good.begin(), good.begin() + 2048);

  struct Row {
    const char* name;
    const Bytes& reference;
    SolveFailure failure;
  } rows[] = {
      {"one byte changed", otherValue, SolveFailure::histogramsDiffer},
      {"two bytes exchanged", moved, SolveFailure::noAddressMap},
      {"half the size", shorter, SolveFailure::sizesDiffer},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const SolveReport report = solveWiring(referenceRequest(scrambled, row.reference, truth));
    EXPECT_EQ(report.failure, row.failure);
    EXPECT_TRUE(report.solutions.empty());
    EXPECT_FALSE(report.more);
  }
}

// A worn reference: a few bytes differ from what the wiring gives. The
// budget in bytes decides, for 16-bit words too (a word may differ in one
// byte or in both).
TEST(Solve, RespectsTheMismatchBudget) {
  struct Row {
    const char* name;
    int dataLines;
    std::vector<std::size_t> worn;  // byte offsets changed in the reference
  } rows[] = {
      {"8-bit, three bytes", 8, {17, 900, 4000}},
      {"16-bit, both bytes of a word and one more", 16, {40, 41, 3001}},
  };
  std::mt19937_64 rng(3);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes good = codeImage(8192, rng);
    const int n = row.dataLines == 16 ? 12 : 13;
    const ConversionSettings truth = randomMaps(row.dataLines, false, n, rng);
    const Bytes scrambled = scramble(good, truth);
    Bytes worn = good;
    for (std::size_t at : row.worn) worn[at] = static_cast<uint8_t>(worn[at] + 1);
    const uint64_t changed = row.worn.size();
    for (uint64_t budget : {uint64_t{0}, changed - 1, changed, changed + 2}) {
      SCOPED_TRACE(budget);
      SolveRequest request = referenceRequest(scrambled, worn, truth);
      request.maxMismatch = budget;
      const SolveReport report = solveWiring(request);
      if (budget < changed) {
        EXPECT_NE(report.failure, SolveFailure::none);
        EXPECT_TRUE(report.solutions.empty());
        continue;
      }
      ASSERT_EQ(report.failure, SolveFailure::none);
      expectSolutionsConvert(report, scrambled, worn, budget);
      ASSERT_TRUE(listed(report, truth));
      for (const Solution& s : report.solutions) {
        if (sameMaps(s.settings, truth)) {
          EXPECT_EQ(s.differingBytes, changed);
        }
      }
    }
  }
}

// Another revision of the same ROM: a share of the bytes changed in runs
// (as a revision changes code) or single bits flipped at random places. A
// budget of twice the bytes that differ lists the maps used; auto finds the
// smallest budget, which the maps used meet; half the count finds nothing
// and names the closest wiring, which a budget of that size then lists.
TEST(Solve, SolvesWornReferencesWithAWideBudgetOrTheSmallestOne) {
  struct Row {
    const char* name;
    int perMille;
    bool runs;
  } rows[] = {
      {"1 % in runs", 10, true},   {"5 % in runs", 50, true},   {"10 % in runs", 100, true},
      {"1 % bit flips", 10, false}, {"5 % bit flips", 50, false}, {"10 % bit flips", 100, false},
  };
  std::mt19937_64 rng(21);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes good = codeImage(8192, rng);
    const ConversionSettings truth = randomMaps(8, false, 13, rng);
    const Bytes scrambled = scramble(good, truth);
    Bytes worn = good;
    const std::size_t target = good.size() * static_cast<std::size_t>(row.perMille) / 1000;
    while (differingBytes(worn, good) < target) {
      if (row.runs) {
        const std::size_t length = 8 + rng() % 120, at = rng() % (good.size() - length);
        for (std::size_t k = at; k < at + length; ++k) worn[k] = static_cast<uint8_t>(rng());
      } else {
        worn[rng() % worn.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      }
    }
    const uint64_t changed = differingBytes(worn, good);

    SolveRequest request = referenceRequest(scrambled, worn, truth);
    request.maxMismatch = 2 * changed;
    const SolveReport wide = solveWiring(request);
    ASSERT_EQ(wide.failure, SolveFailure::none);
    expectSolutionsConvert(wide, scrambled, worn, 2 * changed);
    EXPECT_TRUE(wide.more || listed(wide, truth));

    request.autoMismatch = true;
    const SolveReport automatic = solveWiring(request);
    ASSERT_EQ(automatic.failure, SolveFailure::none);
    EXPECT_LE(automatic.budget, changed);
    expectSolutionsConvert(automatic, scrambled, worn, automatic.budget);
    if (automatic.budget == changed) {
      EXPECT_TRUE(automatic.more || listed(automatic, truth));
    }

    request.autoMismatch = false;
    request.maxMismatch = changed / 2;
    const SolveReport tight = solveWiring(request);
    EXPECT_NE(tight.failure, SolveFailure::none);
    EXPECT_TRUE(tight.solutions.empty());
    EXPECT_EQ(tight.closest, automatic.budget);
  }
}

// The converted image with line t left out on both sides.
uint64_t differingWithout(const Bytes& converted, const Bytes& reference, int dataLines, bool bigEndian, int t) {
  uint64_t count = 0;
  const int byte = dataLines == 16 ? (t / 8 == 0) == bigEndian : 0;
  const uint8_t mask = static_cast<uint8_t>(~(1u << (t % 8)));
  for (std::size_t k = 0; k < converted.size(); ++k) {
    const bool hasLine = dataLines == 8 || static_cast<int>(k % 2) == byte;
    const uint8_t m = hasLine ? mask : 0xFF;
    count += (converted[k] & m) != (reference[k] & m);
  }
  return count;
}

// A dump with a data line stuck or inverted: the line is named, left out
// of the comparison, and the rest solved; with XOR keys an inverted line is
// a data XOR bit instead.
TEST(Solve, NamesAStuckOrInvertedDumpLineAndSolvesWithoutIt) {
  using Kind = LeftOutLine::Kind;
  struct Row {
    const char* name;
    int dataLines;
    Kind kind;
    uint64_t wornBytes;  // budget twice that
    bool xorKeys;
    // Code, or text, whose D7 is always 0, or text with D7 always 1.
    enum { code, text, textD7Set } reference = code;
  } rows[] = {
      {"8-bit, stuck at 0", 8, Kind::stuckAt0, 0, false},
      {"8-bit, stuck at 1, worn reference", 8, Kind::stuckAt1, 20, false},
      {"8-bit, inverted", 8, Kind::inverted, 0, false},
      {"16-bit, stuck at 0", 16, Kind::stuckAt0, 0, false},
      {"16-bit, inverted, worn reference", 16, Kind::inverted, 12, false},
      {"8-bit, inverted, with XOR keys", 8, Kind::none, 0, true},
      // The reference's own constant line is no reason to call the dump's line inverted.
      {"8-bit, stuck at 1, a reference with a line at 0", 8, Kind::stuckAt1, 0, false, Row::text},
      {"16-bit, stuck at 1, a reference with lines at 0", 16, Kind::stuckAt1, 0, false, Row::text},
      {"8-bit, inverted, a reference with a line at 0", 8, Kind::inverted, 0, false, Row::text},
      {"8-bit, stuck at 0, a reference with a line at 1", 8, Kind::stuckAt0, 0, false, Row::textD7Set},
  };
  std::mt19937_64 rng(33);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes good = row.reference == Row::code ? codeImage(8192, rng) : textImage(8192, rng);
    if (row.reference == Row::textD7Set)
      for (uint8_t& b : good) b |= 0x80;
    const int n = row.dataLines == 16 ? 12 : 13;
    const ConversionSettings truth = randomMaps(row.dataLines, false, n, rng);
    Bytes scrambled = scramble(good, truth);
    const int t = static_cast<int>(rng() % 6);  // a line the code uses
    const int b = truth.dataMap[static_cast<std::size_t>(row.dataLines - 1 - t)];
    const std::size_t byteOf = row.dataLines == 16 ? static_cast<std::size_t>(b / 8) : 0;
    const std::size_t step = row.dataLines == 16 ? 2 : 1;
    for (std::size_t k = byteOf; k < scrambled.size(); k += step) {
      const uint8_t bit = static_cast<uint8_t>(1u << (b % 8));
      if (row.kind == Kind::stuckAt0) scrambled[k] &= static_cast<uint8_t>(~bit);
      else if (row.kind == Kind::stuckAt1) scrambled[k] |= bit;
      else scrambled[k] ^= bit;
    }
    Bytes worn = good;
    for (uint64_t k = 0; k < row.wornBytes; ++k) worn[rng() % worn.size()] ^= 0x80;
    SolveRequest request = referenceRequest(scrambled, worn, truth);
    request.maxMismatch = 2 * row.wornBytes;
    request.xorKeys = row.xorKeys;
    request.limit = 50;
    const SolveReport report = solveWiring(request);
    ASSERT_EQ(report.failure, SolveFailure::none);
    ASSERT_FALSE(report.solutions.empty());
    if (row.xorKeys) {
      EXPECT_TRUE(report.leftOut.empty());
      ConversionSettings keyed = truth;
      keyed.dataXor = 1u << t;
      EXPECT_TRUE(report.more || listed(report, keyed));
      expectSolutionsConvert(report, scrambled, worn, request.maxMismatch);
      continue;
    }
    ASSERT_EQ(report.leftOut.size(), 1u);
    EXPECT_EQ(report.leftOut.front().kind, row.kind);
    EXPECT_EQ(report.leftOut.front().dumpLine, b);
    EXPECT_EQ(report.leftOut.front().convertedLine, t);
    EXPECT_TRUE(report.more || listed(report, truth));
    for (const Solution& s : report.solutions) {
      const uint64_t differing = differingWithout(convertImage(scrambled, s.settings), worn, row.dataLines, false, t);
      EXPECT_EQ(differing, s.differingBytes);
      EXPECT_LE(differing, request.maxMismatch);
    }
  }
}

// Two dump lines stuck: both are left out together (with one left in, no
// wiring fits), each named, and the lines they carry are the truth's.
TEST(Solve, LeavesOutEveryStuckDumpLine) {
  using Kind = LeftOutLine::Kind;
  struct Row {
    const char* name;
    Kind first, second;
    uint64_t wornBytes;
    bool automatic = false;  // --max-mismatch auto instead of twice the worn bytes
  } rows[] = {
      {"two stuck at 0", Kind::stuckAt0, Kind::stuckAt0, 0},
      {"one at 0, one at 1", Kind::stuckAt0, Kind::stuckAt1, 0},
      {"two stuck at 1, worn reference", Kind::stuckAt1, Kind::stuckAt1, 16},
      {"two stuck at 0, worn reference, the budget found", Kind::stuckAt0, Kind::stuckAt0, 16, true},
  };
  std::mt19937_64 rng(35);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes good = codeImage(8192, rng);
    const ConversionSettings truth = randomMaps(8, false, 13, rng);
    Bytes scrambled = scramble(good, truth);
    const int t1 = static_cast<int>(rng() % 3), t2 = 3 + static_cast<int>(rng() % 3);  // lines the code uses
    const int b1 = truth.dataMap[static_cast<std::size_t>(7 - t1)], b2 = truth.dataMap[static_cast<std::size_t>(7 - t2)];
    for (uint8_t& v : scrambled) {
      v = row.first == Kind::stuckAt0 ? static_cast<uint8_t>(v & ~(1u << b1)) : static_cast<uint8_t>(v | 1u << b1);
      v = row.second == Kind::stuckAt0 ? static_cast<uint8_t>(v & ~(1u << b2)) : static_cast<uint8_t>(v | 1u << b2);
    }
    Bytes worn = good;
    for (uint64_t k = 0; k < row.wornBytes; ++k) worn[rng() % worn.size()] ^= 0x80;
    SolveRequest request = referenceRequest(scrambled, worn, truth);
    request.maxMismatch = row.automatic ? 0 : 2 * row.wornBytes;
    request.autoMismatch = row.automatic;
    request.limit = 50;
    const SolveReport report = solveWiring(request);
    ASSERT_EQ(report.failure, SolveFailure::none);
    ASSERT_EQ(report.leftOut.size(), 2u);
    if (row.automatic) {
      EXPECT_LE(report.budget, row.wornBytes);
    }
    std::set<std::pair<int, int>> named, expected{{b1, static_cast<int>(row.first)}, {b2, static_cast<int>(row.second)}};
    std::set<int> carried;
    for (const LeftOutLine& l : report.leftOut) {
      named.insert({l.dumpLine, static_cast<int>(l.kind)});
      carried.insert(l.convertedLine);
    }
    EXPECT_EQ(named, expected);
    EXPECT_EQ(carried, (std::set<int>{t1, t2}));
    EXPECT_TRUE(report.more || listed(report, truth));
    const uint8_t mask = static_cast<uint8_t>(~(1u << t1 | 1u << t2));
    for (const Solution& s : report.solutions) {
      const Bytes converted = convertImage(scrambled, s.settings);
      uint64_t differing = 0;
      for (std::size_t k = 0; k < converted.size(); ++k) differing += (converted[k] & mask) != (worn[k] & mask);
      EXPECT_EQ(differing, s.differingBytes);
      EXPECT_LE(differing, row.automatic ? report.budget : request.maxMismatch);
    }
  }
}

// XOR keys: dumps of boards with inverted data and address lines, against a
// reference and from known bytes; every solution converts by the engine.
TEST(Solve, FindsXorKeysWhenAllowed) {
  struct Row {
    const char* name;
    int dataLines;
    int addressBits;
    bool known;
    uint64_t wornBytes;
  } rows[] = {
      {"8-bit reference", 8, 13, false, 0},
      {"8-bit worn reference", 8, 13, false, 10},
      {"16-bit big-endian reference", 16, 12, false, 0},
      {"8-bit known bytes", 8, 10, true, 0},
  };
  std::mt19937_64 rng(44);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t size = (std::size_t{1} << row.addressBits) * (row.dataLines == 16 ? 2 : 1);
    const Bytes good = codeImage(size, rng);
    ConversionSettings truth = randomMaps(row.dataLines, row.dataLines == 16, row.addressBits, rng);
    truth.dataXor = static_cast<uint32_t>(rng()) & ((1u << row.dataLines) - 1);
    truth.addressXor = static_cast<uint32_t>(rng()) & ((1u << row.addressBits) - 1);
    const Bytes scrambled = scramble(good, truth);
    ASSERT_EQ(convertImage(scrambled, truth), good) << "the test's own scrambling";
    Bytes worn = good;
    for (uint64_t k = 0; k < row.wornBytes; ++k) worn[rng() % worn.size()] ^= 0x01;
    SolveRequest request = referenceRequest(scrambled, worn, truth);
    request.limit = 50;
    if (row.known) {
      request.hasReference = false;
      request.reference = {};
      for (std::size_t at : {std::size_t{0}, std::size_t{300}, size - 8})
        for (const KnownByte& k : knownRun(good, at, 8)) request.known.push_back(k);
    }
    request.maxMismatch = 2 * row.wornBytes;
    if (&row == &rows[0]) {
      EXPECT_TRUE(solveWiring(request).solutions.empty()) << "without --xor the keys stay unknown";
    }
    request.xorKeys = true;
    const SolveReport report = solveWiring(request);
    ASSERT_EQ(report.failure, SolveFailure::none);
    ASSERT_FALSE(report.solutions.empty());
    if (row.known) {
      expectKnownBytesGiven(report, scrambled, request.known);
    } else {
      expectSolutionsConvert(report, scrambled, worn, request.maxMismatch);
    }
    EXPECT_TRUE(report.more || listed(report, truth));
  }
}

// --- From known bytes -----------------------------------------------------------

TEST(Solve, WorksFromKnownBytes) {
  struct Row {
    const char* name;
    Kind kind;
    int addressBits;
    int dataLines;
    bool bigEndian;
    std::vector<std::pair<std::size_t, std::size_t>> runs;  // (address, length); length 0: 32 single bytes
  } rows[] = {
      {"code: a header and the vectors", Kind::code, 12, 8, false, {{0, 8}, {4092, 4}}},
      {"code: four strings", Kind::code, 13, 8, false, {{100, 4}, {1500, 4}, {3000, 4}, {4100, 4}}},
      {"random: 32 scattered bytes", Kind::random, 14, 8, false, {{0, 0}}},
      {"text 16-bit big: two strings", Kind::text, 11, 16, true, {{64, 6}, {2001, 7}}},
  };
  std::mt19937_64 rng(9);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t size = (std::size_t{1} << row.addressBits) * (row.dataLines == 16 ? 2 : 1);
    const Bytes good = imageOf(row.kind, size, rng);
    const ConversionSettings truth = randomMaps(row.dataLines, row.bigEndian, row.addressBits, rng);
    const Bytes scrambled = scramble(good, truth);
    std::vector<KnownByte> known;
    for (auto [at, length] : row.runs) {
      if (length == 0) {
        for (int k = 0; k < 32; ++k) {
          const std::size_t a = rng() % size;
          known.push_back({a, good[a]});
        }
      } else {
        const std::vector<KnownByte> run = knownRun(good, at, length);
        known.insert(known.end(), run.begin(), run.end());
      }
    }
    SolveRequest request;
    request.scrambled = scrambled;
    request.known = known;
    request.dataLines = row.dataLines;
    request.bigEndian = row.bigEndian;
    request.limit = 50;
    const SolveReport report = solveWiring(request);
    ASSERT_EQ(report.failure, SolveFailure::none);
    ASSERT_FALSE(report.solutions.empty());
    expectKnownBytesGiven(report, scrambled, known);
    if (!report.more) {
      EXPECT_TRUE(listed(report, truth));
    }
    EXPECT_EQ(report.discarded, 0u);
  }
}

TEST(Solve, FewKnownBytesLeaveMoreSolutionsThanTheLimit) {
  std::mt19937_64 rng(13);
  const Bytes good = codeImage(4096, rng);
  const ConversionSettings truth = randomMaps(8, false, 12, rng);
  const Bytes scrambled = scramble(good, truth);
  SolveRequest request;
  request.scrambled = scrambled;
  request.known = knownRun(good, 0, 2);
  request.limit = 7;
  const SolveReport report = solveWiring(request);
  ASSERT_EQ(report.failure, SolveFailure::none);
  EXPECT_TRUE(report.more);
  EXPECT_EQ(report.solutions.size(), 7u);
  expectKnownBytesGiven(report, scrambled, request.known);
  // Only A0 takes part in the addresses 0 and 1: every other line is like any other.
  ASSERT_EQ(report.addressLinesAlike.size(), 1u);
  EXPECT_EQ(report.addressLinesAlike[0].size(), 11u);
}

// The lines reported alike are the converted image's: exchanging two of
// them in the first solution (the entries naming them in the address list,
// their places in the data list) still gives every known byte exactly when
// they are reported together, in a group or as a pair.
TEST(Solve, KnownBytesNameExactlyTheLinesThatMayBeExchanged) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::size_t, std::size_t>> runs;  // (address, length)
  } rows[] = {
      {"a string and the vectors", {{0x400, 14}, {0xffc, 4}}},
      {"two bytes", {{0x10, 2}}},
      {"three short runs", {{0x21, 3}, {0x530, 2}, {0xa07, 3}}},
  };
  std::mt19937_64 rng(51);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes good = textImage(4096, rng);
    const ConversionSettings truth = randomMaps(8, false, 12, rng);
    const Bytes scrambled = scramble(good, truth);
    SolveRequest request;
    request.scrambled = scrambled;
    for (auto [at, length] : row.runs)
      for (const KnownByte& k : knownRun(good, at, length)) request.known.push_back(k);
    const SolveReport report = solveWiring(request);
    ASSERT_EQ(report.failure, SolveFailure::none);
    const ConversionSettings& first = report.solutions.front().settings;
    auto fits = [&](const ConversionSettings& s) {
      const Bytes converted = convertImage(scrambled, s);
      return std::all_of(request.known.begin(), request.known.end(),
                         [&](const KnownByte& k) { return converted[k.address] == k.value; });
    };
    expectAlikeExactlyWhereExchangesFit(report, first, fits);
  }
}

TEST(Solve, KnownBytesNoMapsGive) {
  // Converted byte 0 is always the data map applied to scrambled byte 0, so a
  // value with another number of bits set cannot be there.
  Bytes scrambled(1024, 0x00);
  scrambled[0] = 0x03;
  SolveRequest request;
  request.scrambled = scrambled;
  request.known = {{0, 0x07}};
  EXPECT_EQ(solveWiring(request).failure, SolveFailure::noMapsFitKnown);
}

TEST(Solve, RefusesRequestsThatCannotBeSolved) {
  const Bytes image(1024, 0);
  const Bytes odd(1023, 0);
  const Bytes notPower(1536, 0);
  struct Row {
    const char* name;
    const Bytes& scrambled;
    int dataLines;
    std::vector<KnownByte> known;
    SolveFailure failure;
  } rows[] = {
      {"nothing to compare with", image, 8, {}, SolveFailure::noConstraint},
      {"odd length with 16-bit words", odd, 16, {{0, 0}}, SolveFailure::oddLength},
      {"not 2^n bytes", notPower, 8, {{0, 0}}, SolveFailure::sizeNotPowerOfTwo},
      {"a known byte past the end", image, 8, {{1024, 0}}, SolveFailure::knownOutside},
      {"two values for one address", image, 8, {{5, 0}, {5, 1}}, SolveFailure::knownConflict},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SolveRequest request;
    request.scrambled = row.scrambled;
    request.dataLines = row.dataLines;
    request.known = row.known;
    EXPECT_EQ(solveWiring(request).failure, row.failure);
  }
}

// --- The command ----------------------------------------------------------------

CommandResult runSolve(const TempDir& dir, std::vector<std::string> args) {
  return runCommandInChild(dir.path, solveCommand, "solve", std::move(args));
}

std::string asText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string hexOf(const Bytes& bytes, std::size_t at, std::size_t length) {
  std::string text;
  for (std::size_t k = at; k < at + length; ++k) {
    text += "0123456789abcdef"[bytes[k] >> 4];
    text += "0123456789abcdef"[bytes[k] & 15];
  }
  return text;
}

TEST(SolveCommand, PrintsSolutionsAsConvertOptionsWithExitStatuses) {
  TempDir dir;
  std::mt19937_64 rng(17);
  const Bytes good = codeImage(2048, rng);
  ConversionSettings truth = randomMaps(8, false, 11, rng);
  const Bytes scrambled = scramble(good, truth);
  writeFile(dir / "dump.bin", asText(scrambled));
  writeFile(dir / "good.bin", asText(good));
  Bytes worn = good;
  worn[10] ^= 0x10;
  writeFile(dir / "worn.bin", asText(worn));
  writeFile(dir / "short.bin", asText(Bytes(good.begin(), good.begin() + 1024)));

  const CommandResult found = runSolve(dir, {dir / "dump.bin", dir / "good.bin", "--save-maps", dir / "board.toml"});
  ASSERT_EQ(found.status, 0) << found.err;
  // stdout: the count, then lines of convert options; nothing else.
  ASSERT_EQ(found.out.rfind("solutions: ", 0), 0u) << found.out;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < found.out.size();) {
    const std::size_t end = found.out.find('\n', at);
    lines.push_back(found.out.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "solutions: " + std::to_string(lines.size() - 1));
  for (std::size_t k = 1; k < lines.size(); ++k) EXPECT_EQ(lines[k].rfind("--data-map ", 0), 0u) << lines[k];
  EXPECT_EQ(settingsToToml(solveWiring(referenceRequest(scrambled, good, truth)).solutions.front().settings),
            readFile(dir / "board.toml"));
  EXPECT_NE(found.err.find("histogram"), std::string::npos) << found.err;

  // A stuck dump line and a keyed board: what the solution lines carry.
  Bytes stuck = scrambled;
  for (uint8_t& b : stuck) b &= 0xF7;
  writeFile(dir / "stuck.bin", asText(stuck));
  // D3 stuck at 1; inverted, the line whose ones are farthest from half the
  // bytes, so that inverting it shows in the counts of ones.
  int skewed = 0;
  std::size_t farthest = 0;
  for (int line = 0; line < 8; ++line) {
    const std::size_t ones = static_cast<std::size_t>(
        std::count_if(scrambled.begin(), scrambled.end(), [&](uint8_t b) { return (b >> line) & 1u; }));
    const std::size_t distance = ones > scrambled.size() / 2 ? ones - scrambled.size() / 2 : scrambled.size() / 2 - ones;
    if (distance > farthest) skewed = line, farthest = distance;
  }
  Bytes stuckHigh = scrambled, inverted = scrambled;
  for (uint8_t& b : stuckHigh) b |= 0x08;
  for (uint8_t& b : inverted) b ^= static_cast<uint8_t>(1u << skewed);
  writeFile(dir / "high.bin", asText(stuckHigh));
  writeFile(dir / "inverted.bin", asText(inverted));
  const std::string carried =
      "D" + std::to_string(7 - (std::find(truth.dataMap.begin(), truth.dataMap.end(), 3) - truth.dataMap.begin()));
  const std::string invertedLine = "D" + std::to_string(skewed) + " of the dump is inverted";
  const std::string invertedCarries =
      "D" + std::to_string(7 - (std::find(truth.dataMap.begin(), truth.dataMap.end(), skewed) - truth.dataMap.begin()));
  const std::string countedWithout = " of the converted image, which comes out ";
  ConversionSettings keyed = truth;
  keyed.dataXor = 0x21;
  keyed.addressXor = 0x10;
  writeFile(dir / "keyed.bin", asText(scramble(good, keyed)));
  // A solution: a piece of its standard output. None (status 1) or wrong
  // usage (2): the whole of it.
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string words;  // on stderr
  } rows[] = {
      {{"--max-mismatch", "1", dir / "dump.bin", dir / "worn.bin"}, 0, " # 1 bytes differ\n", ""},
      {{"--max-mismatch", "auto", dir / "dump.bin", dir / "worn.bin"}, 0, " # 1 bytes differ\n", "auto: 1 byte differ"},
      {{dir / "stuck.bin", dir / "good.bin"}, 0, " # D3 of the dump is stuck at 0, left out (it carries D",
       "D3 of the dump is stuck at 0: solved with it left out"},
      {{dir / "high.bin", dir / "good.bin"}, 0, " # D3 of the dump is stuck at 1, left out (it carries " + carried + ")\n",
       "D3 of the dump is stuck at 1: solved with it left out of the comparison; it is wired to " + carried +
           countedWithout + "stuck, and the bytes that differ are counted without it\n"},
      {{dir / "inverted.bin", dir / "good.bin"}, 0, " # " + invertedLine + ", left out (it carries " + invertedCarries + ")\n",
       invertedLine + ": solved with it left out of the comparison; it is wired to " + invertedCarries +
           countedWithout + "inverted (--xor inverts it back), and the bytes that differ are counted without it\n"},
      {{"--xor", dir / "keyed.bin", dir / "good.bin"}, 0, " --data-xor 0x21 --address-xor 0x10\n", "histogram"},
      {{dir / "dump.bin", dir / "worn.bin"}, 1, "solutions: 0\n", "histograms"},
      {{dir / "dump.bin", dir / "worn.bin"}, 1, "solutions: 0\n",
       "the closest wiring seen differs in 1 byte (--max-mismatch 1 or auto"},
      {{"--max-mismatch", "most", dir / "dump.bin", dir / "worn.bin"}, 2, "", "a number of bytes or auto"},
      {{dir / "dump.bin", dir / "short.bin"}, 1, "solutions: 0\n", "sizes differ"},
      {{"--known", "0x0=" + hexOf(good, 0, 4), "--known", "0x7fc=" + hexOf(good, 0x7fc, 4), dir / "dump.bin"},
       0, "solutions: ", "known bytes"},
      {{"--known", "0x0=" + hexOf(good, 0, 2), "--known-text", "0x10=NOT THERE", dir / "dump.bin"}, 1,
       "solutions: 0\n", "known bytes"},
      {{dir / "dump.bin"}, 2, "", "REFERENCE image or --known"},
      {{"--known", "0x0=zz", dir / "dump.bin"}, 2, "", "hexadecimal digits"},
      {{"--known", "0x0=00", dir / "dump.bin", dir / "good.bin"}, 2, "", "not both"},
      {{"--limit", "0", dir / "dump.bin", dir / "good.bin"}, 2, "", "--limit"},
      {{"--known-text", "5000=A", dir / "dump.bin"}, 2, "", "beyond the end"},
      {{"--frobnicate", dir / "dump.bin", dir / "good.bin"}, 2, "", "--frobnicate"},
      {{dir / "missing.bin", dir / "good.bin"}, 1, "", "missing.bin"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.front());
    const CommandResult r = runSolve(dir, row.args);
    EXPECT_EQ(r.status, row.status) << r.err;
    if (row.status == 0) {
      EXPECT_NE(r.out.find(row.out), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out, row.out);
    }
    EXPECT_NE(r.err.find(row.words), std::string::npos) << r.err;
  }
}

}  // namespace

namespace {

// A limit that equals the count lists them all and does not say "more".
TEST(Solve, ALimitOfExactlyTheCountFromKnownBytes) {
  std::mt19937_64 rng(21);
  const Bytes good = fourSolutionImage(rng);
  const ConversionSettings truth = randomMaps(8, false, 12, rng);
  const Bytes scrambled = scramble(good, truth);
  SolveRequest request;
  request.scrambled = scrambled;
  for (std::size_t at = 0; at < 64; ++at) request.known.push_back({at * 61 % 4096, good[at * 61 % 4096]});
  request.limit = 1000;
  const SolveReport all = solveWiring(request);
  ASSERT_EQ(all.failure, SolveFailure::none);
  ASSERT_FALSE(all.more);
  ASSERT_GE(all.solutions.size(), 2u);
  const int count = static_cast<int>(all.solutions.size());
  request.limit = count;
  const SolveReport exact = solveWiring(request);
  EXPECT_FALSE(exact.more);
  EXPECT_EQ(exact.solutions.size(), all.solutions.size());
  request.limit = count - 1;
  const SolveReport fewer = solveWiring(request);
  EXPECT_TRUE(fewer.more);
  EXPECT_EQ(fewer.solutions.size(), static_cast<std::size_t>(count - 1));
}

}  // namespace

// Against a reference the lines reported alike are those whose exchange in
// the first solution still fits the budget, counted by the definition. Four
// copies of one block make the top two lines alike; bytes changed late in
// one copy (past the first few thousand addresses the exchange moves) or a
// worn reference decide it only when every address is counted.
TEST(Solve, ReferenceNamesExactlyTheLinesThatMayBeExchanged) {
  struct Row {
    const char* name;
    std::vector<std::size_t> changed;  // addresses of the copy at 0x8000 changed
    std::vector<std::size_t> worn;     // addresses of the reference with a bit flipped
    uint64_t budget;
  } rows[] = {
      {"four equal copies", {}, {}, 0},
      {"one copy differs late, no budget", {0xBF80, 0xBFF0}, {}, 0},
      {"one copy differs late, just too little budget", {0xBF80, 0xBFF0}, {}, 3},
      {"one copy differs late, just enough budget", {0xBF80, 0xBFF0}, {}, 4},
      {"worn inside a copy that moves", {}, {0x7E00}, 1},
      {"worn, and a copy that differs late", {0xBFF0}, {0x7E00, 0xFFF0}, 4},
  };
  std::mt19937_64 rng(61);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes block = codeImage(0x4000, rng);
    Bytes good(0x10000);
    for (std::size_t k = 0; k < good.size(); ++k) good[k] = block[k % block.size()];
    for (std::size_t at : row.changed) good[at] ^= 0x5A;
    Bytes reference = good;
    for (std::size_t at : row.worn) reference[at] ^= 0x04;
    const ConversionSettings truth = randomMaps(8, false, 16, rng);
    const Bytes scrambled = scramble(good, truth);
    SolveRequest request = referenceRequest(scrambled, reference, truth);
    request.maxMismatch = row.budget;
    const SolveReport report = solveWiring(request);
    ASSERT_EQ(report.failure, SolveFailure::none);
    const ConversionSettings& first = report.solutions.front().settings;
    auto fits = [&](const ConversionSettings& s) {
      const Bytes converted = convertImage(scrambled, s);
      uint64_t differing = 0;
      for (std::size_t k = 0; k < converted.size(); ++k) differing += converted[k] != reference[k] ? 1 : 0;
      return differing <= row.budget;
    };
    expectAlikeExactlyWhereExchangesFit(report, first, fits);
  }
}

// The check of a solution by the definition, against converting and counting
// byte by byte: any wiring (not only one that fits), both word widths, keys,
// lines left out, images small enough to be one tile and large enough for
// many; stopped early, it says only that the count is past the limit.
TEST(Solve, DifferingBytesAfterCountsWhatTheConversionGives) {
  struct Row {
    const char* name;
    int dataLines;
    bool bigEndian;
    int addressBits;
    uint32_t dataXor, addressXor, ignoreLines;
  } rows[] = {
      {"8 lines, one tile", 8, false, 9, 0, 0, 0},
      {"8 lines, many tiles", 8, false, 17, 0, 0, 0},
      {"8 lines, keys", 8, false, 16, 0x24, 0x8421, 0},
      {"8 lines, a line left out", 8, false, 15, 0x01, 0x0003, 0x10},
      {"16 lines little-endian, keys", 16, false, 15, 0x8001, 0x4102, 0},
      {"16 lines big-endian, a line left out", 16, true, 14, 0, 0x2000, 0x0100},
  };
  std::mt19937_64 rng(71);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t bytes = (std::size_t{1} << row.addressBits) * static_cast<std::size_t>(row.dataLines / 8);
    const Bytes scrambled = codeImage(bytes, rng);
    // a reference near the conversion: most bytes alike, some worn
    Bytes reference = codeImage(bytes, rng);
    ConversionSettings s = randomMaps(row.dataLines, row.bigEndian, row.addressBits, rng);
    s.dataXor = row.dataXor;
    s.addressXor = row.addressXor;
    const Bytes converted = convertImage(scrambled, s);
    for (std::size_t k = 0; k < bytes; ++k)
      if (rng() % 4 != 0) reference[k] = converted[k];
    uint64_t expected = 0;
    for (std::size_t k = 0; k < bytes; ++k) {
      // the lines left out are lines of a word: byte k holds its low or high half
      const bool high = row.dataLines == 16 && ((k % 2 == 1) != row.bigEndian);
      const uint32_t keep = ~(high ? row.ignoreLines >> 8 : row.ignoreLines) & 0xFFu;
      expected += ((converted[k] ^ reference[k]) & keep) != 0 ? 1 : 0;
    }
    ASSERT_GT(expected, 0u);
    EXPECT_EQ(differingBytesAfter(scrambled, reference, s, ~uint64_t{0}, row.ignoreLines), expected);
    EXPECT_EQ(differingBytesAfter(scrambled, reference, s, expected, row.ignoreLines), expected);
    EXPECT_GT(differingBytesAfter(scrambled, reference, s, expected - 1, row.ignoreLines), expected - 1);
    EXPECT_GT(differingBytesAfter(scrambled, reference, s, 0, row.ignoreLines), 0u);
  }
}

// A small chip read in a large socket: the image repeats one block, so every
// exchange of the lines above the block fits and each solution is counted
// over the whole image. All of them are listed, once each, with the count
// the conversion gives: where one copy differs late (solutions then differ
// by some bytes), with 16-bit words, and where the lines alike include the
// lowest one (each word twice).
TEST(Solve, ListsEverySolutionOfAnImageRepeatedAboveItsLowLines) {
  struct Row {
    const char* name;
    int dataLines;
    bool bigEndian;
    int addressBits, blockBits;        // 2^blockBits words repeated
    bool wordsTwice;                   // each word of the block twice
    std::vector<std::size_t> changed;  // words changed in one copy
    uint64_t budget;
    std::size_t solutions;
  } rows[] = {
      {"8 lines, 4 copies", 8, false, 14, 12, false, {}, 0, 2},
      {"8 lines, 16 copies", 8, false, 16, 12, false, {}, 0, 24},
      {"8 lines, 16 copies, one differs late", 8, false, 16, 12, false, {0x1FF0, 0x1FFE}, 0, 6},
      {"8 lines, 16 copies, one differs late, within the budget", 8, false, 16, 12, false, {0x1FF0, 0x1FFE}, 4, 24},
      {"8 lines, 16 copies, one above two lines differs late", 8, false, 16, 12, false, {0x3FF0, 0x3FFE}, 0, 4},
      {"16 lines big-endian, 8 copies", 16, true, 15, 12, false, {}, 0, 6},
      {"16 lines little-endian, 8 copies, one differs late, within the budget", 16, false, 15, 12, false, {0x1F00}, 2, 6},
      {"8 lines, each byte twice, 8 copies", 8, false, 15, 12, true, {}, 0, 24},
  };
  std::mt19937_64 rng(83);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t bytesPerWord = static_cast<std::size_t>(row.dataLines / 8);
    const std::size_t blockBytes = (std::size_t{1} << row.blockBits) * bytesPerWord;
    Bytes block = randomImage(blockBytes, rng);
    if (row.wordsTwice)
      for (std::size_t k = 0; k < blockBytes; ++k) block[k] = block[(k / bytesPerWord / 2 * 2) * bytesPerWord + k % bytesPerWord];
    Bytes good((std::size_t{1} << row.addressBits) * bytesPerWord);
    for (std::size_t k = 0; k < good.size(); ++k) good[k] = block[k % blockBytes];
    for (std::size_t word : row.changed) good[word * bytesPerWord] ^= 0x5A;
    const ConversionSettings truth = randomMaps(row.dataLines, row.bigEndian, row.addressBits, rng);
    const Bytes scrambled = scramble(good, truth);
    SolveRequest request = referenceRequest(scrambled, good, truth);
    request.maxMismatch = row.budget;
    request.limit = 200;
    const SolveReport report = solveWiring(request);
    ASSERT_EQ(report.failure, SolveFailure::none);
    EXPECT_FALSE(report.more);
    EXPECT_EQ(report.solutions.size(), row.solutions);
    EXPECT_TRUE(listed(report, truth));
    EXPECT_EQ(report.discarded, 0u);
    expectSolutionsConvert(report, scrambled, good, row.budget);
  }
}
