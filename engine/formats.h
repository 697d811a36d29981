#pragma once
// The files EPROM programmers read and write, on text in memory: Intel HEX
// and Motorola S-records turned into a dense image and back. An image here
// is the bytes from its first address to its last; where the file is kept and
// what the user is told is the faces' business.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

enum class ImageFormat { binary, intelHex, sRecords };

// "binary", "ihex", "srec"; nothing for another word.
std::optional<ImageFormat> formatNamed(std::string_view name);
const char* formatName(ImageFormat format);
// By the name's extension (case ignored): .hex .ihx .ihex Intel HEX; .s19
// .s28 .s37 .srec .mot S-records; nothing for any other name.
std::optional<ImageFormat> formatOfExtension(std::string_view path);

// A text that is not a well-formed file of its format: the line (from 1)
// and what is wrong with it.
struct FormatError : std::runtime_error {
  FormatError(std::size_t lineNumber, const std::string& reason) : std::runtime_error(reason), line(lineNumber) {}
  std::size_t line;
};

struct ImageLayout {
  // The file address of image byte 0; without it the lowest address written.
  std::optional<uint64_t> offset;
  // What the bytes that no record gives hold: an erased EPROM.
  uint8_t fill = 0xFF;
};

// The largest image a text file may spread over (the batch mode's 1 GiB).
inline constexpr uint64_t largestTextImage = uint64_t{1} << 30;

// Records may come in any order and repeat a byte with its own value; two
// records that give one address different values, a bad checksum, a
// malformed line, an unknown record type, a record below layout.offset or
// an image wider than largestTextImage throw FormatError. A file without
// data records is the empty image.
std::vector<uint8_t> readIntelHex(std::string_view text, const ImageLayout& layout);
std::vector<uint8_t> readSRecords(std::string_view text, const ImageLayout& layout);

// Whole files: Intel HEX with 16 data bytes a record, an extended linear
// address record wherever the upper half of the address changes, and the
// end-of-file record; S-records with a header, the shortest of S1/S2/S3 for
// the highest address, a count record and the matching end record. The
// image's first byte is at file address offset; an image that would end
// past the 32-bit addresses of both formats throws std::invalid_argument.
std::string writeIntelHex(std::span<const uint8_t> image, uint64_t offset);
std::string writeSRecords(std::span<const uint8_t> image, uint64_t offset);
