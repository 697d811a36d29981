/*
 * Checks the rounding, data-line and address-line stages by feeding each one a small file and
 * comparing the bytes that come out. The fixture's run() writes the input, switches on the stage
 * under test in the global state, calls it, commits the target and reads it back. Settings travel
 * through that shared state, so a test must fill in the maps, sizes and modes before the stage
 * starts. Expected bytes come from hand-worked tables and from short formulas that recompute every
 * value independently. Inputs that make a stage end the program are run in a child process, where
 * exit status, error text and remaining files can be checked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "console/headless.h"
#include "files/bytefile.h"
#include "interactive/program_state.h"
#include "interactive/stages.h"
#include "tests/support.h"

namespace {

using Stage = void (*)();

// Takes ints because values from 0x80 up would be a narrowing error in a braced list of signed
// char.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Where char is signed, a byte such as 0x80 would read as -128 and spoil comparisons and
// arithmetic, hence the cast.
uint8_t at(const std::string& s, std::size_t i) { return static_cast<uint8_t>(s[i]); }

// Each stage alone, straight from "in" to "out".
struct StageTest : ::testing::Test {
  TempDir dir;

  // The names are relative, so they match dir / "in" and dir / "out" only while dir is the working
  // directory. Nothing else in state is set here.
  void SetUp() override {
    state.sourceName = "in";
    state.targetName = "out";
  }

  std::string run(Stage stage, std::string_view input) {
    writeFile(dir / "in", input);
    // The three comparisons leave exactly one stage switched on and clear whatever an earlier run
    // had set.
    state.roundingOn = stage == roundingStage;
    state.dataPermOn = stage == dataPermStage;
    state.addressPermOn = stage == addressPermStage;
    stage();
    // The run puts the target in place once every stage has succeeded.
    commitReplacement(state.outFile, {0, 0});
    return readFile(dir / "out");
  }

  // Every name in the directory but the input.
  std::vector<std::string> leftovers() const {
    // Picks up any stray working file as well as "out". Directory order is unspecified, so compare
    // the result with an empty list or sort it first.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path))
      if (entry.path().filename() != "in") names.push_back(entry.path().filename().string());
    return names;
  }

  std::string round(bool fourBit, std::string_view input) {
    // The two modes are set as opposites, so a previous call's choice cannot linger.
    state.rounding4Bit = fourBit;
    state.rounding6Bit = !fourBit;
    return run(roundingStage, input);
  }

  std::string permuteData(const std::array<uint8_t, 8>& map, std::string_view input) {
    // Map entries count from 1 in state, so the copy skips slot 0; map[0] here is entry 1, the
    // source of D7.
    std::copy(map.begin(), map.end(), state.dataMap.begin() + 1);
    return run(dataPermStage, input);
  }

  // p(j) for every output address, read off two runs over images that hold
  // the low and the high byte of each address.
  std::vector<uint32_t> sourceAddresses(int n, const std::vector<uint8_t>& map) {
    state.addressBits = static_cast<uint8_t>(n);
    state.sourceSize = 1 << n;
    std::copy(map.begin(), map.end(), state.addressMap.begin() + 1);
    // One output byte cannot hold an address of up to 16 bits, so the address is split over two
    // images. Address 1536 is stored as 0 in low and 6 in high, and comes back as 6 * 256 + 0.
    // More than 16 lines would overflow the high byte.
    std::string low(state.sourceSize, '\0'), high(state.sourceSize, '\0');
    for (int a = 0; a < state.sourceSize; ++a) {
      low[a] = static_cast<char>(a & 0xFF);
      high[a] = static_cast<char>(a >> 8);
    }
    const std::string fromLow = run(addressPermStage, low);
    const std::string fromHigh = run(addressPermStage, high);
    std::vector<uint32_t> p(fromLow.size());
    for (std::size_t j = 0; j < p.size(); ++j) p[j] = at(fromHigh, j) * 256u + at(fromLow, j);
    return p;
  }
};

// Adds the highest dropped bit to the upper four: 0x17 gives 1, 0x18 gives 2. The cap stops 0xF8
// from becoming 16, which no longer fits in four bits.
unsigned rounded4(unsigned b) { return std::min(15u, (b >> 4) + ((b >> 3) & 1)); }
// The same rule with six bits kept, scaled back to byte range: 0x06 gives 1 + 1 = 2, so 8. 0xFE
// would reach 64 and is held at 63, giving 0xFC.
unsigned rounded6(unsigned b) { return 4 * std::min(63u, (b >> 2) + ((b >> 1) & 1)); }

TEST_F(StageTest, RoundingGivesEveryWorkedExample) {
  const struct {
    bool fourBit;
    std::string input;
    int output;
  } cases[] = {
      {true, bytes({0x00, 0x00}), 0x00}, {true, bytes({0x07, 0x08}), 0x01}, {true, bytes({0x17, 0x18}), 0x12},
      {true, bytes({0x12, 0x34}), 0x13}, {true, bytes({0xA9, 0x5C}), 0xB6}, {true, bytes({0x7F, 0x80}), 0x88},
      {true, bytes({0xE8, 0xEF}), 0xFF}, {true, bytes({0xF0, 0xF8}), 0xFF}, {true, bytes({0xFF, 0x00}), 0xF0},
      {true, bytes({0x00, 0xFF}), 0x0F},
      {false, bytes({0x00}), 0x00},      {false, bytes({0x01}), 0x00},      {false, bytes({0x02}), 0x04},
      {false, bytes({0x03}), 0x04},      {false, bytes({0x05}), 0x04},      {false, bytes({0x06}), 0x08},
      {false, bytes({0x7E}), 0x80},      {false, bytes({0x81}), 0x80},      {false, bytes({0xFA}), 0xFC},
      {false, bytes({0xFC}), 0xFC},      {false, bytes({0xFE}), 0xFC},      {false, bytes({0xFF}), 0xFC},
  };
  for (const auto& c : cases)
    EXPECT_EQ(round(c.fourBit, c.input), bytes({c.output}))
        << (c.fourBit ? "4-bit " : "6-bit ") << std::hex << int(at(c.input, 0));
}

TEST_F(StageTest, RoundingOfEveryByteValue) {
  std::string pairs, single = countingBytes(256);
  // Pairing b with 255 - b puts every value once in each half of an output byte. For 0x17 the pair
  // is 17 E8, which packs to 0x1F.
  for (unsigned b = 0; b < 256; ++b) pairs += bytes({int(b), int(255 - b)});
  const std::string packed = round(true, pairs);
  const std::string six = round(false, single);
  ASSERT_EQ(packed.size(), 256u);
  ASSERT_EQ(six.size(), 256u);
  for (unsigned b = 0; b < 256; ++b) {
    EXPECT_EQ(at(packed, b), 16 * rounded4(b) + rounded4(255 - b)) << "pair " << b << ", " << 255 - b;
    EXPECT_EQ(at(six, b), rounded6(b)) << "byte " << b;
  }
}

TEST_F(StageTest, EmptyInputGivesEmptyOutput) {
  EXPECT_EQ(round(true, ""), "");
  EXPECT_EQ(round(false, ""), "");
  EXPECT_EQ(permuteData({0, 1, 2, 3, 4, 5, 6, 7}, ""), "");
  state.addressBits = 11;
  state.sourceSize = 0;
  // Taken before the address run, so the check is that the row stays unchanged, whatever it held.
  const std::string blankRow = screenRow(18);
  EXPECT_EQ(run(addressPermStage, ""), "");
  EXPECT_EQ(screenRow(18), blankRow) << "no progress without a byte";
}

TEST_F(StageTest, FourBitRoundingOfAnOddLengthEndsAfterTheCompletePairs) {
  writeFile(dir / "in", bytes({0x17, 0x18, 0x12}));
  state.roundingOn = true;
  state.rounding4Bit = true;
  // The stage ends its process on this input, so it needs a child. The pair 17 18 is complete; 12
  // has no partner.
  const ChildResult child = runInChild(roundingStage);
  EXPECT_EQ(child.status, 100);
  EXPECT_EQ(child.errText, "Runtime error 100 at 0004:00CF.\n");
  // The output of the complete pairs never takes the target's name.
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(StageTest, DataLinesFollowTheMap) {
  const std::string input = bytes({0x01, 0x12, 0x80, 0xA5, 0x0F, 0xC3});
  const struct {
    std::array<uint8_t, 8> map;
    std::string output;
  } cases[] = {
      {{7, 6, 5, 4, 3, 2, 1, 0}, input},
      {{0, 1, 2, 3, 4, 5, 6, 7}, bytes({0x80, 0x48, 0x01, 0xA5, 0xF0, 0xC3})},
      {{3, 2, 1, 0, 7, 6, 5, 4}, bytes({0x10, 0x21, 0x08, 0x5A, 0xF0, 0x3C})},
      {{0, 6, 5, 4, 3, 2, 1, 7}, bytes({0x80, 0x12, 0x01, 0xA5, 0x8E, 0xC3})},
      // Not its own inverse, so it tells the direction: D7 takes bit 6 and D0
      // bit 7, a rotation to the left (01 becomes 02, not 80).
      {{6, 5, 4, 3, 2, 1, 0, 7}, bytes({0x02, 0x24, 0x01, 0x4B, 0x1E, 0x87})},
      // Entry 1 repeats entry 8: bit 0 on both D7 and D0, bit 7 dropped.
      {{0, 6, 5, 4, 3, 2, 1, 0}, bytes({0x81, 0x12, 0x00, 0xA5, 0x8F, 0xC3})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(permuteData(c.map, input), c.output) << "map starting " << int(c.map[0]) << int(c.map[1]);
    const std::string all = permuteData(c.map, countingBytes(256));
    for (unsigned b = 0; b < 256; ++b) {
      unsigned expected = 0;
      // Entry k names the input bit that lands on output bit 8 - k. Under the full reversal, 0x12
      // has bits 1 and 4 set; entries 2 and 5 move them to bits 6 and 3, giving 0x48.
      for (int k = 1; k <= 8; ++k) expected |= ((b >> c.map[k - 1]) & 1u) << (8 - k);
      ASSERT_EQ(at(all, b), expected) << "byte " << b << ", map starting " << int(c.map[0]) << int(c.map[1]);
    }
  }
}

// Entry k is n - k, so 11 lines give 10, 9, down to 0, and every address maps to itself.
std::vector<uint8_t> identityLines(int n) {
  std::vector<uint8_t> map;
  for (int k = 1; k <= n; ++k) map.push_back(static_cast<uint8_t>(n - k));
  return map;
}

std::vector<uint8_t> reversedLines(int n) {
  std::vector<uint8_t> map = identityLines(n);
  std::reverse(map.begin(), map.end());
  return map;
}

TEST_F(StageTest, AddressLinesFollowTheMap) {
  std::vector<uint8_t> shuffled = identityLines(13);
  // The seed is fixed, but std::shuffle may order differently between standard libraries. That is
  // harmless, since this case has no worked pairs and its expected values are computed from the
  // map itself.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(4));
  const struct {
    int n;
    std::vector<uint8_t> map;
    std::vector<std::pair<uint32_t, uint32_t>> worked;  // j, p(j)
  } cases[] = {
      {11, identityLines(11), {{1, 1}, {2, 2}, {3, 3}, {1024, 1024}, {1025, 1025}}},
      {11, reversedLines(11), {{1, 1024}, {2, 512}, {3, 1536}, {1024, 1}, {1025, 1025}}},
      {11, {0, 9, 8, 7, 6, 5, 4, 3, 2, 1, 10}, {{1, 1024}, {2, 2}, {3, 1026}, {1024, 1}, {1025, 1025}}},
      // Entry 1 repeats entry 11.
      {11, {0, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, {{1, 1025}, {1024, 0}}},
      {16, reversedLines(16), {{1, 32768}, {32768, 1}, {65535, 65535}}},
      {13, shuffled, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("n " + std::to_string(c.n) + ", map starting " + std::to_string(c.map[0]));
    const std::vector<uint32_t> p = sourceAddresses(c.n, c.map);
    ASSERT_EQ(p.size(), 1u << c.n);
    for (const auto& [j, pj] : c.worked) EXPECT_EQ(p[j], pj) << "j " << j;
    for (uint32_t j = 0; j < p.size(); ++j) {
      uint32_t expected = 0;
      // Entry k picks a bit of the output address j and places it at bit n - k of the source
      // address. With 11 reversed lines, j = 3 sets bits 10 and 9, so p(3) = 1024 + 512 = 1536.
      for (int k = 1; k <= c.n; ++k) expected |= ((j >> c.map[k - 1]) & 1u) << (c.n - k);
      ASSERT_EQ(p[j], expected) << "j " << j;
    }
  }
}

TEST_F(StageTest, AddressStageEndsAtTheFirstAddressBeyondAShortInput) {
  // With the reversed map p(1) = 1024, p(2) = 512 and p(3) = 1536: an input
  // of 1025 bytes runs out at j = 3, after three bytes.
  state.addressPermOn = true;
  state.addressBits = 11;
  state.sourceSize = 2048;
  const std::vector<uint8_t> map = reversedLines(11);
  std::copy(map.begin(), map.end(), state.addressMap.begin() + 1);
  std::string input = countingBytes(1025);
  input[1024] = 'x';
  writeFile(dir / "in", input);
  const ChildResult child = runInChild(addressPermStage);
  EXPECT_EQ(child.status, 100);
  EXPECT_EQ(child.errText, "Runtime error 100 at 0006:0244.\n");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(StageTest, MissingInputEndsTheProgramBeforeTheOutputIsTouched) {
  const struct {
    Stage stage;
    const char* message;
  } cases[] = {
      {roundingStage, "Runtime error 2 at 0004:0031.\n"},
      {dataPermStage, "Runtime error 2 at 0005:0047.\n"},
      {addressPermStage, "Runtime error 2 at 0006:0082.\n"},
  };
  // These settings serve all three cases; only the stage switches change inside the loop. "in" is
  // never written, and "out" starts with known content so that any change to it shows.
  state.rounding6Bit = true;
  state.addressBits = 11;
  state.sourceSize = 2048;
  state.addressMap = {0, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  writeFile(dir / "out", "keep");
  for (const auto& c : cases) {
    state.roundingOn = c.stage == roundingStage;
    state.dataPermOn = c.stage == dataPermStage;
    state.addressPermOn = c.stage == addressPermStage;
    const ChildResult child = runInChild(c.stage);
    EXPECT_EQ(child.status, 2) << c.message;
    EXPECT_EQ(child.errText, c.message);
    EXPECT_EQ(readFile(dir / "out"), "keep") << c.message;
  }
}

}  // namespace

namespace {

// States the run refuses, but the stage itself still follows the digits: an
// address with more digits than lines keeps its leading ones, and with no
// lines every address is 0.
TEST_F(StageTest, AddressesOutsideTheLinesFollowTheDigits) {
  // The leading 0 fills the slot before entry 1; the identity map for 11 lines follows.
  state.addressMap = {0, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  state.addressBits = 11;
  state.sourceSize = 2050;
  std::string input = countingBytes(2048);
  // The counting bytes repeat every 256, so address 1024 would otherwise hold the same byte as
  // address 0 and the check could not tell them apart.
  input[1024] = 'a';
  const std::string wider = run(addressPermStage, input);
  // 2048 and 2049 have twelve binary digits; dropping the last leaves 10000000000, which is 1024.
  // Addresses 2046 and 2047 still fit and read their own bytes, FE and FF.
  EXPECT_EQ(wider.substr(2046), bytes({0xFE, 0xFF, 'a', 'a'}));  // 2048 and 2049 both give 1024
  state.addressBits = 0;
  state.sourceSize = 3;
  // The output length follows sourceSize, so the first byte is written three times.
  EXPECT_EQ(run(addressPermStage, "xyz"), "xxx");
}

}  // namespace
