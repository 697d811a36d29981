/*
 * Checks image readers and writers, split and join functions and output files against bytes made
 * in memory or in a temporary directory. Written images go back through the matching reader, whole
 * and in small pieces, while hexRecord and sRecord build lines without the writers, so a mistake
 * that a writer and its reader share can still show. Most of the format checks are tables walked
 * in a loop that puts the case's name or numbers into its messages. Random images come from fixed
 * seeds, so a failing case fails again in the same way.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "batch/output_file.h"
#include "engine/formats.h"
#include "engine/split_join.h"
#include "tests/support.h"

namespace {

// The generator starts afresh from the seed on each call and std::mt19937 has a fixed sequence, so
// equal arguments give equal bytes. The cast keeps the low eight bits of each number.
std::vector<uint8_t> randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> bytes(n);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

using Reader = std::vector<uint8_t> (*)(std::string_view, const ImageLayout&);
using Writer = std::string (*)(std::span<const uint8_t>, uint64_t);

// One record with its checksum, as a line.
std::string hexRecord(uint8_t type, uint16_t address, std::vector<uint8_t> data) {
  // The head is the data length, the address with its high byte first, then the type. The length
  // has one byte, so data may hold at most 255 bytes. The address is the 16-bit field alone; a
  // higher base has to come from a record of type 2 or 4 placed before this one.
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(data.size()), static_cast<uint8_t>(address >> 8),
                                static_cast<uint8_t>(address), type};
  bytes.insert(bytes.end(), data.begin(), data.end());
  uint8_t sum = 0;
  std::string line = ":";
  char digits[3];
  for (const uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02X", b);
    line += digits;
    sum = static_cast<uint8_t>(sum + b);
  }
  // The checksum is the two's complement, so that the bytes and the checksum add up to 0 modulo
  // 256. Type 0, address 0x10 and data 0x42 sum to 0x53, which gives 0xAD and the line
  // ":0100100042AD". The cast matters: -sum is a negative int, which would print as FFFFFFAD and
  // be cut to "FF" by the small buffer.
  std::snprintf(digits, sizeof digits, "%02X", static_cast<uint8_t>(-sum));
  return line + digits + "\n";
}

// Builds an S-record line as hexRecord builds its own, but with an address of width bytes. The
// caller must pair type and width: 2 for S0, S1, S5 and S9, 3 for S6 and S8, 4 for S3 and S7. Type
// '1', width 2, address 0x10 and data 1, 2, 3 give S1060010010203E3.
std::string sRecord(char type, int width, uint64_t address, std::vector<uint8_t> data) {
  // The count byte covers the address, the data and the checksum, hence the 1. It must fit a byte,
  // so with a two-byte address at most 252 data bytes are possible: 2 + 252 + 1 = 255.
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(width + data.size() + 1)};
  // The address goes out high byte first. Width 3 and 0xFFFFF0 push FF, FF, F0; address bits above
  // the width are dropped without notice.
  for (int i = width - 1; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(address >> (8 * i)));
  bytes.insert(bytes.end(), data.begin(), data.end());
  uint8_t sum = 0;
  std::string line = std::string("S") + type;
  char digits[3];
  for (const uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02X", b);
    line += digits;
    sum = static_cast<uint8_t>(sum + b);
  }
  // S-records use the ones' complement, so the sum with the checksum ends in 0xFF. For the bytes
  // 06 00 10 01 02 03 the sum is 0x1C and the checksum 0xE3.
  std::snprintf(digits, sizeof digits, "%02X", static_cast<uint8_t>(~sum));
  return line + digits + "\n";
}

// An image of `size` fill bytes with some set.
std::vector<uint8_t> imageWith(std::size_t size, std::vector<std::pair<std::size_t, uint8_t>> set) {
  std::vector<uint8_t> image(size, 0xFF);
  // The index is not checked, so a position in set must be below size. Later entries win when a
  // position is given twice.
  for (const auto& [at, value] : set) image[at] = value;
  return image;
}

// What a run of the reader gave, copied out so that it outlives the reader, which is local to
// readInPieces.
struct Read {
  std::vector<uint8_t> image;
  std::vector<FormatWarning> warnings;
};

// The text handed to the reader in pieces of `piece` characters, as a file is read.
Read readInPieces(ImageFormat format, std::string_view text, const ImageLayout& layout, std::size_t piece) {
  TextImageReader reader(format, layout);
  // A piece of 0 would never advance, so it must be at least 1. The last piece may be shorter,
  // since substr stops at the end of the text. With pieces of 5, ":0100000042BD\n" arrives as
  // ":0100", "00004" and "2BD\n".
  for (std::size_t at = 0; at < text.size(); at += piece) reader.read(text.substr(at, piece));
  Read result;
  result.image = reader.finish();
  // The warnings are fetched after finish, because a missing end record can only be known once the
  // text has ended.
  result.warnings = reader.warnings();
  return result;
}

TEST(Formats, WrittenImagesReadBackAtTheirOffsets) {
  // An image of size bytes written from address offset. The pair {300, 0xFFF0} ends at 0x1011B and
  // so crosses 64 KiB; {20, 0xFFFFFFEC} ends exactly at 0xFFFFFFFF.
  struct Case {
    std::size_t size;
    uint64_t offset;
  };
  // Records across 64 KiB and 16 MiB boundaries, short last records, images ending on the last
  // address of S1, S2 and both formats.
  for (const Case& c : std::vector<Case>{{1, 0}, {16, 0}, {17, 0x123}, {70000, 0}, {300, 0xFFF0}, {100, 0xFFFFC0},
                                         {5000, 0x1234567}, {0x10000, 0}, {16, 0xFFFFF0}, {1, 0xFFFFFFFF},
                                         {20, 0xFFFFFFEC}}) {
    const std::vector<uint8_t> image = randomBytes(c.size, static_cast<unsigned>(c.size));
    // Pairs each writer with its own reader, so both formats go through the same two checks below.
    for (const auto& [write, read] : std::vector<std::pair<Writer, Reader>>{{writeIntelHex, readIntelHex},
                                                                           {writeSRecords, readSRecords}}) {
      const std::string text = write(image, c.offset);
      // Without an offset in the layout the image starts at the lowest address in the records, so
      // the bytes must come back with no fill in front, even for an image written at 0xFFFFFFFF.
      EXPECT_EQ(read(text, {}), image) << c.size << " at " << c.offset;
      ImageLayout layout;
      // Naming the address the image was written at must change nothing, as the first record lies
      // exactly on the image's start.
      layout.offset = c.offset;
      EXPECT_EQ(read(text, layout), image) << c.size << " at " << c.offset << " with the offset";
    }
    // Pieces that end inside lines and inside line ends, as reads of a file do.
    for (const std::size_t piece : {1u, 7u, 4096u}) {
      const std::string text = writeIntelHex(image, c.offset);
      // The S-record text gets two-character line ends. In pieces of one character a carriage
      // return and its line feed reach the reader in separate calls.
      const std::string crlf = std::regex_replace(writeSRecords(image, c.offset), std::regex("\n"), "\r\n");
      EXPECT_EQ(readInPieces(ImageFormat::intelHex, text, {}, piece).image, image) << c.size << " in " << piece;
      EXPECT_EQ(readInPieces(ImageFormat::sRecords, crlf, {}, piece).image, image) << c.size << " in " << piece;
    }
  }
}

TEST(Formats, RecordsAsProgrammersExpectThem) {
  const std::vector<uint8_t> image = {0x01, 0x02, 0x03};
  EXPECT_EQ(writeIntelHex(image, 0), ":03000000010203F7\n:00000001FF\n");
  // The first byte lies at 0x1FFFF and the other two at 0x20000, so the data must be split at the
  // 64 KiB boundary: base 0001 with one byte at FFFF, then base 0002 with two bytes at 0000.
  EXPECT_EQ(writeIntelHex(image, 0x1FFFF),
            ":020000040001F9\n:01FFFF000100\n:020000040002F8\n:020000000203F9\n:00000001FF\n");
  // S1 below 64 KiB, S2 below 16 MiB, S3 above, each with its count and end record.
  EXPECT_EQ(writeSRecords(image, 0x10), "S00900007A656C6B6F725F\nS1060010010203E3\nS5030001FB\nS9030010EC\n");
  // The newline at the start of the text looked for makes sure that the record begins a line. The
  // end record's address repeats the image's offset in the width of the data records: S8 closes S2
  // and S7 closes S3.
  EXPECT_NE(writeSRecords(image, 0x10000).find("\nS207010000010203F1\n"), std::string::npos);
  EXPECT_NE(writeSRecords(image, 0x10000).find("\nS804010000FA\n"), std::string::npos);
  EXPECT_NE(writeSRecords(image, 0x1000000).find("\nS30801000000010203F0\n"), std::string::npos);
  EXPECT_NE(writeSRecords(image, 0x1000000).find("\nS70501000000F9\n"), std::string::npos);
  // Three bytes from 0xFFFFFFFE would put the last one at 0x100000000, one past what 32 bits can
  // address, so both writers must refuse. A single byte at 0xFFFFFFFF, tried last, still fits.
  EXPECT_THROW(writeIntelHex(image, 0xFFFFFFFE), std::invalid_argument);
  EXPECT_THROW(writeSRecords(image, 0xFFFFFFFE), std::invalid_argument);
  EXPECT_EQ(writeIntelHex(std::vector<uint8_t>{0x42}, 0xFFFFFFFF), ":02000004FFFFFC\n:01FFFF0042BF\n:00000001FF\n");
}

// The address of the last byte, not the first, picks the record type for the whole file. An image
// of 0x10001 bytes from 0 starts with S2, although its first record would fit S1.
TEST(Formats, SRecordsTakeTheShortestAddressForTheLastByte) {
  struct Case {
    std::size_t size;
    uint64_t offset;
    const char* data;  // the first data record's type and count byte
    std::string end;
  };
  // Full records hold 16 data bytes, which gives the count bytes looked for: 2 + 16 + 1 = 0x13 for
  // S1, 0x14 for S2 and 0x15 for S3. The single byte at the last address gives 4 + 1 + 1 = 6. The
  // end records carry the image's offset as their address.
  const std::vector<Case> cases = {
      {0x10000, 0, "S113", sRecord('9', 2, 0, {})},                 // the last byte at 0xFFFF
      {0x10001, 0, "S214", sRecord('8', 3, 0, {})},                 // one past it
      {0x10, 0xFFFFF0, "S214", sRecord('8', 3, 0xFFFFF0, {})},      // the last byte at 0xFFFFFF
      {0x11, 0xFFFFF0, "S315", sRecord('7', 4, 0xFFFFF0, {})},      // one past it
      {1, 0xFFFFFFFF, "S306", sRecord('7', 4, 0xFFFFFFFF, {})},     // the last address
  };
  for (const Case& c : cases) {
    const std::string text = writeSRecords(std::vector<uint8_t>(c.size, 0x5A), c.offset);
    // The first line is the S0 header, so the data begins after the first newline.
    const std::size_t second = text.find('\n') + 1;
    EXPECT_EQ(text.substr(second, 4), c.data) << c.size << " at " << c.offset;
    // The text ends in a newline. Searching from size - 2 skips that one and finds the newline
    // before the last line.
    const std::size_t last = text.rfind('\n', text.size() - 2) + 1;
    EXPECT_EQ(text.substr(last), c.end) << c.size << " at " << c.offset;
  }
  // The count takes S5 up to 0xFFFF records, S6 above.
  const auto countRecord = [](std::size_t records) {
    // With 16 bytes to a record, records * 16 bytes give exactly that many data records.
    const std::string text = writeSRecords(std::vector<uint8_t>(records * 16), 0);
    // This newline ends the count record, the last line but one. The next search finds the newline
    // before it, and the text between the two is the record without its line end.
    const std::size_t last = text.rfind('\n', text.size() - 2);
    const std::size_t count = text.rfind('\n', last - 1) + 1;
    return text.substr(count, last - count);
  };
  // 0xFFFF is the largest count that fits the two-byte field of S5. One record more needs the
  // three-byte field of S6, with 4 + 1 = 5 as the sum and 0xFA as the checksum.
  EXPECT_EQ(countRecord(0xFFFF), "S503FFFFFE");
  EXPECT_EQ(countRecord(0x10000), "S604010000FA");
}

// Holds the reading rules that decide where a byte lands. The expected image starts at the lowest
// address read, or at the layout's offset when one is set, and places that no record gives hold
// the fill byte, 0xFF unless the layout says otherwise.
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
  const auto offsetAt = [](uint64_t offset) {
    ImageLayout layout;
    layout.offset = offset;
    return layout;
  };
  const ImageLayout atZero = offsetAt(0);
  // Two kinds of base behave differently at the end of 64 KiB. With segment 0x1000 the base is
  // 0x10000, and two bytes at 0xFFFF land at 0x1FFFF and, wrapped, at 0x10000, so the second is
  // the image's first byte. With linear base 0x0001 the same record runs on to 0x20000, and the
  // image is just the two bytes in order. A segment of 0x0001 means address 16, hence the image of
  // 17 bytes.
  const std::vector<Case> cases = {
      {"a gap filled", ":0100040005F6\r\n:020000000102FB\n:00000001FF\n", readIntelHex, {}, {1, 2, 0xFF, 0xFF, 5}},
      {"a gap with --fill 00", ":0100040005F6\n:020000000102FB\n", readIntelHex, zeroFill, {1, 2, 0, 0, 5}},
      {"a repeat of the same value", ":020000000102FB\n:0100010002FC\n", readIntelHex, {}, {1, 2}},
      {"starts at the lowest address", ":0100100042AD\n", readIntelHex, {}, {0x42}},
      {"an offset below the first record", ":0100020042BB\n", readIntelHex, atZero, {0xFF, 0xFF, 0x42}},
      {"an extended linear base", ":020000040001F9\n:0100000042BD\n:00000001FF\n", readIntelHex, {}, {0x42}},
      {"a segment base", ":020000021000EC\n:0100000042BD\n", readIntelHex, {}, {0x42}},
      {"a segment base is the segment times 16",
       hexRecord(0, 0, {0x41}) + hexRecord(2, 0, {0x00, 0x01}) + hexRecord(0, 0, {0x42}), readIntelHex, {},
       imageWith(17, {{0, 0x41}, {16, 0x42}})},
      {"a segment record wraps within its segment", hexRecord(2, 0, {0x10, 0x00}) + hexRecord(0, 0xFFFF, {1, 2}),
       readIntelHex, {}, imageWith(0x10000, {{0, 2}, {0xFFFF, 1}})},
      {"a linear record runs on past 64 KiB", hexRecord(4, 0, {0x00, 0x01}) + hexRecord(0, 0xFFFF, {1, 2}),
       readIntelHex, {}, {1, 2}},
      {"without a base a record runs on past 0xFFFF", hexRecord(0, 0xFFFF, {1, 2}), readIntelHex, atZero,
       imageWith(0x10001, {{0xFFFF, 1}, {0x10000, 2}})},
      {"the last base record counts, linear after segment",
       hexRecord(2, 0, {0x10, 0x00}) + hexRecord(4, 0, {0x00, 0x02}) + hexRecord(0, 0, {0x42}), readIntelHex,
       offsetAt(0x20000), {0x42}},
      {"the last byte at 0xFFFFFFFF", hexRecord(4, 0, {0xFF, 0xFF}) + hexRecord(0, 0xFFFF, {0x42}), readIntelHex,
       offsetAt(0xFFFFFFFE), {0xFF, 0x42}},
      {"empty data records hold nothing", hexRecord(0, 0x100, {}) + hexRecord(0, 0, {0x42}), readIntelHex, {}, {0x42}},
      {"a DOS end of file after the end record", ":0100000042BD\n:00000001FF\n\x1A", readIntelHex, {}, {0x42}},
      {"lower-case digits and trailing blanks", ":0100100042ad \t\n", readIntelHex, {}, {0x42}},
      {"the last line without its end", ":0100000042BD\n:0100010043BB", readIntelHex, {}, {0x42, 0x43}},
      {"the longest records", hexRecord(0, 0, std::vector<uint8_t>(255, 7)), readIntelHex, {},
       std::vector<uint8_t>(255, 7)},
      {"megabytes without a record", hexRecord(0, 0, {1}) + hexRecord(4, 0, {0, 0x30}) + hexRecord(0, 0, {2}),
       readIntelHex, {}, imageWith(0x300001, {{0, 1}, {0x300000, 2}})},
      {"S the longest records", sRecord('1', 2, 0, std::vector<uint8_t>(252, 7)), readSRecords, {},
       std::vector<uint8_t>(252, 7)},
      {"S-records after S9 are read on", sRecord('1', 2, 0, {1}) + sRecord('9', 2, 0, {}) + sRecord('1', 2, 1, {2}),
       readSRecords, {}, {1, 2}},
      {"counts up to each count record",
       sRecord('1', 2, 0, {1}) + sRecord('5', 2, 1, {}) + sRecord('1', 2, 1, {2}) + sRecord('6', 3, 2, {}),
       readSRecords, {}, {1, 2}},
      {"S1 runs on past 0xFFFF", sRecord('1', 2, 0xFFFF, {1, 2}), readSRecords, {}, {1, 2}},
      {"S3 to the last address", sRecord('3', 4, 0xFFFFFFFE, {1, 2}), readSRecords, offsetAt(0xFFFFFFFE), {1, 2}},
      {"S-records out of order", "S0030000FC\nS104000242B7\nS1040000FFFC\nS9030000FC\n", readSRecords, {},
       {0xFF, 0xFF, 0x42}},
      {"S2 and S3 addresses", "S3060000000142B6\nS20500000043B7\n", readSRecords, {}, {0x43, 0x42}},
  };
  for (const Case& c : cases) {
    // A reader that refuses a case throws. Catching it here reports the case's name and line and
    // lets the rest of the table run.
    try {
      EXPECT_EQ(c.read(c.text, c.layout), c.image) << c.name;
    } catch (const FormatError& e) {
      ADD_FAILURE() << c.name << ": line " << e.line << ": " << e.what();
    }
  }
}

TEST(Formats, WarnsOfWhatItReadsOnOrMayMiss) {
  // One expected warning: the line it must name, and words that must occur somewhere in its text.
  struct Said {
    std::size_t line;
    const char* words;
  };
  struct Case {
    const char* name;
    ImageFormat format;
    std::string text;
    std::vector<Said> warnings;
  };
  // The two records lie at addresses 0 and 1, so they never clash when put together.
  const std::string s1 = sRecord('1', 2, 0, {1}), later = sRecord('1', 2, 1, {2});
  const std::vector<Case> cases = {
      {"after S9", ImageFormat::sRecords, s1 + sRecord('9', 2, 0, {}) + later,
       {{3, "records after the end record of line 2 are read on"}}},
      {"after S8", ImageFormat::sRecords, s1 + sRecord('8', 3, 0, {}) + later, {{3, "after the end record of line 2"}}},
      {"after S7, told once", ImageFormat::sRecords,
       s1 + sRecord('7', 4, 0, {}) + "\n" + later + sRecord('9', 2, 0, {}) + sRecord('1', 2, 2, {3}),
       {{4, "after the end record of line 2"}}},
      {"S-records without an end", ImageFormat::sRecords, s1 + later, {{2, "no end record: it may have been cut short"}}},
      {"Intel HEX without an end", ImageFormat::intelHex, ":0100000042BD\n\n", {{2, "no end record"}}},
      {"whole S-records", ImageFormat::sRecords, writeSRecords(std::vector<uint8_t>{1, 2}, 0), {}},
      {"whole Intel HEX", ImageFormat::intelHex, writeIntelHex(std::vector<uint8_t>{1, 2}, 0), {}},
  };
  for (const Case& c : cases) {
    // Pieces of five characters cut through the lines, so the line numbers must be right across
    // calls to the reader.
    const std::vector<FormatWarning> warnings = readInPieces(c.format, c.text, {}, 5).warnings;
    // The loop below indexes both lists together, so a different number of warnings has to stop
    // the test here.
    ASSERT_EQ(warnings.size(), c.warnings.size()) << c.name;
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      EXPECT_EQ(warnings[i].line, c.warnings[i].line) << c.name;
      EXPECT_NE(warnings[i].text.find(c.warnings[i].words), std::string::npos) << c.name << ": " << warnings[i].text;
    }
  }
}

// Each case must be refused with the number of the line at fault and a message holding the given
// words. After an end record the two formats differ: further records are an error in Intel HEX,
// while in S-records they are read on with a warning.
TEST(Formats, BadInputNamesTheLineAndTheReason) {
  struct Case {
    const char* name;
    std::string text;
    Reader read;
    std::size_t line;
    const char* words;
    ImageLayout layout = {};
  };
  // These make the start of the image part of the check. A record at 4 lies below a start of 8.
  // One byte at 0x80000000 is fine alone, but from a start of 0 it needs an image of 2 GiB and one
  // byte.
  ImageLayout atEight, atZero;
  atEight.offset = 8;
  atZero.offset = 0;
  const std::vector<Case> cases = {
      {"bad checksum", ":020000000102FB\n:0100010002FD\n", readIntelHex, 2, "bad checksum 0xFD"},
      {"no colon", ":020000000102FB\n020000000102FB\n", readIntelHex, 2, "starts with ':'"},
      {"not hexadecimal", ":0200000001G2FB\n", readIntelHex, 1, "not a hexadecimal digit"},
      {"odd digits", ":020000000102F\n", readIntelHex, 1, "odd number"},
      {"length byte", ":030000000102FA\n", readIntelHex, 1, "length byte"},
      {"unknown type", "\n:00000006FA\n", readIntelHex, 2, "unknown record type 0x06"},
      {"clash", ":020000000102FB\n:0100010003FB\n", readIntelHex, 2, "address 0x0001 was given 0x02"},
      {"clash on the later line", ":0100010003FB\n:020000000102FB\n", readIntelHex, 2, "was given 0x03"},
      {"clash on a wrapped segment", hexRecord(2, 0, {0x10, 0}) + hexRecord(0, 0, {7}) + hexRecord(0, 0xFFFF, {1, 2}),
       readIntelHex, 3, "address 0x10000 was given 0x07"},
      {"a record after the end", ":0100000042BD\n:00000001FF\n\n:0100010043BB\n", readIntelHex, 4,
       "after the end-of-file record of line 2"},
      {"a second end record", ":0100000042BD\n:00000001FF\n:00000001FF\n", readIntelHex, 3, "after the end-of-file"},
      {"an end record with data", ":0100000042BD\n" + hexRecord(1, 0, {5}), readIntelHex, 2,
       "end-of-file record has no data bytes, this one has 1"},
      {"only an end record", ":00000001FF\n", readIntelHex, 1, "no data records"},
      {"only empty data records", hexRecord(0, 0x10, {}) + ":00000001FF\n", readIntelHex, 2, "no data records"},
      {"an empty image written", writeIntelHex({}, 0), readIntelHex, 1, "no data records"},
      {"nothing", "", readIntelHex, 1, "no data records"},
      {"past 4 GiB", hexRecord(4, 0, {0xFF, 0xFF}) + hexRecord(0, 0xFFFF, {1, 2}), readIntelHex, 2,
       "runs past 0xFFFFFFFF, the last address of Intel HEX, to 0x100000000"},
      {"a base record's address field", hexRecord(4, 0x10, {0, 1}) + hexRecord(0, 0, {1}), readIntelHex, 1,
       "address field of a record of type 0x04 is 0000, not 0x0010"},
      {"a segment record's address field", hexRecord(2, 0x1234, {0x10, 0}), readIntelHex, 1,
       "address field of a record of type 0x02"},
      {"a base record's length", hexRecord(4, 0, {0, 1, 2}), readIntelHex, 1, "type 0x04 has 2 data bytes, not 3"},
      {"a start record's length", hexRecord(3, 0, {0, 0, 0}), readIntelHex, 1, "type 0x03 has 4 data bytes, not 3"},
      {"a line longer than any record", ":" + std::string(2000, '0') + "\n", readIntelHex, 1, "longer than any record"},
      {"a stream of zeros", std::string(100000, '\0'), readIntelHex, 1, "longer than any record"},
      {"a NUL line", std::string(1, '\0') + "\n", readIntelHex, 1, "starts with ':'"},
      {"more than 2 GiB", hexRecord(0, 0, {1}) + hexRecord(4, 0, {0x80, 0x00}) + hexRecord(0, 0, {2}), readIntelHex,
       3, "more than 2 GiB, from 0x0000 to 0x80000000"},
      {"more than 2 GiB, the later record lower", hexRecord(4, 0, {0x80, 0x00}) + hexRecord(0, 0, {2}) +
       hexRecord(4, 0, {0, 0}) + hexRecord(0, 0, {1}), readIntelHex, 4, "more than 2 GiB"},
      {"S bad checksum", "S1040000FFFD\n", readSRecords, 1, "bad checksum 0xFD"},
      {"S unknown type", "S1040000FFFC\nS4030000FC\n", readSRecords, 2, "unknown record type S4"},
      {"S count byte", "S1050000FFFC\n", readSRecords, 1, "count byte"},
      {"S no S", "S1040000FFFC\n:00000001FF\n", readSRecords, 2, "starts with 'S'"},
      {"S clash", "S1040000FFFC\nS10400000FEC\n", readSRecords, 2, "was given 0xFF"},
      {"S count too high", sRecord('1', 2, 0, {1}) + sRecord('1', 2, 1, {2}) + sRecord('5', 2, 3, {}), readSRecords,
       3, "the count record says 3 data records, the file has 2 before it"},
      {"S6 count too low", sRecord('1', 2, 0, {1}) + sRecord('1', 2, 1, {2}) + sRecord('6', 3, 1, {}), readSRecords,
       3, "says 1 data record, the file has 2"},
      {"S count with data", sRecord('1', 2, 0, {1}) + sRecord('5', 2, 1, {0}), readSRecords, 2,
       "count record S5 has no data bytes"},
      {"S9 with data", sRecord('1', 2, 0, {1}) + sRecord('9', 2, 0, {7}), readSRecords, 2,
       "end record S9 has no data bytes, this one has 1"},
      {"S8 with data", sRecord('1', 2, 0, {1}) + sRecord('8', 3, 0, {7, 8}), readSRecords, 2, "end record S8"},
      {"S only a header", sRecord('0', 2, 0, {'h'}) + sRecord('9', 2, 0, {}), readSRecords, 2, "no data records"},
      {"S empty lines", "\n\n", readSRecords, 2, "no data records"},
      {"S3 past 4 GiB", sRecord('3', 4, 0xFFFFFFFF, {1, 2}), readSRecords, 1,
       "runs past 0xFFFFFFFF, the last address of S-records, to 0x100000000"},
      {"below the offset", ":0100040005F6\n", readIntelHex, 1, "below the image's start 0x0008", atEight},
      {"more than 2 GiB from the offset", hexRecord(4, 0, {0x80, 0x00}) + hexRecord(0, 0, {2}), readIntelHex, 2,
       "more than 2 GiB, from 0x0000 to 0x80000000", atZero},
  };
  for (const Case& c : cases) {
    try {
      (void)c.read(c.text, c.layout);
      // Reached only if the reader returned an image, which is a failure for every case of this
      // table.
      ADD_FAILURE() << c.name << ": read";
    } catch (const FormatError& e) {
      EXPECT_EQ(e.line, c.line) << c.name;
      EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

TEST(Formats, NamesAndExtensions) {
  EXPECT_EQ(formatNamed("ihex"), ImageFormat::intelHex);
  EXPECT_EQ(formatNamed("srec"), ImageFormat::sRecords);
  EXPECT_EQ(formatNamed("binary"), ImageFormat::binary);
  // The name of the format is "ihex"; "hex" is known as a file extension only.
  EXPECT_EQ(formatNamed("hex"), std::nullopt);
  // Upper and lower case count the same, and a dot in a folder's name does no harm.
  for (const char* name : {"a.hex", "dir.x/A.HEX", "b.ihx", "c.ihex"})
    EXPECT_EQ(formatOfExtension(name), ImageFormat::intelHex) << name;
  for (const char* name : {"a.s19", "a.S28", "a.s37", "a.srec", "a.mot"})
    EXPECT_EQ(formatOfExtension(name), ImageFormat::sRecords) << name;
  // Nothing is concluded from a name that starts with its only dot, from a dot in a folder's name,
  // or from any extension but the last. Even ".bin" gives no format.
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
        // Cuts the room down to whole rounds, one group for every part. With room 100, width 3 and
        // 4 parts a round is 12 bytes and the size 96. Room 0 tests that an empty image still
        // gives the asked number of parts.
        const std::size_t size = room / (parts * width) * (parts * width);
        const std::span<const uint8_t> whole(image.data(), size);
        const ImageParts split = splitInterleaved(whole, parts, width);
        ASSERT_EQ(split.size(), parts);
        for (std::size_t i = 0; i < size; ++i) {
          // Works out where byte i belongs without the code under test: the groups go to the parts
          // in turn. With width 2 and 2 parts, byte 5 is in group 2, so it goes to part 0 at (2 /
          // 2) * 2 + 1 = 3.
          const std::size_t group = i / width;
          ASSERT_EQ(split[group % parts][(group / parts) * width + i % width], image[i])
              << "W " << width << ", " << parts << " parts, byte " << i;
        }
        EXPECT_EQ(joinInterleaved(split, width), std::vector<uint8_t>(whole.begin(), whole.end()));
      }
    }
  }
  // Six bytes are not a whole number of rounds of four, and parts of different lengths cannot be
  // dealt back in turn, so both calls must throw.
  EXPECT_THROW(splitInterleaved(std::span<const uint8_t>(image.data(), 6), 4, 1), std::invalid_argument);
  EXPECT_THROW(joinInterleaved(ImageParts{{1, 2}, {3}}, 1), std::invalid_argument);
}

TEST(SplitJoin, ConsecutivePartsAndNibbles) {
  const std::vector<uint8_t> image = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
  // Six bytes in three parts give two each; in four parts, tried at the end, they do not divide
  // evenly. Joining is freer and takes parts of different lengths, even empty ones.
  EXPECT_EQ(splitConsecutive(image, 3), (ImageParts{{0x12, 0x34}, {0x56, 0x78}, {0x9A, 0xBC}}));
  EXPECT_EQ(joinConsecutive(ImageParts{{0x12}, {}, {0x34, 0x56}}), (std::vector<uint8_t>{0x12, 0x34, 0x56}));
  const ImageParts halves = splitNibbles(image);
  // The first half holds the high nibbles and the second the low ones, each in the lower four bits
  // of its own byte: 0x12 becomes 0x1 and 0x2.
  EXPECT_EQ(halves[0], (std::vector<uint8_t>{0x1, 0x3, 0x5, 0x7, 0x9, 0xB}));
  EXPECT_EQ(halves[1], (std::vector<uint8_t>{0x2, 0x4, 0x6, 0x8, 0xA, 0xC}));
  EXPECT_EQ(joinNibbles(halves[0], halves[1]), image);
  // A 4-bit PROM's upper half reads as anything.
  EXPECT_EQ(joinNibbles(std::vector<uint8_t>{0xF1}, std::vector<uint8_t>{0x72}), (std::vector<uint8_t>{0x12}));
  EXPECT_THROW(splitConsecutive(image, 4), std::invalid_argument);
}

// --- Several files put in place together -----------------------------------

bool onlyFiles(const std::string& dir, std::vector<std::string> names) {
  // The iterator's order is not specified, so both lists are sorted before they are compared. It
  // does not go into subfolders; a folder counts by its own name. A temporary file left behind
  // makes the answer false.
  std::vector<std::string> seen;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) seen.push_back(entry.path().filename());
  std::sort(seen.begin(), seen.end());
  std::sort(names.begin(), names.end());
  return seen == names;
}

TEST(OutputFiles, CommittedTogether) {
  TempDir dir;
  // Only a exists beforehand, so the commit has to replace one target and create the other.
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
  // All three are written before c's name is taken, so that the failure comes from the commit and
  // not from opening or writing.
  for (OutputFile* f : {&a, &b, &c}) f->write(reinterpret_cast<const uint8_t*>("new"), 3);
  // c's place is taken by a directory meanwhile: its rename fails after a's and b's.
  ASSERT_EQ(mkdir((dir / "c").c_str(), 0755), 0);
  writeFile(dir / "c/inside", "x");
  OutputFile* all[] = {&a, &b, &c};
  EXPECT_THROW(OutputFile::commitTogether(all), FileError);
  // A target that existed keeps its old content, and one that did not is gone again. The c in the
  // listing is the directory made above, and no temporary file may remain beside it.
  EXPECT_EQ(readFile(dir / "a"), "old a");
  EXPECT_FALSE(fileExists(dir / "b"));
  EXPECT_TRUE(onlyFiles(dir.path, {"a", "c"}));
}

}  // namespace
