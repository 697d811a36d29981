/*
 * Draws byte dumps side by side as columns of coloured pixels under their names, and encodes the
 * result as PNG in memory. drawDumps picks one scale for all columns from the largest dump, then
 * colours each pixel from a single byte or from a block of them. Both ways end in byteColour, so a
 * colour means the same at any scale. encodePng takes the finished raster and knows nothing of
 * dumps.
 */
#include "batch/picture.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "batch/picture_font.h"

namespace {

// The values index the counts in blockColour, and their order settles its ties.
enum ByteClass { zero, full, text, other };

ByteClass classOf(uint8_t v) {
  if (v == 0x00) return zero;
  if (v == 0xff) return full;
  if (v >= 0x20 && v <= 0x7e) return text;
  return other;
}

// Nothing is checked here: x and y must lie inside the raster, whose rows follow each other
// without padding, three bytes a pixel.
void put(Raster& r, int x, int y, Rgb c) {
  uint8_t* p = r.rgb.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(r.width) + static_cast<std::size_t>(x)) * 3;
  p[0] = c.r;
  p[1] = c.g;
  p[2] = c.b;
}

// The name in the band above its column; a name too long keeps its end,
// which tells files of one directory apart.
void drawName(Raster& r, int left, const std::string& name) {
  const std::size_t room = pictureColumnWidth / glyphWidth;
  std::string shown = name;
  // The two dots take two of the room characters, so the last room - 2 of the name remain.
  if (shown.size() > room) shown = ".." + shown.substr(shown.size() - (room - 2));
  const int top = (pictureHeader - glyphHeight) / 2;
  for (std::size_t k = 0; k < shown.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(shown[k]);
    if (c < 0x20 || c > 0x7e) c = '?';
    const uint8_t* glyph = asciiGlyphs[c - 0x20];
    // Each glyph row is one byte with its leftmost pixel in the top bit. Clear bits leave the
    // background as it is.
    for (int y = 0; y < glyphHeight; ++y)
      for (int x = 0; x < glyphWidth; ++x)
        if (glyph[y] & (0x80u >> x)) put(r, left + static_cast<int>(k) * glyphWidth + x, top + y, pictureNameColour);
  }
}

// A block's class is the one most of its bytes have (the lower class on a
// tie); the other values show the colour of their mean.
Rgb blockColour(std::span<const uint8_t> block) {
  std::array<uint64_t, 4> counts{};
  uint64_t otherSum = 0;
  for (const uint8_t v : block) {
    const ByteClass c = classOf(v);
    ++counts[c];
    if (c == other) otherSum += v;
  }
  // max_element returns the first of equal counts: for 00 00 41 42 the counts are 2, 0, 2, 0 and
  // zero wins over text.
  const auto most = static_cast<ByteClass>(std::max_element(counts.begin(), counts.end()) - counts.begin());
  switch (most) {
    case zero: return byteColour(0x00);
    case full: return byteColour(0xff);
    case text: return byteColour('A');
    // The divisor cannot be 0 here: other comes last, so it wins only with a count above the rest.
    case other: return byteColour(static_cast<uint8_t>(otherSum / counts[other]));
  }
  return pictureBackground;
}

}  // namespace

Rgb byteColour(uint8_t v) {
  switch (classOf(v)) {
    case zero: return {0, 0, 0};
    case full: return {255, 255, 255};
    case text: return {232, 168, 40};
    case other: break;
  }
  // Spreads the remaining values over shades of blue that stay clear of black. t runs from 56 for
  // 0x01 to 254 for 0xfe, so it fits a byte; 0x80 gives 56 + 99 = 155, the colour (38, 77, 155).
  const unsigned t = 56 + v * 199u / 255u;
  return {static_cast<uint8_t>(t / 4), static_cast<uint8_t>(t / 2), static_cast<uint8_t>(t)};
}

// The result is the smallest power of two that brings maxSize within pictureBytesAtOnePixel
// pixels, and 1 for an empty dump.
uint64_t bytesPerPixel(uint64_t maxSize) {
  uint64_t block = 1;
  while (maxSize > pictureBytesAtOnePixel * block) block *= 2;
  return block;
}

Raster drawDumps(const std::vector<PictureColumn>& columns) {
  uint64_t maxSize = 0;
  for (const PictureColumn& c : columns) maxSize = std::max<uint64_t>(maxSize, c.bytes.size());
  const uint64_t block = bytesPerPixel(maxSize);
  // Rounded up, so a tail shorter than a block still gets a pixel: 10 bytes in blocks of 4 make 3
  // pixels. The minimum of 1 below keeps a row even when all dumps are empty.
  const uint64_t pixels = (maxSize + block - 1) / block;
  const int rows = static_cast<int>(std::max<uint64_t>(1, (pixels + pictureColumnWidth - 1) / pictureColumnWidth));
  const int n = static_cast<int>(std::max<std::size_t>(1, columns.size()));

  Raster r;
  r.width = n * pictureColumnWidth + (n - 1) * pictureGap;
  r.height = pictureHeader + rows;
  r.rgb.resize(static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.height) * 3);
  // Painted first, because the gaps and the space below a shorter dump are not drawn again.
  for (int y = 0; y < r.height; ++y)
    for (int x = 0; x < r.width; ++x) put(r, x, y, pictureBackground);

  for (std::size_t k = 0; k < columns.size(); ++k) {
    const int left = static_cast<int>(k) * (pictureColumnWidth + pictureGap);
    drawName(r, left, columns[k].name);
    const std::span<const uint8_t> bytes = columns[k].bytes;
    const uint64_t count = (bytes.size() + block - 1) / block;
    for (uint64_t i = 0; i < count; ++i) {
      // The last block may be short, and subspan must not reach past the end, hence the minimum.
      const Rgb colour = block == 1 ? byteColour(bytes[i])
                                    : blockColour(bytes.subspan(i * block, std::min<uint64_t>(block, bytes.size() - i * block)));
      put(r, left + static_cast<int>(i % pictureColumnWidth), pictureHeader + static_cast<int>(i / pictureColumnWidth),
          colour);
    }
  }
  return r;
}

std::vector<uint8_t> encodePng(const Raster& raster) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(raster.width);
  image.height = static_cast<png_uint_32>(raster.height);
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // libpng counts the stride in components, not pixels, so a row of RGB is three times the width.
  const png_int_32 stride = raster.width * 3;
  // With no buffer given, libpng only works out the size needed. The second call writes into a
  // buffer of that size and sets size to what it wrote.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, raster.rgb.data(), stride, nullptr))
    throw std::runtime_error(std::string("cannot make the picture: ") + image.message);
  std::vector<uint8_t> bytes(size);
  if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, raster.rgb.data(), stride, nullptr))
    throw std::runtime_error(std::string("cannot make the picture: ") + image.message);
  bytes.resize(size);
  return bytes;
}
