// The progress window of a conversion and its two numbers.

#include "interactive/progress_window.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "console/console.h"
#include "console/primitives.h"
#include "interactive/texts.h"

namespace {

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

// Before byte j: the per cent, written again only when it changes, and j,
// whose digits are rewritten from the first one the carry reached. The
// stage reports every j in turn from 0.
struct ProgressWindow final : ProgressSink {
  uint32_t size = 0;
  uint32_t percentChange = 0;
  ByteCounter counter;

  void stageStarted(int, uint64_t totalBytes) override {
    size = static_cast<uint32_t>(totalBytes);
    percentChange = 0;
    counter = ByteCounter{};
  }

  void advanced(uint64_t done) override {
    const auto j = static_cast<uint32_t>(done);
    if (j == percentChange) {
      moveCursor(percentColumn, progressRow);
      writeNumber(percentDone(j, size));
      writeChar('%');
      percentChange = nextPercentChange(j, size);
    }
    showCounter(counter, j == 0 ? 0 : advance(counter));
  }
};

ProgressWindow window;

}  // namespace

ProgressSink& progressWindow() { return window; }

void drawProgressWindow() {
  drawShadow(22, 21, 59, 17);
  setBackColor(1);
  setTextColor(15);
  moveCursor(20, 16);
  writeText(texts::progressTop);
  for (int row = 17; row <= 19; ++row) {
    moveCursor(20, row);
    writeText(texts::progressSide);
  }
  moveCursor(20, 20);
  writeText(texts::progressBottom);
  setBackColor(3);
  moveCursor(22, 18);
  writeText(texts::progressLine);
}
