// "Перекодировка": checks the state, draws the progress window, runs the
// switched-on stages in their order and removes the intermediate files.

#include "convert/run.h"

#include <cstdint>
#include <string>
#include <vector>

#include "app/main_screen.h"
#include "app/program_state.h"
#include "app/texts.h"
#include "console/console.h"
#include "console/primitives.h"
#include "convert/chain.h"
#include "convert/stages.h"
#include "files/bytefile.h"

namespace {

constexpr CodePlace eraseRoundedPlace{0x0003, 0x0145};
constexpr CodePlace erasePermutedPlace{0x0003, 0x0171};

// The address stage only means something for an image of exactly 2^n bytes
// whose map names lines below n.
bool addressStateUsable() {
  const int n = state.addressBits;
  if (n < 1 || n > 16 || state.sourceSize != (int32_t{1} << n)) return false;
  for (int k = 1; k <= n; ++k)
    if (state.addressMap[k] >= n) return false;
  return true;
}

// A stage empties its output before it reads its input, so no file the run
// writes may be the source or another file the run writes.
bool filesCollide() {
  if (!state.roundingOn && !state.dataPermOn && !state.addressPermOn) return false;
  std::vector<std::string> written{state.targetName};
  if (runWritesRoundedFile()) written.emplace_back(roundedFileName);
  if (runWritesPermutedFile()) written.emplace_back(permutedFileName);
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (sameFile(written[i], state.sourceName)) return true;
    for (std::size_t k = 0; k < i; ++k)
      if (sameFile(written[i], written[k])) return true;
  }
  return false;
}

// States in which the run would end half way or destroy data.
bool conversionRefused() {
  // 4-bit rounding halves the data, and the address stage would read past its end.
  if (state.roundingOn && state.rounding4Bit && state.addressPermOn) return true;
  if (state.addressPermOn && !addressStateUsable()) return true;
  return filesCollide();
}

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

void eraseIntermediate(std::string_view name, CodePlace place) {
  assignFile(state.inFile, name);
  eraseFile(state.inFile, place);
}

}  // namespace

void runConversion() {
  if (state.targetName.empty()) return;
  if (state.sourceName.empty()) return;
  if (state.dataPermOn && !state.dataMapReady) return;
  if (state.addressPermOn && !state.addressMapReady) return;
  if (conversionRefused()) {
    alertBeep(false);
    return;
  }

  drawProgressWindow();
  if (state.roundingOn) roundingStage();
  if (state.dataPermOn) dataPermStage();
  if (state.addressPermOn) addressPermStage();
  if (runWritesRoundedFile()) eraseIntermediate(roundedFileName, eraseRoundedPlace);
  if (runWritesPermutedFile()) eraseIntermediate(permutedFileName, erasePermutedPlace);
  drawMainScreen();
}
