// Reordering the bytes of the image by permuting the bits of their addresses:
// output byte j is input byte p(j), p(j) being j with its address lines
// rearranged by the address-line map.

#include <algorithm>
#include <cmath>
#include <cstdint>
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

// Where the progress window shows the per cent and the bytes written so far.
constexpr int percentColumn = 33;
constexpr int countColumn = 51;
constexpr int progressRow = 18;

void showProgress(uint32_t j, uint32_t size) {
  moveCursor(percentColumn, progressRow);
  writeNumber(static_cast<int32_t>(std::floor(static_cast<double>(j) / size * 100 + 0.5)));
  writeChar('%');
  moveCursor(countColumn, progressRow);
  writeNumber(static_cast<int32_t>(j));
}

}  // namespace

void addressPermStage() {
  const int n = state.addressBits;
  // Entry k (line A(n-k)) takes line addressMap[k] of j, which stands at
  // digit n - addressMap[k] of j's n digits.
  std::vector<int> positions;
  for (int k = 1; k <= n; ++k) positions.push_back(n - state.addressMap[k]);
  const uint32_t size = state.sourceSize > 0 ? static_cast<uint32_t>(state.sourceSize) : 0;

  // p(j) is worked out once for every address on its digits, and with it how
  // much of the input the output can ever ask for.
  std::vector<uint16_t> sourceAddress(std::min(size, addressPeriod));
  std::size_t needed = 0;
  for (uint32_t j = 0; j < sourceAddress.size(); ++j) {
    sourceAddress[j] = fromBitString(pickDigits(toBitString(static_cast<uint16_t>(j), n, "yes"), positions));
    needed = std::max<std::size_t>(needed, sourceAddress[j] + 1u);
  }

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

  for (uint32_t j = 0; j < size; ++j) {
    showProgress(j, size);
    const uint16_t p = sourceAddress[j % addressPeriod];
    if (p >= image.size()) runtimeError(errReadPastEnd, fetchPlace);
    state.ioBuffer[1] = image[p];
    writeByte(state.outFile, state.ioBuffer[1], writePlace);
  }

  closeFile(state.outFile, closeTargetPlace);
}
