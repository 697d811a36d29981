/*
 * Cuts an image into buffers and puts buffers back together, by groups of bytes dealt in turn, by
 * consecutive blocks or by the halves of each byte. The interleaved functions check sizes first,
 * then pick a loop made for the width and part count, or a general one. The interleaved and nibble
 * splits that return parts get buffers from make and hand bare pointers to the Into variants.
 * Joins use the same index arithmetic with source and target exchanged.
 */
#include "engine/split_join.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace {

// Groups of a width known to the compiler, so that each copy is one move.
template <std::size_t Width>
void deal(const uint8_t* in, std::size_t groups, std::size_t parts, uint8_t* const* out) {
  // Part g % parts takes the group, after the g / parts groups it already has. With two parts of
  // width 2, group 5 is image bytes 10 and 11 and lands in part 1 at offset 4.
  for (std::size_t g = 0; g < groups; ++g) {
    uint8_t* to = out[g % parts] + (g / parts) * Width;
    std::memcpy(to, in + g * Width, Width);
  }
}

// Single bytes to a 16- or 32-bit board's chips, a row of the image at a
// time. g++ does not vectorise the strided loads, so on little-endian
// machines eight bytes at a time are taken apart in a 64-bit word: byte k of
// the word is image byte k.
uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
void store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// Bytes 0, 2, 4, 6 of v in the low four bytes.
uint64_t evenBytes(uint64_t v) {
  // Each step halves the gaps: 0x7766554433221100 is masked to 0x0066004400220000, folds to
  // 0x0000664400002200 and ends as 0x66442200.
  v &= 0x00FF00FF00FF00FFull;
  v = (v | v >> 8) & 0x0000FFFF0000FFFFull;
  return (v | v >> 16) & 0x00000000FFFFFFFFull;
}

// Bytes 0 and 4 of v in the low two bytes.
uint64_t everyFourthByte(uint64_t v) {
  // The same input keeps 0x44 and 0x00 here, and the shift by 24 sets byte 4 beside byte 0:
  // 0x4400.
  v &= 0x000000FF000000FFull;
  return (v | v >> 24) & 0xFFFFull;
}

void dealBytes2(const uint8_t* __restrict in, std::size_t rows, uint8_t* __restrict a, uint8_t* __restrict b) {
  std::size_t r = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // A round reads 16 image bytes, so it needs eight whole rows; the loop below takes the
    // remaining rows, or all of them on a big-endian machine.
    for (; r + 8 <= rows; r += 8) {
      const uint64_t x = load64(in + 2 * r), y = load64(in + 2 * r + 8);
      store64(a + r, evenBytes(x) | evenBytes(y) << 32);
      // The shift by 8 moves the odd bytes to the even places, where evenBytes picks them up.
      store64(b + r, evenBytes(x >> 8) | evenBytes(y >> 8) << 32);
    }
  }
  for (; r < rows; ++r) {
    a[r] = in[2 * r];
    b[r] = in[2 * r + 1];
  }
}

void dealBytes4(const uint8_t* __restrict in, std::size_t rows, uint8_t* __restrict a, uint8_t* __restrict b,
                uint8_t* __restrict c, uint8_t* __restrict d) {
  std::size_t r = 0;
  if constexpr (std::endian::native == std::endian::little) {
    uint8_t* const out[4] = {a, b, c, d};
    for (; r + 8 <= rows; r += 8) {
      const uint64_t w[4] = {load64(in + 4 * r), load64(in + 4 * r + 8), load64(in + 4 * r + 16),
                             load64(in + 4 * r + 24)};
      // Shifting by 8 * p brings byte p of both rows in a word to places 0 and 4, so each word
      // yields two bytes for part p and the four words fill eight in row order.
      for (int p = 0; p < 4; ++p)
        store64(out[p] + r, everyFourthByte(w[0] >> (8 * p)) | everyFourthByte(w[1] >> (8 * p)) << 16 |
                                everyFourthByte(w[2] >> (8 * p)) << 32 | everyFourthByte(w[3] >> (8 * p)) << 48);
    }
  }
  for (; r < rows; ++r) {
    a[r] = in[4 * r];
    b[r] = in[4 * r + 1];
    c[r] = in[4 * r + 2];
    d[r] = in[4 * r + 3];
  }
}

void gatherBytes2(const uint8_t* __restrict a, const uint8_t* __restrict b, std::size_t rows,
                  uint8_t* __restrict out) {
  for (std::size_t r = 0; r < rows; ++r) {
    out[2 * r] = a[r];
    out[2 * r + 1] = b[r];
  }
}

void gatherBytes4(const uint8_t* __restrict a, const uint8_t* __restrict b, const uint8_t* __restrict c,
                  const uint8_t* __restrict d, std::size_t rows, uint8_t* __restrict out) {
  for (std::size_t r = 0; r < rows; ++r) {
    out[4 * r] = a[r];
    out[4 * r + 1] = b[r];
    out[4 * r + 2] = c[r];
    out[4 * r + 3] = d[r];
  }
}

}  // namespace

std::vector<uint8_t> plainBuffer(std::size_t size) { return std::vector<uint8_t>(size); }

void splitInterleavedInto(std::span<const uint8_t> image, std::size_t width, std::span<uint8_t* const> to) {
  const std::size_t parts = to.size();
  // The zero tests come first, as a remainder by zero is undefined. An empty image passes and
  // writes nothing. Bare pointers carry no size: each buffer must hold image.size() / parts bytes.
  if (parts == 0 || width == 0 || image.size() % (parts * width) != 0)
    throw std::invalid_argument("the image does not divide into the parts");
  const std::size_t rows = image.size() / (parts * width);
  if (width == 1 && parts == 2) {
    dealBytes2(image.data(), rows, to[0], to[1]);
  } else if (width == 1 && parts == 4) {
    dealBytes4(image.data(), rows, to[0], to[1], to[2], to[3]);
  } else if (width == 2) {
    deal<2>(image.data(), rows * parts, parts, to.data());
  } else if (width == 4) {
    deal<4>(image.data(), rows * parts, parts, to.data());
  } else {
    for (std::size_t g = 0; g < rows * parts; ++g)
      std::memcpy(to[g % parts] + (g / parts) * width, image.data() + g * width, width);
  }
}

ImageParts splitInterleaved(std::span<const uint8_t> image, std::size_t parts, std::size_t width, MakeBuffer make) {
  // Checked here as well, since the buffer size below is divided by parts before
  // splitInterleavedInto can refuse.
  if (parts == 0 || width == 0 || image.size() % (parts * width) != 0)
    throw std::invalid_argument("the image does not divide into the parts");
  ImageParts out;
  for (std::size_t p = 0; p < parts; ++p) out.push_back(make(image.size() / parts));
  std::vector<uint8_t*> to;
  for (auto& part : out) to.push_back(part.data());
  splitInterleavedInto(image, width, to);
  return out;
}

ImageParts splitConsecutive(std::span<const uint8_t> image, std::size_t parts, MakeBuffer make) {
  if (parts == 0 || image.size() % parts != 0) throw std::invalid_argument("the image does not divide into the parts");
  const std::size_t size = image.size() / parts;
  ImageParts out;
  for (std::size_t p = 0; p < parts; ++p) {
    out.push_back(make(size));
    std::copy_n(image.data() + p * size, size, out.back().data());
  }
  return out;
}

void splitNibblesInto(std::span<const uint8_t> image, uint8_t* high, uint8_t* low) {
  // 0xA7 gives 0x0A and 0x07. The image byte is read again after high[i] is written, so high must
  // not be the image's own memory.
  for (std::size_t i = 0; i < image.size(); ++i) {
    high[i] = static_cast<uint8_t>(image[i] >> 4);
    low[i] = static_cast<uint8_t>(image[i] & 0x0F);
  }
}

ImageParts splitNibbles(std::span<const uint8_t> image, MakeBuffer make) {
  ImageParts out;
  out.push_back(make(image.size()));
  out.push_back(make(image.size()));
  splitNibblesInto(image, out[0].data(), out[1].data());
  return out;
}

std::vector<uint8_t> joinInterleaved(std::span<const std::vector<uint8_t>> parts, std::size_t width, MakeBuffer make) {
  if (parts.empty() || width == 0) throw std::invalid_argument("no parts to join");
  const std::size_t size = parts[0].size();
  // Offsets below follow from the first part's size, so a shorter part would be read past its end.
  for (const auto& part : parts)
    if (part.size() != size) throw std::invalid_argument("the parts differ in size");
  if (size % width != 0) throw std::invalid_argument("a part is not whole groups");
  const std::size_t count = parts.size();
  const std::size_t rows = size / width;
  std::vector<uint8_t> out = make(size * count);
  std::vector<const uint8_t*> from;
  for (const auto& part : parts) from.push_back(part.data());
  if (width == 1 && count == 2) {
    gatherBytes2(from[0], from[1], rows, out.data());
  } else if (width == 1 && count == 4) {
    gatherBytes4(from[0], from[1], from[2], from[3], rows, out.data());
  } else {
    // With three parts of width 1, output byte 7 is byte 2 of part 1.
    for (std::size_t g = 0; g < rows * count; ++g)
      std::memcpy(out.data() + g * width, from[g % count] + (g / count) * width, width);
  }
  return out;
}

std::vector<uint8_t> joinConsecutive(std::span<const std::vector<uint8_t>> parts, MakeBuffer make) {
  std::size_t total = 0;
  for (const auto& part : parts) total += part.size();
  std::vector<uint8_t> out = make(total);
  std::size_t at = 0;
  for (const auto& part : parts) {
    // make must return at least total bytes, as the copy does not grow the buffer.
    std::copy(part.begin(), part.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    at += part.size();
  }
  return out;
}

std::vector<uint8_t> joinNibbles(std::span<const uint8_t> high, std::span<const uint8_t> low, MakeBuffer make) {
  if (high.size() != low.size()) throw std::invalid_argument("the halves differ in size");
  std::vector<uint8_t> out = make(high.size());
  // The masks drop whatever the upper halves hold: 0xFA and 0xF7 give 0xA7.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>((high[i] & 0x0F) << 4 | (low[i] & 0x0F));
  return out;
}
