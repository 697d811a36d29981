// Reading and writing map lists.

#include "batch/map_list.h"

#include <cctype>
#include <cstdio>

#include "engine/engine.h"

// Checks only the form of the list; range and repeats are for mapProblem to explain. After a
// failure map holds the entries read so far and must not be used.
bool parseMapList(std::string_view text, std::vector<int>& map, std::string& error) {
  map.clear();
  std::size_t i = 0;
  const auto blank = [&](std::size_t at) { return at < text.size() && std::isspace(static_cast<unsigned char>(text[at])); };
  while (blank(i)) ++i;
  while (i < text.size()) {
    // Each turn of the loop starts where an entry must begin, so a comma here is a leading one or
    // the second of two, as in "3,,1".
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
      if (text[i] == ',') {
        error = "an empty entry (two commas, or a comma at the start)";
      } else {
        error.assign(1, '"');
        error += text[i];
        error += "\" is not a digit: write numbers separated by commas or blanks";
      }
      return false;
    }
    long value = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      value = value * 10 + (text[i] - '0');
      // Checked after each digit, so that value cannot overflow however long the number is: 999
      // passes, 1000 stops.
      if (value > 999) {
        error = "a number too large for a line";
        return false;
      }
      ++i;
    }
    map.push_back(static_cast<int>(value));
    while (blank(i)) ++i;
    // The comma is optional, so "2 1 0" and "2,1,0" give the same map.
    if (i < text.size() && text[i] == ',') {
      ++i;
      while (blank(i)) ++i;
      // Without this test the loop would simply end and "2,1," would pass as two entries.
      if (i == text.size()) {
        error = "a comma at the end";
        return false;
      }
    }
  }
  if (map.empty()) {
    error = "no entries";
    return false;
  }
  return true;
}

// No blanks are written, so the list stays one word on a command line.
std::string formatMapList(std::span<const int> map) {
  std::string text;
  for (const int line : map) {
    if (!text.empty()) text += ',';
    text += std::to_string(line);
  }
  return text;
}

// value is set only on success. bits may be at most 32, the width of the key.
bool parseHexKey(std::string_view text, int bits, uint32_t& value, std::string& error) {
  std::string_view digits = text;
  // "0x" alone is too short to be cut and fails below at its "x".
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.remove_prefix(2);
  if (digits.empty()) {
    error = "needs hexadecimal digits, e.g. 80 or 0x80";
    return false;
  }
  uint64_t number = 0;
  for (const char c : digits) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) {
      error.clear();
      error.push_back('"');
      error.append(text);
      error.append("\" is not a hexadecimal number, e.g. 80 or 0x80");
      return false;
    }
    number = number * 16 + static_cast<uint64_t>(digit);
    // Tested after each digit, which also keeps number from overflowing. With 8 bits, "1FF" grows
    // 1, 31, 511, and 511 >> 8 is 1, so it is refused; leading zeros do no harm.
    if (number >> bits) {
      // Appended, not concatenated: g++ 12 warns falsely on "x" + string.
      error.clear();
      error.push_back('0');
      error.push_back('x');
      error.append(digits);
      error.append(" has bits above the " + std::to_string(bits) + " lines (the highest key is " +
                   formatHexKey(static_cast<uint32_t>((uint64_t{1} << bits) - 1)) + ")");
      return false;
    }
  }
  value = static_cast<uint32_t>(number);
  return true;
}

std::string formatHexKey(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(value));
  return text;
}

namespace {

// Highest line first, as map lists are written: 4 lines give "3,2,1,0".
std::string identityList(int lines) {
  std::vector<int> map;
  for (int line = lines - 1; line >= 0; --line) map.push_back(line);
  return formatMapList(map);
}

}  // namespace

// Call this only for a map already known to be wrong, since it returns a complaint in every case.
// The length comes first because the later messages rely on it.
std::string mapProblem(const std::vector<int>& map, int lines, const std::string& origin, char lineLetter,
                       const std::string& lengthReason) {
  if (static_cast<int>(map.size()) != lines)
    return origin + " has " + std::to_string(map.size()) + (map.size() == 1 ? " entry" : " entries") +
           "; it needs one for each of the " + lengthReason + ", " + lineLetter + std::to_string(lines - 1) +
           " first (" + identityList(lines) + " changes nothing)";
  const MapFault fault = mapFault(map, lines);
  if (fault.outOfRange >= 0)
    return origin + " names line " + std::to_string(fault.outOfRange) + ", which does not exist: the lines are 0 to " +
           std::to_string(lines - 1);
  return origin + " names line " + std::to_string(fault.repeated) + " twice and line " + std::to_string(fault.missing) +
         " not at all; each of 0 to " + std::to_string(lines - 1) + " must appear once";
}
