// Intel HEX and S-records. The records of a file are first gathered, then
// placed in address order, so that records in any order cost one sort and
// a clash between two of them is found where their addresses meet.

#include "engine/formats.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace {

struct Piece {
  uint64_t address;
  std::size_t dataAt;  // into the gathered data
  std::size_t length;
  std::size_t line;
};

struct Gathered {
  std::vector<Piece> pieces;
  std::vector<uint8_t> data;
};

std::string hex(uint64_t value, int digits) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

// The bytes written in hexadecimal after the line's first `skip` characters.
std::vector<uint8_t> lineBytes(std::string_view line, std::size_t skip, std::size_t lineNumber) {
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
  if (body.size() % 2 != 0) throw FormatError(lineNumber, "malformed line: an odd number of hexadecimal digits");
  std::vector<uint8_t> bytes(body.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = digits[static_cast<uint8_t>(body[2 * i])];
    const int low = digits[static_cast<uint8_t>(body[2 * i + 1])];
    if (high < 0 || low < 0) throw FormatError(lineNumber, "malformed line: a character that is not a hexadecimal digit");
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return bytes;
}

// Calls take(line, number) for each line without its end and trailing blanks;
// empty lines are skipped. take returns false to stop.
template <typename Take>
void forEachLine(std::string_view text, Take take) {
  std::size_t number = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++number;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (!take(line, number)) return;
  }
}

void addPiece(Gathered& g, uint64_t address, const uint8_t* bytes, std::size_t count, std::size_t line) {
  if (count == 0) return;
  g.pieces.push_back({address, g.data.size(), count, line});
  g.data.insert(g.data.end(), bytes, bytes + count);
}

std::vector<uint8_t> place(Gathered& g, const ImageLayout& layout) {
  if (g.pieces.empty()) return {};
  std::stable_sort(g.pieces.begin(), g.pieces.end(),
                   [](const Piece& a, const Piece& b) { return a.address < b.address; });
  const Piece& lowest = g.pieces.front();
  uint64_t start = lowest.address;
  if (layout.offset) {
    if (lowest.address < *layout.offset)
      throw FormatError(lowest.line, "the record at " + hex(lowest.address, 4) + " lies below the image's start " +
                                         hex(*layout.offset, 4));
    start = *layout.offset;
  }
  uint64_t end = start;
  const Piece* farthest = &lowest;
  for (const Piece& piece : g.pieces) {
    if (piece.address + piece.length > end) {
      end = piece.address + piece.length;
      farthest = &piece;
    }
  }
  if (end - start > largestTextImage)
    throw FormatError(farthest->line, "the records spread over more than 1 GiB, from " + hex(start, 4) + " to " +
                                          hex(end - 1, 4));
  std::vector<uint8_t> image(static_cast<std::size_t>(end - start), layout.fill);
  uint64_t covered = start;  // every address below it that a record gives is placed
  for (const Piece& piece : g.pieces) {
    const uint8_t* bytes = g.data.data() + piece.dataAt;
    uint8_t* to = image.data() + (piece.address - start);
    // The pieces before it, all starting no later, cover one run up to `covered`.
    const std::size_t overlap =
        piece.address < covered ? static_cast<std::size_t>(std::min<uint64_t>(covered - piece.address, piece.length)) : 0;
    for (std::size_t i = 0; i < overlap; ++i) {
      if (to[i] != bytes[i])
        throw FormatError(piece.line, "address " + hex(piece.address + i, 4) + " was given " + hex(to[i], 2) +
                                          " by another record, and this one gives it " + hex(bytes[i], 2));
    }
    std::copy(bytes + overlap, bytes + piece.length, to + overlap);
    covered = std::max(covered, piece.address + piece.length);
  }
  return image;
}

void appendHexByte(std::string& out, uint8_t value) {
  static const char digits[] = "0123456789ABCDEF";
  out += digits[value >> 4];
  out += digits[value & 15];
}

}  // namespace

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

std::optional<ImageFormat> formatOfExtension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string extension(base.substr(dot + 1));
  for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (extension == "hex" || extension == "ihx" || extension == "ihex") return ImageFormat::intelHex;
  if (extension == "s19" || extension == "s28" || extension == "s37" || extension == "srec" || extension == "mot")
    return ImageFormat::sRecords;
  return std::nullopt;
}

std::vector<uint8_t> readIntelHex(std::string_view text, const ImageLayout& layout) {
  Gathered g;
  uint64_t base = 0;
  forEachLine(text, [&](std::string_view line, std::size_t number) {
    if (line.front() != ':') throw FormatError(number, "malformed line: an Intel HEX record starts with ':'");
    const std::vector<uint8_t> b = lineBytes(line, 1, number);
    if (b.size() < 5 || b.size() != 5u + b[0])
      throw FormatError(number, "malformed line: the record is not as long as its length byte says");
    uint8_t sum = 0;
    for (const uint8_t byte : b) sum = static_cast<uint8_t>(sum + byte);
    if (sum != 0)
      throw FormatError(number, "bad checksum " + hex(b.back(), 2) + "; the record's bytes need " +
                                    hex(static_cast<uint8_t>(b.back() - sum), 2));
    const uint8_t type = b[3];
    const uint64_t address = uint64_t{b[1]} << 8 | b[2];
    const std::size_t length = b[0];
    const auto needLength = [&](std::size_t wanted) {
      if (length != wanted)
        throw FormatError(number, "malformed line: a record of type " + hex(type, 2) + " has " +
                                      std::to_string(wanted) + " data bytes, not " + std::to_string(length));
    };
    switch (type) {
      case 0x00:
        addPiece(g, base + address, b.data() + 4, length, number);
        return true;
      case 0x01:
        return false;
      case 0x02:
        needLength(2);
        base = (uint64_t{b[4]} << 8 | b[5]) << 4;
        return true;
      case 0x04:
        needLength(2);
        base = (uint64_t{b[4]} << 8 | b[5]) << 16;
        return true;
      case 0x03:
      case 0x05:
        // A start address means nothing to a ROM image.
        needLength(4);
        return true;
      default:
        throw FormatError(number, "unknown record type " + hex(type, 2) + " (Intel HEX has 00 to 05)");
    }
  });
  return place(g, layout);
}

std::vector<uint8_t> readSRecords(std::string_view text, const ImageLayout& layout) {
  Gathered g;
  forEachLine(text, [&](std::string_view line, std::size_t number) {
    if (line.size() < 2 || (line[0] != 'S' && line[0] != 's'))
      throw FormatError(number, "malformed line: an S-record starts with 'S' and its type");
    const char type = line[1];
    if (type < '0' || type > '9' || type == '4')
      throw FormatError(number, std::string("unknown record type S") + type + " (S-records have S0 to S3 and S5 to S9)");
    const std::vector<uint8_t> b = lineBytes(line, 2, number);
    if (b.size() < 2 || b.size() != 1u + b[0])
      throw FormatError(number, "malformed line: the record is not as long as its count byte says");
    uint8_t sum = 0;
    for (std::size_t i = 0; i + 1 < b.size(); ++i) sum = static_cast<uint8_t>(sum + b[i]);
    const uint8_t wanted = static_cast<uint8_t>(~sum);
    if (b.back() != wanted) throw FormatError(number, "bad checksum " + hex(b.back(), 2) + "; the record's bytes need " + hex(wanted, 2));
    // Address bytes by type: S0 S1 S5 S9 two, S2 S6 S8 three, S3 S7 four.
    static constexpr int addressBytes[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
    const std::size_t width = static_cast<std::size_t>(addressBytes[type - '0']);
    if (b.size() < 2 + width)
      throw FormatError(number, "malformed line: the record is too short for its " + std::to_string(width) +
                                    " address bytes");
    uint64_t address = 0;
    for (std::size_t i = 0; i < width; ++i) address = address << 8 | b[1 + i];
    if (type >= '1' && type <= '3') addPiece(g, address, b.data() + 1 + width, b.size() - 2 - width, number);
    // The header and the counts carry no image; an end record ends the file.
    return type < '7';
  });
  return place(g, layout);
}

std::string writeIntelHex(std::span<const uint8_t> image, uint64_t offset) {
  if (offset + image.size() > (uint64_t{1} << 32))
    throw std::invalid_argument("an Intel HEX file addresses 4 GiB; the image would end at " +
                                hex(offset + image.size() - 1, 8));
  std::string out;
  out.reserve(image.size() / 16 * 44 + 64);
  uint64_t upper = 0;
  const auto record = [&](uint8_t type, uint16_t address, const uint8_t* data, std::size_t count) {
    uint8_t sum = static_cast<uint8_t>(count + (address >> 8) + (address & 0xFF) + type);
    out += ':';
    appendHexByte(out, static_cast<uint8_t>(count));
    appendHexByte(out, static_cast<uint8_t>(address >> 8));
    appendHexByte(out, static_cast<uint8_t>(address & 0xFF));
    appendHexByte(out, type);
    for (std::size_t i = 0; i < count; ++i) {
      appendHexByte(out, data[i]);
      sum = static_cast<uint8_t>(sum + data[i]);
    }
    appendHexByte(out, static_cast<uint8_t>(-sum));
    out += '\n';
  };
  for (std::size_t at = 0; at < image.size();) {
    const uint64_t address = offset + at;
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
  record(0x01, 0, nullptr, 0);
  return out;
}

std::string writeSRecords(std::span<const uint8_t> image, uint64_t offset) {
  const uint64_t last = image.empty() ? offset : offset + image.size() - 1;
  if (last >= (uint64_t{1} << 32))
    throw std::invalid_argument("S-records address 4 GiB; the image would end at " + hex(last, 8));
  const int width = last <= 0xFFFF ? 2 : last <= 0xFFFFFF ? 3 : 4;
  std::string out;
  out.reserve(image.size() / 16 * (12 + 2 * width + 32) + 64);
  const auto record = [&](char type, int addressBytes, uint64_t address, const uint8_t* data, std::size_t count) {
    const uint8_t length = static_cast<uint8_t>(addressBytes + count + 1);
    uint8_t sum = length;
    out += 'S';
    out += type;
    appendHexByte(out, length);
    for (int i = addressBytes - 1; i >= 0; --i) {
      const uint8_t byte = static_cast<uint8_t>(address >> (8 * i));
      appendHexByte(out, byte);
      sum = static_cast<uint8_t>(sum + byte);
    }
    for (std::size_t i = 0; i < count; ++i) {
      appendHexByte(out, data[i]);
      sum = static_cast<uint8_t>(sum + data[i]);
    }
    appendHexByte(out, static_cast<uint8_t>(~sum));
    out += '\n';
  };
  static const uint8_t header[] = {'z', 'e', 'l', 'k', 'o', 'r'};
  record('0', 2, 0, header, sizeof header);
  const char dataType = static_cast<char>('0' + width - 1);
  uint64_t records = 0;
  for (std::size_t at = 0; at < image.size(); at += 16, ++records)
    record(dataType, width, offset + at, image.data() + at, std::min<std::size_t>(16, image.size() - at));
  // The count is optional; past the 24 bits of S6 it is left out.
  if (records <= 0xFFFF)
    record('5', 2, records, nullptr, 0);
  else if (records <= 0xFFFFFF)
    record('6', 3, records, nullptr, 0);
  // The end record's address is where a program starts: the image's first byte.
  record(static_cast<char>('0' + 11 - width), width, offset, nullptr, 0);
  return out;
}
