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

#include "files/bytefile.h"
#include "files/fault.h"
#include "interactive/bitstring.h"
#include "interactive/chain.h"
#include "interactive/digits.h"
#include "interactive/program_state.h"
#include "interactive/progress_window.h"
#include "interactive/stages.h"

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

void addressPermStage() { addressPermStageWith(progressWindow()); }

void addressPermStageWith(ProgressSink& progress) {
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
  const StageOutput output = targetOutput();
  assignFile(state.outFile, output.name);
  createForWriting(state.outFile, createTargetPlace, output.mode);

  // The image is read once, as far as the map reaches (at most 64 KiB); a
  // shorter input shows only at the first address beyond its end.
  std::vector<uint8_t> image;
  image.reserve(needed);
  while (image.size() < needed && !atEnd(state.inFile, imageEndPlace)) {
    state.ioBuffer[1] = readByte(state.inFile, imageReadPlace);
    image.push_back(state.ioBuffer[1]);
  }
  closeFile(state.inFile, closeInputPlace);

  progress.stageStarted(3, size);
  for (uint32_t j = 0; j < size; ++j) {
    progress.advanced(j);
    const uint16_t p = sourceAddress[j % addressPeriod];
    if (p >= image.size()) runtimeError(errReadPastEnd, fetchPlace);
    state.ioBuffer[1] = image[p];
    writeByte(state.outFile, state.ioBuffer[1], writePlace);
  }

  closeFile(state.outFile, closeTargetPlace);
}
