// Intel HEX and S-records. Reading puts each record's bytes straight into
// pages of the 32-bit address space as its line ends, with a bit a byte for
// "given", so that a clash is found on the line that makes it and memory is
// the image's (and an eighth) whatever the number of records; the pages are
// given back one by one while the dense image is made from them.

#include "engine/formats.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Turns Intel HEX or S-record text into one dense byte image, and an image back into such text.
// Reading takes pieces cut at arbitrary places: read joins them into lines, line hands each to its
// format's parser, the parser checks the record and place stores its bytes, and finish, called
// after the last piece, builds the image. The parsers carry state from record to record (address
// base, end record seen, number of data records), so the text must come in file order. Writing
// runs the other way, from records through PieceWriter to the caller's sink. Faults in the text
// throw FormatError with a line number, an image too high for its format std::invalid_argument.
constexpr int pageBits = 20;
constexpr uint64_t pageSize = uint64_t{1} << pageBits;
constexpr uint64_t fourGiB = uint64_t{1} << 32;
// Intel HEX spells at most 1 + 2 × (5 + 255) characters, S-records 2 + 2 × 256;
// a line longer than this even with trailing blanks is not either format,
// and a stream without line ends fails here instead of being gathered.
constexpr std::size_t longestLine = 1024;
constexpr char dosEnd = '\x1A';  // DOS tools end a text file with it

// `digits` is a minimum, padded with zeros: a larger value is printed in full, and 24 characters
// hold even the 16 digits of a full 64-bit value.
std::string hex(uint64_t value, int digits) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

std::string plural(uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// The bytes written in hexadecimal after the line's first `skip` characters,
// into `bytes` (room for a longest line); their number.
std::size_t lineBytes(std::string_view line, std::size_t skip, std::size_t lineNumber, uint8_t* bytes) {
  // Built at compile time; -1 marks a character that is no digit, so one sign test for each half
  // of the byte finds bad input.
  static constexpr std::array<int8_t, 256> digits = [] {
    std::array<int8_t, 256> table{};
    for (auto& value : table) value = -1;
    for (int c = 0; c < 10; ++c) table[static_cast<std::size_t>('0' + c)] = static_cast<int8_t>(c);
    for (int c = 0; c < 6; ++c) {
      table[static_cast<std::size_t>('a' + c)] = static_cast<int8_t>(10 + c);
      table[static_cast<std::size_t>('A' + c)] = static_cast<int8_t>(10 + c);
    }
    return table;
  }();
  const std::string_view body = line.substr(skip);
  // Must come before the loop, which reads characters in pairs: with an odd count the last digit
  // would be dropped unnoticed.
  if (body.size() % 2 != 0) throw FormatError(lineNumber, "malformed line: an odd number of hexadecimal digits");
  const std::size_t count = body.size() / 2;
  for (std::size_t i = 0; i < count; ++i) {
    const int high = digits[static_cast<uint8_t>(body[2 * i])];
    const int low = digits[static_cast<uint8_t>(body[2 * i + 1])];
    if (high < 0 || low < 0) throw FormatError(lineNumber, "malformed line: a character that is not a hexadecimal digit");
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return count;
}

// True for an empty line too, but line has already returned on those.
bool onlyDosEnds(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == dosEnd; });
}

}  // namespace

// One bit of `given` for each byte of `data`: byte k belongs to bit k % 64 of word k / 64, so byte
// 130 is bit 2 of word 2. `data` alone cannot tell a byte given as 0 from one never given.
struct TextImageReader::Page {
  uint8_t data[pageSize];
  uint64_t given[pageSize / 64];
};

namespace {

// Straight from the system, so that a page goes back to it whole and the
// bytes no record touches never take memory.
TextImageReader::Page* newPage() {
  // Anonymous memory arrives zeroed, so the `given` bits start clear without a constructor or a
  // memset, which would touch the whole page.
  void* memory = mmap(nullptr, sizeof(TextImageReader::Page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  return static_cast<TextImageReader::Page*>(memory);
}

// The deleter stored with each page's pointer; the length must be the one newPage mapped, or part
// of the page would stay mapped.
void freePage(TextImageReader::Page* page) { munmap(page, sizeof *page); }

}  // namespace

TextImageReader::TextImageReader(ImageFormat format_, const ImageLayout& layout_) : format(format_), layout(layout_) {}

// Pages still held when a record was refused go back to the system here, each through the freePage
// deleter in its pointer.
TextImageReader::~TextImageReader() = default;

// A line may be split over several pieces. Its beginning waits in `partial` until a later piece
// brings the line end; a line lying whole within a piece is parsed in place without a copy.
void TextImageReader::read(std::string_view piece) {
  while (!piece.empty()) {
    const std::size_t lineEnd = piece.find('\n');
    const std::size_t length = lineEnd == std::string_view::npos ? piece.size() : lineEnd;
    // Checked before anything is appended, so `partial` never exceeds longestLine. It also bounds
    // what the parsers get: 1024 characters make at most 512 bytes, the size of their buffers. The
    // line is number + 1 because `number` counts only lines already ended.
    if (partial.size() + length > longestLine)
      throw FormatError(number + 1, "malformed line: longer than any record (" + std::to_string(longestLine) +
                                        " characters and more)");
    if (lineEnd == std::string_view::npos) {
      partial.append(piece);
      return;
    }
    if (partial.empty()) {
      line(piece.substr(0, lineEnd));
    } else {
      partial.append(piece.substr(0, lineEnd));
      line(partial);
      partial.clear();
    }
    piece.remove_prefix(lineEnd + 1);
  }
}

void TextImageReader::line(std::string_view text) {
  // Blank lines count too, so that the numbers in the messages match those of a text editor.
  ++number;
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty()) return;
  // Accepted only after an end record; before one, such a line goes to the parser and is refused
  // as malformed.
  if (endLine != 0 && onlyDosEnds(text)) return;
  // Any format other than intelHex is parsed as S-records, so a reader must not be made for binary
  // input.
  if (format == ImageFormat::intelHex)
    intelHexRecord(text);
  else
    sRecord(text);
}

void TextImageReader::intelHexRecord(std::string_view text) {
  if (endLine != 0)
    throw FormatError(number, "a line after the end-of-file record of line " + std::to_string(endLine) +
                                  " (the file may hold more than its end says)");
  if (text.front() != ':') throw FormatError(number, "malformed line: an Intel HEX record starts with ':'");
  uint8_t b[longestLine / 2];
  const std::size_t size = lineBytes(text, 1, number, b);
  // Five bytes surround the data: length, two of address, type and checksum. For ":0100000041BE"
  // size is 6 and b[0] is 1. The test for less than 5 also keeps the reads of b[0] to b[3] within
  // what lineBytes filled.
  if (size < 5 || size != 5u + b[0])
    throw FormatError(number, "malformed line: the record is not as long as its length byte says");
  uint8_t sum = 0;
  for (std::size_t i = 0; i < size; ++i) sum = static_cast<uint8_t>(sum + b[i]);
  // The checksum makes all bytes add up to 0 modulo 256: 01 + 41 + BE = 100 in hexadecimal. Had
  // the line ended in BF, sum would be 1, and BF - 1 gives the BE that the message asks for.
  if (sum != 0)
    throw FormatError(number, "bad checksum " + hex(b[size - 1], 2) + "; the record's bytes need " +
                                  hex(static_cast<uint8_t>(b[size - 1] - sum), 2));
  const uint8_t type = b[3];
  const uint64_t address = uint64_t{b[1]} << 8 | b[2];
  const std::size_t length = b[0];
  const auto needLength = [&](std::size_t wanted) {
    if (length != wanted)
      throw FormatError(number, "malformed line: a record of type " + hex(type, 2) + " has " +
                                    std::to_string(wanted) + " data bytes, not " + std::to_string(length));
  };
  const auto needNoAddress = [&] {
    if (address != 0)
      throw FormatError(number, "malformed line: the address field of a record of type " + hex(type, 2) +
                                    " is 0000, not " + hex(address, 4));
  };
  switch (type) {
    case 0x00:
      if (length == 0) return;
      // With base 0x10000, four bytes at offset 0xFFFE go two to 0x1FFFE and two to 0x10000. No
      // check against 4 GiB is needed in this mode: the highest base is 0xFFFF0, so addresses stay
      // below 0x110000.
      if (segmented) {
        // 8086 segments: the offset wraps within the segment's 64 KiB.
        const std::size_t first = std::min<std::size_t>(length, static_cast<std::size_t>(0x10000 - address));
        place(base + address, b + 4, first);
        if (first < length) place(base, b + 4 + first, length - first);
        return;
      }
      // In linear mode a record may run over a 64 KiB boundary and simply continues; only the end
      // of the 32-bit space stops it. Ending exactly at 4 GiB is allowed, since the sum is one
      // past the last byte.
      if (base + address + length > fourGiB)
        throw FormatError(number, "the record runs past 0xFFFFFFFF, the last address of Intel HEX, to " +
                                      hex(base + address + length - 1, 9));
      place(base + address, b + 4, length);
      return;
    case 0x01:
      if (length != 0)
        throw FormatError(number, "malformed line: the end-of-file record has no data bytes, this one has " +
                                      std::to_string(length));
      endLine = number;
      return;
    case 0x02:
    case 0x04:
      needLength(2);
      needNoAddress();
      // Each such record replaces both the mode and the base for the data records after it. The
      // value 0x1234 becomes base 0x12340 as a segment (type 02) and 0x12340000 as the upper
      // address half (type 04).
      segmented = type == 0x02;
      base = (uint64_t{b[4]} << 8 | b[5]) << (segmented ? 4 : 16);
      return;
    case 0x03:
    case 0x05:
      // A start address means nothing to a ROM image.
      needLength(4);
      return;
    default:
      throw FormatError(number, "unknown record type " + hex(type, 2) + " (Intel HEX has 00 to 05)");
  }
}

// Unlike Intel HEX, records after an end record are still read, with a single note in `said`. Each
// record carries its full address, so no base is kept between records.
void TextImageReader::sRecord(std::string_view text) {
  if (text.size() < 2 || (text[0] != 'S' && text[0] != 's'))
    throw FormatError(number, "malformed line: an S-record starts with 'S' and its type");
  const char type = text[1];
  if (type < '0' || type > '9' || type == '4')
    throw FormatError(number, std::string("unknown record type S") + type + " (S-records have S0 to S3 and S5 to S9)");
  uint8_t b[longestLine / 2];
  const std::size_t size = lineBytes(text, 2, number, b);
  // The count byte covers address, data and checksum but not itself: "S104000041BA" has 5 bytes
  // and a count of 4.
  if (size < 2 || size != 1u + b[0])
    throw FormatError(number, "malformed line: the record is not as long as its count byte says");
  uint8_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; ++i) sum = static_cast<uint8_t>(sum + b[i]);
  // The checksum is the complement of the low byte of the sum of everything before it: 04 + 41 =
  // 45, whose complement is BA.
  const uint8_t wanted = static_cast<uint8_t>(~sum);
  if (b[size - 1] != wanted)
    throw FormatError(number, "bad checksum " + hex(b[size - 1], 2) + "; the record's bytes need " + hex(wanted, 2));
  // Address bytes by type: S0 S1 S5 S9 two, S2 S6 S8 three, S3 S7 four.
  static constexpr int addressBytes[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
  const std::size_t width = static_cast<std::size_t>(addressBytes[type - '0']);
  // Keeps the address loop within the bytes read and the subtraction for `length` from wrapping
  // below zero. The 2 stands for the count and checksum bytes.
  if (size < 2 + width)
    throw FormatError(number, "malformed line: the record is too short for its " + std::to_string(width) +
                                  " address bytes");
  uint64_t address = 0;
  for (std::size_t i = 0; i < width; ++i) address = address << 8 | b[1 + i];
  const std::size_t length = size - 2 - width;
  if (endLine != 0 && !toldAfterEnd) {
    said.push_back({number, "records after the end record of line " + std::to_string(endLine) +
                                " are read on, as srec_cat reads them"});
    toldAfterEnd = true;
  }
  switch (type) {
    case '0':
      return;  // the header carries no image
    case '1':
    case '2':
    case '3':
      // Counted before place, so a data record without data counts as well; the count records are
      // compared with this number.
      ++dataRecords;
      if (address + length > fourGiB)
        throw FormatError(number, "the record runs past 0xFFFFFFFF, the last address of S-records, to " +
                                      hex(address + length - 1, 9));
      place(address, b + 1 + width, length);
      return;
    case '5':
    case '6':
      if (length != 0)
        throw FormatError(number, std::string("malformed line: a count record S") + type +
                                      " has no data bytes, this one has " + std::to_string(length));
      // A count record carries its count in the address field. It is held against the data records
      // read so far, so its place in the file matters; S0 headers are not counted.
      if (address != dataRecords)
        throw FormatError(number, "the count record says " + plural(address, "data record", "data records") +
                                      ", the file has " + std::to_string(dataRecords) + " before it");
      return;
    default:
      if (length != 0)
        throw FormatError(number, std::string("malformed line: an end record S") + type +
                                      " has no data bytes, this one has " + std::to_string(length));
      // The first end record is kept, so the note about later records names that line.
      if (endLine == 0) endLine = number;
      return;
  }
}

// Stores the bytes of one record, cutting them at page boundaries. The range checks come before
// any page is made, so a stray address costs no memory.
void TextImageReader::place(uint64_t address, const uint8_t* bytes, std::size_t count) {
  if (count == 0) return;
  if (layout.offset && address < *layout.offset)
    throw FormatError(number, "the record at " + hex(address, 4) + " lies below the image's start " +
                                  hex(*layout.offset, 4));
  const uint64_t newLowest = std::min(lowest, address);
  const uint64_t newEnd = std::max(end, address + count);
  // A requested offset fixes the start of the image, and the gap up to the first record then
  // counts towards the size limit; without one, the lowest address so far is the start.
  const uint64_t start = layout.offset.value_or(newLowest);
  if (newEnd - start > largestTextImage)
    throw FormatError(number, "the records spread over more than 2 GiB, from " + hex(start, 4) + " to " +
                                  hex(newEnd - 1, 4));
  for (std::size_t i = 0; i < count;) {
    const uint64_t at = address + i;
    const uint64_t pageNumber = at >> pageBits;
    // Neighbouring records mostly fall in the same page, so the last one is remembered to save the
    // lookup.
    if (pageNumber != lastPageNumber) {
      auto found = pages.find(pageNumber);
      if (found == pages.end()) found = pages.emplace(pageNumber, std::unique_ptr<Page, void (*)(Page*)>(newPage(), freePage)).first;
      lastPage = found->second.get();
      lastPageNumber = pageNumber;
    }
    const std::size_t within = static_cast<std::size_t>(at & (pageSize - 1));
    // Four bytes at 0xFFFFE take two rounds: a run of 2 at the end of page 0, then a run of 2 from
    // the start of page 1.
    const std::size_t run = std::min<std::size_t>(count - i, pageSize - within);
    for (std::size_t j = 0; j < run; ++j) {
      const std::size_t k = within + j;
      uint64_t& word = lastPage->given[k / 64];
      const uint64_t bit = uint64_t{1} << (k % 64);
      // Giving an address the same value twice is accepted; only a different value is a clash. The
      // bit must be tested first, as an untouched byte reads as 0.
      if ((word & bit) && lastPage->data[k] != bytes[i + j])
        throw FormatError(number, "address " + hex(at + j, 4) + " was given " + hex(lastPage->data[k], 2) +
                                      " by another record, and this one gives it " + hex(bytes[i + j], 2));
      word |= bit;
      lastPage->data[k] = bytes[i + j];
    }
    i += run;
  }
  lowest = newLowest;
  end = newEnd;
  sawData = true;
}

std::vector<uint8_t> TextImageReader::finish() {
  // The last line may lack a line end and then still waits in `partial`. It must be parsed before
  // the checks below, since it may be the end record or the only data.
  if (!partial.empty()) {
    const std::string last = std::move(partial);
    partial.clear();
    line(last);
  }
  if (!sawData)
    throw FormatError(std::max<std::size_t>(number, 1), "the file has no data records: there is no image in it");
  // Only a note, not a refusal: the image is still returned.
  if (endLine == 0)
    said.push_back({number, std::string("the file has no end record: it may have been cut short")});
  // The loop below frees the pages, so the remembered pointer must not outlive them; no real page
  // has the number UINT64_MAX.
  lastPage = nullptr;
  lastPageNumber = UINT64_MAX;
  const uint64_t start = layout.offset.value_or(lowest);
  std::vector<uint8_t> image;
  // Reserving the full length keeps the inserts from moving the image, which would for a time need
  // memory for two copies.
  image.reserve(static_cast<std::size_t>(end - start));
  // Erasing each page once it is copied keeps the pages and the image from both being held whole.
  // The pages must come in ascending address order, as each is appended to the end of the image.
  for (auto page = pages.begin(); page != pages.end(); page = pages.erase(page)) {
    const uint64_t pageStart = page->first << pageBits;
    const uint64_t from = std::max(pageStart, start);
    const uint64_t to = std::min(pageStart + pageSize, end);
    // Fills the gap left by pages no record touched. image.size() is the distance from `start`
    // already covered: with `start` 0, pages 0 and 3 used and 1 MiB copied, `from` is 3 MiB and 2
    // MiB of fill go in.
    image.insert(image.end(), static_cast<std::size_t>(from - start - image.size()), layout.fill);
    const Page& p = *page->second;
    const std::size_t first = static_cast<std::size_t>(from - pageStart), stop = static_cast<std::size_t>(to - pageStart);
    // Copies the whole stretch including bytes no record gave, which are 0 here; the loop below
    // then overwrites those with the fill byte.
    image.insert(image.end(), p.data + first, p.data + stop);
    uint8_t* out = image.data() + (from - start) - first;  // indexed like the page
    for (std::size_t k = first; k < stop;) {
      const uint64_t word = p.given[k / 64];
      // Takes 64 bytes at a step where a `given` word is all ones or all zeros. Mixed words and
      // the unaligned ends of the stretch go byte by byte: one 16-byte record at the page's start
      // gives the word 0xFFFF, so bytes 0 to 15 stay and 16 to 63 are filled.
      if (k % 64 == 0 && stop - k >= 64 && (word == ~uint64_t{0} || word == 0)) {
        if (word == 0) std::memset(out + k, layout.fill, 64);
        k += 64;
        continue;
      }
      if (!(word >> (k % 64) & 1)) out[k] = layout.fill;
      ++k;
    }
  }
  return image;
}

namespace {

// Only the image comes back: notes such as a missing end record are dropped with the reader.
// Errors pass through as FormatError.
std::vector<uint8_t> readWhole(ImageFormat format, std::string_view text, const ImageLayout& layout) {
  TextImageReader reader(format, layout);
  reader.read(text);
  return reader.finish();
}

// Gathers the text into pieces for the sink.
class PieceWriter {
 public:
  // Keeps a reference, so the sink must outlive the writer. The text is flushed only after a line
  // end, so it can pass `piece` by one line; the 600 characters of room cover that without a
  // reallocation.
  explicit PieceWriter(const TextSink& sink_) : sink(sink_) { text.reserve(piece + 600); }
  void byte(uint8_t value) {
    static const char digits[] = "0123456789ABCDEF";
    text += digits[value >> 4];
    text += digits[value & 15];
  }
  void character(char c) { text += c; }
  void endLine() {
    text += '\n';
    // Flushing here and not in byte means that the sink receives whole lines.
    if (text.size() >= piece) flush();
  }
  void flush() {
    if (!text.empty()) sink(text);
    // The text is reused after the call, so a sink that wants to keep it must copy it.
    text.clear();
  }

 private:
  static constexpr std::size_t piece = std::size_t{64} << 10;
  const TextSink& sink;
  std::string text;
};

std::string gathered(void (*write)(std::span<const uint8_t>, uint64_t, const TextSink&), std::span<const uint8_t> image,
                     uint64_t offset) {
  std::string out;
  write(image, offset, [&](std::string_view piece) { out += piece; });
  return out;
}

}  // namespace

std::vector<uint8_t> readIntelHex(std::string_view text, const ImageLayout& layout) {
  return readWhole(ImageFormat::intelHex, text, layout);
}

std::vector<uint8_t> readSRecords(std::string_view text, const ImageLayout& layout) {
  return readWhole(ImageFormat::sRecords, text, layout);
}

std::optional<ImageFormat> formatNamed(std::string_view name) {
  if (name == "binary") return ImageFormat::binary;
  if (name == "ihex") return ImageFormat::intelHex;
  if (name == "srec") return ImageFormat::sRecords;
  return std::nullopt;
}

const char* formatName(ImageFormat format) {
  switch (format) {
    case ImageFormat::binary:
      return "binary";
    case ImageFormat::intelHex:
      return "Intel HEX";
    case ImageFormat::sRecords:
      return "S-records";
  }
  return "binary";
}

// Looks only at what follows the last dot of the last path component, whatever the case of its
// letters: "a.hex/rom" and "rom.hex.bak" give nothing, "ROM.S19" gives S-records.
std::optional<ImageFormat> formatOfExtension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  // A name whose only dot comes first, such as ".hex", is a hidden file without an extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string extension(base.substr(dot + 1));
  for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (extension == "hex" || extension == "ihx" || extension == "ihex") return ImageFormat::intelHex;
  if (extension == "s19" || extension == "s28" || extension == "s37" || extension == "srec" || extension == "mot")
    return ImageFormat::sRecords;
  return std::nullopt;
}

void writeIntelHex(std::span<const uint8_t> image, uint64_t offset, const TextSink& sink) {
  if (offset + image.size() > fourGiB)
    throw std::invalid_argument("an Intel HEX file addresses 4 GiB; the image would end at " +
                                hex(offset + image.size() - 1, 8));
  PieceWriter out(sink);
  // Starts at 0, the base a reader assumes, so an image wholly below 64 KiB gets no type 04
  // record.
  uint64_t upper = 0;
  const auto record = [&](uint8_t type, uint16_t address, const uint8_t* data, std::size_t count) {
    uint8_t sum = static_cast<uint8_t>(count + (address >> 8) + (address & 0xFF) + type);
    out.character(':');
    out.byte(static_cast<uint8_t>(count));
    out.byte(static_cast<uint8_t>(address >> 8));
    out.byte(static_cast<uint8_t>(address & 0xFF));
    out.byte(type);
    for (std::size_t i = 0; i < count; ++i) {
      out.byte(data[i]);
      sum = static_cast<uint8_t>(sum + data[i]);
    }
    // The negated sum, so that all bytes of the record add up to 0 modulo 256 as intelHexRecord
    // checks.
    out.byte(static_cast<uint8_t>(-sum));
    out.endLine();
  };
  for (std::size_t at = 0; at < image.size();) {
    const uint64_t address = offset + at;
    // An image of 32 bytes at 0x1FFF8 gives a type 04 record with 0001 and 8 bytes at FFF8, then
    // one with 0002, 16 bytes at 0000 and 8 at 0010.
    if (address >> 16 != upper) {
      upper = address >> 16;
      const uint8_t value[2] = {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper & 0xFF)};
      record(0x04, 0, value, 2);
    }
    // A record never crosses a 64 KiB boundary: its address is 16 bits.
    const std::size_t room = static_cast<std::size_t>(0x10000 - (address & 0xFFFF));
    const std::size_t count = std::min({std::size_t{16}, image.size() - at, room});
    record(0x00, static_cast<uint16_t>(address & 0xFFFF), image.data() + at, count);
    at += count;
  }
  // Written for an empty image too; such a file has no data records, and finish refuses it when it
  // is read back.
  record(0x01, 0, nullptr, 0);
  out.flush();
}

void writeSRecords(std::span<const uint8_t> image, uint64_t offset, const TextSink& sink) {
  const uint64_t last = image.empty() ? offset : offset + image.size() - 1;
  if (last >= fourGiB) throw std::invalid_argument("S-records address 4 GiB; the image would end at " + hex(last, 8));
  // The last address picks one width for the whole file, so its data records are all of one type.
  // With 32 bytes at 0xFFF0 the last address is 0x1000F, and even the first record gets three
  // address bytes.
  const int width = last <= 0xFFFF ? 2 : last <= 0xFFFFFF ? 3 : 4;
  PieceWriter out(sink);
  const auto record = [&](char type, int addressBytes, uint64_t address, const uint8_t* data, std::size_t count) {
    // At most 4 + 16 + 1 = 21 here, well within the count byte.
    const uint8_t length = static_cast<uint8_t>(addressBytes + count + 1);
    uint8_t sum = length;
    out.character('S');
    out.character(type);
    out.byte(length);
    for (int i = addressBytes - 1; i >= 0; --i) {
      const uint8_t byte = static_cast<uint8_t>(address >> (8 * i));
      out.byte(byte);
      sum = static_cast<uint8_t>(sum + byte);
    }
    for (std::size_t i = 0; i < count; ++i) {
      out.byte(data[i]);
      sum = static_cast<uint8_t>(sum + data[i]);
    }
    out.byte(static_cast<uint8_t>(~sum));
    out.endLine();
  };
  static const uint8_t header[] = {'z', 'e', 'l', 'k', 'o', 'r'};
  record('0', 2, 0, header, sizeof header);
  // Widths 2, 3 and 4 give data records S1, S2 and S3; 11 - width further down gives the matching
  // end records S9, S8 and S7.
  const char dataType = static_cast<char>('0' + width - 1);
  uint64_t records = 0;
  // No split at 64 KiB is needed as in Intel HEX, because each record holds its whole address.
  // `records` leaves out the S0 header, as the count check in sRecord does.
  for (std::size_t at = 0; at < image.size(); at += 16, ++records)
    record(dataType, width, offset + at, image.data() + at, std::min<std::size_t>(16, image.size() - at));
  // The count is optional; past the 24 bits of S6 it is left out.
  if (records <= 0xFFFF)
    record('5', 2, records, nullptr, 0);
  else if (records <= 0xFFFFFF)
    record('6', 3, records, nullptr, 0);
  // The end record's address is where a program starts: the image's first byte.
  record(static_cast<char>('0' + 11 - width), width, offset, nullptr, 0);
  // Lines end in the buffer, not at the sink: without this the last part, below 64 KiB, would be
  // lost.
  out.flush();
}

std::string writeIntelHex(std::span<const uint8_t> image, uint64_t offset) {
  // The parameter type of gathered selects the overload that takes a sink, so this does not refer
  // to itself.
  return gathered(writeIntelHex, image, offset);
}

std::string writeSRecords(std::span<const uint8_t> image, uint64_t offset) {
  return gathered(writeSRecords, image, offset);
}
