/*
 * Converts strings between UTF-8 and code page 866 at run time, one character per step.
 */
#include "files/cp866.h"

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // U+0416 gives 0xD0 0x96: the top bits 0x10, then the low six 0x16.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string utf8ToCp866(std::string_view utf8) {
  std::string out;
  std::size_t i = 0;
  while (i < utf8.size()) {
    // decodeUtf8 moves i even past a malformed byte, whose U+FFFD the page lacks, so it is
    // dropped.
    if (const auto b = unicodeToCp866(decodeUtf8(utf8, i))) out += static_cast<char>(*b);
  }
  return out;
}

std::string cp866ToUtf8(std::string_view cp866, bool glyphs) {
  std::string out;
  for (const char ch : cp866) {
    // Unsigned, or bytes from 0x80 could index below the table.
    const auto b = static_cast<unsigned char>(ch);
    if (!glyphs && b < 0x20)
      out += ch;
    else
      appendUtf8(out, cp866ToUnicode[b]);
  }
  return out;
}
