#pragma once
// A picture of dumps side by side: one pixel per byte, 256 pixels a row, each
// dump's name above its column, coloured by what the byte is. Above 256 KiB a
// pixel stands for a block of bytes (a power of two, the same for every
// column) and shows the class most of its bytes have.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct PictureColumn {
  std::string name;
  std::span<const uint8_t> bytes;
};

struct Raster {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // rows top first, three bytes a pixel
};

inline constexpr int pictureColumnWidth = 256;
inline constexpr int pictureGap = 8;          // between the columns
inline constexpr int pictureHeader = 11;      // the band with the names
inline constexpr uint64_t pictureBytesAtOnePixel = 256 * 1024;

// The colours: 00 black, ff white, printable ASCII amber, the other values
// blue, brighter the higher; grey where there is no byte.
struct Rgb {
  uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};
Rgb byteColour(uint8_t value);
inline constexpr Rgb pictureBackground{48, 48, 48};
inline constexpr Rgb pictureNameColour{255, 255, 255};

// Bytes per pixel for dumps of which the largest has maxSize bytes.
uint64_t bytesPerPixel(uint64_t maxSize);

Raster drawDumps(const std::vector<PictureColumn>& columns);

// The raster as a PNG file's bytes (libpng); throws std::runtime_error.
std::vector<uint8_t> encodePng(const Raster& raster);
