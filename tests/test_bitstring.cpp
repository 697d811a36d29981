#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "interactive/bitstring.h"

namespace {

struct ToCase {
  uint16_t value;
  int width;
  const char* pad;
  const char* digits;
};

TEST(BitString, ToBitStringPadsOnlyForExactYesAndNeverCuts) {
  const ToCase cases[] = {
      {0, 8, "yes", "00000000"},
      {0, 8, "no", "0"},
      {1, 0, "yes", "1"},
      {6, 8, "yes", "00000110"},
      {6, 8, "no", "110"},
      {16, 8, "no", "10000"},
      {300, 8, "yes", "100101100"},
      {5, 8, "Yes", "101"},
      {5, 8, "yes ", "101"},
      {5, 8, "", "101"},
      {65535, 16, "yes", "1111111111111111"},
      {1024, 11, "yes", "10000000000"},
      {3, 11, "yes", "00000000011"},
  };
  for (const ToCase& c : cases)
    EXPECT_EQ(toBitString(c.value, c.width, c.pad), c.digits)
        << "value " << c.value << ", width " << c.width << ", pad \"" << c.pad << "\"";
}

TEST(BitString, FromBitStringCountsOnlyOnesWithSixteenBitWeight) {
  const struct {
    std::string digits;
    uint16_t value;
  } cases[] = {
      {"00000110", 6}, {"110", 6},  {"", 0},
      {"0001", 1},     {"1x1", 5},  {std::string(17, '1'), 65535},
      {"1" + std::string(16, '0'), 0},
      {"11" + std::string(16, '0'), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(fromBitString(c.digits), c.value) << '"' << c.digits << '"';
}

TEST(BitString, RoundTripForEveryValueAndWidth) {
  for (int width = 0; width <= 16; ++width) {
    for (unsigned v = 0; v <= 65535; ++v) {
      const auto value = static_cast<uint16_t>(v);
      const BitString padded = toBitString(value, width, "yes");
      const BitString bare = toBitString(value, width, "no");
      const int digits = v < 2 ? 1 : 32 - __builtin_clz(v);
      if (fromBitString(padded) != value || padded.size() != static_cast<std::size_t>(std::max(digits, width)) ||
          bare.size() != static_cast<std::size_t>(digits)) {
        ADD_FAILURE() << "value " << v << ", width " << width << ": \"" << padded << "\", \"" << bare << '"';
        return;
      }
    }
  }
}

}  // namespace
