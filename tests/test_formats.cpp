#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "batch/output_file.h"
#include "engine/formats.h"
#include "engine/split_join.h"
#include "tests/support.h"

namespace {

std::vector<uint8_t> randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> bytes(n);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

using Reader = std::vector<uint8_t> (*)(std::string_view, const ImageLayout&);
using Writer = std::string (*)(std::span<const uint8_t>, uint64_t);

TEST(Formats, WrittenImagesReadBackAtTheirOffsets) {
  struct Case {
    std::size_t size;
    uint64_t offset;
  };
  // Records across 64 KiB and 16 MiB boundaries, short last records, the empty image.
  for (const Case& c : std::vector<Case>{{0, 0}, {1, 0}, {16, 0}, {17, 0x123}, {70000, 0}, {300, 0xFFF0},
                                         {100, 0xFFFFC0}, {5000, 0x1234567}}) {
    const std::vector<uint8_t> image = randomBytes(c.size, static_cast<unsigned>(c.size));
    for (const auto& [write, read] : std::vector<std::pair<Writer, Reader>>{{writeIntelHex, readIntelHex},
                                                                           {writeSRecords, readSRecords}}) {
      const std::string text = write(image, c.offset);
      EXPECT_EQ(read(text, {}), image) << c.size << " at " << c.offset;
      ImageLayout layout;
      layout.offset = c.offset;
      EXPECT_EQ(read(text, layout), image) << c.size << " at " << c.offset << " with the offset";
    }
  }
}

TEST(Formats, RecordsAsProgrammersExpectThem) {
  const std::vector<uint8_t> image = {0x01, 0x02, 0x03};
  EXPECT_EQ(writeIntelHex(image, 0), ":03000000010203F7\n:00000001FF\n");
  EXPECT_EQ(writeIntelHex(image, 0x1FFFF),
            ":020000040001F9\n:01FFFF000100\n:020000040002F8\n:020000000203F9\n:00000001FF\n");
  // S1 below 64 KiB, S2 below 16 MiB, S3 above, each with its count and end record.
  EXPECT_EQ(writeSRecords(image, 0x10), "S00900007A656C6B6F725F\nS1060010010203E3\nS5030001FB\nS9030010EC\n");
  EXPECT_NE(writeSRecords(image, 0x10000).find("\nS207010000010203F1\n"), std::string::npos);
  EXPECT_NE(writeSRecords(image, 0x10000).find("\nS804010000FA\n"), std::string::npos);
  EXPECT_NE(writeSRecords(image, 0x1000000).find("\nS30801000000010203F0\n"), std::string::npos);
  EXPECT_NE(writeSRecords(image, 0x1000000).find("\nS70501000000F9\n"), std::string::npos);
  EXPECT_THROW(writeIntelHex(image, 0xFFFFFFFE), std::invalid_argument);
  EXPECT_THROW(writeSRecords(image, 0xFFFFFFFE), std::invalid_argument);
}

TEST(Formats, GapsFillOrderAndRepeats) {
  // Out of order, gaps, a repeated byte of the same value, segment and linear bases.
  struct Case {
    const char* name;
    std::string text;
    Reader read;
    ImageLayout layout;
    std::vector<uint8_t> image;
  };
  ImageLayout zeroFill;
  zeroFill.fill = 0x00;
  ImageLayout atZero;
  atZero.offset = 0;
  const std::vector<Case> cases = {
      {"a gap filled", ":0100040005F6\r\n:020000000102FB\n:00000001FF\n", readIntelHex, {}, {1, 2, 0xFF, 0xFF, 5}},
      {"a gap with --fill 00", ":0100040005F6\n:020000000102FB\n", readIntelHex, zeroFill, {1, 2, 0, 0, 5}},
      {"a repeat of the same value", ":020000000102FB\n:0100010002FC\n", readIntelHex, {}, {1, 2}},
      {"starts at the lowest address", ":0100100042AD\n", readIntelHex, {}, {0x42}},
      {"an offset below the first record", ":0100020042BB\n", readIntelHex, atZero, {0xFF, 0xFF, 0x42}},
      {"an extended linear base", ":020000040001F9\n:0100000042BD\n:00000001FF\n", readIntelHex, {}, {0x42}},
      {"a segment base", ":020000021000EC\n:0100000042BD\n", readIntelHex, {}, {0x42}},
      {"nothing after the end record counts", ":0100000042BD\n:00000001FF\n:0100010043BB\n", readIntelHex, {}, {0x42}},
      {"S-records out of order", "S0030000FC\nS104000242B7\nS1040000FFFC\nS9030000FC\n", readSRecords, {},
       {0xFF, 0xFF, 0x42}},
      {"S2 and S3 addresses", "S3060000000142B6\nS20500000043B7\n", readSRecords, {}, {0x43, 0x42}},
      {"an empty file", "\n\n", readSRecords, {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.read(c.text, c.layout), c.image) << c.name;
  }
}

TEST(Formats, BadInputNamesTheLineAndTheReason) {
  struct Case {
    const char* name;
    std::string text;
    Reader read;
    std::size_t line;
    const char* words;
  };
  ImageLayout atEight;
  atEight.offset = 8;
  const std::vector<Case> cases = {
      {"bad checksum", ":020000000102FB\n:0100010002FD\n", readIntelHex, 2, "bad checksum 0xFD"},
      {"no colon", ":020000000102FB\n020000000102FB\n", readIntelHex, 2, "starts with ':'"},
      {"not hexadecimal", ":0200000001G2FB\n", readIntelHex, 1, "not a hexadecimal digit"},
      {"odd digits", ":020000000102F\n", readIntelHex, 1, "odd number"},
      {"length byte", ":030000000102FA\n", readIntelHex, 1, "length byte"},
      {"unknown type", "\n:00000006FA\n", readIntelHex, 2, "unknown record type 0x06"},
      {"clash", ":020000000102FB\n:0100010003FB\n", readIntelHex, 2, "address 0x0001 was given 0x02"},
      {"clash found in address order", ":0100010003FB\n:020000000102FB\n", readIntelHex, 1, "was given 0x02"},
      {"S bad checksum", "S1040000FFFD\n", readSRecords, 1, "bad checksum 0xFD"},
      {"S unknown type", "S1040000FFFC\nS4030000FC\n", readSRecords, 2, "unknown record type S4"},
      {"S count byte", "S1050000FFFC\n", readSRecords, 1, "count byte"},
      {"S no S", "S1040000FFFC\n:00000001FF\n", readSRecords, 2, "starts with 'S'"},
      {"S clash", "S1040000FFFC\nS10400000FEC\n", readSRecords, 2, "was given 0xFF"},
  };
  for (const Case& c : cases) {
    try {
      (void)c.read(c.text, {});
      ADD_FAILURE() << c.name << ": read";
    } catch (const FormatError& e) {
      EXPECT_EQ(e.line, c.line) << c.name;
      EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << c.name << ": " << e.what();
    }
  }
  try {
    (void)readIntelHex(":0100040005F6\n", atEight);
    ADD_FAILURE() << "a record below the offset was read";
  } catch (const FormatError& e) {
    EXPECT_EQ(e.line, 1u);
    EXPECT_NE(std::string(e.what()).find("below the image's start 0x0008"), std::string::npos) << e.what();
  }
}

TEST(Formats, NamesAndExtensions) {
  EXPECT_EQ(formatNamed("ihex"), ImageFormat::intelHex);
  EXPECT_EQ(formatNamed("srec"), ImageFormat::sRecords);
  EXPECT_EQ(formatNamed("binary"), ImageFormat::binary);
  EXPECT_EQ(formatNamed("hex"), std::nullopt);
  for (const char* name : {"a.hex", "dir.x/A.HEX", "b.ihx", "c.ihex"})
    EXPECT_EQ(formatOfExtension(name), ImageFormat::intelHex) << name;
  for (const char* name : {"a.s19", "a.S28", "a.s37", "a.srec", "a.mot"})
    EXPECT_EQ(formatOfExtension(name), ImageFormat::sRecords) << name;
  for (const char* name : {"a.bin", "hex", ".hex", "dir.hex/rom", "a.hex.bin"})
    EXPECT_EQ(formatOfExtension(name), std::nullopt) << name;
}

// --- Split and join --------------------------------------------------------

TEST(SplitJoin, DealsGroupsInTurnAndJoinsThemBack) {
  const std::vector<uint8_t> image = randomBytes(4096, 7);
  // Whole rounds of eight bytes a chip and rounds with a tail.
  for (const std::size_t room : {4096u, 4072u, 100u, 0u}) {
    for (const std::size_t width : {1u, 2u, 3u, 4u}) {
      for (const std::size_t parts : {2u, 3u, 4u}) {
        const std::size_t size = room / (parts * width) * (parts * width);
        const std::span<const uint8_t> whole(image.data(), size);
        const ImageParts split = splitInterleaved(whole, parts, width);
        ASSERT_EQ(split.size(), parts);
        for (std::size_t i = 0; i < size; ++i) {
          const std::size_t group = i / width;
          ASSERT_EQ(split[group % parts][(group / parts) * width + i % width], image[i])
              << "W " << width << ", " << parts << " parts, byte " << i;
        }
        EXPECT_EQ(joinInterleaved(split, width), std::vector<uint8_t>(whole.begin(), whole.end()));
      }
    }
  }
  EXPECT_THROW(splitInterleaved(std::span<const uint8_t>(image.data(), 6), 4, 1), std::invalid_argument);
  EXPECT_THROW(joinInterleaved(ImageParts{{1, 2}, {3}}, 1), std::invalid_argument);
}

TEST(SplitJoin, ConsecutivePartsAndNibbles) {
  const std::vector<uint8_t> image = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
  EXPECT_EQ(splitConsecutive(image, 3), (ImageParts{{0x12, 0x34}, {0x56, 0x78}, {0x9A, 0xBC}}));
  EXPECT_EQ(joinConsecutive(ImageParts{{0x12}, {}, {0x34, 0x56}}), (std::vector<uint8_t>{0x12, 0x34, 0x56}));
  const ImageParts halves = splitNibbles(image);
  EXPECT_EQ(halves[0], (std::vector<uint8_t>{0x1, 0x3, 0x5, 0x7, 0x9, 0xB}));
  EXPECT_EQ(halves[1], (std::vector<uint8_t>{0x2, 0x4, 0x6, 0x8, 0xA, 0xC}));
  EXPECT_EQ(joinNibbles(halves[0], halves[1]), image);
  // A 4-bit PROM's upper half reads as anything.
  EXPECT_EQ(joinNibbles(std::vector<uint8_t>{0xF1}, std::vector<uint8_t>{0x72}), (std::vector<uint8_t>{0x12}));
  EXPECT_THROW(splitConsecutive(image, 4), std::invalid_argument);
}

// --- Several files put in place together -----------------------------------

bool onlyFiles(const std::string& dir, std::vector<std::string> names) {
  std::vector<std::string> seen;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) seen.push_back(entry.path().filename());
  std::sort(seen.begin(), seen.end());
  std::sort(names.begin(), names.end());
  return seen == names;
}

TEST(OutputFiles, CommittedTogether) {
  TempDir dir;
  writeFile(dir / "a", "old a");
  OutputFile a(dir / "a"), b(dir / "b");
  a.write(reinterpret_cast<const uint8_t*>("new a"), 5);
  b.write(reinterpret_cast<const uint8_t*>("new b"), 5);
  OutputFile* both[] = {&a, &b};
  OutputFile::commitTogether(both);
  EXPECT_EQ(readFile(dir / "a"), "new a");
  EXPECT_EQ(readFile(dir / "b"), "new b");
  EXPECT_TRUE(onlyFiles(dir.path, {"a", "b"}));
}

TEST(OutputFiles, OneThatCannotTakeItsPlaceLeavesEveryTargetAsItWas) {
  TempDir dir;
  writeFile(dir / "a", "old a");
  OutputFile a(dir / "a"), b(dir / "b"), c(dir / "c");
  for (OutputFile* f : {&a, &b, &c}) f->write(reinterpret_cast<const uint8_t*>("new"), 3);
  // c's place is taken by a directory meanwhile: its rename fails after a's and b's.
  ASSERT_EQ(mkdir((dir / "c").c_str(), 0755), 0);
  writeFile(dir / "c/inside", "x");
  OutputFile* all[] = {&a, &b, &c};
  EXPECT_THROW(OutputFile::commitTogether(all), FileError);
  EXPECT_EQ(readFile(dir / "a"), "old a");
  EXPECT_FALSE(fileExists(dir / "b"));
  EXPECT_TRUE(onlyFiles(dir.path, {"a", "c"}));
}

}  // namespace
