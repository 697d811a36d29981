#pragma once
// One image for several chips and back: the bytes of a wide bus dealt out
// to its chips (interleaving), a large image cut into consecutive chips, and
// the two halves of every byte for 4-bit PROMs. Each join undoes its split
// exactly. The callers check the sizes; the functions throw
// std::invalid_argument for sizes that do not fit.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

using ImageParts = std::vector<std::vector<uint8_t>>;

// Makes the zero-filled buffers that results go into. A face may give one
// that asks the system for huge pages: first touches of 4 KiB pages cost
// more than the cutting itself.
using MakeBuffer = std::vector<uint8_t> (*)(std::size_t size);
std::vector<uint8_t> plainBuffer(std::size_t size);

// Groups of `width` bytes, group g to part g mod parts; the size must be a
// multiple of parts * width.
ImageParts splitInterleaved(std::span<const uint8_t> image, std::size_t parts, std::size_t width,
                            MakeBuffer make = plainBuffer);
// Equal consecutive parts; the size must be a multiple of parts.
ImageParts splitConsecutive(std::span<const uint8_t> image, std::size_t parts, MakeBuffer make = plainBuffer);
// The high and the low four bits of every byte, each in the low half of its
// part's byte (the upper halves clear).
ImageParts splitNibbles(std::span<const uint8_t> image, MakeBuffer make = plainBuffer);

// The same into buffers the caller holds, each part's share of the image
// (one per part; each of the image's size for the nibbles), so that a long
// image can be cut a block at a time into the same buffers.
void splitInterleavedInto(std::span<const uint8_t> image, std::size_t width, std::span<uint8_t* const> parts);
void splitNibblesInto(std::span<const uint8_t> image, uint8_t* high, uint8_t* low);

// Parts of one size.
std::vector<uint8_t> joinInterleaved(std::span<const std::vector<uint8_t>> parts, std::size_t width,
                                     MakeBuffer make = plainBuffer);
// Any sizes, one after the other.
std::vector<uint8_t> joinConsecutive(std::span<const std::vector<uint8_t>> parts, MakeBuffer make = plainBuffer);
// A high and a low part of one size; the upper half of each of their bytes
// is not looked at (a 4-bit PROM reads as anything there).
std::vector<uint8_t> joinNibbles(std::span<const uint8_t> high, std::span<const uint8_t> low,
                                 MakeBuffer make = plainBuffer);
