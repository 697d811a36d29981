/*
 * Checks the conversion engine against slower routes to the same result, worked out on digit
 * strings, with the functions in oracle.h, or from pairs written out by hand. The small parts come
 * first: rounding tables, data and address maps, inverse maps and refusals. Whole runs follow,
 * where composedRun builds the expected image stage by stage and both convertImage and
 * convertStream must match it. The stream runs use small reader, writer, sink and watcher types
 * that record what they are given. Random maps and images come from generators with fixed seeds,
 * so a failing run repeats exactly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <array>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "interactive/bitstring.h"
#include "interactive/digits.h"
#include "tests/oracle.h"

namespace {

// --- The tables on the digit strings, as the interactive stages defined them.

uint8_t digitNibble(uint8_t b) {
  // The first four digits are the value and the fifth decides the rounding: 0x17 is 0001 0111 and
  // gives 1, while 0x18 is 0001 1000 and gives 2.
  const BitString s = toBitString(b, 8, "yes");
  const BitString u = s.substr(0, 4);
  BitString h = s[4] == '1' ? toBitString(static_cast<uint16_t>(fromBitString(u) + 1), 8, "no") : u;
  // Fifteen has no next nibble: one more would be 10000, five digits, so 0xF8 to 0xFF stay at 15
  // instead of rounding up.
  if (u == "1111") h = "1111";
  while (h.size() < 4) h.insert(0, 1, '0');
  return static_cast<uint8_t>(fromBitString(h));
}

uint8_t digitSixBit(uint8_t b) {
  // Here the seventh digit decides, and two zeros are put back at the end so that the result stays
  // a byte. 0x06 is 000001 10, rounds up to 000010 and gives 0x08.
  const BitString s = toBitString(b, 8, "yes");
  const BitString u = s.substr(0, 6);
  BitString v = s[6] == '1' ? toBitString(static_cast<uint16_t>(fromBitString(u) + 1), 6, "yes") : u;
  // Without this 0xFE and 0xFF would round up past six digits; they stay at 111111, which gives
  // 0xFC.
  if (u == "111111") v = "111111";
  return static_cast<uint8_t>(fromBitString(v + "00"));
}

// The digits of the byte picked at positions w - entry.
uint16_t digitMapped(uint16_t value, const std::vector<int>& map) {
  const int w = static_cast<int>(map.size());
  std::vector<int> positions;
  for (const int line : map) positions.push_back(w - line);
  return fromBitString(pickDigits(toBitString(value, w, "yes"), positions));
}

TEST(EngineTables, RoundingTablesEqualTheDigitRoundingForEveryByte) {
  const ByteTable nibble = nibbleTable(), six = sixBitTable();
  for (int b = 0; b < 256; ++b) {
    // EXPECT lets the loop go on after a mismatch, so one run shows every byte that differs.
    EXPECT_EQ(nibble[b], digitNibble(static_cast<uint8_t>(b))) << b;
    EXPECT_EQ(six[b], digitSixBit(static_cast<uint8_t>(b))) << b;
  }
}

TEST(EngineTables, RoundingWorkedExamples) {
  const ByteTable nibble = nibbleTable(), six = sixBitTable();
  struct Pair {
    int first, second, packed;
  };
  // Two source bytes pack into one, the first in the high nibble. For 0x7F and 0x80 the first
  // rounds up to 8 and the second is 8 already, which makes 0x88; 0xE8 reaches 15 by rounding and
  // 0xF8 is held there.
  for (const Pair& p : std::vector<Pair>{{0x00, 0x00, 0x00}, {0x07, 0x08, 0x01}, {0x17, 0x18, 0x12},
                                         {0x12, 0x34, 0x13}, {0xA9, 0x5C, 0xB6}, {0x7F, 0x80, 0x88},
                                         {0xE8, 0xEF, 0xFF}, {0xF0, 0xF8, 0xFF}, {0xFF, 0x00, 0xF0}})
    EXPECT_EQ(nibble[p.first] * 16 + nibble[p.second], p.packed) << p.first << " " << p.second;
  struct One {
    int in, out;
  };
  // Half a step rounds up: 0x02 is 000000 10 and becomes 0x04, while 0x01 falls to 0x00. 0xFA
  // rounds up to the highest value, 0xFC, and 0xFE is held at it.
  for (const One& o : std::vector<One>{{0x00, 0x00}, {0x01, 0x00}, {0x02, 0x04}, {0x03, 0x04}, {0x05, 0x04},
                                       {0x06, 0x08}, {0x7E, 0x80}, {0x81, 0x80}, {0xFA, 0xFC}, {0xFC, 0xFC},
                                       {0xFE, 0xFC}, {0xFF, 0xFC}})
    EXPECT_EQ(six[o.in], o.out) << o.in;
}

// Every one of the 8! maps the editor can complete, against the digit route.
TEST(EngineTables, DataLineTableEqualsTheDigitRouteForEveryPermutation) {
  // Must start as the largest permutation: std::prev_permutation steps downwards and returns false
  // after the smallest, so any other start would leave out the maps above it.
  std::vector<int> map{7, 6, 5, 4, 3, 2, 1, 0};
  // The digit route is linear in the bits: output digit k of byte b is digit
  // (8 - map[k]) of b, so the table of a map is the or of its lines' shares,
  // each share worked out on the digits once.
  std::array<std::array<ByteTable, 8>, 8> share{};
  // There are 64 shares, one for each pair of output digit and source line. Every permutation is
  // then put together from eight of them without going back to the digit strings.
  for (int k = 0; k < 8; ++k)
    for (int line = 0; line < 8; ++line) {
      std::vector<int> single(8, 99);  // 99 names no digit: those lines stay 0
      single[static_cast<std::size_t>(k)] = line;
      for (int b = 0; b < 256; ++b)
        share[k][line][b] = static_cast<uint8_t>(digitMapped(static_cast<uint16_t>(b), single));
    }
  int maps = 0;
  // Every byte for one map in seven, the bytes of one set bit and 0xFF for
  // all of them (the rest is costly under the sanitizers).
  do {
    const ByteTable table = dataLineTable(map);
    const bool whole = maps % 7 == 0;
    for (int b = 0; b < 256; ++b) {
      // b & (b - 1) clears the lowest set bit, so it is zero for the powers of two and for 0 as
      // well. A map that is not checked whole is therefore checked at ten bytes: 0, the eight
      // single bits and 0xFF.
      if (!whole && b != 0xFF && (b & (b - 1)) != 0) continue;
      int expected = 0;
      // Share k can set only the bit of output digit k, so the or puts the eight digits side by
      // side without a clash.
      for (int k = 0; k < 8; ++k) expected |= share[k][map[k]][b];
      ASSERT_EQ(table[b], expected) << "map index " << maps << " byte " << b;
    }
    ++maps;
  } while (std::prev_permutation(map.begin(), map.end()));
  // 8! is 40320; a smaller count would mean that the walk did not begin at the largest
  // permutation.
  EXPECT_EQ(maps, 40320);
  // A sample of whole maps on the digits directly, repeated entries included.
  std::mt19937 random(7);
  for (int i = 0; i < 200; ++i) {
    std::vector<int> any(8);
    // Each entry is drawn by itself, so a line may appear twice and another not at all. The table
    // must still follow the digits for such a map, although it cannot be undone.
    for (int& line : any) line = static_cast<int>(random() % 8);
    const ByteTable table = dataLineTable(any);
    for (int b = 0; b < 256; ++b) ASSERT_EQ(table[b], digitMapped(static_cast<uint16_t>(b), any));
  }
}

TEST(EngineTables, DataLineWorkedExamples) {
  struct Case {
    std::vector<int> map;
    std::array<int, 6> out;  // of 01 12 80 A5 0F C3
  };
  const std::array<int, 6> in{0x01, 0x12, 0x80, 0xA5, 0x0F, 0xC3};
  for (const Case& c : std::vector<Case>{{{7, 6, 5, 4, 3, 2, 1, 0}, {0x01, 0x12, 0x80, 0xA5, 0x0F, 0xC3}},
                                         {{0, 1, 2, 3, 4, 5, 6, 7}, {0x80, 0x48, 0x01, 0xA5, 0xF0, 0xC3}},
                                         {{3, 2, 1, 0, 7, 6, 5, 4}, {0x10, 0x21, 0x08, 0x5A, 0xF0, 0x3C}},
                                         {{0, 6, 5, 4, 3, 2, 1, 7}, {0x80, 0x12, 0x01, 0xA5, 0x8E, 0xC3}},
                                         {{0, 6, 5, 4, 3, 2, 1, 0}, {0x81, 0x12, 0x00, 0xA5, 0x8F, 0xC3}}}) {
    const ByteTable table = dataLineTable(c.map);
    for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(table[in[i]], c.out[i]) << i;
  }
}

// Takes its numbers from the caller's generator, so adding or moving a call changes all the maps
// drawn after it in the same test.
std::vector<int> randomPermutation(int lines, std::mt19937& random) {
  std::vector<int> map(static_cast<std::size_t>(lines));
  std::iota(map.begin(), map.end(), 0);
  std::shuffle(map.begin(), map.end(), random);
  return map;
}

std::vector<int> reversal(int lines) {
  std::vector<int> map;
  for (int line = 0; line < lines; ++line) map.push_back(line);
  return map;
}

// Entries run from the top line down, which is why the map that changes nothing counts downwards:
// for 4 lines it is 3 2 1 0.
std::vector<int> identity(int lines) {
  std::vector<int> map;
  for (int line = lines - 1; line >= 0; --line) map.push_back(line);
  return map;
}

TEST(EngineTables, SixteenBitWordsInBothByteOrders) {
  std::mt19937 random(11);
  for (int trial = 0; trial < 20; ++trial) {
    // The first two trials are fixed maps and draw nothing from the generator; the other 18 are
    // random.
    const std::vector<int> map = trial == 0 ? identity(16) : trial == 1 ? reversal(16) : randomPermutation(16, random);
    for (const bool big : {false, true}) {
      const WordTables tables = wordTables(map, big);
      for (int i = 0; i < 2000; ++i) {
        const auto first = static_cast<uint8_t>(random()), second = static_cast<uint8_t>(random());
        // The same two bytes make two different words: 0x12 then 0x34 is 0x1234 in big-endian
        // order and 0x3412 in little-endian order.
        const uint16_t word = big ? static_cast<uint16_t>(first << 8 | second) : static_cast<uint16_t>(second << 8 | first);
        const uint16_t mapped = mapDataWord(word, map);
        ASSERT_EQ(mapped, oracle::throughList(word, map));
        // Each table holds what one byte of the source word adds to the whole 16-bit result. A map
        // may send the bits of one source byte to both output bytes, so the entries are 16 bits
        // wide and are joined with an or.
        const uint16_t out = static_cast<uint16_t>(tables.first[first] | tables.second[second]);
        // The low byte of out is the first byte written.
        const uint8_t outFirst = static_cast<uint8_t>(out & 0xFF), outSecond = static_cast<uint8_t>(out >> 8);
        // The byte order is already worked into the tables, so out holds bytes in the order they
        // are written. Reading them back as a word in the chosen order must give the mapped word.
        ASSERT_EQ(big ? (outFirst << 8 | outSecond) : (outSecond << 8 | outFirst), mapped)
            << "trial " << trial << (big ? " big" : " little");
      }
    }
  }
}

TEST(EngineAddresses, SourceAddressWorkedExamples) {
  struct Case {
    std::vector<int> map;
    // Each pair is an output address and the source address it is read from.
    std::vector<std::pair<uint32_t, uint32_t>> p;
  };
  const std::vector<Case> cases{
      {identity(11), {{1, 1}, {2, 2}, {3, 3}, {1024, 1024}, {1025, 1025}}},
      {reversal(11), {{1, 1024}, {2, 512}, {3, 1536}, {1024, 1}, {1025, 1025}}},
      {{0, 9, 8, 7, 6, 5, 4, 3, 2, 1, 10}, {{1, 1024}, {2, 2}, {3, 1026}, {1024, 1}, {1025, 1025}}},
      {{0, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, {{1, 1025}, {1024, 0}}},
      {reversal(16), {{1, 32768}, {32768, 1}, {65535, 65535}}},
      {reversal(30), {{1, 1u << 29}, {1u << 29, 1}, {3, 3u << 28}}},
  };
  for (const Case& c : cases)
    for (const auto& [j, p] : c.p) EXPECT_EQ(sourceAddress(j, c.map), p) << "n " << c.map.size() << " j " << j;
}

TEST(EngineAddresses, SingleLinesPutEveryAddressTogether) {
  std::mt19937 random(3);
  for (int n = 1; n <= 30; ++n) {
    const std::vector<int> map = randomPermutation(n, random);
    // The source object is built once for a map and then asked for many addresses, while
    // sourceAddress takes the map on every call. Both must agree with the oracle.
    const AddressSource source = addressSource(map);
    for (int i = 0; i < 300; ++i) {
      // The mask keeps the address inside n lines; n stops at 30, so the shift stays within 32
      // bits.
      const uint32_t j = static_cast<uint32_t>(random()) & ((uint32_t{1} << n) - 1);
      ASSERT_EQ(source(j), oracle::throughList(j, map)) << "n " << n;
      ASSERT_EQ(sourceAddress(j, map), oracle::throughList(j, map)) << "n " << n;
    }
  }
}

// The same size and seed give the same bytes again, and one draw is spent on each byte.
std::vector<uint8_t> randomBytes(std::size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// The tiles must give what one gather in output order gives, for maps that
// keep, reverse, rotate and scatter the lines, with the word in both widths.
TEST(EngineAddresses, TiledPermutationEqualsTheGather) {
  std::mt19937 random(5);
  for (const int wordBytes : {1, 2}) {
    for (const int n : {1, 2, 5, 6, 7, 11, 12, 13, 16, 18, 20}) {  // 2^20 words: tiles on several threads
      std::vector<std::vector<int>> maps{identity(n), reversal(n), randomPermutation(n, random),
                                         randomPermutation(n, random)};
      std::vector<int> rotated = identity(n);
      // Turns the list by one entry, for 5 lines from 4 3 2 1 0 to 3 2 1 0 4, so that every line
      // moves yet neighbours mostly stay neighbours. With a single line nothing changes.
      std::rotate(rotated.begin(), rotated.begin() + 1, rotated.end());
      maps.push_back(rotated);
      const std::size_t words = std::size_t{1} << n;
      const std::vector<uint8_t> in = randomBytes(words * static_cast<std::size_t>(wordBytes), static_cast<uint32_t>(n));
      // Neither data table is built from the identity, so a byte that is moved to the right place
      // but not looked up shows as a difference too.
      const ByteTable table = dataLineTable(std::vector<int>{6, 5, 4, 3, 2, 1, 0, 7});
      const WordTables tables = wordTables(randomPermutation(16, random), true);
      for (const std::vector<int>& map : maps) {
        std::vector<uint8_t> out(in.size()), expected(in.size());
        for (std::size_t j = 0; j < words; ++j) {
          // The plain gather: walk the output in order and fetch each word from its source
          // address. The tiles may work in another order but must end with the same bytes.
          const std::size_t p = oracle::throughList(static_cast<uint32_t>(j), map);
          if (wordBytes == 1) {
            expected[j] = table[in[p]];
          } else {
            // The first and second byte of a word have their own tables. The low half of the
            // joined value is stored first, whichever byte order the tables were made for.
            const auto w = static_cast<uint16_t>(tables.first[in[2 * p]] | tables.second[in[2 * p + 1]]);
            expected[2 * j] = static_cast<uint8_t>(w & 0xFF);
            expected[2 * j + 1] = static_cast<uint8_t>(w >> 8);
          }
        }
        if (wordBytes == 1)
          permuteBytes(in.data(), out.data(), map, table);
        else
          permuteWords(in.data(), out.data(), map, tables);
        ASSERT_EQ(out, expected) << "n " << n << " word bytes " << wordBytes;
      }
    }
  }
}

TEST(EngineMaps, InverseMapUndoesTheMap) {
  std::mt19937 random(9);
  for (const int w : {1, 8, 11, 16, 30}) {
    const std::vector<int> map = randomPermutation(w, random);
    const std::vector<int> inverse = inverseMap(map);
    for (int i = 0; i < 100; ++i) {
      const uint32_t v = static_cast<uint32_t>(random()) & ((uint32_t{1} << w) - 1);
      // Tried in both orders, since the inverse must undo the map and the map must undo the
      // inverse.
      ASSERT_EQ(oracle::throughList(oracle::throughList(v, map), inverse), v);
      ASSERT_EQ(oracle::throughList(oracle::throughList(v, inverse), map), v);
    }
  }
}

TEST(EngineMaps, MapFaultNamesTheRepeatedAndTheMissingLine) {
  struct Case {
    std::vector<int> map;
    int lines;
    MapFault fault;
  };
  // -1 stands for no such line. In the second map 3 comes twice and 2 is absent; in the map of
  // zeros 1 is the lowest of several absent lines. A line out of range is reported alone: the
  // fourth map also lacks 0, yet missing stays -1.
  for (const Case& c : std::vector<Case>{{{7, 6, 5, 4, 3, 2, 1, 0}, 8, {-1, -1, -1}},
                                         {{7, 6, 5, 4, 3, 3, 1, 0}, 8, {-1, 3, 2}},
                                         {{0, 0, 0, 0, 0, 0, 0, 0}, 8, {-1, 0, 1}},
                                         {{7, 6, 5, 4, 3, 2, 1, 8}, 8, {8, -1, -1}},
                                         {{1, 0}, 2, {-1, -1, -1}}}) {
    const MapFault fault = mapFault(c.map, c.lines);
    EXPECT_EQ(fault.outOfRange, c.fault.outOfRange);
    EXPECT_EQ(fault.repeated, c.fault.repeated);
    EXPECT_EQ(fault.missing, c.fault.missing);
  }
}

TEST(EngineRefusals, EachWrongSettingHasItsReason) {
  // Applies one change to fresh default settings and returns them, so each row of the table shows
  // only what differs from the defaults.
  const auto with = [](auto change) {
    ConversionSettings s;
    change(s);
    return s;
  };
  struct Case {
    const char* what;
    ConversionSettings settings;
    uint64_t size;
    AddressLimits limits;
    Refusal expected;
  };
  // The two limits differ in what they accept: 2^10 bytes are refused with the interactive limits
  // and accepted with the batch limits.
  const AddressLimits batch = batchAddressLimits, chips = interactiveAddressLimits;
  // The size counts bytes while the address map counts words: 4096 bytes on 16 data lines are 2^11
  // words and fit a map of 11 entries. Size 0 is no power of two, whereas 1 is 2^0 and is refused
  // for its range instead.
  const std::vector<Case> cases{
      {"nothing to do", with([](ConversionSettings&) {}), 123, batch, Refusal::none},
      {"rounding 5", with([](ConversionSettings& s) { s.roundBits = 5; }), 2, batch, Refusal::badRoundBits},
      {"12 data lines", with([](ConversionSettings& s) { s.dataLines = 12; }), 2, batch, Refusal::badDataLines},
      {"rounding undone", with([](ConversionSettings& s) { s.roundBits = 6; s.inverse = true; }), 2, batch,
       Refusal::roundingWithInverse},
      {"rounding words", with([](ConversionSettings& s) { s.roundBits = 6; s.dataLines = 16; }), 2, batch,
       Refusal::roundingWithWideWords},
      {"4-bit and addresses",
       with([](ConversionSettings& s) { s.roundBits = 4; s.addressStage = true; s.addressMap = {0}; }), 2, batch,
       Refusal::fourBitWithAddress},
      {"6-bit and addresses",
       with([](ConversionSettings& s) { s.roundBits = 6; s.addressStage = true; s.addressMap = {0}; }), 2, batch,
       Refusal::none},
      {"short data map", with([](ConversionSettings& s) { s.dataStage = true; s.dataMap = {7, 6, 5}; }), 8, batch,
       Refusal::dataMapWrongLength},
      {"repeated data line",
       with([](ConversionSettings& s) { s.dataStage = true; s.dataMap = {7, 6, 5, 4, 3, 2, 1, 1}; }), 8, batch,
       Refusal::dataMapNotPermutation},
      {"8-entry map on words",
       with([](ConversionSettings& s) { s.dataLines = 16; s.dataStage = true; s.dataMap = identity(8); }), 8, batch,
       Refusal::dataMapWrongLength},
      {"odd 4-bit", with([](ConversionSettings& s) { s.roundBits = 4; }), 3, batch, Refusal::oddLengthFourBit},
      {"odd words", with([](ConversionSettings& s) { s.dataLines = 16; }), 3, batch, Refusal::oddLengthWideWords},
      {"not 2^n", with([](ConversionSettings& s) { s.addressStage = true; s.addressMap = identity(11); }), 2000,
       batch, Refusal::sizeNotPowerOfTwo},
      {"empty image", with([](ConversionSettings& s) { s.addressStage = true; s.addressMap = {}; }), 0, batch,
       Refusal::sizeNotPowerOfTwo},
      {"one byte", with([](ConversionSettings& s) { s.addressStage = true; s.addressMap = {}; }), 1, batch,
       Refusal::sizeOutOfRange},
      {"2^10 for chips", with([](ConversionSettings& s) { s.addressStage = true; s.addressMap = identity(10); }),
       1024, chips, Refusal::sizeOutOfRange},
      {"2^10 in batch", with([](ConversionSettings& s) { s.addressStage = true; s.addressMap = identity(10); }),
       1024, batch, Refusal::none},
      {"map of 10 for 2^11",
       with([](ConversionSettings& s) { s.addressStage = true; s.addressMap = identity(10); }), 2048, batch,
       Refusal::addressMapWrongLength},
      {"repeated address line",
       with([](ConversionSettings& s) { s.addressStage = true; s.addressMap = {0, 0}; }), 4, batch,
       Refusal::addressMapNotPermutation},
      {"2^11 words",
       with([](ConversionSettings& s) { s.dataLines = 16; s.addressStage = true; s.addressMap = identity(11); }),
       4096, batch, Refusal::none},
  };
  // The settings are checked against the size alone; no image is needed to learn the reason.
  for (const Case& c : cases) EXPECT_EQ(refusalFor(c.settings, c.size, c.limits), c.expected) << c.what;
}

// --- Whole runs, against the stages composed one byte and one address at a time.

std::vector<uint8_t> composedRun(const std::vector<uint8_t>& image, const ConversionSettings& s) {
  // Rounding comes before either direction is chosen. Callers first skip the settings that
  // refusalFor rejects, and rounding with the inverse is among those, so the inverse branch works
  // on unrounded data.
  std::vector<uint8_t> data = image;
  if (s.roundBits == 4) {
    std::vector<uint8_t> packed;
    // Two bytes become one, so data is half as long afterwards. The bound i + 1 keeps the second
    // read inside the image.
    for (std::size_t i = 0; i + 1 < data.size(); i += 2)
      packed.push_back(static_cast<uint8_t>(digitNibble(data[i]) * 16 + digitNibble(data[i + 1])));
    data = packed;
  } else if (s.roundBits == 6) {
    for (uint8_t& b : data) b = digitSixBit(b);
  }
  const std::size_t wordBytes = s.dataLines == 16 ? 2 : 1;
  const auto wordAt = [&](const std::vector<uint8_t>& d, std::size_t i) -> uint32_t {
    if (wordBytes == 1) return d[i];
    return s.bigEndian ? uint32_t{d[2 * i]} << 8 | d[2 * i + 1] : uint32_t{d[2 * i + 1]} << 8 | d[2 * i];
  };
  const auto putWord = [&](std::vector<uint8_t>& d, std::size_t i, uint32_t w) {
    if (wordBytes == 1) {
      d[i] = static_cast<uint8_t>(w);
    } else {
      d[2 * i] = static_cast<uint8_t>(s.bigEndian ? w >> 8 : w);
      d[2 * i + 1] = static_cast<uint8_t>(s.bigEndian ? w : w >> 8);
    }
  };
  // Counted after the rounding, because 4-bit packing has changed the length by then.
  const std::size_t words = data.size() / wordBytes;
  const auto dataStep = [&](const std::vector<int>& map) {
    // Can work in place, since each word depends only on its own old value.
    for (std::size_t i = 0; i < words; ++i) putWord(data, i, oracle::throughList(wordAt(data, i), map));
  };
  // Undoing: the address stage found by search for the source address that
  // the forward map would read from, then the data line that gave each bit.
  const auto addressStep = [&](bool undo) {
    // Needs a second buffer: in place, a word would be overwritten before the address that reads
    // it has its turn.
    std::vector<uint8_t> out(data.size());
    for (std::size_t j = 0; j < words; ++j) {
      // The settings go in whole, as nothing else in this function applies addressXor. Undoing
      // writes to p what the forward run would read from p; with a permutation every address is
      // hit once, so no word of out is left unset.
      const std::size_t p = oracle::sourceAddressOf(s, static_cast<uint32_t>(j));
      if (undo)
        putWord(out, p, wordAt(data, j));
      else
        putWord(out, j, wordAt(data, p));
    }
    data = out;
  };
  // Exclusive or undoes itself, so the same step serves both directions; only its place among the
  // stages matters. A key of zero leaves the words as they are.
  const auto invert = [&] {
    for (std::size_t i = 0; i < words; ++i) putWord(data, i, wordAt(data, i) ^ s.dataXor);
  };
  // Forward the order is data map, data key, addresses, and the inverse runs them backwards. The
  // key counts output lines of the data map, so it has to be removed before the map is undone.
  if (!s.inverse) {
    if (s.dataStage) dataStep(s.dataMap);
    invert();
    if (runsAddressStage(s)) addressStep(false);
  } else {
    if (runsAddressStage(s)) addressStep(true);
    invert();
    if (s.dataStage) {
      for (std::size_t i = 0; i < words; ++i) {
        const uint32_t w = wordAt(data, i);
        uint32_t back = 0;
        const int width = s.dataLines;
        // Output digit k is bit width - 1 - k and came from line dataMap[k], so the bit goes back
        // there. With dataMap[0] equal to 0 on 8 lines, bit 7 returns to bit 0. A repeated entry
        // would join two bits in one place, so the map must be a permutation.
        for (int k = 0; k < width; ++k)
          back |= ((w >> (width - 1 - k)) & 1u) << s.dataMap[static_cast<std::size_t>(k)];
        putWord(data, i, back);
      }
    }
  }
  return data;
}

// A reader that hands out the bytes a few at a time, as a pipe does.
struct TrickleReader final : ByteReader {
  std::vector<uint8_t> bytes;
  // How far reading has come. Tests read it afterwards to see whether the engine stopped early or
  // did not read at all.
  std::size_t at = 0;
  std::mt19937 random{1};
  std::size_t read(uint8_t* buffer, std::size_t room) override {
    // Asks for at least one byte, so with room in the buffer a result of 0 means the end of the
    // data. The pieces are mostly odd in length or position, which splits words and pairs across
    // reads.
    const std::size_t part = std::min({room, bytes.size() - at, static_cast<std::size_t>(1 + random() % 5000)});
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), part, buffer);
    at += part;
    return part;
  }
};
// Appends in the order of the calls, so parts written out of order show up as wrong bytes.
struct CollectingWriter final : ByteWriter {
  std::vector<uint8_t> bytes;
  void write(const uint8_t* b, std::size_t count) override { bytes.insert(bytes.end(), b, b + count); }
};
// Whether the reports of each stage only grow (a stage may start again once
// the size of a stream is known).
struct RecordingSink final : ProgressSink {
  std::vector<uint64_t> stage;
  bool growing = true;
  void stageStarted(int, uint64_t) override { stage.clear(); }
  void advanced(uint64_t done) override {
    // A repeated value is allowed, only a step back counts. Starting a stage empties the list but
    // leaves growing alone, so a failure in an earlier stage is still seen at the end.
    if (!stage.empty() && done < stage.back()) growing = false;
    stage.push_back(done);
  }
};

TEST(EngineRuns, EveryStageCombinationInMemoryAndStreamed) {
  std::mt19937 random(21);
  int runs = 0;
  for (const int dataLines : {8, 16})
    for (const int n : {1, 3, 11, 13})
      for (const int roundBits : {0, 4, 6})
        for (const bool dataStage : {false, true})
          for (const bool addressStage : {false, true})
            for (const bool big : {false, true})
              for (const bool inverse : {false, true}) {
                ConversionSettings s;
                s.dataLines = dataLines;
                s.roundBits = roundBits;
                s.bigEndian = big;
                s.inverse = inverse;
                s.dataStage = dataStage;
                // The maps are filled in even when their stage is off, so such a run also shows
                // that an unused map has no effect.
                s.dataMap = randomPermutation(dataLines, random);
                s.addressStage = addressStage;
                s.addressMap = randomPermutation(n, random);
                const std::vector<uint8_t> image =
                    randomBytes((std::size_t{1} << n) * (dataLines / 8), static_cast<uint32_t>(runs));
                // Refused settings are skipped before runs goes up, so the count at the end holds
                // only runs that were compared.
                if (refusalFor(s, image.size(), batchAddressLimits) != Refusal::none) continue;
                if (dataLines == 8 && big) continue;  // the byte order plays no part
                const std::vector<uint8_t> expected = composedRun(image, s);
                ASSERT_EQ(convertImage(image, s), expected) << "run " << runs;

                TrickleReader reader;
                reader.bytes = image;
                CollectingWriter writer;
                RecordingSink sink;
                // Runs alternate between a size given beforehand and a stream whose length shows
                // only at its end.
                const std::optional<uint64_t> known =
                    runs % 2 == 0 ? std::optional<uint64_t>(image.size()) : std::nullopt;
                const StreamOutcome outcome = convertStream(reader, writer, s, batchAddressLimits, known, sink);
                ASSERT_EQ(outcome.refusal, Refusal::none);
                ASSERT_EQ(writer.bytes, expected) << "streamed run " << runs;
                EXPECT_EQ(outcome.bytesRead, image.size());
                // The two counts differ when 4-bit rounding packs the image into half its bytes.
                EXPECT_EQ(outcome.bytesWritten, expected.size());
                EXPECT_TRUE(sink.growing) << "run " << runs;
                ++runs;
              }
  // On 8 lines each size has 8 unrounded runs, 2 with 4 bits (no addresses, no inverse) and 4 with
  // 6 bits (no inverse), 14 in all; on 16 lines it has 16, unrounded only. Over four sizes that is
  // 56 + 64.
  EXPECT_EQ(runs, 120);  // every combination that is not refused
}

// Every key on the lines inside one cache line of the source, with and
// without a map, for images of one run, a few runs and many tiles: the
// key's low bits move bytes inside a run, and a wrong order of the parts
// moved shows at one of them.
TEST(EngineRuns, AddressKeysBelowOneCacheLine) {
  std::mt19937 random(61);
  for (const int dataLines : {8, 16})
    for (const int n : {5, 6, 9, 16})
      for (const bool maps : {false, true}) {
        // 64 bytes are 64 addresses on 8 lines and 32 on 16. The image itself may be smaller, and
        // a key must stay below its number of words.
        const uint32_t keys = std::min(1u << n, dataLines == 8 ? 64u : 32u);
        for (uint32_t key = 1; key < keys; ++key) {
          ConversionSettings s;
          s.dataLines = dataLines;
          // Without the map the key alone still makes the address stage run.
          s.addressStage = maps;
          s.addressMap = randomPermutation(n, random);
          s.addressXor = key;
          const std::vector<uint8_t> image = randomBytes((std::size_t{1} << n) * (dataLines / 8), key + 70);
          ASSERT_EQ(convertImage(image, s), composedRun(image, s))
              << dataLines << " lines, n " << n << ", map " << maps << ", key " << key;
        }
      }
}

// An image of 64 MiB is made in parts into two buffers taken in turn: the
// parts reach the writer and the watcher in order and whole, and the watcher
// sees the source as it was read.
enum class LargeMap { swapped, reversed, topOnTheEdge };
struct LargeRow {
  const char* name;
  int dataLines;
  LargeMap map;
  uint32_t key;
};

// Streams one 64 MiB image through the given map and checks the writer, both sides of the watcher
// and the progress. The expected source address is stepped along from word to word, since working
// it out afresh for each would be slow.
void expectLargeImageInParts(const LargeRow& row) {
  SCOPED_TRACE(row.name);
  struct Seen final : StreamWatcher {
    const std::vector<uint8_t>* source = nullptr;
    std::size_t sourceAt = 0;
    bool sourceAsRead = true;
    std::vector<uint8_t> bytes;
    void sourceBytes(const uint8_t* b, std::size_t count) override {
      // Compares against the known image at a running offset rather than keeping a second copy.
      // Once false it stays false, while sourceAt goes on counting.
      sourceAsRead = sourceAsRead && std::memcmp(b, source->data() + sourceAt, count) == 0;
      sourceAt += count;
    }
    void resultBytes(const uint8_t* b, std::size_t count) override { bytes.insert(bytes.end(), b, b + count); }
  };
  const std::size_t size = std::size_t{64} << 20;
  // Made on the first call and shared by all later rows. Each draw fills eight bytes, and the size
  // is a multiple of eight.
  static const std::vector<uint8_t> image = [&] {
    std::vector<uint8_t> bytes(size);
    std::mt19937_64 random(64);
    for (std::size_t i = 0; i < size; i += 8) {
      const uint64_t v = random();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    return bytes;
  }();
  // 64 MiB is 2^26 bytes or 2^25 words of two bytes.
  const int n = row.dataLines == 8 ? 26 : 25;
  const auto at = [&](int sourceLine) { return static_cast<std::size_t>(n - 1 - sourceLine); };
  ConversionSettings s;
  s.dataLines = row.dataLines;
  s.addressStage = true;
  s.addressXor = row.key;
  for (int line = n - 1; line >= 0; --line) s.addressMap.push_back(row.map == LargeMap::reversed ? n - 1 - line : line);
  if (row.map == LargeMap::swapped && row.dataLines == 8) {
    std::swap(s.addressMap[at(0)], s.addressMap[at(1)]);
    std::swap(s.addressMap[at(4)], s.addressMap[at(8)]);
  } else if (row.map == LargeMap::swapped) {
    std::swap(s.addressMap[at(n - 1)], s.addressMap[at(n - 3)]);  // the top line with the third from the top
    std::swap(s.addressMap[at(0)], s.addressMap[at(1)]);
  } else if (row.map == LargeMap::topOnTheEdge) {
    std::swap(s.addressMap[at(n - 1)], s.addressMap[at(5)]);
    std::swap(s.addressMap[at(n - 2)], s.addressMap[at(6)]);
  }
  TrickleReader reader;
  reader.bytes = image;
  CollectingWriter writer;
  RecordingSink sink;
  Seen seen;
  seen.source = &image;
  ASSERT_EQ(convertStream(reader, writer, s, batchAddressLimits, size, sink, &seen).refusal, Refusal::none);
  // Has to stop here on a mismatch, because the loop below indexes the written bytes up to size.
  ASSERT_EQ(writer.bytes.size(), size);
  EXPECT_TRUE(writer.bytes == seen.bytes);
  EXPECT_TRUE(seen.sourceAsRead);
  EXPECT_EQ(seen.sourceAt, size);
  EXPECT_TRUE(sink.growing);
  const std::size_t wb = static_cast<std::size_t>(row.dataLines / 8);
  // p(j) walked in order: from j - 1 to j the lines 0 to countr_zero(j) flip.
  std::vector<uint32_t> flips;
  uint32_t flipped = 0;
  for (int line = 0; line < n; ++line) flips.push_back(flipped ^= oracle::throughList(uint32_t{1} << line, s.addressMap));
  std::size_t wrong = 0;
  uint32_t p = 0;
  for (std::size_t j = 0; j < size / wb; ++j) {
    if (j != 0) p ^= flips[static_cast<std::size_t>(std::countr_zero(j))];
    // The key is applied to the source address after the map, so it stays out of the running p.
    const std::size_t from = (p ^ s.addressXor) * wb;
    // Looks at the first and last byte of each word, which are the same byte on 8 lines.
    // Mismatches are counted and reported once rather than asserted for each of up to 2^26 words.
    wrong += writer.bytes[j * wb] != image[from] || writer.bytes[j * wb + wb - 1] != image[from + wb - 1];
  }
  EXPECT_EQ(wrong, 0u);
}

// Bytes with a key on low lines, and words.
TEST(EngineRuns, LargeImagesWrittenInPartsAsTheyAreMade) {
  const LargeRow rows[] = {
      {"bytes, a few lines swapped, a key below a cache line", 8, LargeMap::swapped, 0x2b},
      {"words, a few lines swapped", 16, LargeMap::swapped, 0},
  };
  for (const LargeRow& row : rows) expectLargeImageInParts(row);
}

// A map whose top output lines feed low source lines (a reversal; one top
// line on the highest low line and one on the lowest high line) has its
// source rearranged in place first.
TEST(EngineRuns, LargeImagesWhoseTopLinesFeedLowOnesAreMadeInPartsToo) {
  const LargeRow rows[] = {
      {"bytes reversed, a key low and high", 8, LargeMap::reversed, 0x2b0013},
      {"words reversed, a key low", 16, LargeMap::reversed, 0x15},
      {"bytes, top lines on the highest low line and the lowest high one", 8, LargeMap::topOnTheEdge, 0x60},
  };
  for (const LargeRow& row : rows) expectLargeImageInParts(row);
}

// Inverted lines, alone and with the maps, both ways, in memory and streamed.
TEST(EngineRuns, XorKeysWithAndWithoutMaps) {
  std::mt19937 random(33);
  int runs = 0;
  for (const int dataLines : {8, 16})
    for (const int n : {1, 4, 11, 13})
      for (const int roundBits : {0, 4, 6})
        for (const bool maps : {false, true})
          for (const bool big : {false, true})
            for (const bool inverse : {false, true})
              for (const int keys : {1, 2, 3}) {  // data key, address key, both
                ConversionSettings s;
                s.dataLines = dataLines;
                s.roundBits = roundBits;
                s.bigEndian = big;
                s.inverse = inverse;
                s.dataStage = s.addressStage = maps;
                s.dataMap = randomPermutation(dataLines, random);
                s.addressMap = randomPermutation(n, random);
                // One plus a remainder keeps the key between 1 and the largest value that fits, so
                // it is neither zero nor refused as too wide. The address key below is drawn in
                // the same way; with one line it can only be 1.
                if (keys & 1) s.dataXor = 1 + static_cast<uint32_t>(random() % ((1u << dataLines) - 1));
                if (keys & 2) s.addressXor = 1 + static_cast<uint32_t>(random() % ((1u << n) - 1));
                const std::vector<uint8_t> image =
                    randomBytes((std::size_t{1} << n) * (dataLines / 8), static_cast<uint32_t>(runs + 500));
                if (refusalFor(s, image.size(), batchAddressLimits) != Refusal::none) continue;
                if (dataLines == 8 && big) continue;
                const std::vector<uint8_t> expected = composedRun(image, s);
                ASSERT_EQ(convertImage(image, s), expected) << "run " << runs;
                TrickleReader reader;
                reader.bytes = image;
                CollectingWriter writer;
                RecordingSink sink;
                ASSERT_EQ(convertStream(reader, writer, s, batchAddressLimits, std::nullopt, sink).refusal, Refusal::none);
                ASSERT_EQ(writer.bytes, expected) << "streamed run " << runs;
                // Rounding loses bits, so only unrounded runs can be undone. Turning the flag
                // around works from either side: a run that began as the inverse is undone by the
                // forward one.
                if (roundBits == 0) {
                  s.inverse = !s.inverse;
                  ASSERT_EQ(convertImage(expected, s), image) << "undone run " << runs;
                }
                ++runs;
              }
  // Guards against a change in the refusals that would skip most combinations and let the test
  // pass on little.
  EXPECT_GT(runs, 100);
}

TEST(EngineRefusals, KeysAboveTheLines) {
  ConversionSettings s;
  // 0x100 is bit 8, one above the top of 8 data lines, and fits once there are 16.
  s.dataXor = 0x100;
  EXPECT_EQ(settingsRefusal(s), Refusal::dataXorTooWide);
  s.dataLines = 16;
  EXPECT_EQ(settingsRefusal(s), Refusal::none);
  s = ConversionSettings{};
  s.addressXor = 0x10;
  EXPECT_EQ(refusalFor(s, 16, batchAddressLimits), Refusal::addressXorTooWide);
  EXPECT_EQ(refusalFor(s, 32, batchAddressLimits), Refusal::none);
  EXPECT_EQ(refusalFor(s, 24, batchAddressLimits), Refusal::sizeNotPowerOfTwo);  // a key alone runs the stage
  s.roundBits = 4;
  EXPECT_EQ(settingsRefusal(s), Refusal::fourBitWithAddress);
}

TEST(EngineRuns, ForwardThenInverseGivesTheImageBack) {
  std::mt19937 random(4);
  for (const int dataLines : {8, 16})
    for (const int n : {1, 12, 16}) {
      ConversionSettings s;
      s.dataLines = dataLines;
      s.bigEndian = n == 12;
      s.dataStage = s.addressStage = true;
      s.dataMap = randomPermutation(dataLines, random);
      s.addressMap = randomPermutation(n, random);
      const std::vector<uint8_t> image = randomBytes((std::size_t{1} << n) * (dataLines / 8), 17);
      const std::vector<uint8_t> forward = convertImage(image, s);
      // The maps stay as they were for the forward run; the flag alone turns the conversion round.
      s.inverse = true;
      EXPECT_EQ(convertImage(forward, s), image) << dataLines << " lines, n " << n;
    }
}

// Sizes that only show at the end of a stream of unknown length.
TEST(EngineRuns, LateRefusalsOfAStreamOfUnknownLength) {
  struct Case {
    const char* what;
    ConversionSettings settings;
    std::size_t size;
    Refusal expected;
  };
  ConversionSettings fourBit;
  fourBit.roundBits = 4;
  ConversionSettings words;
  words.dataLines = 16;
  ConversionSettings address;
  address.addressStage = true;
  address.addressMap = identity(11);
  // The reader hands out at most 5000 bytes at a time, so the odd end of 300001 bytes shows late.
  // 2049 is one more than 2^11, and 4096 is a power of two but needs 12 lines where the map has
  // 11.
  for (const Case& c : std::vector<Case>{{"odd 4-bit", fourBit, 300001, Refusal::oddLengthFourBit},
                                         {"odd words", words, 7, Refusal::oddLengthWideWords},
                                         {"not 2^n", address, 2049, Refusal::sizeNotPowerOfTwo},
                                         {"wrong n", address, 4096, Refusal::addressMapWrongLength}}) {
    TrickleReader reader;
    reader.bytes = randomBytes(c.size, 2);
    CollectingWriter writer;
    ProgressSink quiet;
    EXPECT_EQ(convertStream(reader, writer, c.settings, batchAddressLimits, std::nullopt, quiet).refusal, c.expected)
        << c.what;
    // Measured beforehand, nothing is read or written.
    TrickleReader measured;
    // Reading moves only the position and leaves the bytes in place, so the first reader's data
    // can be used again.
    measured.bytes = reader.bytes;
    CollectingWriter untouched;
    EXPECT_EQ(convertStream(measured, untouched, c.settings, batchAddressLimits, c.size, quiet).refusal, c.expected);
    EXPECT_EQ(measured.at, 0u) << c.what;
    EXPECT_TRUE(untouched.bytes.empty()) << c.what;
  }
}

// A stream longer than the largest image is not read to its end.
TEST(EngineRuns, AStreamBeyondTheLimitsIsRefusedEarly) {
  ConversionSettings s;
  s.addressStage = true;
  s.addressMap = identity(4);
  TrickleReader reader;
  reader.bytes = randomBytes(std::size_t{3} << 20, 8);
  CollectingWriter writer;
  ProgressSink quiet;
  // Four lines reach 16 addresses and the stream has 3 MiB, so the size is settled long before the
  // end. The test asks only that some bytes remain unread and that nothing has been written.
  const StreamOutcome outcome = convertStream(reader, writer, s, AddressLimits{1, 4}, std::nullopt, quiet);
  EXPECT_EQ(outcome.refusal, Refusal::sizeOutOfRange);
  EXPECT_LT(reader.at, reader.bytes.size());
  EXPECT_TRUE(writer.bytes.empty());
}

TEST(EngineRuns, ConvertImageRefusesSettingsThatDoNotFit) {
  ConversionSettings s;
  s.addressStage = true;
  s.addressMap = identity(4);
  // The conversion in memory reports settings that do not fit by throwing, where the stream
  // returns a refusal. 15 is no power of two; 16 is 2^4 and matches the four entries.
  EXPECT_THROW(convertImage(std::vector<uint8_t>(15), s), std::invalid_argument);
  EXPECT_NO_THROW(convertImage(std::vector<uint8_t>(16), s));
}

}  // namespace

namespace {

// Keeps what it is shown, notes calls of one side that overlap, and fails
// on the call of a side numbered failAt (from 1) if asked to.
struct KeepingWatcher final : StreamWatcher {
  std::vector<uint8_t> source, result;
  // Atomic because the watcher may be called from several threads. The vectors and call counts are
  // plain: each side has its own, and they rely on the calls of one side not overlapping.
  std::atomic<int> inSource{0}, inResult{0};
  std::atomic<bool> overlapped{false};
  int sourceCalls = 0, resultCalls = 0;
  int failSourceAt = 0, failResultAt = 0;
  void sourceBytes(const uint8_t* b, std::size_t count) override {
    // fetch_add returns the value before the addition, so anything but 0 means that another call
    // for this side is still running.
    if (inSource.fetch_add(1) != 0) overlapped = true;
    source.insert(source.end(), b, b + count);
    // The count is raised before the comparison, so the first call is number 1 and the default of
    // 0 fails no call.
    const bool fail = ++sourceCalls == failSourceAt;
    // Lowered before the throw, so that a failing call does not count as still running.
    inSource.fetch_sub(1);
    if (fail) throw std::runtime_error("source watcher");
  }
  void resultBytes(const uint8_t* b, std::size_t count) override {
    if (inResult.fetch_add(1) != 0) overlapped = true;
    result.insert(result.end(), b, b + count);
    const bool fail = ++resultCalls == failResultAt;
    inResult.fetch_sub(1);
    if (fail) throw std::runtime_error("result watcher");
  }
};

// The identity on n lines with A0 and A1, and A3 and A7, swapped.
std::vector<int> swappedLow(int n) {
  std::vector<int> map = identity(n);
  std::swap(map[static_cast<std::size_t>(n - 1)], map[static_cast<std::size_t>(n - 2)]);
  std::swap(map[static_cast<std::size_t>(n - 4)], map[static_cast<std::size_t>(n - 8)]);
  return map;
}

}  // namespace

// The watcher sees every byte of both sides once and in order, whether it
// runs on the caller's thread (small inputs) or on threads of its own.
TEST(EngineRuns, TheWatcherSeesBothSidesWhole) {
  struct Case {
    const char* what;
    int dataLines;
    int n;            // 2^n words with the address map, else the size in bytes
    bool addressMap;
    bool known;
  };
  std::mt19937 random(41);
  // The sizes lie on both sides of the point where the watcher gets threads of its own. Rows
  // without an address map may have any length their words allow, such as 3 MiB and 5 bytes.
  for (const Case& c : std::vector<Case>{{"small stream", 8, 1000, false, true},
                                         {"large stream, measured", 8, (3 << 20) + 5, false, true},
                                         {"large stream of words", 16, 3 << 20, false, false},
                                         {"small image", 8, 10, true, true},
                                         {"large image, measured", 8, 21, true, true},
                                         {"large image of words", 16, 20, true, false},
                                         {"large image, lines swapped", 8, 21, true, true}}) {
    ConversionSettings s;
    s.dataLines = c.dataLines;
    s.dataStage = true;
    s.dataMap = randomPermutation(c.dataLines, random);
    s.addressStage = c.addressMap;
    // Swapped low lines let the tiles make the result in order; a reversal
    // needs its top lines kept out of the tiles for that.
    if (c.addressMap) s.addressMap = std::string(c.what).find("swapped") != std::string::npos ? swappedLow(c.n) : reversal(c.n);
    // Must be 0 without the map: a key alone runs the address stage, and 1000 bytes would then be
    // refused as no power of two.
    s.addressXor = c.addressMap ? 5 : 0;
    const std::size_t size =
        c.addressMap ? (std::size_t{1} << c.n) * static_cast<std::size_t>(c.dataLines / 8) : static_cast<std::size_t>(c.n);
    const std::vector<uint8_t> image = randomBytes(size, 6);
    TrickleReader reader;
    reader.bytes = image;
    CollectingWriter writer;
    RecordingSink sink;
    KeepingWatcher watcher;
    const std::optional<uint64_t> known = c.known ? std::optional<uint64_t>(size) : std::nullopt;
    ASSERT_EQ(convertStream(reader, writer, s, batchAddressLimits, known, sink, &watcher).refusal, Refusal::none)
        << c.what;
    // Compares with the conversion in memory, which the tests above hold against composedRun.
    EXPECT_EQ(writer.bytes, convertImage(image, s)) << c.what;
    EXPECT_EQ(watcher.source, image) << c.what;
    EXPECT_EQ(watcher.result, writer.bytes) << c.what;
    EXPECT_FALSE(watcher.overlapped) << c.what;
    EXPECT_TRUE(sink.growing) << c.what;
    // From 1 MiB on, a rearranged image has to reach the watcher in more than one call, so holding
    // the result back until it is complete would fail here.
    if (c.addressMap && size >= (std::size_t{1} << 20)) {
      EXPECT_GT(watcher.resultCalls, 1) << c.what << ": handed on in parts";
    }
  }
}

// A watcher that fails ends the run with its failure, on either side, small
// or large, and nothing is left waiting.
TEST(EngineRuns, AFailingWatcherEndsTheRun) {
  for (const bool addressMap : {false, true})
    for (const std::size_t size : {std::size_t{4096}, std::size_t{1} << 21})
      for (const bool sourceSide : {false, true}) {
        ConversionSettings s;
        s.addressStage = addressMap;
        // The size is a power of two, so its trailing zeros give the number of lines: 12 for 4096
        // and 21 for 2 MiB.
        s.addressMap = reversal(std::countr_zero(size));
        s.dataXor = 0x5A;
        TrickleReader reader;
        reader.bytes = randomBytes(size, 3);
        CollectingWriter writer;
        ProgressSink quiet;
        // Only one side is told to fail, on its first call, so the failure comes while the other
        // side may still be at work.
        KeepingWatcher watcher;
        (sourceSide ? watcher.failSourceAt : watcher.failResultAt) = 1;
        // The watcher's own exception type has to come out of convertStream on the caller's
        // thread. A thread left waiting would show as a test that does not end.
        EXPECT_THROW(convertStream(reader, writer, s, batchAddressLimits, size, quiet, &watcher), std::runtime_error)
            << (addressMap ? "image " : "stream ") << size << (sourceSide ? " source" : " result");
      }
}
