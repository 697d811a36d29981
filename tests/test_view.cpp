/*
 * Checks the workbench's view code against the engine: the table-driven Converter must give the
 * bytes of convertImage, while differences, searches, the undo history, the command line text and
 * the disassembly are held against expected values written out here. The random images come from a
 * fixed seed, so a failing case repeats with the same bytes. wiring() builds the settings that all
 * but the typed-pattern and disassembly tests start from. The disassembly test needs a loadable
 * capstone library, since disassemble() returns nothing without one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "view/converter.h"
#include "view/disassembly.h"
#include "view/workbench.h"

namespace {

std::vector<uint8_t> randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> v(n);
  for (uint8_t& b : v) b = static_cast<uint8_t>(random());
  return v;
}

// Entry 0 of each list stands for the highest line, so with 8 lines it is D7. An empty address
// list switches the address stage off, which lets the image have a size that is not a power of
// two.
ConversionSettings wiring(int dataLines, bool big, std::vector<int> data, std::vector<int> address, uint32_t dataXor,
                          uint32_t addressXor) {
  ConversionSettings s;
  s.dataLines = dataLines;
  s.bigEndian = big;
  s.dataStage = true;
  s.dataMap = std::move(data);
  s.addressStage = !address.empty();
  s.addressMap = std::move(address);
  s.dataXor = dataXor;
  s.addressXor = addressXor;
  return s;
}

// The bytes shown must be those zelkor convert writes, for every kind of wiring.
TEST(ViewConverter, EveryByteIsTheEnginesWholeConversion) {
  struct Case {
    const char* what;
    std::size_t size;
    ConversionSettings settings;
  };
  // Where there is an address list, its length must fit the size: 8192 bytes on 16 lines are 4096
  // words, hence 12 entries, while 2048 bytes on 8 lines need 11.
  const std::vector<Case> cases = {
      {"identity", 4096, wiring(8, false, {7, 6, 5, 4, 3, 2, 1, 0}, {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, 0, 0)},
      {"data and address swaps", 8192,
       wiring(8, false, {0, 6, 5, 4, 3, 2, 1, 7}, {0, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 12}, 0, 0)},
      {"keys", 2048, wiring(8, false, {6, 7, 5, 4, 3, 2, 0, 1}, {9, 10, 8, 7, 6, 5, 4, 3, 2, 0, 1}, 0x81, 0x403)},
      {"no address lines: not 2^n bytes", 3000, wiring(8, false, {3, 2, 1, 0, 7, 6, 5, 4}, {}, 0x10, 0)},
      {"16 lines little endian", 8192,
       wiring(16, false, {8, 14, 13, 12, 11, 10, 9, 15, 7, 6, 5, 4, 3, 2, 0, 1}, {0, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 11},
              0x8001, 0x5)},
      {"16 lines big endian", 8192,
       wiring(16, true, {0, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 15}, {10, 11, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0},
              0x0180, 0x400)},
      // Past ten address lines p(j) is put together from three tables.
      {"21 address lines", std::size_t{1} << 21,
       wiring(8, false, {7, 6, 5, 4, 3, 2, 1, 0},
              {0, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 20}, 0, 0x100001)},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> image = randomBytes(c.size, 5);
    // A wiring the engine refuses would make the comparison below meaningless, so the test stops
    // here and names the case.
    ASSERT_EQ(refusalFor(c.settings, image.size(), batchAddressLimits), Refusal::none) << c.what;
    const std::vector<uint8_t> expected = convertImage(image, c.settings);
    const Converter converter(image, c.settings);
    std::vector<uint8_t> got(image.size());
    converter.convert(0, got.size(), got.data());
    EXPECT_EQ(got, expected) << c.what;
    // at() is compared on its own because the 8-line path of convert() does not go through it. The
    // even and odd addresses reach both halves of a word on 16 lines.
    for (const uint64_t a : {uint64_t{0}, uint64_t{1}, uint64_t{c.size / 2 + 1}, uint64_t{c.size - 1}})
      EXPECT_EQ(converter.at(a), expected[a]) << c.what << " at " << a;
  }
}

TEST(ViewDifferences, CountAndNextFollowTheConvertedImage) {
  const std::vector<uint8_t> image = randomBytes(std::size_t{1} << 21, 9);
  const ConversionSettings s = wiring(8, false, {7, 6, 5, 4, 3, 2, 0, 1},
                                      {20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 0, 1}, 0, 0);
  std::vector<uint8_t> reference = convertImage(image, s);
  // The last entry is the final byte of the image, so an end that is off by one shows up in the
  // count.
  const std::vector<uint64_t> changed = {3, 4096, 1 << 20, (1 << 21) - 1};
  // Flipping one bit makes exactly these bytes differ, whatever the random image holds there.
  for (const uint64_t a : changed) reference[a] ^= 0x40;
  const Converter converter(image, s);
  // Large enough to be counted by several threads.
  EXPECT_EQ(countDifferences(converter, reference), changed.size());
  // The starting address itself is left out: from 3, where the bytes differ, the next hit is 4096.
  // Going back from 1 << 20 gives 4096 for the same reason.
  EXPECT_EQ(nextDifference(converter, reference, 3, true), 4096u);
  EXPECT_EQ(nextDifference(converter, reference, 0, true), 3u);
  EXPECT_EQ(nextDifference(converter, reference, (1 << 21) - 1, true), std::nullopt);
  EXPECT_EQ(nextDifference(converter, reference, 1 << 20, false), 4096u);
  EXPECT_EQ(nextDifference(converter, reference, 3, false), std::nullopt);
  // A stop flag that is already set must give no count at all, not a partial one that could be
  // taken for the result.
  const std::atomic<bool> stop{true};
  EXPECT_EQ(countDifferences(converter, reference, &stop), std::nullopt);
}

TEST(ViewSearch, PatternsFromWhatIsTyped) {
  struct Row {
    const char* typed;
    std::vector<uint8_t> pattern;
  };
  const std::vector<Row> rows = {
      {"c3 00 10", {0xC3, 0x00, 0x10}},
      {"C30010", {0xC3, 0x00, 0x10}},
      {"GAME OVER", {'G', 'A', 'M', 'E', ' ', 'O', 'V', 'E', 'R'}},
      {"abc", {'a', 'b', 'c'}},  // an odd number of digits is text
      {"\"cafe", {'c', 'a', 'f', 'e'}},
      {"\"be\"", {'b', 'e'}},
  };
  for (const Row& r : rows) {
    std::vector<uint8_t> pattern;
    std::string why;
    // An assertion, since the pattern says nothing once the text is refused.
    ASSERT_TRUE(searchPattern(r.typed, pattern, why)) << r.typed;
    EXPECT_EQ(pattern, r.pattern) << r.typed;
  }
  std::vector<uint8_t> pattern;
  std::string why;
  // The quote only announces text, so alone it leaves nothing to search for and is refused.
  EXPECT_FALSE(searchPattern("\"", pattern, why));
}

TEST(ViewSearch, FindsAcrossBlocksBothWays) {
  std::vector<uint8_t> image(std::size_t{1} << 18, 0);
  const std::vector<uint8_t> word = {'Z', 'E', 'L'};
  // One match across the boundary of two 64 KiB blocks, one at the very end.
  for (const std::size_t at : {std::size_t{65535}, image.size() - 3})
    for (std::size_t k = 0; k < word.size(); ++k) image[at + k] = word[k];
  // The identity data map without an address stage keeps the bytes as they are, so the hits are at
  // the addresses written above.
  const Converter converter(image, wiring(8, false, {7, 6, 5, 4, 3, 2, 1, 0}, {}, 0, 0));
  EXPECT_EQ(findBytes(converter, word, 0, true), 65535u);
  // A search from a hit skips that hit in either direction, so repeating it moves on. The match at
  // 65535 has one byte in the first block and two in the second.
  EXPECT_EQ(findBytes(converter, word, 65535, true), image.size() - 3);
  EXPECT_EQ(findBytes(converter, word, image.size() - 3, true), std::nullopt);
  EXPECT_EQ(findBytes(converter, word, image.size() - 3, false), 65535u);
  EXPECT_EQ(findBytes(converter, word, 65535, false), std::nullopt);
}

TEST(ViewWiring, ExchangeTakesTheInversionAlongAndUndoes) {
  WiringHistory h(wiring(8, false, {7, 6, 5, 4, 3, 2, 1, 0}, {2, 1, 0}, 0x80, 0));
  EXPECT_FALSE(h.unsaved());
  std::string why;
  // D7 (inverted) and D0.
  ASSERT_TRUE(h.exchange({false, 0}, {false, 7}, why));
  // The lists name lines from the top, so index 0 is D7 and index 7 is D0. Their entries 7 and 0
  // change places, and the inversion moves from bit 7 (0x80) to bit 0 (0x01).
  EXPECT_EQ(h.current().dataMap, (std::vector<int>{0, 6, 5, 4, 3, 2, 1, 7}));
  EXPECT_EQ(h.current().dataXor, 0x01u);
  EXPECT_TRUE(h.unsaved());
  h.invert({true, 0});  // A2
  EXPECT_EQ(h.current().addressXor, 0x4u);
  // A data line cannot change places with an address line, nor a line with itself. Neither refusal
  // may add an undo step: the first undo below takes back the inversion of A2.
  EXPECT_FALSE(h.exchange({false, 1}, {true, 1}, why));
  EXPECT_FALSE(h.exchange({true, 1}, {true, 1}, why));
  // The saved state lies two steps into the history. Undoing leaves it, which counts as unsaved,
  // and redoing both steps reaches it again.
  h.saved();
  ASSERT_TRUE(h.undo());
  EXPECT_EQ(h.current().addressXor, 0u);
  EXPECT_TRUE(h.unsaved());
  ASSERT_TRUE(h.undo());
  EXPECT_EQ(h.current().dataMap, (std::vector<int>{7, 6, 5, 4, 3, 2, 1, 0}));
  EXPECT_EQ(h.current().dataXor, 0x80u);
  EXPECT_FALSE(h.undo());
  ASSERT_TRUE(h.redo());
  ASSERT_TRUE(h.redo());
  EXPECT_FALSE(h.unsaved());
  EXPECT_FALSE(h.redo());
  EXPECT_EQ(h.lineName({true, 0}), "A2");
  EXPECT_EQ(h.lineName({false, 7}), "D0");
}

TEST(ViewCommandLine, GivesTheWiringAsConvertTakesIt) {
  const ConversionSettings s = wiring(16, true, {0, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 15},
                                      {0, 1, 2}, 0x8000, 0x1);
  // The file name holds a space, so it must come out quoted for the shell, while the read options
  // are passed on as given.
  EXPECT_EQ(convertCommandLine(s, "my dump.bin", "--from ihex"),
            "zelkor convert --data-lines 16 --byte-order big --from ihex --data-map "
            "0,14,13,12,11,10,9,8,7,6,5,4,3,2,1,15 --address-map 0,1,2 --data-xor 0x8000 --address-xor 0x1 "
            "'my dump.bin' converted.bin");
}

TEST(ViewDisassembly, DecodesWhereCapstoneCoversTheCpu) {
  // jmp 0x1000 in 16-bit x86 at 0: e9 fd 0f.
  const std::vector<uint8_t> code = {0xE9, 0xFD, 0x0F, 0xFF};
  const std::vector<Instruction> x86 = disassemble("x86", code, 0);
  // The jump distance 0x0ffd counts from the next instruction at 3, and 3 + 0xffd is 0x1000.
  ASSERT_FALSE(x86.empty());
  EXPECT_EQ(x86[0].text, "jmp 0x1000");
  EXPECT_FALSE(disassemblyCovers("z80"));
  EXPECT_FALSE(disassemblyCovers("6502"));
  EXPECT_TRUE(disassemble("z80", code, 0).empty());
}

}  // namespace
