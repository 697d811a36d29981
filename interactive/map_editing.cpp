/*
 * Carries out single steps of map editing, while the caller keeps the loop and the current cell.
 */
#include "interactive/map_editing.h"

#include "console/console.h"
#include "console/primitives.h"

void refuseRepeatedEntry(uint8_t& entry, int x, int row, std::string_view zeros) {
  entry = 0;
  moveCursor(x, row);
  writeText(zeros);
  alertBeep(true);
}

int nextCell(int k, uint8_t key) {
  // From cell 8, 9 ends the data editor's loop.
  if (key != keyLeft) return k + 1;
  return k > 1 ? k - 1 : k;
}

void waitForClosingKey() {
  for (;;) {
    const uint8_t key = readKey();
    if (key == keyEnter || key == keyEsc || key == keyLeft || key == keyRight) return;
  }
}
