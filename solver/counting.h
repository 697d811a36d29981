#pragma once
// Counting helpers both solvers share.

#include <array>
#include <cstdint>
#include <limits>
#include <span>

namespace counting {

// a * b, or ceiling when the product would pass it.
inline uint64_t saturatingProduct(uint64_t a, uint64_t b, uint64_t ceiling = std::numeric_limits<uint64_t>::max()) {
  if (a == 0 || b == 0) return 0;
  if (a > ceiling / b) return ceiling;
  return a * b;
}

inline uint64_t absDiff(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

// The bytes in which two words differ: a byte, or each half of a 16-bit word.
inline uint32_t differ(uint8_t a, uint8_t b) { return a != b ? 1u : 0u; }
inline uint32_t differ(uint16_t a, uint16_t b) {
  const unsigned x = static_cast<unsigned>(a ^ b);
  return ((x & 0xFFu) != 0 ? 1u : 0u) + ((x >> 8) != 0 ? 1u : 0u);
}

// How often each byte value occurs.
inline std::array<uint32_t, 256> byteCounts(std::span<const uint8_t> bytes) {
  std::array<uint32_t, 256> count{};
  for (uint8_t b : bytes) ++count[b];
  return count;
}

}  // namespace counting
