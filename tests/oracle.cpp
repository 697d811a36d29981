/*
 * Builds the dump that a wiring would turn back into a given good image. scramble takes the good
 * words in order, asks sourceAddressOf where each belongs, undoes the data stage and writes the
 * word there. Lengths and ranges go unchecked, so the wiring has to fit the image.
 */
#include "tests/oracle.h"

namespace oracle {

// With list {0, 1}, value 01 gives 10: bit 0 lands in the top place.
uint32_t throughList(uint32_t value, const std::vector<int>& list) {
  const int w = static_cast<int>(list.size());
  uint32_t out = 0;
  for (int k = 0; k < w; ++k) out |= ((value >> list[static_cast<std::size_t>(k)]) & 1u) << (w - 1 - k);
  return out;
}

uint32_t sourceAddressOf(const ConversionSettings& wiring, uint32_t j) {
  return (wiring.addressStage ? throughList(j, wiring.addressMap) : j) ^ wiring.addressXor;
}

std::vector<uint8_t> scramble(const std::vector<uint8_t>& good, const ConversionSettings& wiring) {
  const int w = wiring.dataLines;
  const std::size_t wordBytes = w == 16 ? 2 : 1;
  const std::size_t words = good.size() / wordBytes;
  std::vector<uint8_t> out(good.size());
  for (uint32_t j = 0; j < words; ++j) {
    // p has to stay below words for every j, or the writes below land outside out.
    const uint32_t p = sourceAddressOf(wiring, j);
    uint32_t word = good[j * wordBytes];
    if (w == 16) {
      const uint32_t second = good[j * 2 + 1];
      word = wiring.bigEndian ? (word << 8) | second : word | (second << 8);
    }
    word ^= wiring.dataXor;
    uint32_t source = word;
    if (wiring.dataStage) {
      source = 0;
      for (int k = 0; k < w; ++k)
        source |= ((word >> (w - 1 - k)) & 1u) << wiring.dataMap[static_cast<std::size_t>(k)];
    }
    if (w == 16) {
      out[p * 2] = static_cast<uint8_t>(wiring.bigEndian ? source >> 8 : source);
      out[p * 2 + 1] = static_cast<uint8_t>(wiring.bigEndian ? source : source >> 8);
    } else {
      out[p] = static_cast<uint8_t>(source);
    }
  }
  return out;
}

}  // namespace oracle
