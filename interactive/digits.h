#pragma once
// Reordering the digits of a BitString by a table of digit positions.

#include <vector>

#include "interactive/bitstring.h"

// The string whose digit k (from 1) is digit positions[k - 1] of s. A position
// outside s names no digit and gives "0".
inline BitString pickDigits(const BitString& s, const std::vector<int>& positions) {
  BitString t;
  t.reserve(positions.size());
  for (const int q : positions)
    t.push_back(q >= 1 && q <= static_cast<int>(s.size()) ? s[static_cast<std::size_t>(q) - 1] : '0');
  return t;
}
