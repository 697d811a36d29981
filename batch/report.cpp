/*
 * Builds the wording that commands share: sizes, lists of names, wirings as options, and file
 * names for JSON. Everything but putFileName() returns its text and leaves the output to the
 * caller. putFileName() walks a name with utf8Sequence(), one sequence at a time, and writes into
 * the object it is given.
 */
#include "batch/report.h"

#include "batch/map_list.h"

namespace {

// The length of the UTF-8 sequence at text[at], or 0 where none starts.
std::size_t utf8Sequence(const std::string& text, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
  // 0xc0 and 0xc1 are missing because they could only begin overlong forms. The raised lower
  // bounds after 0xe0 and 0xf0 rule out the other overlong forms, and 0x8f after 0xf4 ends the
  // range at U+10FFFF.
  if (lead >= 0xc2 && lead <= 0xdf) length = 2;
  else if (lead == 0xe0) length = 3, low = 0xa0;
  else if (lead >= 0xe1 && lead <= 0xec) length = 3;
  else if (lead == 0xed) length = 3, high = 0x9f;  // no surrogates
  else if (lead >= 0xee && lead <= 0xef) length = 3;
  else if (lead == 0xf0) length = 4, low = 0x90;
  else if (lead >= 0xf1 && lead <= 0xf3) length = 4;
  else if (lead == 0xf4) length = 4, high = 0x8f;
  // The length test must come before the reads below, which would otherwise run past the end of a
  // name cut off inside a sequence.
  if (length == 0 || at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k)
    if (byte(at + k) < 0x80 || byte(at + k) > 0xbf) return 0;
  return length;
}

}  // namespace

std::string sizeText(uint64_t bytes) { return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes"); }

std::string joinedWithAnd(const std::vector<std::string>& parts) {
  std::string text;
  for (std::size_t k = 0; k < parts.size(); ++k)
    text += (k == 0 ? "" : k + 1 == parts.size() ? " and " : ", ") + parts[k];
  return text;
}

std::string lineNames(const std::vector<int>& lines, char letter) {
  std::string text;
  for (const int line : lines) {
    if (!text.empty()) text.push_back(' ');
    text.push_back(letter);
    text.append(std::to_string(line));
  }
  return text;
}

std::string wiringOptions(const ConversionSettings& s) {
  std::string line;
  if (s.dataLines == 16) line += std::string("--data-lines 16 --byte-order ") + (s.bigEndian ? "big" : "little") + " ";
  line += "--data-map " + formatMapList(s.dataMap) + " --address-map " + formatMapList(s.addressMap);
  if (s.dataXor != 0) line += " --data-xor " + formatHexKey(s.dataXor);
  if (s.addressXor != 0) line += " --address-xor " + formatHexKey(s.addressXor);
  return line;
}

void putFileName(nlohmann::ordered_json& object, const std::string& key, const std::string& name,
                 const std::string& shownForStream) {
  if (name == "-") {
    object[key] = shownForStream;
    return;
  }
  std::string valid;
  bool replaced = false;
  for (std::size_t at = 0; at < name.size();) {
    const std::size_t length = utf8Sequence(name, at);
    if (length == 0) {
      valid += "\xef\xbf\xbd";
      replaced = true;
      // Only one byte is skipped, so that a good character after a broken lead survives: the bytes
      // c3 41 give U+FFFD and then A.
      ++at;
    } else {
      valid.append(name, at, length);
      at += length;
    }
  }
  object[key] = valid;
  // Different broken names can end up as the same valid text, so the hexadecimal copy covers the
  // whole name and not just the replaced bytes: c3 41 is stored as c341.
  if (!replaced) return;
  static constexpr char hex[] = "0123456789abcdef";
  std::string bytes;
  for (const char c : name) {
    bytes += hex[static_cast<unsigned char>(c) >> 4];
    bytes += hex[static_cast<unsigned char>(c) & 15];
  }
  object[key + "_bytes"] = bytes;
}
