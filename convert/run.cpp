// "Перекодировка": checks the state, draws the progress window, runs the
// switched-on stages in their order, removes the intermediate files and puts
// the new target in place of the old one.

#include "convert/run.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/main_screen.h"
#include "app/message_line.h"
#include "app/program_state.h"
#include "app/texts.h"
#include "console/console.h"
#include "console/primitives.h"
#include "convert/chain.h"
#include "convert/progress_window.h"
#include "convert/stages.h"
#include "files/bytefile.h"

namespace {

constexpr CodePlace eraseRoundedPlace{0x0003, 0x0145};
constexpr CodePlace erasePermutedPlace{0x0003, 0x0171};
constexpr CodePlace commitTargetPlace{0x0003, 0x0190};

bool addressSizeUsable() {
  const int n = state.addressBits;
  return n >= 11 && n <= 16 && state.sourceSize == (int32_t{1} << n);
}

// Entries 1..n must name each line of the current source once: a map typed
// for a source of another size no longer does.
bool addressMapFits() {
  const int n = state.addressBits;
  std::vector<bool> seen(static_cast<std::size_t>(n), false);
  for (int k = 1; k <= n; ++k) {
    const int line = state.addressMap[k];
    if (line >= n || seen[static_cast<std::size_t>(line)]) return false;
    seen[static_cast<std::size_t>(line)] = true;
  }
  return true;
}

// A stage creates its output before it reads its input, so no file the run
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

// Why the run cannot go ahead, as the message line says it; empty when it can.
// Each of these states would end the run half way, give a meaningless image
// or destroy a file.
std::string_view refusalReason() {
  const bool fourBit = state.roundingOn && state.rounding4Bit;
  // 4-bit rounding halves the data under addresses that stay as wide.
  if (fourBit && state.addressPermOn) return texts::refusedFourBitWithAddress;
  if (state.addressPermOn && !addressSizeUsable()) return texts::refusedSize;
  if (state.addressPermOn && !addressMapFits()) return texts::refusedAddressMap;
  // The source is measured again: the map and n were chosen for its old size.
  const int64_t size = regularFileSize(state.sourceName);
  if (state.addressPermOn && size != state.sourceSize) return texts::refusedSourceChanged;
  if (fourBit && size >= 0 && size % 2 != 0) return texts::refusedOddLength;
  // Somebody's own "vr1" or "vr2", or those of a run going on in this
  // directory, are never written over.
  if (runWritesRoundedFile() && nameTaken(roundedFileName)) return texts::refusedRoundedFileExists;
  if (runWritesPermutedFile() && nameTaken(permutedFileName)) return texts::refusedPermutedFileExists;
  if (filesCollide()) return texts::refusedSameFile;
  return {};
}

void eraseIntermediate(std::string_view name, CodePlace place) {
  assignFile(state.inFile, name);
  eraseFile(state.inFile, place);
}

void showDone(uint64_t written) {
  std::string text(texts::doneWritten);
  text += std::to_string(written);
  text += texts::doneBytesTo;
  // The name as the file system sees it: up to its first zero byte.
  const std::string_view typed = std::string_view(state.targetName).substr(0, state.targetName.find('\0'));
  std::string name = typed.empty() ? std::string(texts::standardOutput) : baseName(typed);
  for (char& ch : name)
    if (static_cast<uint8_t>(ch) < 32) ch = '?';
  const std::size_t room = text.size() < 76 ? 76 - text.size() : 0;
  if (name.size() > room) name = "..." + name.substr(name.size() - (room - 3));
  showMessage(text + name);
}

}  // namespace

void runConversion() {
  if (state.targetName.empty()) return showMessage(texts::noTargetGiven);
  if (state.sourceName.empty()) return showMessage(texts::noSourceChosen);
  if (state.dataPermOn && !state.dataMapReady) return showMessage(texts::noDataMap);
  if (state.addressPermOn && !state.addressMapReady) return showMessage(texts::noAddressMap);
  if (const std::string_view reason = refusalReason(); !reason.empty()) {
    alertBeep(false);
    showMessage(reason);
    return;
  }

  const bool anyStage = state.roundingOn || state.dataPermOn || state.addressPermOn;
  drawProgressWindow();
  flushScreen();
  if (state.roundingOn) roundingStage();
  if (state.dataPermOn) dataPermStage();
  if (state.addressPermOn) addressPermStage();
  if (runWritesRoundedFile()) eraseIntermediate(roundedFileName, eraseRoundedPlace);
  if (runWritesPermutedFile()) eraseIntermediate(permutedFileName, erasePermutedPlace);
  if (anyStage) commitReplacement(state.outFile, commitTargetPlace);
  const uint64_t written = state.outFile.written;
  drawMainScreen();
  if (anyStage)
    showDone(written);
  else
    showMessage(texts::doneNoStage);
}
