// Reading and writing map lists.

#include "batch/map_list.h"

#include <cctype>

bool parseMapList(std::string_view text, std::vector<int>& map, std::string& error) {
  map.clear();
  std::size_t i = 0;
  const auto blank = [&](std::size_t at) { return at < text.size() && std::isspace(static_cast<unsigned char>(text[at])); };
  while (blank(i)) ++i;
  while (i < text.size()) {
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
      if (value > 999) {
        error = "a number too large for a line";
        return false;
      }
      ++i;
    }
    map.push_back(static_cast<int>(value));
    while (blank(i)) ++i;
    if (i < text.size() && text[i] == ',') {
      ++i;
      while (blank(i)) ++i;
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

std::string formatMapList(std::span<const int> map) {
  std::string text;
  for (const int line : map) {
    if (!text.empty()) text += ',';
    text += std::to_string(line);
  }
  return text;
}
