#include "engine/split_join.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

// Groups of a width known to the compiler, so that each copy is one move.
template <std::size_t Width>
void deal(const uint8_t* in, std::size_t groups, std::size_t parts, uint8_t* const* out) {
  for (std::size_t g = 0; g < groups; ++g) {
    uint8_t* to = out[g % parts] + (g / parts) * Width;
    std::memcpy(to, in + g * Width, Width);
  }
}

// Single bytes to a 16- or 32-bit board's chips: a row of the image at a time.
template <std::size_t Parts>
void dealBytes(const uint8_t* in, std::size_t rows, uint8_t* const* out) {
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t p = 0; p < Parts; ++p) out[p][r] = in[r * Parts + p];
}

template <std::size_t Parts>
void gatherBytes(const uint8_t* const* in, std::size_t rows, uint8_t* out) {
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t p = 0; p < Parts; ++p) out[r * Parts + p] = in[p][r];
}

}  // namespace

ImageParts splitInterleaved(std::span<const uint8_t> image, std::size_t parts, std::size_t width) {
  if (parts == 0 || width == 0 || image.size() % (parts * width) != 0)
    throw std::invalid_argument("the image does not divide into the parts");
  const std::size_t rows = image.size() / (parts * width);
  ImageParts out(parts, std::vector<uint8_t>(rows * width));
  std::vector<uint8_t*> to;
  for (auto& part : out) to.push_back(part.data());
  if (width == 1 && parts == 2) {
    dealBytes<2>(image.data(), rows, to.data());
  } else if (width == 1 && parts == 4) {
    dealBytes<4>(image.data(), rows, to.data());
  } else if (width == 2) {
    deal<2>(image.data(), rows * parts, parts, to.data());
  } else if (width == 4) {
    deal<4>(image.data(), rows * parts, parts, to.data());
  } else {
    for (std::size_t g = 0; g < rows * parts; ++g)
      std::memcpy(to[g % parts] + (g / parts) * width, image.data() + g * width, width);
  }
  return out;
}

ImageParts splitConsecutive(std::span<const uint8_t> image, std::size_t parts) {
  if (parts == 0 || image.size() % parts != 0) throw std::invalid_argument("the image does not divide into the parts");
  const std::size_t size = image.size() / parts;
  ImageParts out;
  for (std::size_t p = 0; p < parts; ++p)
    out.emplace_back(image.begin() + static_cast<std::ptrdiff_t>(p * size),
                     image.begin() + static_cast<std::ptrdiff_t>((p + 1) * size));
  return out;
}

ImageParts splitNibbles(std::span<const uint8_t> image) {
  ImageParts out(2, std::vector<uint8_t>(image.size()));
  for (std::size_t i = 0; i < image.size(); ++i) {
    out[0][i] = static_cast<uint8_t>(image[i] >> 4);
    out[1][i] = static_cast<uint8_t>(image[i] & 0x0F);
  }
  return out;
}

std::vector<uint8_t> joinInterleaved(std::span<const std::vector<uint8_t>> parts, std::size_t width) {
  if (parts.empty() || width == 0) throw std::invalid_argument("no parts to join");
  const std::size_t size = parts[0].size();
  for (const auto& part : parts)
    if (part.size() != size) throw std::invalid_argument("the parts differ in size");
  if (size % width != 0) throw std::invalid_argument("a part is not whole groups");
  const std::size_t count = parts.size();
  const std::size_t rows = size / width;
  std::vector<uint8_t> out(size * count);
  std::vector<const uint8_t*> from;
  for (const auto& part : parts) from.push_back(part.data());
  if (width == 1 && count == 2) {
    gatherBytes<2>(from.data(), rows, out.data());
  } else if (width == 1 && count == 4) {
    gatherBytes<4>(from.data(), rows, out.data());
  } else {
    for (std::size_t g = 0; g < rows * count; ++g)
      std::memcpy(out.data() + g * width, from[g % count] + (g / count) * width, width);
  }
  return out;
}

std::vector<uint8_t> joinConsecutive(std::span<const std::vector<uint8_t>> parts) {
  std::size_t total = 0;
  for (const auto& part : parts) total += part.size();
  std::vector<uint8_t> out;
  out.reserve(total);
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::vector<uint8_t> joinNibbles(std::span<const uint8_t> high, std::span<const uint8_t> low) {
  if (high.size() != low.size()) throw std::invalid_argument("the halves differ in size");
  std::vector<uint8_t> out(high.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>((high[i] & 0x0F) << 4 | (low[i] & 0x0F));
  return out;
}
