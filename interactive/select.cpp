#include "interactive/select.h"

#include <cstdint>

#include "console/primitives.h"
#include "files/bytefile.h"
#include "files/fault.h"
#include "interactive/file_name.h"
#include "interactive/main_screen.h"
#include "interactive/program_state.h"

namespace {

constexpr CodePlace measureSourcePlace{0x0002, 0x0010};
constexpr CodePlace closeSourcePlace{0x0002, 0x0020};
constexpr CodePlace eraseTargetPlace{0x0002, 0x0030};
constexpr CodePlace closeTargetPlace{0x0002, 0x0040};

// Image sizes of the chips, by their number of address lines. The whole
// 32-bit size is compared: 65536 is not 0 and 32768 is not negative.
void setAddressBitsFromSize(int32_t size) {
  for (uint8_t bits = 11; bits <= 16; ++bits) {
    if (size == (int32_t{1} << bits)) {
      state.addressBits = bits;
      return;
    }
  }
}

}  // namespace

void chooseSource() {
  for (;;) {
    editSourceName();
    ByteFile source;
    assignFile(source, state.sourceName);
    if (tryOpenForReading(source) != 0) {
      // Asked again over the window as it stands, with an empty field.
      state.sourceName.clear();
      alertBeep(false);
      continue;
    }
    state.sourceSize = fileSize(source, measureSourcePlace);
    closeFile(source, closeSourcePlace);
    setAddressBitsFromSize(state.sourceSize);
    drawMainScreen();
    return;
  }
}

void chooseTarget() {
  for (;;) {
    editTargetName();
    if (state.targetName.empty()) return;
    ByteFile target;
    assignFile(target, state.targetName);
    if (tryProbeWritable(target) != 0) {
      state.targetName.clear();
      alertBeep(false);
      continue;
    }
    // The target is written only by a conversion: a file that the test made
    // goes again, an existing one is left as it was.
    if (target.createdByProbe) eraseFile(target, eraseTargetPlace);
    closeFile(target, closeTargetPlace);
    drawMainScreen();
    return;
  }
}
