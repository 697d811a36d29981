#pragma once
// Numbers as strings of "0" and "1", most significant digit first.
#include <cstdint>
#include <string>
#include <string_view>

using BitString = std::string;

// Leading zeros up to width only when pad is exactly "yes"; width is a minimum.
BitString toBitString(uint16_t value, int width, std::string_view pad);
// "1" adds the weight, anything else nothing; the weight is 16-bit and wraps.
uint16_t fromBitString(std::string_view s);
