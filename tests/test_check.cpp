// zelkor check: faults planted in one code-like image and found again, the
// relations between dumps, the majority merge, and the command's JSON, exit
// statuses and picture.

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "batch/commands.h"
#include "batch/picture.h"
#include "engine/formats.h"
#include "solver/dump_analysis.h"
#include "solver/solve_advice.h"
#include "tests/blind_images.h"
#include "tests/support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// 16 KiB that look like a ROM: code from a few opcodes with operands, a
// copyright string, a zeroed table and an erased tail of ff.
Bytes romImage() {
  std::mt19937 rng(1987);
  Bytes image;
  const uint8_t opcodes[] = {0x3e, 0xcd, 0xc9, 0x21, 0x11, 0x7e, 0x23, 0xfe, 0x20, 0x28, 0xc3, 0x77, 0x10, 0xe5, 0xd1};
  while (image.size() < 0x3000) {
    image.push_back(opcodes[rng() % sizeof opcodes]);
    const int operands = static_cast<int>(rng() % 3);
    for (int k = 0; k < operands; ++k) image.push_back(static_cast<uint8_t>(rng()));
  }
  image.resize(0x3000);
  const std::string text = "COPYRIGHT 1987 ZELKOR SYSTEMS. ALL RIGHTS RESERVED.\r\n";
  for (int k = 0; k < 4; ++k) image.insert(image.end(), text.begin(), text.end());
  image.resize(0x3400, 0x00);
  while (image.size() < 0x3c00) image.push_back(static_cast<uint8_t>(rng()));
  image.resize(0x4000, 0xff);
  return image;
}

Bytes transformed(Bytes image, const std::function<uint8_t(uint8_t)>& f) {
  for (uint8_t& b : image) b = f(b);
  return image;
}

uint8_t withBit(uint8_t b, int line, int value) {
  return static_cast<uint8_t>((b & ~(1u << line)) | (static_cast<unsigned>(value) << line));
}

int bit(uint8_t b, int line) { return (b >> line) & 1; }

TEST(DumpAnalysis, TheCleanImageShowsOnlyItsFillAndText) {
  const DumpFindings f = analyseDump(romImage(), {});
  EXPECT_TRUE(f.stuck.empty());
  EXPECT_TRUE(f.tied.empty());
  EXPECT_TRUE(f.unusedAddressLines.empty());
  ASSERT_EQ(f.addressLines.size(), 14u);
  for (const AddressLineChanges& a : f.addressLines) EXPECT_GT(a.differingWords, 0u) << "A" << a.line;
  ASSERT_EQ(f.fill.size(), 2u);
  EXPECT_EQ(f.fill[0].value, 0xff);
  EXPECT_EQ(f.fill[0].start, 0x3c00u);
  EXPECT_EQ(f.fill[0].length, 0x400u);
  EXPECT_EQ(f.fill[1].value, 0x00);
  EXPECT_EQ(f.fill[1].start + f.fill[1].length, 0x3400u);
  EXPECT_GT(f.textFraction, 0.02);
  EXPECT_LT(f.textFraction, 0.5);
}

TEST(DumpAnalysis, FindsEachPlantedFault) {
  const Bytes rom = romImage();
  Bytes mirrorA13 = rom;
  std::copy(rom.begin(), rom.begin() + 0x2000, mirrorA13.begin() + 0x2000);
  Bytes mirrorA0 = rom;
  for (std::size_t i = 0; i < rom.size(); i += 2) mirrorA0[i + 1] = rom[i];
  Bytes erasedHalf = rom;
  std::fill(erasedHalf.begin() + 0x2000, erasedHalf.end(), 0xff);

  struct Row {
    const char* fault;
    Bytes image;
    std::vector<std::pair<int, int>> stuck;
    std::vector<std::tuple<int, int, bool>> tied;
    std::vector<int> unused;
  };
  const std::vector<Row> rows = {
      {"D0 stuck at 0", transformed(rom, [](uint8_t b) { return withBit(b, 0, 0); }), {{0, 0}}, {}, {}},
      {"D3 stuck at 1", transformed(rom, [](uint8_t b) { return withBit(b, 3, 1); }), {{3, 1}}, {}, {}},
      {"D7 stuck at 0, D6 at 1",
       transformed(rom, [](uint8_t b) { return withBit(withBit(b, 7, 0), 6, 1); }), {{6, 1}, {7, 0}}, {}, {}},
      {"D5 tied to D4", transformed(rom, [](uint8_t b) { return withBit(b, 5, bit(b, 4)); }), {}, {{5, 4, false}}, {}},
      {"D6 tied inverted to D1",
       transformed(rom, [](uint8_t b) { return withBit(b, 6, 1 - bit(b, 1)); }), {}, {{6, 1, true}}, {}},
      // The lowest and the highest pair, where a loop over pairs ends.
      {"D1 tied to D0", transformed(rom, [](uint8_t b) { return withBit(b, 1, bit(b, 0)); }), {}, {{1, 0, false}}, {}},
      {"D7 tied inverted to D6",
       transformed(rom, [](uint8_t b) { return withBit(b, 7, 1 - bit(b, 6)); }), {}, {{7, 6, true}}, {}},
      {"D0 and D2 both stuck at 1: stuck, not tied",
       transformed(rom, [](uint8_t b) { return withBit(withBit(b, 0, 1), 2, 1); }), {{0, 1}, {2, 1}}, {}, {}},
      {"D3 and D5 both tied to D4", transformed(rom, [](uint8_t b) { return withBit(withBit(b, 3, bit(b, 4)), 5, bit(b, 4)); }),
       {}, {{5, 4, false}, {5, 3, false}, {4, 3, false}}, {}},
      {"a mirror along A13", mirrorA13, {}, {}, {13}},
      {"a mirror along A0", mirrorA0, {}, {}, {0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    const DumpFindings f = analyseDump(row.image, {});
    std::vector<std::pair<int, int>> stuck;
    for (const StuckLine& s : f.stuck) stuck.emplace_back(s.line, s.value);
    std::vector<std::tuple<int, int, bool>> tied;
    for (const TiedLines& t : f.tied) tied.emplace_back(t.high, t.low, t.inverted);
    EXPECT_EQ(stuck, row.stuck);
    EXPECT_EQ(tied, row.tied);
    EXPECT_EQ(f.unusedAddressLines, row.unused);
  }

  const DumpFindings erased = analyseDump(erasedHalf, {});
  ASSERT_FALSE(erased.fill.empty());
  EXPECT_EQ(erased.fill[0].value, 0xff);
  EXPECT_EQ(erased.fill[0].start, 0x2000u);
  EXPECT_EQ(erased.fill[0].length, 0x2000u);
  // The erased half makes every word across A13 differ from its partner
  // only where the lower half is not ff itself.
  EXPECT_TRUE(erased.unusedAddressLines.empty());
}

// Images of several mebibytes, a power of two and not, counted by the
// analysis in tiles on threads and here one pair and one byte at a time:
// few values (so that many pairs are equal), a copy across A19 in part of
// the image, and fill runs across the places where tiles and threads meet;
// and compared with a second read of them, likewise.
TEST(DumpAnalysis, LargeImagesCountAsPlainly) {
  struct Case {
    int dataLines;
    std::size_t size;
  };
  for (const Case& c : {Case{8, (std::size_t{5} << 19) + 37}, Case{8, std::size_t{1} << 22},
                        Case{16, (std::size_t{3} << 20) + 6}}) {
    SCOPED_TRACE(std::to_string(c.dataLines) + " lines, " + std::to_string(c.size) + " bytes");
    std::mt19937 rng(static_cast<unsigned>(c.size));
    Bytes image(c.size);
    for (uint8_t& b : image) b = static_cast<uint8_t>(rng() % 4 * 0x41);
    for (std::size_t i = 0; i < (std::size_t{1} << 18); ++i) image[(std::size_t{1} << 19) + i] = image[i];
    for (const std::size_t at : {std::size_t{1} << 18, std::size_t{3} << 18, c.size / 4 * 2, c.size - 300})
      std::fill(image.begin() + static_cast<std::ptrdiff_t>(at - 200), image.begin() + static_cast<std::ptrdiff_t>(at + 100),
                at % 3 == 0 ? 0x00 : 0xff);
    const std::size_t wb = c.dataLines / 8;
    const uint64_t words = c.size / wb;
    const DumpFindings f = analyseDump(image, {c.dataLines, false});
    ASSERT_EQ(f.addressLines.size(), static_cast<std::size_t>(std::bit_width(words - 1)));
    for (const AddressLineChanges& a : f.addressLines) {
      const uint64_t stride = uint64_t{1} << a.line;
      uint64_t changes = 0;
      for (uint64_t x = 0; x + stride < words; ++x)
        if ((x & stride) == 0 && std::memcmp(&image[x * wb], &image[(x + stride) * wb], wb) != 0) changes += 2;
      EXPECT_EQ(a.differingWords, changes) << "A" << a.line;
    }
    uint64_t sum = 0;
    for (const uint8_t b : image) sum += b;
    EXPECT_EQ(f.sum16, static_cast<uint16_t>(sum));
    std::vector<FillRun> fill;
    for (std::size_t i = 0; i < image.size();) {
      std::size_t end = i + 1;
      while (end < image.size() && image[end] == image[i]) ++end;
      if ((image[i] == 0x00 || image[i] == 0xff) && end - i >= minFillRun) fill.push_back({image[i], i, end - i});
      i = end;
    }
    std::stable_sort(fill.begin(), fill.end(), [](const FillRun& x, const FillRun& y) { return x.length > y.length; });
    ASSERT_EQ(f.fill.size(), fill.size());
    for (std::size_t k = 0; k < fill.size(); ++k) {
      EXPECT_EQ(f.fill[k].start, fill[k].start);
      EXPECT_EQ(f.fill[k].length, fill[k].length);
      EXPECT_EQ(f.fill[k].value, fill[k].value);
    }

    // A second read with bits flipped here and there, some words on two lines.
    Bytes second = image;
    for (std::size_t k = 0; k < 5000; ++k) second[rng() % second.size()] ^= static_cast<uint8_t>(1u << (rng() % 8) | (k % 3 == 0 ? 0x80 : 0));
    const Comparison cmp = compareDumps(image, second, {c.dataLines, false});
    ASSERT_EQ(cmp.relation, Relation::differs);
    std::vector<LineDifference> lines(static_cast<std::size_t>(c.dataLines));
    uint64_t differing = 0;
    for (uint64_t i = 0; i < words; ++i) {
      const unsigned x = wb == 1 ? image[i] : image[2 * i] | unsigned{image[2 * i + 1]} << 8;
      const unsigned y = wb == 1 ? second[i] : second[2 * i] | unsigned{second[2 * i + 1]} << 8;
      differing += x != y;
      for (int line = 0; line < c.dataLines; ++line) {
        LineDifference& d = lines[static_cast<std::size_t>(line)];
        d.onesOnlyInA += (x & ~y) >> line & 1u;
        d.onesOnlyInB += (y & ~x) >> line & 1u;
        d.aloneInWord += (x ^ y) == 1u << line;
      }
    }
    EXPECT_EQ(cmp.differingWords, differing);
    std::size_t listed = 0;
    for (int line = 0; line < c.dataLines; ++line) {
      const LineDifference& d = lines[static_cast<std::size_t>(line)];
      if (d.onesOnlyInA == 0 && d.onesOnlyInB == 0) continue;
      ASSERT_LT(listed, cmp.lines.size());
      const LineDifference& got = cmp.lines[listed++];
      EXPECT_EQ(got.line, line);
      EXPECT_EQ(got.onesOnlyInA, d.onesOnlyInA) << "D" << line;
      EXPECT_EQ(got.onesOnlyInB, d.onesOnlyInB) << "D" << line;
      EXPECT_EQ(got.aloneInWord, d.aloneInWord) << "D" << line;
    }
    EXPECT_EQ(listed, cmp.lines.size());
  }
}

TEST(DumpAnalysis, SixteenDataLinesShowAConstantByteLaneAsEightStuckLines) {
  Bytes image = romImage();
  for (std::size_t i = 1; i < image.size(); i += 2) image[i] = 0xff;  // the second byte of every word
  std::vector<int> little, big;
  for (const StuckLine& s : analyseDump(image, {16, false}).stuck) {
    EXPECT_EQ(s.value, 1);
    little.push_back(s.line);
  }
  for (const StuckLine& s : analyseDump(image, {16, true}).stuck) big.push_back(s.line);
  EXPECT_EQ(little, (std::vector<int>{8, 9, 10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(big, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  const DumpFindings f = analyseDump(image, {16, false});
  EXPECT_EQ(f.words, image.size() / 2);
  EXPECT_EQ(f.addressLines.size(), 13u);

  // The top bit of the second byte repeats the low bit of the first: D15 and
  // D0 of a little-endian word, D7 and D8 of a big-endian one.
  Bytes tied = romImage();
  for (std::size_t i = 0; i < tied.size(); i += 2) tied[i + 1] = withBit(tied[i + 1], 7, bit(tied[i], 0));
  const auto tiedOf = [&](bool bigEndian) {
    std::vector<std::tuple<int, int, bool>> lines;
    for (const TiedLines& t : analyseDump(tied, {16, bigEndian}).tied) lines.emplace_back(t.high, t.low, t.inverted);
    return lines;
  };
  EXPECT_EQ(tiedOf(false), (std::vector<std::tuple<int, int, bool>>{{15, 0, false}}));
  EXPECT_EQ(tiedOf(true), (std::vector<std::tuple<int, int, bool>>{{8, 7, false}}));
}

TEST(DumpAnalysis, RelationsBothWaysRound) {
  const Bytes rom = romImage();
  const auto slice = [&](std::size_t from, std::size_t length) {
    return Bytes(rom.begin() + static_cast<std::ptrdiff_t>(from), rom.begin() + static_cast<std::ptrdiff_t>(from + length));
  };
  Bytes even, odd;
  for (std::size_t i = 0; i < rom.size(); ++i) (i % 2 == 0 ? even : odd).push_back(rom[i]);
  Bytes evenWords, oddWords;
  for (std::size_t i = 0; i < rom.size(); i += 4) {
    evenWords.insert(evenWords.end(), {rom[i], rom[i + 1]});
    oddWords.insert(oddWords.end(), {rom[i + 2], rom[i + 3]});
  }
  Bytes unrelated(0x1000);
  std::mt19937 rng(5);
  for (uint8_t& b : unrelated) b = static_cast<uint8_t>(rng());

  struct Row {
    const char* name;
    Bytes b;
    int dataLines;
    Relation relation;
    int part;
  };
  const std::vector<Row> rows = {
      {"identical", rom, 8, Relation::identical, 0},
      {"the upper half", slice(0x2000, 0x2000), 8, Relation::half, 1},
      {"the lower half", slice(0, 0x2000), 8, Relation::half, 0},
      {"quarter 2", slice(0x2000, 0x1000), 8, Relation::quarter, 2},
      {"the even bytes", even, 8, Relation::even, 0},
      {"the odd bytes", odd, 8, Relation::odd, 0},
      {"the even words", evenWords, 16, Relation::even, 0},
      {"quarter 1", slice(0x1000, 0x1000), 8, Relation::quarter, 1},
      // Offsets of parts count words: the byte offset would be twice too far.
      {"the upper half in words", slice(0x2000, 0x2000), 16, Relation::half, 1},
      {"the lower half in words", slice(0, 0x2000), 16, Relation::half, 0},
      {"quarter 3 in words", slice(0x3000, 0x1000), 16, Relation::quarter, 3},
      {"quarter 1 in words", slice(0x1000, 0x1000), 16, Relation::quarter, 1},
      {"the odd words", oddWords, 16, Relation::odd, 0},
      {"the even bytes are no part of the words", even, 16, Relation::unrelated, 0},
      {"the even words are no part of the bytes", evenWords, 8, Relation::unrelated, 0},
      {"inverted", transformed(rom, [](uint8_t b) { return static_cast<uint8_t>(~b); }), 8, Relation::inverted, 0},
      {"bit-reversed", transformed(rom, [](uint8_t b) {
         uint8_t r = 0;
         for (int k = 0; k < 8; ++k) r = static_cast<uint8_t>(r | (bit(b, k) << (7 - k)));
         return r;
       }), 8, Relation::bitReversed, 0},
      {"unrelated", unrelated, 8, Relation::unrelated, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const WordShape shape{row.dataLines, false};
    const Comparison forward = compareDumps(rom, row.b, shape);
    EXPECT_EQ(forward.relation, row.relation);
    EXPECT_EQ(forward.part, row.part);
    EXPECT_FALSE(forward.swapped);
    const Comparison backward = compareDumps(row.b, rom, shape);
    EXPECT_EQ(backward.relation, row.relation);
    EXPECT_EQ(backward.part, row.part);
    const bool partRelation = row.relation == Relation::half || row.relation == Relation::quarter ||
                              row.relation == Relation::even || row.relation == Relation::odd;
    EXPECT_EQ(backward.swapped, partRelation);
  }
}

TEST(DumpAnalysis, OneWayDifferencesOnALineAcrossTwoDumps) {
  const Bytes rom = romImage();
  Bytes weak = rom;
  // D3 drops to 0 in 200 of the bytes that have it, and one byte gains D5.
  int dropped = 0;
  for (std::size_t i = 0; i < weak.size() && dropped < 200; i += 7)
    if (bit(weak[i], 3)) {
      weak[i] = withBit(weak[i], 3, 0);
      ++dropped;
    }
  weak[1] = withBit(weak[1], 5, 1 - bit(weak[1], 5));
  const Comparison c = compareDumps(rom, weak, {});
  EXPECT_EQ(c.relation, Relation::differs);
  EXPECT_EQ(c.differingWords, 201u);
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_EQ(c.lines[0].line, 3);
  EXPECT_EQ(c.lines[0].onesOnlyInA, 200u);
  EXPECT_EQ(c.lines[0].onesOnlyInB, 0u);
  EXPECT_TRUE(runsOneWay(c.lines[0]));
  EXPECT_EQ(c.lines[1].line, 5);
  EXPECT_FALSE(runsOneWay(c.lines[1]));
  EXPECT_FALSE(runsOneWay({0, 100, 10, 100}));
  EXPECT_TRUE(runsOneWay({0, 2, 32, 30}));
  EXPECT_FALSE(runsOneWay({0, 0, 32, 7}));  // other lines differ in most of its words
  EXPECT_TRUE(runsOneWay({0, 0, 32, 8}));   // alone in a quarter of its words is enough
  EXPECT_FALSE(runsOneWay({0, 0, 3, 3}));   // too few to tell
  EXPECT_TRUE(runsOneWay({0, 4, 0, 4}));
  // The other way round the counts trade places.
  const Comparison back = compareDumps(weak, rom, {});
  ASSERT_EQ(back.lines.size(), 2u);
  EXPECT_EQ(back.lines[0].onesOnlyInA, 0u);
  EXPECT_EQ(back.lines[0].onesOnlyInB, 200u);
  EXPECT_EQ(back.lines[0].aloneInWord, 200u);

  // As words, a bit of the first byte is D3 or D11 by the byte order, one of
  // the second byte D13 or D5.
  Bytes weakWords = rom;
  dropped = 0;
  for (std::size_t i = 6; dropped < 100; i += 6)
    if (bit(weakWords[i], 3)) {
      weakWords[i] = withBit(weakWords[i], 3, 0);
      ++dropped;
    }
  weakWords[1] = withBit(weakWords[1], 5, 1 - bit(weakWords[1], 5));
  for (const auto& [bigEndian, weakLine, otherLine] : {std::tuple{false, 3, 13}, std::tuple{true, 11, 5}}) {
    SCOPED_TRACE(bigEndian ? "big-endian words" : "little-endian words");
    const Comparison w = compareDumps(rom, weakWords, {16, bigEndian});
    EXPECT_EQ(w.relation, Relation::differs);
    EXPECT_EQ(w.differingWords, 101u);
    ASSERT_EQ(w.lines.size(), 2u);
    const LineDifference& weakOne = w.lines[weakLine < otherLine ? 0 : 1];
    EXPECT_EQ(weakOne.line, weakLine);
    EXPECT_EQ(weakOne.onesOnlyInA, 100u);
    EXPECT_EQ(weakOne.onesOnlyInB, 0u);
    EXPECT_EQ(weakOne.aloneInWord, 100u);
    EXPECT_EQ(w.lines[weakLine < otherLine ? 1 : 0].line, otherLine);
    const Comparison wb = compareDumps(weakWords, rom, {16, bigEndian});
    ASSERT_EQ(wb.lines.size(), 2u);
    EXPECT_EQ(wb.lines[weakLine < otherLine ? 0 : 1].onesOnlyInB, 100u);
  }

  // An erased half against code differs one way on every line, but no line is weak.
  Bytes erased = rom;
  std::fill(erased.begin() + 0x2000, erased.end(), 0x00);
  for (const LineDifference& d : compareDumps(rom, erased, {}).lines) EXPECT_FALSE(runsOneWay(d)) << "D" << d.line;
}

TEST(DumpAnalysis, MajorityMergeOfReadsWithFlips) {
  const Bytes rom = romImage();
  struct Flip {
    std::size_t dump, at;
    uint8_t bits;
  };
  struct Row {
    const char* name;
    std::size_t dumps;
    WordShape shape;
    std::vector<Flip> flips;
    std::vector<std::pair<std::size_t, uint8_t>> merged;  // how the merge differs from rom
    uint64_t bits, words;
    std::vector<uint64_t> tiedWords;
  };
  const std::vector<Row> rows = {
      {"three reads, a flip in each", 3, {}, {{0, 0x10, 0x01}, {1, 0x20, 0x80}, {2, 0x30, 0x0c}}, {}, 0, 0, {}},
      {"three reads, two agree on a flip", 3, {}, {{0, 0x10, 0x01}, {1, 0x10, 0x01}}, {{0x10, 0x01}}, 0, 0, {}},
      // Four reads: a bit flipped in two of them has no majority; the first read's bit stays.
      {"four reads, one tie", 4, {}, {{0, 0x101, 0x40}, {1, 0x101, 0x40}, {1, 0x201, 0x01}}, {{0x101, 0x40}}, 1, 1,
       {0x101}},
      {"four reads, one tie, as words", 4, {16, false}, {{0, 0x101, 0x40}, {1, 0x101, 0x40}, {1, 0x201, 0x01}},
       {{0x101, 0x40}}, 1, 1, {0x80}},
      {"a tie kept from the second read", 4, {}, {{1, 0x55, 0x08}, {2, 0x55, 0x08}}, {}, 1, 1, {0x55}},
      // The first word, where no tie has been seen before it.
      {"two bits tied in the first byte and one later", 4, {},
       {{0, 0, 0x03}, {1, 0, 0x03}, {2, 0x201, 0x80}, {3, 0x201, 0x80}}, {{0, 0x03}}, 3, 2, {0, 0x201}},
      {"both bytes of one word tied, as bytes", 4, {}, {{0, 2, 0x01}, {1, 2, 0x01}, {0, 3, 0x10}, {1, 3, 0x10}},
       {{2, 0x01}, {3, 0x10}}, 2, 2, {2, 3}},
      {"both bytes of one word tied, as words", 4, {16, true}, {{0, 2, 0x01}, {1, 2, 0x01}, {0, 3, 0x10}, {1, 3, 0x10}},
       {{2, 0x01}, {3, 0x10}}, 2, 1, {1}},
      {"five reads, two against three", 5, {}, {{0, 0x7, 0xff}, {1, 0x7, 0xff}}, {}, 0, 0, {}},
      {"six reads, three against three", 6, {}, {{1, 0x7, 0x21}, {3, 0x7, 0x21}, {5, 0x7, 0x21}}, {}, 2, 1, {0x7}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Bytes> dumps(row.dumps, rom);
    for (const Flip& f : row.flips) dumps[f.dump][f.at] ^= f.bits;
    Bytes expected = rom;
    for (const auto& [at, bits] : row.merged) expected[at] ^= bits;
    const MergeResult m = mergeByMajority({dumps.begin(), dumps.end()}, row.shape);
    EXPECT_EQ(m.image, expected);
    EXPECT_EQ(m.bitsWithoutMajority, row.bits);
    EXPECT_EQ(m.wordsWithoutMajority, row.words);
    EXPECT_EQ(m.tiedWords, row.tiedWords);
  }

  // Past the words listed, the count goes on.
  std::vector<Bytes> reads(4, rom);
  for (std::size_t at = 0; at < 2 * maxListedTies; at += 2) reads[0][at] ^= 1, reads[1][at] ^= 1;
  const MergeResult many = mergeByMajority({reads.begin(), reads.end()}, {});
  EXPECT_EQ(many.wordsWithoutMajority, maxListedTies);
  reads[0][0x1001] ^= 0x22, reads[1][0x1001] ^= 0x22;
  const MergeResult more = mergeByMajority({reads.begin(), reads.end()}, {});
  EXPECT_EQ(more.wordsWithoutMajority, maxListedTies + 1);
  EXPECT_EQ(more.bitsWithoutMajority, maxListedTies + 2);
  ASSERT_EQ(more.tiedWords.size(), maxListedTies);
  EXPECT_EQ(more.tiedWords.back(), 2 * maxListedTies - 2);
}

// Reads with every bit flipped independently at a known rate: each read
// loses about that share of its bits in the vote, and the bits still wrong
// after it, counted against the image and as the merge estimates them, are
// what the rate gives (3 p^2 for three reads, p being small).
TEST(DumpAnalysis, MergeEstimatesTheBitsStillWrong) {
  const Bytes rom = romImage();
  const double bits = 8.0 * static_cast<double>(rom.size());
  struct Row {
    std::size_t reads;
    double rate;
    double stillWrong;  // the share of bits the majority gets wrong at that rate
  };
  for (const Row& row : {Row{3, 0.01, 3 * 0.01 * 0.01 * 0.99 + 0.01 * 0.01 * 0.01},
                         Row{4, 0.01, 4 * 0.01 * 0.01 * 0.01 * 0.99 + 0.0001 * 0.9801 * 6 / 2 + 1e-8},
                         Row{5, 0.03, 10 * 0.03 * 0.03 * 0.03 * 0.97 * 0.97 + 5 * 0.03 * 0.03 * 0.03 * 0.03 * 0.97 + 0.03 * 0.03 * 0.03 * 0.03 * 0.03}}) {
    SCOPED_TRACE(std::to_string(row.reads) + " reads at " + std::to_string(row.rate));
    std::mt19937 rng(static_cast<unsigned>(row.reads));
    std::bernoulli_distribution flip(row.rate);
    std::vector<Bytes> reads(row.reads, rom);
    for (Bytes& read : reads)
      for (uint8_t& b : read)
        for (int k = 0; k < 8; ++k)
          if (flip(rng)) b ^= static_cast<uint8_t>(1u << k);
    const MergeResult m = mergeByMajority({reads.begin(), reads.end()}, {});
    ASSERT_EQ(m.bitsLost.size(), row.reads);
    for (std::size_t k = 0; k < row.reads; ++k) {
      uint64_t lost = 0;
      for (std::size_t i = 0; i < rom.size(); ++i) lost += static_cast<uint64_t>(std::popcount(static_cast<unsigned>(reads[k][i] ^ m.image[i])));
      EXPECT_EQ(m.bitsLost[k], lost);
      EXPECT_NEAR(static_cast<double>(lost), row.rate * bits, 0.12 * row.rate * bits) << "read " << k;
    }
    uint64_t wrong = 0;
    for (std::size_t i = 0; i < rom.size(); ++i) wrong += static_cast<uint64_t>(std::popcount(static_cast<unsigned>(rom[i] ^ m.image[i])));
    const double expected = row.stillWrong * bits;
    EXPECT_NEAR(static_cast<double>(m.estimatedBitsWrong), expected, 0.3 * expected);
    EXPECT_NEAR(static_cast<double>(wrong), expected, 0.5 * expected + 3);
  }
  // Reads that agree leave nothing to estimate.
  const std::vector<Bytes> same(3, rom);
  const MergeResult clean = mergeByMajority({same.begin(), same.end()}, {});
  EXPECT_EQ(clean.estimatedBitsWrong, 0u);
  EXPECT_EQ(clean.bitsLost, (std::vector<uint64_t>{0, 0, 0}));
}

// --- The command ----------------------------------------------------------------

CommandResult runCheck(const TempDir& dir, std::vector<std::string> args) {
  return runCommandInChild(dir.path, checkCommand, "check", std::move(args));
}

std::string asText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(CheckCommand, JsonKeysAndMergedOutput) {
  TempDir dir;
  const Bytes rom = romImage();
  Bytes weak = transformed(rom, [](uint8_t b) { return withBit(b, 2, 0); });
  Bytes flipped = rom;
  flipped[7] ^= 0x10;
  writeFile(dir / "r1.bin", asText(rom));
  writeFile(dir / "r2.bin", asText(weak));
  writeFile(dir / "r3.bin", asText(flipped));
  const CommandResult r = runCheck(dir, {"--json", "--merge", dir / "m.bin", dir / "r1.bin", dir / "r2.bin", dir / "r3.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json j = nlohmann::json::parse(r.out);
  ASSERT_EQ(j["files"].size(), 3u);
  for (const char* key : {"name", "size", "crc32", "sha1", "sum16", "stuck", "tied", "unused_address_lines",
                          "address_lines", "fill", "text_fraction"})
    EXPECT_TRUE(j["files"][0].contains(key)) << key;
  EXPECT_EQ(j["files"][0]["size"], 0x4000);
  EXPECT_EQ(j["files"][1]["stuck"], nlohmann::json::parse(R"([{"line": 2, "value": 0}])"));
  EXPECT_EQ(j["files"][0]["fill"][0], nlohmann::json::parse(R"({"value": "ff", "start": 15360, "length": 1024})"));
  EXPECT_EQ(j["files"][0]["address_lines"][0]["line"], 0);
  ASSERT_EQ(j["comparisons"].size(), 3u);
  const nlohmann::json& c = j["comparisons"][0];
  EXPECT_EQ(c["a"], dir / "r1.bin");
  EXPECT_EQ(c["relation"], "differs");
  // r2.bin lost D2 in every byte that has it, and nothing else.
  const auto withD2 = std::count_if(rom.begin(), rom.end(), [](uint8_t b) { return bit(b, 2) == 1; });
  EXPECT_EQ(c["differing_words"], withD2);
  EXPECT_EQ(c["lines"], nlohmann::json::parse(R"([{"line": 2, "ones_only_in_a": )" + std::to_string(withD2) +
                                              R"(, "ones_only_in_b": 0, "faulty": ")" + dir / "r2.bin" +
                                              R"(", "kind": "stuck_0"}])"));
  EXPECT_EQ(c["scattered_bits"], 0);
  const int d4 = bit(rom[7], 4);
  EXPECT_EQ(j["comparisons"][1],
            nlohmann::json({{"a", dir / "r1.bin"}, {"b", dir / "r3.bin"}, {"relation", "differs"}, {"differing_words", 1},
                            {"lines", {{{"line", 4}, {"ones_only_in_a", d4}, {"ones_only_in_b", 1 - d4},
                                        {"faulty", nullptr}, {"kind", nullptr}}}},
                            {"scattered_bits", 1}}));
  EXPECT_EQ(j["merged"]["name"], dir / "m.bin");
  EXPECT_EQ(j["merged"]["bits_without_majority"], 0);
  EXPECT_EQ(readFile(dir / "m.bin"), asText(rom));

  // The human lines: the stuck line first; a one-way difference names the
  // dump at fault whichever comes first, stuck or weak.
  Bytes high = transformed(rom, [](uint8_t b) { return withBit(b, 6, 1); });
  Bytes weakRead = rom;
  for (std::size_t i = 0; i < weakRead.size(); i += 3) weakRead[i] = withBit(weakRead[i], 4, 0);
  writeFile(dir / "high.bin", asText(high));
  writeFile(dir / "weak.bin", asText(weakRead));
  // D2 stuck at 1 here, at 0 in r2.bin: against r2.bin the line at 0 is named.
  writeFile(dir / "up.bin", asText(transformed(rom, [](uint8_t b) { return withBit(b, 2, 1); })));
  const CommandResult human =
      runCheck(dir, {dir / "r2.bin", dir / "r1.bin", dir / "high.bin", dir / "weak.bin", dir / "up.bin"});
  ASSERT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.out.rfind(dir / "r2.bin" + ": D2 is stuck at 0", 0), 0u) << human.out;
  for (const std::string& line : {"D2 is stuck at 0 in " + dir / "r2.bin" + ": it reads 0 in ",
                                 "D6 is stuck at 1 in " + dir / "high.bin" + ": it reads 1 in ",
                                 "D4 is weak in " + dir / "weak.bin" + ": it reads 0 in ",
                                 "D2 is stuck at 1 in " + dir / "up.bin" + ": it reads 1 in ",
                                 "D2 is stuck at 0 in " + dir / "r2.bin" + ": it reads 0 in 16384 bytes where " +
                                     dir / "up.bin" + " reads 1 (0 the other way)"})
    EXPECT_NE(human.out.find("\n" + line), std::string::npos) << line << "\n" << human.out;
  EXPECT_EQ(human.out.find("is weak in " + dir / "r"), std::string::npos) << human.out;

  // Every value of a dump's object, on three bytes whose hashes are known.
  writeFile(dir / "abc.bin", "abc");
  const CommandResult abc = runCheck(dir, {"--json", dir / "abc.bin"});
  ASSERT_EQ(abc.status, 0) << abc.err;
  nlohmann::json abcExpected = nlohmann::json::parse(R"({"size": 3, "crc32": "352441c2",
      "sha1": "a9993e364706816aba3e25717850c26c9cd0d89d", "sum16": "0126", "blank": false,
      "stuck": [{"line": 2, "value": 0}, {"line": 3, "value": 0}, {"line": 4, "value": 0}, {"line": 5, "value": 1},
                {"line": 6, "value": 1}, {"line": 7, "value": 0}],
      "tied": [], "unused_address_lines": [],
      "address_lines": [{"line": 0, "differing_words": 2}, {"line": 1, "differing_words": 2}],
      "near_mirrors": [], "shorted_address_lines": [], "fill": [], "text_fraction": 1.0})");
  abcExpected["name"] = dir / "abc.bin";
  EXPECT_EQ(nlohmann::json::parse(abc.out),
            nlohmann::json({{"files", nlohmann::json::array({abcExpected})}, {"comparisons", nlohmann::json::array()},
                            {"odd_one_out", nlohmann::json::array()}}));

  // A fill run of exactly the shortest length counted, one a byte shorter,
  // and one byte of text, DEL not being one: 1 of 513 bytes.
  writeFile(dir / "edges.bin", std::string(256, '\0') + std::string(255, '\xff') + "a\x7f");
  const nlohmann::json edges = nlohmann::json::parse(runCheck(dir, {"--json", dir / "edges.bin"}).out)["files"][0];
  EXPECT_EQ(edges["fill"], nlohmann::json::parse(R"([{"value": "00", "start": 0, "length": 256}])"));
  EXPECT_EQ(edges["text_fraction"], 0.0019);

  // Tied lines and a mirror along two lines, in JSON and in words; then a
  // merge of four reads with ties: two bits in the first byte, one in another.
  Bytes tied = transformed(rom, [](uint8_t b) { return withBit(b, 1, 1 - bit(b, 0)); });
  for (std::size_t quarter = 1; quarter < 4; ++quarter)
    std::copy(tied.begin(), tied.begin() + 0x1000, tied.begin() + static_cast<std::ptrdiff_t>(quarter * 0x1000));
  writeFile(dir / "tied.bin", asText(tied));
  Bytes t1 = rom, t2 = rom;
  t1[0] ^= 0x81, t2[0] ^= 0x81;
  t1[0x201] ^= 0x04, t2[0x201] ^= 0x04;
  writeFile(dir / "t1.bin", asText(t1));
  writeFile(dir / "t2.bin", asText(t2));
  const CommandResult ties =
      runCheck(dir, {"--json", "--merge", dir / "t.bin", dir / "tied.bin", dir / "t1.bin", dir / "t2.bin", dir / "r1.bin"});
  ASSERT_EQ(ties.status, 0) << ties.err;
  const nlohmann::json t = nlohmann::json::parse(ties.out);
  EXPECT_EQ(t["files"][0]["tied"], nlohmann::json::parse(R"([{"lines": [1, 0], "inverted": true}])"));
  EXPECT_EQ(t["files"][0]["unused_address_lines"], nlohmann::json::parse("[12, 13]"));
  EXPECT_EQ(t["files"][0]["address_lines"][13], nlohmann::json::parse(R"({"line": 13, "differing_words": 0})"));
  EXPECT_NE(t["files"][0]["address_lines"][11]["differing_words"], 0);
  EXPECT_EQ(t["files"][0]["fill"], nlohmann::json::array());
  nlohmann::json tiesMerged = t["merged"];
  for (const char* key : {"size", "crc32", "sha1", "sum16", "bits_lost", "estimated_bits_wrong"}) tiesMerged.erase(key);
  EXPECT_EQ(tiesMerged, nlohmann::json({{"name", dir / "t.bin"}, {"bits_without_majority", 3}, {"words_without_majority", 2}}));
  const CommandResult tiesHuman =
      runCheck(dir, {"-f", "--merge", dir / "t.bin", dir / "tied.bin", dir / "t1.bin", dir / "t2.bin", dir / "r1.bin"});
  ASSERT_EQ(tiesHuman.status, 0) << tiesHuman.err;
  for (const std::string& line :
       {dir / "tied.bin" + ": D1 and D0 are tied inverted: opposite in every byte (shorted, or wired to one pin)",
        dir / "tied.bin" +
            ": address lines A12 A13 change nothing: the image is a mirror along them (not connected, or a smaller chip)",
        dir / "t.bin" + ": 3 bits have no majority, the first dump's kept, in 2 bytes: 0x0 0x201"})
    EXPECT_NE(("\n" + tiesHuman.out).find("\n" + line + "\n"), std::string::npos) << line << "\n" << tiesHuman.out;

  // Past the words listed, how many more.
  writeFile(dir / "z1.bin", std::string(70, '\x01') + std::string(186, '\0'));
  writeFile(dir / "z2.bin", std::string(70, '\x01') + std::string(186, '\0'));
  writeFile(dir / "z3.bin", std::string(256, '\0'));
  writeFile(dir / "z4.bin", std::string(256, '\0'));
  const CommandResult many =
      runCheck(dir, {"--merge", dir / "z.bin", dir / "z1.bin", dir / "z2.bin", dir / "z3.bin", dir / "z4.bin"});
  ASSERT_EQ(many.status, 0) << many.err;
  std::string listed;
  for (int k = 0; k < 64; ++k) {
    char address[8];
    std::snprintf(address, sizeof address, "%s0x%x", k == 0 ? "" : " ", k);
    listed += address;
  }
  const std::string manyLine = dir / "z.bin" + ": 70 bits have no majority, the first dump's kept, in 70 bytes: " + listed +
                               " and 6 more\n";
  EXPECT_NE(many.out.find(manyLine), std::string::npos) << manyLine << many.out;

  // A rewired pair small enough is solved in place: the answer beside the
  // command, with the budget a worn copy needs in both.
  Bytes moved(rom.size());
  for (std::size_t x = 0; x < rom.size(); ++x) moved[x] = rom[(x & ~std::size_t{0x30}) | (x >> 1 & 0x10) | (x << 1 & 0x20)];
  for (std::size_t k = 0; k < 20; ++k) moved[k * 613] ^= 0x11;
  writeFile(dir / "moved.bin", asText(moved));
  const nlohmann::json rewired = nlohmann::json::parse(runCheck(dir, {"--json", dir / "r1.bin", dir / "moved.bin"}).out)["comparisons"][0];
  EXPECT_EQ(rewired["relation"], "rewired");
  EXPECT_EQ(rewired["wiring"]["found"], true) << rewired;
  EXPECT_EQ(rewired["wiring"]["differing_bytes"], 20) << rewired;
  EXPECT_EQ(rewired["wiring"]["maps"][0], "--data-map 7,6,5,4,3,2,1,0 --address-map 13,12,11,10,9,8,7,6,4,5,3,2,1,0")
      << rewired;
  EXPECT_EQ(rewired["solve"], nlohmann::json({"solve", "--max-mismatch", "20", dir / "moved.bin", dir / "r1.bin"}));
}

// Each relation as the human line and the JSON comparison say it, the dumps
// named in either order and read as bytes and as words: a part is named
// after the whole whichever comes first, and JSON's a is the whole.
TEST(CheckCommand, EachRelationInBothOrdersAndBothWidths) {
  TempDir dir;
  const Bytes rom = romImage();
  const auto slice = [&](std::size_t from, std::size_t length) {
    return Bytes(rom.begin() + static_cast<std::ptrdiff_t>(from), rom.begin() + static_cast<std::ptrdiff_t>(from + length));
  };
  Bytes oddBytes, evenWords, weak = rom;
  for (std::size_t i = 1; i < rom.size(); i += 2) oddBytes.push_back(rom[i]);
  for (std::size_t i = 0; i < rom.size(); i += 4) evenWords.insert(evenWords.end(), {rom[i], rom[i + 1]});
  // D3 lost in three bytes at even addresses: in three words, in the first byte of each.
  for (std::size_t i = 0, lost = 0; lost < 3; i += 2)
    if (bit(weak[i], 3)) weak[i] = withBit(weak[i], 3, 0), ++lost;
  Bytes other(0x1000);
  std::mt19937 rng(8);
  for (uint8_t& b : other) b = static_cast<uint8_t>(rng());
  const std::vector<std::pair<std::string, Bytes>> files = {
      {"full", rom},
      {"same", rom},
      {"upper", slice(0x2000, 0x2000)},
      {"lower", slice(0, 0x2000)},
      {"q3", slice(0x3000, 0x1000)},
      {"odd", oddBytes},
      {"evenw", evenWords},
      {"inv", transformed(rom, [](uint8_t b) { return static_cast<uint8_t>(~b); })},
      {"rev", transformed(rom, [](uint8_t b) {
         uint8_t r = 0;
         for (int k = 0; k < 8; ++k) r = static_cast<uint8_t>(r | (bit(b, k) << (7 - k)));
         return r;
       })},
      {"weak", weak},
      {"other", other},
  };
  for (const auto& [name, bytes] : files) writeFile(dir / (name + ".bin"), asText(bytes));
  const auto path = [&](const std::string& name) { return dir / (name + ".bin"); };

  using Json = nlohmann::json;
  struct Row {
    std::string first, second;
    int dataLines;
    std::string line;  // {name} stands for the path of name.bin
    Json comparison;   // the same, in the values of a and b
  };
  const auto lines = [](int line, int inA, int inB) {
    return Json::array({{{"line", line}, {"ones_only_in_a", inA}, {"ones_only_in_b", inB}, {"faulty", nullptr}, {"kind", nullptr}}});
  };
  const std::vector<Row> rows = {
      {"full", "same", 8, "{full} and {same} are identical", {{"a", "full"}, {"b", "same"}, {"relation", "identical"}}},
      {"full", "upper", 8, "{upper} is the upper half of {full}",
       {{"a", "full"}, {"b", "upper"}, {"relation", "half"}, {"part", 1}}},
      {"upper", "full", 8, "{upper} is the upper half of {full}",
       {{"a", "full"}, {"b", "upper"}, {"relation", "half"}, {"part", 1}}},
      {"full", "upper", 16, "{upper} is the upper half of {full}",
       {{"a", "full"}, {"b", "upper"}, {"relation", "half"}, {"part", 1}}},
      {"upper", "full", 16, "{upper} is the upper half of {full}",
       {{"a", "full"}, {"b", "upper"}, {"relation", "half"}, {"part", 1}}},
      {"lower", "full", 16, "{lower} is the lower half of {full}",
       {{"a", "full"}, {"b", "lower"}, {"relation", "half"}, {"part", 0}}},
      {"q3", "full", 8, "{q3} is quarter 3 (from 0) of {full}",
       {{"a", "full"}, {"b", "q3"}, {"relation", "quarter"}, {"part", 3}}},
      {"full", "q3", 16, "{q3} is quarter 3 (from 0) of {full}",
       {{"a", "full"}, {"b", "q3"}, {"relation", "quarter"}, {"part", 3}}},
      {"odd", "full", 8, "{odd} is the odd bytes of {full}", {{"a", "full"}, {"b", "odd"}, {"relation", "odd"}}},
      {"full", "evenw", 16, "{evenw} is the even words of {full}", {{"a", "full"}, {"b", "evenw"}, {"relation", "even"}}},
      {"evenw", "full", 16, "{evenw} is the even words of {full}", {{"a", "full"}, {"b", "evenw"}, {"relation", "even"}}},
      {"inv", "full", 8, "{full} is {inv} with every bit inverted", {{"a", "inv"}, {"b", "full"}, {"relation", "inverted"}}},
      {"full", "rev", 16, "{rev} is {full} with the bits of every byte reversed",
       {{"a", "full"}, {"b", "rev"}, {"relation", "bit_reversed"}}},
      {"full", "weak", 8, "{full} and {weak} differ in 3 bytes, on D3 (3 ones only in {full}, 0 only in {weak})",
       {{"a", "full"}, {"b", "weak"}, {"relation", "differs"}, {"differing_words", 3}, {"lines", lines(3, 3, 0)}, {"scattered_bits", 3}}},
      {"weak", "full", 16, "{weak} and {full} differ in 3 words, on D3 (0 ones only in {weak}, 3 only in {full})",
       {{"a", "weak"}, {"b", "full"}, {"relation", "differs"}, {"differing_words", 3}, {"lines", lines(3, 0, 3)}, {"scattered_bits", 3}}},
      {"other", "full", 8,
       "{other} and {full} are unrelated: 4096 bytes and 16384 bytes, and neither is a half, a quarter, or the even or "
       "odd bytes of the other",
       {{"a", "other"}, {"b", "full"}, {"relation", "unrelated"}}},
      {"full", "odd", 16,
       "{full} and {odd} are unrelated: 16384 bytes and 8192 bytes, and neither is a half, a quarter, or the even or "
       "odd words of the other",
       {{"a", "full"}, {"b", "odd"}, {"relation", "unrelated"}}},
  };
  for (const Row& row : rows) {
    const std::string what = row.first + " " + row.second + " as " + std::to_string(row.dataLines);
    SCOPED_TRACE(what);
    std::string line = row.line;
    for (const auto& [name, bytes] : files)
      for (std::size_t at; (at = line.find("{" + name + "}")) != std::string::npos;)
        line.replace(at, name.size() + 2, path(name));
    const std::vector<std::string> args = {"--data-lines", std::to_string(row.dataLines), path(row.first),
                                           path(row.second)};
    const CommandResult human = runCheck(dir, args);
    ASSERT_EQ(human.status, 0) << human.err;
    EXPECT_NE(("\n" + human.out).find("\n" + line + "\n"), std::string::npos) << line << "\n" << human.out;

    std::vector<std::string> jsonArgs = args;
    jsonArgs.insert(jsonArgs.begin(), "--json");
    const CommandResult json = runCheck(dir, jsonArgs);
    ASSERT_EQ(json.status, 0) << json.err;
    Json expected = row.comparison;
    expected["a"] = path(expected["a"].get<std::string>());
    expected["b"] = path(expected["b"].get<std::string>());
    const Json comparisons = Json::parse(json.out)["comparisons"];
    ASSERT_EQ(comparisons.size(), 1u);
    EXPECT_EQ(comparisons[0], expected);
  }
}

// Each reader fault planted in the one image: the human output's first line,
// the finding that blames a dump and the JSON's verdict on the line, both
// directions of each line fault, the odd one out of three reads, noise alone
// and under a line fault, a different chip and an empty socket.
TEST(CheckCommand, EachPlantedFaultBlamesTheRightDump) {
  TempDir dir;
  const Bytes rom = romImage();
  std::mt19937 rng(24);
  // Every n-th byte with the line at from reads to instead.
  const auto lineFault = [&](int line, int from, int to, std::size_t n) {
    Bytes b = rom;
    for (std::size_t i = 0, seen = 0; i < b.size(); ++i)
      if (bit(b[i], line) == from && ++seen % n == 0) b[i] = withBit(b[i], line, to);
    return b;
  };
  // Bits flipped at random, one in `per` of them.
  const auto noisy = [&](Bytes b, std::size_t per) {
    for (std::size_t k = 0; k < b.size() * 8 / per; ++k) b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    return b;
  };
  Bytes otherChip(rom.size());
  for (std::size_t i = 0; i < otherChip.size(); ++i) otherChip[i] = static_cast<uint8_t>(rom[(i * 7919 + 13) % rom.size()] ^ (i >> 5));
  // A13 open: the upper half reads the lower one, but for one byte in 200.
  Bytes openA13 = rom;
  for (std::size_t i = 0; i < 0x2000; ++i) openA13[0x2000 + i] = i % 200 == 7 ? static_cast<uint8_t>(~rom[i]) : rom[i];
  // A3 and A7 shorted: the chip sees both at the AND (the OR) of the two.
  const auto shorted = [&](bool wiredOr) {
    Bytes b(rom.size());
    for (std::size_t x = 0; x < b.size(); ++x) {
      const bool a3 = x & 0x08, a7 = x & 0x80;
      b[x] = rom[(x & ~std::size_t{0x88}) | ((wiredOr ? a3 || a7 : a3 && a7) ? 0x88 : 0)];
    }
    return b;
  };
  // One word in 200 changed: a worn copy, still the same content.
  const auto worn = [](Bytes b) {
    for (std::size_t k = 0; k < b.size() / 200; ++k) b[(k * 199 + 7) % b.size()] ^= 0x5a;
    return b;
  };
  const Bytes inverted = transformed(rom, [](uint8_t b) { return static_cast<uint8_t>(~b); });
  const Bytes reversed = transformed(rom, [](uint8_t b) {
    uint8_t r = 0;
    for (int k = 0; k < 8; ++k) r = static_cast<uint8_t>(r | (bit(b, k) << (7 - k)));
    return r;
  });
  const Bytes upper(rom.begin() + 0x2000, rom.end()), quarter1(rom.begin() + 0x1000, rom.begin() + 0x2000);
  Bytes even, twice = upper;
  for (std::size_t i = 0; i < rom.size(); i += 2) even.push_back(rom[i]);
  twice.insert(twice.end(), upper.begin(), upper.end());
  // A3 and A9 swapped; D1 and D6 swapped; the bytes of each pair swapped (two chips of a word exchanged).
  Bytes addressesSwapped(rom.size()), bytesSwapped(rom.size());
  for (std::size_t x = 0; x < rom.size(); ++x) {
    const std::size_t a3 = (x >> 3) & 1, a9 = (x >> 9) & 1;
    addressesSwapped[x] = rom[(x & ~std::size_t{0x208}) | a3 << 9 | a9 << 3];
    bytesSwapped[x] = rom[x ^ 1];
  }
  const Bytes dataSwapped = transformed(rom, [](uint8_t b) { return withBit(withBit(b, 1, bit(b, 6)), 6, bit(b, 1)); });
  Bytes shifted(rom.begin(), rom.begin() + 0x3c00);
  std::rotate(shifted.begin(), shifted.begin() + 0x1234, shifted.end());
  // 1 KiB: a solve that finds nothing searches long, the longer under the sanitizers.
  const Bytes kib(rom.begin(), rom.begin() + 0x400);
  Bytes rotated = kib;
  std::rotate(rotated.begin(), rotated.begin() + 0x155, rotated.end());
  using Json = nlohmann::json;
  struct Row {
    const char* fault;
    std::vector<Bytes> reads;     // a.bin, b.bin, c.bin
    std::string first;            // the output's first line begins so; {a} stands for a.bin's path
    std::string blame;            // a line of the output that begins so, or empty
    int line;                     // the line the JSON judges, or -1
    std::string faulty, kind;     // its verdict on every comparison it differs in; empty: null
  };
  const std::vector<Row> rows = {
      {"weak D3, two reads", {rom, lineFault(3, 1, 0, 4)}, "D3 is weak in {b} or gains ones in {a}: it reads 0 in ",
       "  one of the two is at fault; a third read", 3, "", ""},
      {"D5 gains ones, two reads", {rom, lineFault(5, 0, 1, 4)}, "D5 is weak in {a} or gains ones in {b}: it reads 0 in ",
       "", 5, "", ""},
      {"weak D3 in the second of three reads", {rom, lineFault(3, 1, 0, 4), rom}, "D3 is weak in {b}: it reads 0 in ",
       "; the odd one out of 3 reads, the others agree", 3, "b", "weak"},
      {"D5 gains ones in the third of three reads", {rom, rom, lineFault(5, 0, 1, 3)}, "D5 gains ones in {c}: it reads 1 in ",
       "  a floating pin, or one wired-OR", 5, "c", "gains_ones"},
      {"D2 stuck at 0", {rom, lineFault(2, 1, 0, 1)}, "{b}: D2 is stuck at 0: it is 0 in every byte",
       "D2 is stuck at 0 in {b}: it reads 0 in ", 2, "b", "stuck_0"},
      {"D6 stuck at 1", {lineFault(6, 0, 1, 1), rom}, "{a}: D6 is stuck at 1: it is 1 in every byte",
       "D6 is stuck at 1 in {a}: it reads 1 in ", 6, "a", "stuck_1"},
      {"D2 and D3 wired-OR", {rom, transformed(rom, [](uint8_t b) { return static_cast<uint8_t>(b & 0x0c ? b | 0x0c : b); })},
       "{b}: D3 and D2 are tied: equal in every byte", "D2 gains ones in {b}, where it is tied to D3 (a wired-OR): ", 2, "b",
       "tied"},
      {"D2 and D3 wired-AND",
       {transformed(rom, [](uint8_t b) { return static_cast<uint8_t>((b & 0x0c) == 0x0c ? b : b & ~0x0c); }), rom},
       "{a}: D3 and D2 are tied: equal in every byte", "D3 loses ones in {a}, where it is tied to D2 (a wired-AND): ", 3,
       "a", "tied"},
      {"noise alone", {rom, noisy(rom, 1000)}, "{a} and {b} differ in ",
       "{a} and {b}: ", -1, "", ""},
      {"noise alone in three reads", {noisy(rom, 1000), noisy(rom, 1000), noisy(rom, 1000)}, "{a} and {c} differ in ",
       "{b} and {c}: ", -1, "", ""},
      {"noise and a weak line", {noisy(rom, 1000), noisy(lineFault(4, 1, 0, 5), 1000), noisy(rom, 1000)},
       "D4 is weak in {b}: it reads 0 in ", "{a} and {c}: ", 4, "b", "weak"},
      {"A13 open, one byte in 200 misread", {openA13}, "{a}: A13 is nearly a mirror: toggling it changes 0.",
       "  an open address line under read noise", -1, "", ""},
      {"A7 and A3 wired-AND", {shorted(false)},
       "{a}: A7 and A3 are shorted (a wired-AND): toggling either changes nothing where the other is 0", "", -1, "", ""},
      {"A7 and A3 wired-OR", {shorted(true)},
       "{a}: A7 and A3 are shorted (a wired-OR): toggling either changes nothing where the other is 1", "", -1, "", ""},
      {"inverted", {rom, inverted}, "{b} is {a} with every bit inverted\n", "", -1, "", ""},
      {"inverted, worn", {rom, worn(inverted)}, "{b} is {a} with every bit inverted, but for 81 bytes\n", "", -1, "", ""},
      {"bit-reversed, worn", {worn(reversed), rom}, "{b} is {a} with the bits of every byte reversed, but for 81 bytes\n",
       "", -1, "", ""},
      {"the upper half", {upper, rom}, "{a} is the upper half of {b}\n", "", -1, "", ""},
      {"the upper half, worn", {rom, worn(upper)}, "{b} is the upper half of {a}, but for 40 bytes\n", "", -1, "", ""},
      {"the even bytes, worn", {worn(even), rom}, "{a} is the even bytes of {b}, but for 40 bytes\n", "", -1, "", ""},
      {"quarter 1, worn", {rom, worn(quarter1)}, "{b} is quarter 1 (from 0) of {a}, but for 20 bytes\n", "", -1, "", ""},
      // The mirror along A13 comes first; the relation says why.
      {"a half chip read twice", {upper, twice}, "{b}: address line A13 changes nothing",
       "\n{b} is {a} repeated 2 times\n  a smaller chip read in a larger socket", -1, "", ""},
      {"a half chip read twice, worn", {upper, worn(twice)}, "{b}: A13 is nearly a mirror",
       "\n{b} is {a} repeated 2 times, but for 81 bytes\n", -1, "", ""},
      {"address lines rewired", {rom, addressesSwapped},
       "{b} is {a} rewired: the same bytes in another order\n"
       "  the wiring: --data-map 7,6,5,4,3,2,1,0 --address-map 13,12,11,10,3,8,7,6,5,4,9,2,1,0\n"
       "  next: zelkor solve {b} {a} ({a} taken as the good one", "",
       -1, "", ""},
      {"address lines rewired, worn", {rom, worn(addressesSwapped)}, "{b} is {a} rewired: the same bytes in another order",
       "", -1, "", ""},
      {"data lines rewired, worn", {worn(dataSwapped), rom},
       "{b} is {a} rewired: as many ones in as many bytes, its data lines wired otherwise too\n"
       "  the wiring: --data-map 7,1,5,4,3,2,6,0 --address-map 13,12,11,10,9,8,7,6,5,4,3,2,1,0 (81 bytes differ)\n"
       "  next: zelkor solve --max-mismatch 81 {b} {a}",
       "", -1, "", ""},
      {"the two chips of a word swapped", {bytesSwapped, rom},
       "{b} is {a} rewired: the same bytes in another order\n"
       "  the wiring: --data-map 7,6,5,4,3,2,1,0 --address-map 13,12,11,10,9,8,7,6,5,4,3,2,1,0 --address-xor 0x1\n"
       "  next: zelkor solve --xor {b} {a}", "", -1, "", ""},
      {"a different chip", {rom, otherChip}, "{a} and {b} are unrelated: they differ in ", "", -1, "", ""},
      // The same bytes moved, but 15 KiB is no chip: other builds of one program, not a wiring.
      {"alike histograms, no whole chip", {Bytes(rom.begin(), rom.begin() + 0x3c00), shifted},
       "{a} and {b} are unrelated: they differ in ", "", -1, "", ""},
      // A whole chip, but no wiring gives the bytes moved so: the solve run in place tells.
      {"alike histograms, no wiring", {kib, rotated},
       "{b} has the same bytes as {a}, but no wiring without inverted lines gives it (the solve, run within 10 bytes): "
       "other content alike, or lines inverted too\n  next: zelkor solve --xor --max-mismatch 10 {b} {a}", "",
       -1, "", ""},
      {"an empty socket", {Bytes(rom.size(), 0xff), rom}, "{a}: blank: every byte is ff (an erased chip, or no chip",
       "{a} and {b} are unrelated: they differ in ", -1, "", ""},
  };
  const char* names[] = {"a", "b", "c"};
  const auto path = [&](const std::string& name) { return dir / (name + ".bin"); };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    std::vector<std::string> args;
    for (std::size_t k = 0; k < row.reads.size(); ++k) {
      writeFile(path(names[k]), asText(row.reads[k]));
      args.push_back(path(names[k]));
    }
    const auto named = [&](std::string text) {
      for (const char* name : names) {
        std::string key(1, '{');
        key += name;
        key += '}';
        for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), path(name));
      }
      return text;
    };
    const CommandResult human = runCheck(dir, args);
    ASSERT_EQ(human.status, 0) << human.err;
    EXPECT_EQ(human.out.rfind(named(row.first), 0), 0u) << named(row.first) << "\n" << human.out;
    EXPECT_NE(human.out.find(named(row.blame)), std::string::npos) << named(row.blame) << "\n" << human.out;
    // A fault on one line is not noise, and noise blames no line.
    const bool noise = std::string(row.fault).find("noise") != std::string::npos;
    EXPECT_EQ(human.out.find("scattered read errors") != std::string::npos, noise) << human.out;
    if (noise && row.line < 0) {
      for (const char* blamed : {" is weak in ", " gains ones in ", " loses ones in "})
        EXPECT_EQ(human.out.find(blamed), std::string::npos) << human.out;
    }

    args.insert(args.begin(), "--json");
    const CommandResult json = runCheck(dir, args);
    ASSERT_EQ(json.status, 0) << json.err;
    const Json j = Json::parse(json.out);
    if (row.line < 0) continue;
    const Json faulty = row.faulty.empty() ? Json(nullptr) : Json(path(row.faulty));
    const Json kind = row.kind.empty() ? Json(nullptr) : Json(row.kind);
    int judged = 0;
    // Reads that agree but for noise have nothing to blame on the line.
    for (const Json& c : j["comparisons"]) {
      if (!row.faulty.empty() && c["a"] != faulty && c["b"] != faulty) continue;
      for (const Json& l : c.value("lines", Json::array()))
        if (l["line"] == row.line) {
          EXPECT_EQ(l["faulty"], faulty) << c["a"] << " " << c["b"];
          EXPECT_EQ(l["kind"], kind) << c["a"] << " " << c["b"];
          ++judged;
        }
    }
    EXPECT_GT(judged, 0);
    const bool odd = row.reads.size() >= 3 && !row.faulty.empty();
    EXPECT_EQ(j["odd_one_out"],
              odd ? Json::array({{{"name", faulty}, {"lines", {row.line}}}}) : Json::array()) << j["odd_one_out"];
  }
}

// Where two reads differ, the first eight differing words are listed as cmp -l
// lists bytes, with both values: nine differ here, the ninth is left out.
TEST(CheckCommand, TheFirstDifferingAddresses) {
  TempDir dir;
  const Bytes rom = romImage();
  Bytes read = rom;
  for (std::size_t k = 0; k < 9; ++k) read[0x101 + 0x100 * k] ^= 0x01;
  writeFile(dir / "a.bin", asText(rom));
  writeFile(dir / "b.bin", asText(read));
  for (const int dataLines : {8, 16}) {
    SCOPED_TRACE(std::to_string(dataLines) + " data lines");
    std::string first;
    for (std::size_t k = 0; k < 8; ++k) {
      const std::size_t at = 0x101 + 0x100 * k;
      char text[64];
      if (dataLines == 8)
        std::snprintf(text, sizeof text, "%s0x%zx: %02x %02x", k == 0 ? "" : ", ", at, rom[at], read[at]);
      else
        std::snprintf(text, sizeof text, "%s0x%zx: %02x%02x %02x%02x", k == 0 ? "" : ", ", at / 2, rom[at], rom[at - 1],
                      read[at], read[at - 1]);
      first += text;
    }
    const CommandResult r = runCheck(dir, {"--data-lines", std::to_string(dataLines), dir / "a.bin", dir / "b.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string line = "\n  the first (address: " + dir / "a.bin" + " " + dir / "b.bin" + "): " + first + "\n";
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  }
}

// Dumps in Intel HEX or S-records read as their bytes; the merge written in
// the format its name asks for.
TEST(CheckCommand, DumpsAndTheMergeInProgrammerFormats) {
  TempDir dir;
  const Bytes rom = romImage();
  writeFile(dir / "r1.hex", writeIntelHex(rom, 0));
  writeFile(dir / "r2.s19", writeSRecords(rom, 0x8000));
  writeFile(dir / "r3.bin", asText(rom));
  const CommandResult r = runCheck(dir, {"--merge", dir / "m.hex", dir / "r1.hex", dir / "r2.s19", dir / "r3.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(dir / "r1.hex" + " and " + dir / "r2.s19" + " are identical"), std::string::npos) << r.out;
  EXPECT_EQ(readIntelHex(readFile(dir / "m.hex"), ImageLayout{}), rom);
}

TEST(CheckCommand, ExitStatuses) {
  TempDir dir;
  const Bytes rom = romImage();
  writeFile(dir / "a.bin", asText(rom));
  writeFile(dir / "b.bin", asText(rom));
  writeFile(dir / "c.bin", asText(rom));
  writeFile(dir / "short.bin", asText(Bytes(rom.begin(), rom.begin() + 100)));
  writeFile(dir / "odd.bin", "abc");
  writeFile(dir / "caf\xe9.bin", "x");  // a name that is not UTF-8
  struct Row {
    std::vector<std::string> args;
    int status;
    const char* words;
  };
  const std::vector<Row> rows = {
      {{dir / "a.bin"}, 0, ""},
      {{"--json", dir / "caf\xe9.bin", dir / "a.bin"}, 0, ""},
      {{}, 2, "at least one DUMP"},
      {{"--frobnicate", dir / "a.bin"}, 2, "--frobnicate"},
      {{"--data-lines", "12", dir / "a.bin"}, 2, "--data-lines must be 8 or 16"},
      {{"--data-lines", "16", dir / "odd.bin"}, 2, "odd length"},
      {{"--merge", dir / "m.bin", dir / "a.bin", dir / "b.bin"}, 2, "three or more"},
      {{"--merge", dir / "m.bin", dir / "a.bin", dir / "b.bin", dir / "short.bin"}, 2, "one size"},
      {{dir / "a.bin", dir / "missing.bin"}, 1, "cannot read"},
      {{"--picture", dir / "no/such/dir.png", dir / "a.bin"}, 1, "cannot write"},
      {{"--merge", dir / "a.bin", dir / "a.bin", dir / "b.bin", dir / "c.bin"}, 2, "the --merge file"},
      {{"--picture", dir / "b.bin", dir / "a.bin", dir / "b.bin"}, 2, "the --picture file"},
  };
  for (const Row& row : rows) {
    const CommandResult r = runCheck(dir, row.args);
    EXPECT_EQ(r.status, row.status) << (row.args.empty() ? "" : row.args[0]) << ": " << r.err;
    EXPECT_NE(r.err.find(row.words), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fileExists(dir / "m.bin"));
  EXPECT_EQ(readFile(dir / "a.bin"), asText(rom));
  EXPECT_EQ(readFile(dir / "b.bin"), asText(rom));
}

TEST(CheckCommand, PictureDecodesWithTheDumpsSideBySide) {
  TempDir dir;
  Bytes small(0x100, 0x00);   // one row of zeros
  Bytes big(0x10000, 0xff);   // 256 rows of ff
  big[1] = 'A';
  big[2] = 0x80;
  writeFile(dir / "small.bin", asText(small));
  writeFile(dir / "big.bin", asText(big));
  const CommandResult r = runCheck(dir, {"--picture", dir / "p.png", dir / "small.bin", dir / "big.bin"});
  ASSERT_EQ(r.status, 0) << r.err;

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, (dir / "p.png").c_str())) << image.message;
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) << image.message;
  EXPECT_EQ(image.width, 2u * pictureColumnWidth + pictureGap);
  EXPECT_EQ(image.height, static_cast<unsigned>(pictureHeader + 256));
  const auto pixel = [&](int x, int y) {
    const uint8_t* p = rgb.data() + (static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) * 3;
    return Rgb{p[0], p[1], p[2]};
  };
  const int right = pictureColumnWidth + pictureGap;
  EXPECT_EQ(pixel(10, pictureHeader), (Rgb{0, 0, 0}));               // small: 00
  EXPECT_EQ(pixel(10, pictureHeader + 1), pictureBackground);        // past its end
  EXPECT_EQ(pixel(right, pictureHeader), (Rgb{255, 255, 255}));      // big: ff
  EXPECT_EQ(pixel(right + 1, pictureHeader), byteColour('A'));
  EXPECT_EQ(pixel(right + 2, pictureHeader), byteColour(0x80));
  EXPECT_NE(byteColour('A'), byteColour(0x80));
  EXPECT_EQ(pixel(pictureColumnWidth + 1, 100), pictureBackground);  // the gap
  // Each name is written in its band.
  int lit = 0;
  for (int y = 0; y < pictureHeader; ++y)
    for (int x = right; x < right + pictureColumnWidth; ++x) lit += pixel(x, y) == pictureNameColour;
  EXPECT_GT(lit, 20);
}

TEST(Picture, LargeDumpsShowBlocks) {
  EXPECT_EQ(bytesPerPixel(256 * 1024), 1u);
  EXPECT_EQ(bytesPerPixel(256 * 1024 + 1), 2u);
  EXPECT_EQ(bytesPerPixel(16u << 20), 64u);
  Bytes dump(1u << 20, 0x00);
  dump[0] = 0xff;  // a minority in the first block of four
  std::fill(dump.begin() + 4, dump.begin() + 8, 'x');  // the second block: all text
  const Raster r = drawDumps({{"d", dump}});
  EXPECT_EQ(r.height, pictureHeader + 1024);
  EXPECT_EQ(r.rgb[static_cast<std::size_t>(pictureHeader * r.width) * 3], 0);
  EXPECT_EQ(r.rgb[(static_cast<std::size_t>(pictureHeader * r.width) + 1) * 3], byteColour('x').r);
}


// With many dumps, each one's best match comes before the pairs that match
// less well, pairs of other sizes that are no part of each other are only
// counted, and the merge gives a line per read.
TEST(CheckCommand, ManyDumpsBestMatchFirst) {
  TempDir dir;
  const Bytes rom = romImage();
  Bytes noisy = rom;
  for (std::size_t k = 0; k < 10; ++k) noisy[0x2000 + k * 512] ^= 0x02;  // ten bits, all in the upper half
  Bytes other(0x1000);
  std::mt19937 rng(5);
  for (uint8_t& b : other) b = static_cast<uint8_t>(rng());
  const std::vector<std::pair<std::string, Bytes>> files = {
      {"f", rom}, {"n", noisy}, {"u", Bytes(rom.begin() + 0x2000, rom.end())},
      {"un", Bytes(noisy.begin() + 0x2000, noisy.end())}, {"o", other}, {"f2", rom}};
  std::vector<std::string> args;
  for (const auto& [name, bytes] : files) {
    writeFile(dir / (name + ".bin"), asText(bytes));
    if (name != "f2") args.push_back(dir / (name + ".bin"));
  }
  const std::string out = runCheck(dir, args).out;
  const auto at = [&](const std::string& line) {
    const std::size_t p = out.find(line);
    EXPECT_NE(p, std::string::npos) << line << "\n" << out;
    return p;
  };
  const auto path = [&](const std::string& name) { return dir / (name + ".bin"); };
  // un's best match is n, exact; told before un as a worn half of f.
  EXPECT_LT(at(path("un") + " is the upper half of " + path("n") + "\n"),
            at(path("un") + " is the upper half of " + path("f") + ", but for 10 bytes"));
  EXPECT_EQ(out.find(" are unrelated: "), std::string::npos) << out;
  at("\n4 pairs of dumps differ in size, neither a part of the other: --json lists them\n");
  const nlohmann::json j = nlohmann::json::parse(runCheck(dir, [&] {
                             std::vector<std::string> json = args;
                             json.insert(json.begin(), "--json");
                             return json;
                           }()).out);
  EXPECT_EQ(j["comparisons"].size(), 10u);

  const std::string merged =
      runCheck(dir, {"--merge", dir / "m.bin", path("f"), path("n"), path("f2")}).out;
  for (const std::string& line : {path("m") + ": " + path("f") + " lost 0 bits in the vote\n",
                                  path("m") + ": " + path("n") + " lost 10 bits in the vote\n"})
    EXPECT_NE(merged.find(line), std::string::npos) << line << merged;
}

// What a dump that is not scrambled holds: the model that explains it, or
// none, with the reason, and the runner-up in both outputs.
TEST(CheckCommand, CpuNamesTheCodeADumpHolds) {
  TempDir dir;
  std::mt19937_64 rng(27);
  Bytes random(4096);
  for (uint8_t& b : random) b = static_cast<uint8_t>(rng());
  struct Row {
    const char* file;
    Bytes image;
    const char* model;  // nullptr: no model fits
    std::string first;  // the first line of the human output begins so, after "FILE: "
  };
  const std::vector<Row> rows = {
      {"prose.txt", proseBytes(4096), "text", "text ("},
      {"z80.bin", drawnImage("z80", 4096, 3072, rng), "z80", "Z80 code ("},
      {"6502.bin", drawnImage("6502", 4096, 4096, rng), "6502", "6502 code ("},
      // Real x86 code that leads by less than the x86 code a wiring was
      // measured on, more than anything else did: named, though the blind
      // solver would fix no line of it.
      {"pvh.bin", [] {
         const std::string text = readFile(std::string(ZELKOR_SOURCE_DIR) + "/tests/data/blind/x86-pvh.bin");
         return Bytes(text.begin(), text.end());
       }(), "x86", "x86 code ("},
      {"random.bin", random, nullptr, "no model fits: every model costs 8 bits a byte or more"},
      {"blank.bin", Bytes(4096, 0xff), nullptr, "no model fits: too few values"},
  };
  for (const Row& row : rows) {
    writeFile(dir / row.file, asText(row.image));
    const CommandResult human = runCheck(dir, {"--cpu", dir / row.file});
    ASSERT_EQ(human.status, 0) << human.err;
    EXPECT_EQ(human.out.rfind(dir / row.file + ": " + row.first, 0), 0u) << human.out;
    const nlohmann::json cpu = nlohmann::json::parse(runCheck(dir, {"--json", "--cpu", dir / row.file}).out)["files"][0]["cpu"];
    if (row.model == nullptr) {
      EXPECT_TRUE(cpu["name"].is_null()) << row.file << ": " << cpu;
      EXPECT_FALSE(cpu["no_fit"].is_null()) << cpu;
    } else {
      EXPECT_EQ(cpu["name"], row.model) << cpu;
      // The runner-up costs more, and the line says by how much.
      EXPECT_GT(cpu["runner_up"]["bits_per_byte"].get<double>(), cpu["bits_per_byte"].get<double>()) << cpu;
      EXPECT_NE(human.out.find("bits behind)"), std::string::npos) << human.out;
    }
  }
  // Without --cpu the key is not there: identifying is asked for.
  const nlohmann::json plain = nlohmann::json::parse(runCheck(dir, {"--json", dir / "z80.bin"}).out)["files"][0];
  EXPECT_FALSE(plain.contains("cpu"));
}

// A reference solve that fails for a cause other than the wiring of lines
// names the cause and the command that follows.
TEST(SolveAdvice, NamesTheCauseOfAFailedReferenceSolve) {
  const Bytes rom = romImage();
  Bytes swapped(rom.size()), wornSwapped;
  for (std::size_t x = 0; x < rom.size(); ++x) swapped[x] = rom[x ^ 1];
  wornSwapped = swapped;
  for (std::size_t k = 0; k < rom.size() / 200; ++k) wornSwapped[(k * 199 + 7) % rom.size()] ^= 0x5a;
  const Bytes inverted = transformed(rom, [](uint8_t b) { return static_cast<uint8_t>(~b); });
  // Inverted and D1 and D6 exchanged: only the counts of ones fit, and only inverted.
  const Bytes invertedRewired = transformed(
      rom, [](uint8_t b) { return static_cast<uint8_t>(~withBit(withBit(b, 1, bit(b, 6)), 6, bit(b, 1))); });
  const Bytes half(rom.begin(), rom.begin() + 0x2000);
  Bytes twice = half, other = half;
  twice.insert(twice.end(), half.begin(), half.end());
  std::reverse(other.begin(), other.end());
  Bytes noisy = rom;
  for (std::size_t k = 0; k < 800; ++k) noisy[(k * 7919) % noisy.size()] ^= 0x10;
  struct Row {
    const char* fault;
    Bytes scrambled, reference;
    bool xorKeys;
    std::string said;  // the advice holds it; empty: no advice
    std::string next;  // the command it gives; empty: none
  };
  const std::vector<Row> rows = {
      {"chips swapped", swapped, rom, false, "s.bin is r.bin with the bytes of every pair exchanged", "zelkor solve --xor s r"},
      {"chips swapped, worn", wornSwapped, rom, false, "exchanged, but for 81 words", "zelkor solve --xor s r"},
      {"inverted", inverted, rom, false, "s.bin is r.bin with every bit inverted", "zelkor solve --xor s r"},
      {"inverted and rewired", invertedRewired, rom, false, "s.bin fits r.bin once every bit is inverted", "zelkor solve --xor s r"},
      {"a doubled size", twice, half, false, "s.bin is r.bin repeated 2 times: a smaller chip read in a larger socket, wired straight", ""},
      {"the reference doubled", other, twice, false, "r.bin is its first 8192 bytes repeated 2 times",
       "head -c 8192 r >r.first8192 && zelkor solve s r.first8192"},
      {"with XOR keys a swap is found, not advised", swapped, rom, true, "", ""},
      {"noise is no cause", noisy, rom, false, "", ""},
  };
  for (const Row& row : rows) {
    const std::string text =
        adviceText(adviseFailedSolve(row.scrambled, row.reference, 8, row.xorKeys), "s.bin", "r.bin", "s", "r");
    if (row.said.empty()) {
      EXPECT_EQ(text, "") << row.fault;
      continue;
    }
    EXPECT_NE(text.find(row.said), std::string::npos) << row.fault << ": " << text;
    EXPECT_EQ(text.find("\n  next: ") != std::string::npos, !row.next.empty()) << row.fault << ": " << text;
    EXPECT_TRUE(row.next.empty() || text.find("\n  next: " + row.next) != std::string::npos) << row.fault << ": " << text;
  }
  // Through the command: the advice follows the failure on standard error.
  TempDir dir;
  const Bytes small(rom.begin(), rom.begin() + 0x400);
  Bytes smallSwapped(small.size());
  for (std::size_t x = 0; x < small.size(); ++x) smallSwapped[x] = small[x ^ 1];
  writeFile(dir / "s.bin", asText(smallSwapped));
  writeFile(dir / "r.bin", asText(small));
  const CommandResult r = runCommandInChild(dir.path, solveCommand, "solve", {dir / "s.bin", dir / "r.bin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("with the bytes of every pair exchanged"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\n  next: zelkor solve --xor " + (dir / "s.bin") + " " + (dir / "r.bin")), std::string::npos) << r.err;
}

}  // namespace
