// "Перекодировка": checks the state, draws the progress window, runs the
// switched-on stages in their order, removes the intermediate files and puts
// the new target in place of the old one.

#include "interactive/run.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "console/primitives.h"
#include "engine/engine.h"
#include "files/bytefile.h"
#include "interactive/chain.h"
#include "interactive/main_screen.h"
#include "interactive/message_line.h"
#include "interactive/program_state.h"
#include "interactive/progress_window.h"
#include "interactive/stages.h"
#include "interactive/texts.h"

namespace {

constexpr CodePlace eraseRoundedPlace{0x0003, 0x0145};
constexpr CodePlace erasePermutedPlace{0x0003, 0x0171};
constexpr CodePlace commitTargetPlace{0x0003, 0x0190};

// The run as the engine sees it: the switches and the maps of the state,
// the address map as long as the source's lines.
ConversionSettings settingsFromState() {
  ConversionSettings run;
  run.roundBits = !state.roundingOn ? 0 : state.rounding4Bit ? 4 : 6;
  run.dataStage = state.dataPermOn;
  for (int k = 1; k <= 8; ++k) run.dataMap.push_back(state.dataMap[k]);
  run.addressStage = state.addressPermOn;
  for (int k = 1; k <= state.addressBits; ++k) run.addressMap.push_back(state.addressMap[k]);
  run.source = state.sourceName;
  run.target = state.targetName;
  return run;
}

// The engine's reasons in the interactive program's words.
std::string_view refusalText(Refusal refusal) {
  switch (refusal) {
    case Refusal::none:
      return {};
    case Refusal::fourBitWithAddress:
      return texts::refusedFourBitWithAddress;
    case Refusal::oddLengthFourBit:
      return texts::refusedOddLength;
    case Refusal::sizeNotPowerOfTwo:
    case Refusal::sizeOutOfRange:
      return texts::refusedSize;
    case Refusal::addressMapWrongLength:
    case Refusal::addressMapNotPermutation:
      return texts::refusedAddressMap;
    case Refusal::dataMapWrongLength:
    case Refusal::dataMapNotPermutation:
      return texts::noDataMap;
    default:
      // Settings the interactive program cannot make (16-bit words, inverse
      // maps, other rounding widths).
      return texts::refusedSettings;
  }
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
  const ConversionSettings run = settingsFromState();
  if (const Refusal early = settingsRefusal(run); early != Refusal::none) return refusalText(early);
  // The terminal's keys belong to the menus: such a source reads as empty
  // and would replace the target with nothing.
  if (readsTerminalInput(state.sourceName)) return texts::refusedTerminalInput;
  // The source is measured again: n and the map were chosen for the size it
  // had when it was opened.
  const int64_t now = regularFileSize(state.sourceName);
  if (state.addressPermOn) {
    if (const Refusal late = sizeRefusal(run, static_cast<uint64_t>(std::max(state.sourceSize, 0)),
                                         interactiveAddressLimits);
        late != Refusal::none)
      return refusalText(late);
    if (now != state.sourceSize) return texts::refusedSourceChanged;
  } else if (now >= 0) {
    // A pipe's length shows only at its end.
    if (const Refusal late = sizeRefusal(run, static_cast<uint64_t>(now), interactiveAddressLimits);
        late != Refusal::none)
      return refusalText(late);
  }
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
  const uint64_t lastTwo = written % 100, last = written % 10;
  if (lastTwo >= 11 && lastTwo <= 14)
    text += texts::doneBytesTo;
  else if (last == 1)
    text += texts::doneByteOneTo;
  else if (last >= 2 && last <= 4)
    text += texts::doneBytesFewTo;
  else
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
