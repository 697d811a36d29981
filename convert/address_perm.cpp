// Reordering the bytes of the image by permuting the bits of their addresses:
// output byte j is input byte p(j), p(j) being j with its address lines
// rearranged by the address-line map.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "app/program_state.h"
#include "console/console.h"
#include "convert/bitstring.h"
#include "convert/chain.h"
#include "convert/digits.h"
#include "convert/stages.h"
#include "files/bytefile.h"
#include "files/runtime_error.h"

namespace {

constexpr CodePlace openInputPlace{0x0006, 0x0082};
constexpr CodePlace createTargetPlace{0x0006, 0x00A9};
constexpr CodePlace imageEndPlace{0x0006, 0x01D4};
constexpr CodePlace imageReadPlace{0x0006, 0x01F2};
constexpr CodePlace closeInputPlace{0x0006, 0x0219};
constexpr CodePlace fetchPlace{0x0006, 0x0244};
constexpr CodePlace writePlace{0x0006, 0x0287};
constexpr CodePlace closeTargetPlace{0x0006, 0x02AE};

// Output addresses are handed to the digit routines as 16-bit numbers, so
// p repeats with this period for the addresses above.
constexpr uint32_t addressPeriod = 65536;

// Where the progress window shows the per cent done and the bytes written.
constexpr int percentColumn = 33;
constexpr int countColumn = 51;
constexpr int progressRow = 18;

// The per cent of the image done before byte j, halves rounded up.
int32_t percentDone(uint32_t j, uint32_t size) {
  return static_cast<int32_t>(std::floor(static_cast<double>(j) / size * 100 + 0.5));
}

// The first address after j with a higher per cent, or size. The per cent
// never falls as j grows, so between two changes it need not be worked out.
uint32_t nextPercentChange(uint32_t j, uint32_t size) {
  const int32_t now = percentDone(j, size);
  uint32_t same = j, higher = size;
  while (higher - same > 1) {
    const uint32_t middle = same + (higher - same) / 2;
    if (percentDone(middle, size) > now)
      higher = middle;
    else
      same = middle;
  }
  return higher;
}

// The number after "Kb:" is j itself. It goes up by one for every byte, so
// an update writes only the digits that the carry reached; the line reads at
// every moment as if the whole number had been written again.
struct ByteCounter {
  std::array<char, 10> digits{'0'};
  std::size_t length = 1;
};

// Adds one; the result is the position of the first digit that changed.
std::size_t advance(ByteCounter& counter) {
  std::size_t i = counter.length;
  while (i > 0 && counter.digits[i - 1] == '9') counter.digits[--i] = '0';
  if (i > 0) {
    ++counter.digits[i - 1];
    return i - 1;
  }
  std::copy_backward(counter.digits.begin(), counter.digits.begin() + counter.length,
                     counter.digits.begin() + counter.length + 1);
  counter.digits[0] = '1';
  ++counter.length;
  return 0;
}

void showCounter(const ByteCounter& counter, std::size_t from) {
  moveCursor(countColumn + static_cast<int>(from), progressRow);
  writeText(std::string_view(counter.digits.data() + from, counter.length - from));
}

// p(j) as the digits give it: the n digits of j reordered by the positions.
uint16_t sourceAddressOf(uint32_t j, int n, const std::vector<int>& positions) {
  return fromBitString(pickDigits(toBitString(static_cast<uint16_t>(j), n, "yes"), positions));
}

// p(j) for j = 0 .. count - 1. Below 2^n every digit of p(j) is one digit of
// j, so p(j) is the union of p(2^i) over the bits i set in j: the digits are
// worked out for the n single lines, and every other address is put together
// from them. An address of more than n digits (a source larger than its
// lines) is worked out on its own digits.
std::vector<uint16_t> sourceAddressTable(int n, const std::vector<int>& positions, uint32_t count) {
  const uint32_t lineSpan = n >= 16 ? addressPeriod : uint32_t{1} << n;
  std::vector<uint16_t> single(static_cast<std::size_t>(std::min(n, 16)));
  for (std::size_t i = 0; i < single.size(); ++i) single[i] = sourceAddressOf(uint32_t{1} << i, n, positions);
  // p(0) is 0: every digit of 0 is a zero.
  std::vector<uint16_t> table(count);
  for (uint32_t j = 1; j < count; ++j) {
    if (j < lineSpan) {
      const uint32_t lowest = j & (0u - j);
      table[j] = table[j ^ lowest] | single[static_cast<std::size_t>(std::countr_zero(lowest))];
    } else {
      table[j] = sourceAddressOf(j, n, positions);
    }
  }
  return table;
}

}  // namespace

void addressPermStage() {
  const int n = state.addressBits;
  // Entry k (line A(n-k)) takes line addressMap[k] of j, which stands at
  // digit n - addressMap[k] of j's n digits.
  std::vector<int> positions;
  for (int k = 1; k <= n; ++k) positions.push_back(n - state.addressMap[k]);
  const uint32_t size = state.sourceSize > 0 ? static_cast<uint32_t>(state.sourceSize) : 0;

  const std::vector<uint16_t> sourceAddress = sourceAddressTable(n, positions, std::min(size, addressPeriod));
  // How much of the input the output can ever ask for.
  std::size_t needed = 0;
  for (const uint16_t p : sourceAddress) needed = std::max<std::size_t>(needed, p + 1u);

  assignFile(state.inFile, addressPermInputName());
  openForReading(state.inFile, openInputPlace);
  assignFile(state.outFile, state.targetName);
  createForWriting(state.outFile, createTargetPlace, CreateMode::followLinks);

  // The image is read once, as far as the map reaches (at most 64 KiB); a
  // shorter input shows only at the first address beyond its end.
  std::vector<uint8_t> image;
  image.reserve(needed);
  while (image.size() < needed && !atEnd(state.inFile, imageEndPlace)) {
    state.ioBuffer[1] = readByte(state.inFile, imageReadPlace);
    image.push_back(state.ioBuffer[1]);
  }
  closeFile(state.inFile, closeInputPlace);

  // Before every byte: the per cent, written again when it changes, and j.
  uint32_t percentChange = 0;
  ByteCounter counter;
  for (uint32_t j = 0; j < size; ++j) {
    if (j == percentChange) {
      moveCursor(percentColumn, progressRow);
      writeNumber(percentDone(j, size));
      writeChar('%');
      percentChange = nextPercentChange(j, size);
    }
    showCounter(counter, j == 0 ? 0 : advance(counter));
    const uint16_t p = sourceAddress[j % addressPeriod];
    if (p >= image.size()) runtimeError(errReadPastEnd, fetchPlace);
    state.ioBuffer[1] = image[p];
    writeByte(state.outFile, state.ioBuffer[1], writePlace);
  }

  closeFile(state.outFile, closeTargetPlace);
}
