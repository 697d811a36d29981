#pragma once
// The files EPROM programmers read and write: Intel HEX and Motorola
// S-records turned into a dense image and back, a line at a time in both
// directions, so that memory follows the image and not the file. An image
// here is the bytes from its first address to its last; where the file is
// kept and what the user is told is the faces' business.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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

// Something a reader of the file should know that does not stop the image.
struct FormatWarning {
  std::size_t line;
  std::string text;
};

struct ImageLayout {
  // The file address of image byte 0; without it the lowest address written.
  std::optional<uint64_t> offset;
  // What the bytes that no record gives hold: an erased EPROM.
  uint8_t fill = 0xFF;
};

// The largest image a text file may spread over (the batch mode's 2^30
// words of two bytes).
inline constexpr uint64_t largestTextImage = uint64_t{1} << 31;

// Reads a text file handed over in pieces of any size. Records may come in
// any order and repeat a byte with its own value. Each of these throws
// FormatError on the line where it shows, without reading further: two
// records that give one address different values, a bad checksum, a
// malformed line or one longer than any record, an unknown record type, an
// end record with data, a record below layout.offset, an address past the
// 32 bits of both formats, an image wider than largestTextImage, an S5/S6
// count that is not the number of data records before it, in Intel HEX any
// record after the end-of-file record; at the end, a file without data.
//
// Records after an S-record end record are kept, with a warning, as
// srec_cat keeps them: the S-record end record also carries the start
// address, and tools that join files leave one in the middle. An Intel HEX
// end record ends the file; what follows it is refused rather than dropped
// (srec_cat drops it without a word), as it may be the rest of the image.
// A file without an end record is read with a warning: it may be cut short.
class TextImageReader {
 public:
  // format is intelHex or sRecords.
  TextImageReader(ImageFormat format, const ImageLayout& layout);
  ~TextImageReader();
  TextImageReader(const TextImageReader&) = delete;
  TextImageReader& operator=(const TextImageReader&) = delete;

  void read(std::string_view piece);
  // After the last piece: the image, with its pages given back as it is
  // made. The reader is spent.
  std::vector<uint8_t> finish();
  const std::vector<FormatWarning>& warnings() const { return said; }

  struct Page;

 private:
  void line(std::string_view text);
  void intelHexRecord(std::string_view text);
  void sRecord(std::string_view text);
  void place(uint64_t address, const uint8_t* bytes, std::size_t count);

  ImageFormat format;
  ImageLayout layout;
  std::string partial;  // a line not yet ended
  std::size_t number = 0;
  std::vector<FormatWarning> said;
  // The image so far, in pages of the 32-bit address space made on the first
  // byte written into them.
  std::map<uint64_t, std::unique_ptr<Page, void (*)(Page*)>> pages;
  uint64_t lastPageNumber = UINT64_MAX;  // records mostly follow each other
  Page* lastPage = nullptr;
  uint64_t lowest = UINT64_MAX, end = 0;
  bool sawData = false;
  std::size_t endLine = 0;  // of the end record
  bool toldAfterEnd = false;
  uint64_t base = 0;        // Intel HEX: of the last extended address record
  bool segmented = false;   // Intel HEX: that record was type 02
  uint64_t dataRecords = 0;  // S-records: for the count records
};

// The whole text at once.
std::vector<uint8_t> readIntelHex(std::string_view text, const ImageLayout& layout);
std::vector<uint8_t> readSRecords(std::string_view text, const ImageLayout& layout);

// Takes the text written, in pieces of up to some 64 KiB.
using TextSink = std::function<void(std::string_view)>;

// Whole files: Intel HEX with 16 data bytes a record, an extended linear
// address record wherever the upper half of the address changes, and the
// end-of-file record; S-records with a header, the shortest of S1/S2/S3 for
// the highest address, a count record and the matching end record. The
// image's first byte is at file address offset; an image that would end
// past the 32-bit addresses of both formats throws std::invalid_argument
// before anything is written.
void writeIntelHex(std::span<const uint8_t> image, uint64_t offset, const TextSink& sink);
void writeSRecords(std::span<const uint8_t> image, uint64_t offset, const TextSink& sink);
std::string writeIntelHex(std::span<const uint8_t> image, uint64_t offset);
std::string writeSRecords(std::span<const uint8_t> image, uint64_t offset);
