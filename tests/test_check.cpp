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
}

TEST(DumpAnalysis, RelationsBothWaysRound) {
  const Bytes rom = romImage();
  const auto slice = [&](std::size_t from, std::size_t length) {
    return Bytes(rom.begin() + static_cast<std::ptrdiff_t>(from), rom.begin() + static_cast<std::ptrdiff_t>(from + length));
  };
  Bytes even, odd;
  for (std::size_t i = 0; i < rom.size(); ++i) (i % 2 == 0 ? even : odd).push_back(rom[i]);
  Bytes evenWords;
  for (std::size_t i = 0; i < rom.size(); i += 4) evenWords.insert(evenWords.end(), {rom[i], rom[i + 1]});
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

  // An erased half against code differs one way on every line, but no line is weak.
  Bytes erased = rom;
  std::fill(erased.begin() + 0x2000, erased.end(), 0x00);
  for (const LineDifference& d : compareDumps(rom, erased, {}).lines) EXPECT_FALSE(runsOneWay(d)) << "D" << d.line;
}

TEST(DumpAnalysis, MajorityMergeOfReadsWithFlips) {
  const Bytes rom = romImage();
  Bytes a = rom, b = rom, c = rom, d = rom;
  a[0x10] ^= 0x01;
  b[0x20] ^= 0x80;
  c[0x30] ^= 0x0c;
  const MergeResult three = mergeByMajority({a, b, c}, {});
  EXPECT_EQ(three.image, rom);
  EXPECT_EQ(three.bitsWithoutMajority, 0u);

  // Four reads: a bit flipped in two of them has no majority; the first read's bit stays.
  Bytes first = rom, second = rom;
  first[0x101] ^= 0x40;
  second[0x101] ^= 0x40;
  second[0x201] ^= 0x01;
  const MergeResult four = mergeByMajority({first, second, rom, d}, {});
  Bytes expected = rom;
  expected[0x101] ^= 0x40;
  EXPECT_EQ(four.image, expected);
  EXPECT_EQ(four.bitsWithoutMajority, 1u);
  EXPECT_EQ(four.tiedWords, (std::vector<uint64_t>{0x101}));
  const MergeResult words = mergeByMajority({first, second, rom, d}, {16, false});
  EXPECT_EQ(words.tiedWords, (std::vector<uint64_t>{0x80}));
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
  EXPECT_GT(c["differing_words"].get<int>(), 0);
  EXPECT_EQ(c["lines"][0]["line"], 2);
  EXPECT_EQ(c["lines"][0]["ones_only_in_b"], 0);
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
  const CommandResult human = runCheck(dir, {dir / "r2.bin", dir / "r1.bin", dir / "high.bin", dir / "weak.bin"});
  ASSERT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.out.rfind(dir / "r2.bin" + ": D2 is stuck at 0", 0), 0u) << human.out;
  for (const std::string& line : {"D2 is stuck at 0 in " + dir / "r2.bin" + ": it reads 0 in ",
                                 "D6 is stuck at 1 in " + dir / "high.bin" + ": it reads 1 in ",
                                 "D4 is weak in " + dir / "weak.bin" + ": it reads 0 in "})
    EXPECT_NE(human.out.find("\n" + line), std::string::npos) << line << "\n" << human.out;
  EXPECT_EQ(human.out.find("is weak in " + dir / "r"), std::string::npos) << human.out;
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

}  // namespace
