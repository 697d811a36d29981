#pragma once
// The converted image byte by byte, without converting the whole of it: the
// screen asks for the bytes it shows, the difference count and the searches
// walk it in blocks. Built for one wiring; a change of wiring builds a new
// one (a few kilobytes of tables, microseconds).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/engine.h"

class Converter {
 public:
  // settings: forward, no rounding, a data map of dataLines entries; an
  // address map when addressStage (the image then has 2^n words).
  Converter(std::span<const uint8_t> image, const ConversionSettings& settings);

  uint64_t size() const { return image.size(); }
  uint8_t at(uint64_t address) const;
  // Bytes first .. first + count - 1 of the converted image into out (the
  // range lies within the image).
  void convert(uint64_t first, std::size_t count, uint8_t* out) const;

 private:
  uint64_t sourceWord(uint64_t word) const {
    if (!address) return word;
    const auto j = static_cast<uint32_t>(word);
    return (low[j & 1023u] | middle[(j >> 10) & 1023u] | high[(j >> 20) & 1023u]) ^ addressXor;
  }

  std::span<const uint8_t> image;
  bool wide = false;
  std::array<uint8_t, 256> bytes{};
  std::array<uint16_t, 256> first{}, second{};
  bool address = false;
  uint32_t addressXor = 0;
  // p(j) of ten lines at a time: p is an or over the lines set in j.
  std::vector<uint32_t> low, middle, high;
};
