/*
 * Turns image bytes into converted ones through lookup tables, so a range can be read without
 * converting the rest. The constructor folds the data map and its key into byte or word tables and
 * the address map into three tables of ten lines each. at() reads one byte at either width;
 * convert() has its own loops for 8 lines and calls at() for 16. The image is held as a span, so
 * its memory must outlive the Converter.
 */
#include "view/converter.h"

#include <algorithm>

#include "view/engine_tables.h"

namespace {

uint16_t swapBytes(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

// p of every combination of ten lines starting at line `from`.
std::vector<uint32_t> sourcesOfTen(const std::vector<uint32_t>& single, std::size_t from) {
  std::vector<uint32_t> table(1024, 0);
  // Each entry adds its lowest set line to an entry already filled: k = 6 is table[4] with line
  // from + 1. Lines past the end of the map add nothing.
  for (uint32_t k = 1; k < 1024; ++k) {
    const int bit = __builtin_ctz(k);
    const std::size_t line = from + static_cast<std::size_t>(bit);
    table[k] = table[k & (k - 1)] | (line < single.size() ? single[line] : 0);
  }
  return table;
}

}  // namespace

Converter::Converter(std::span<const uint8_t> imageBytes, const ConversionSettings& s) : image(imageBytes) {
  wide = s.dataLines == 16;
  if (wide) {
    const viewtables::WordTables tables = viewtables::wordTables(s.dataMap, s.bigEndian);
    first = tables.first;
    second = tables.second;
    // The key inverts output lines; the tables hold the pair with its first
    // stream byte low, and each key bit goes to the table that feeds it.
    const uint16_t key = s.bigEndian ? swapBytes(static_cast<uint16_t>(s.dataXor)) : static_cast<uint16_t>(s.dataXor);
    // A bit flipped in the table that does not feed it would be stuck at 1 after the or in at().
    uint16_t fromSecond = 0;
    for (const uint16_t v : second) fromSecond = static_cast<uint16_t>(fromSecond | v);
    for (uint16_t& v : first) v = static_cast<uint16_t>(v ^ (key & ~fromSecond));
    for (uint16_t& v : second) v = static_cast<uint16_t>(v ^ (key & fromSecond));
  } else {
    bytes = viewtables::dataTable(s.dataMap);
    for (uint8_t& v : bytes) v = static_cast<uint8_t>(v ^ s.dataXor);
  }
  address = s.addressStage;
  if (address) {
    addressXor = s.addressXor;
    const std::vector<uint32_t> single = viewtables::singleLineSources(s.addressMap);
    low = sourcesOfTen(single, 0);
    middle = sourcesOfTen(single, 10);
    high = sourcesOfTen(single, 20);
  }
}

uint8_t Converter::at(uint64_t a) const {
  if (!wide) return bytes[image[sourceWord(a)]];
  // Both bytes of a word share one source word; the even address takes its low half, the odd one
  // its high half.
  const uint64_t s = 2 * sourceWord(a / 2);
  const auto w = static_cast<uint16_t>(first[image[s]] | second[image[s + 1]]);
  return static_cast<uint8_t>((a & 1) != 0 ? w >> 8 : w & 0xFF);
}

void Converter::convert(uint64_t from, std::size_t count, uint8_t* out) const {
  const uint8_t* in = image.data();
  if (!wide) {
    if (!address) {
      for (std::size_t i = 0; i < count; ++i) out[i] = bytes[in[from + i]];
      return;
    }
    // Within 1024 addresses only the low table changes.
    std::size_t i = 0;
    while (i < count) {
      const uint64_t j = from + i;
      const auto high = static_cast<uint32_t>(j) & ~1023u;
      // The xor with the low table below equals the or in sourceWord() because each line drives a
      // source bit of its own.
      const uint32_t base = (middle[(high >> 10) & 1023u] | this->high[(high >> 20) & 1023u]) ^ addressXor;
      // Runs end at multiples of 1024: from address 1000 the first covers 24 bytes.
      const std::size_t end = std::min<std::size_t>(count, i + (1024 - (j & 1023u)));
      const uint32_t* lowTable = low.data();
      for (uint32_t k = static_cast<uint32_t>(j & 1023u); i < end; ++i, ++k) out[i] = bytes[in[base ^ lowTable[k]]];
    }
    return;
  }
  for (std::size_t i = 0; i < count; ++i) out[i] = at(from + i);
}
