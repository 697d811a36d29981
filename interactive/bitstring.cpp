/*
 * Converts 16-bit numbers to binary text and back, so that the address stage can reorder address
 * lines as characters.
 */
#include "interactive/bitstring.h"

#include <algorithm>

BitString toBitString(uint16_t value, int width, std::string_view pad) {
  BitString digits;
  unsigned rest = value;
  while (rest > 1) {
    digits.push_back(rest % 2 == 1 ? '1' : '0');
    rest /= 2;
  }
  // The last quotient is 0 or 1, so value 0 still gives one digit; 6 collects "011", reversed to
  // "110".
  digits.push_back(rest == 1 ? '1' : '0');
  std::reverse(digits.begin(), digits.end());
  if (pad == "yes" && static_cast<int>(digits.size()) < width)
    digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
  return digits;
}

uint16_t fromBitString(std::string_view s) {
  uint16_t total = 0;
  uint16_t weight = 1;
  for (auto it = s.rbegin(); it != s.rend(); ++it) {
    if (*it == '1') total = static_cast<uint16_t>(total + weight);
    weight = static_cast<uint16_t>(weight * 2);
  }
  return total;
}
