#include "interactive/data_map.h"

#include <cstdint>

#include "console/console.h"
#include "console/primitives.h"
#include "interactive/main_screen.h"
#include "interactive/map_editing.h"
#include "interactive/program_state.h"
#include "interactive/texts.h"

namespace {

constexpr int tableLeft = 23;
constexpr int tableTop = 14;
constexpr int headingRow = 15;
constexpr int inputRow = 17;
constexpr int cellCount = 8;

// Column of the digit of cell k, in the heading row and in the input row.
int cellColumn(int k) { return 25 + 4 * (k - 1); }

void drawDataTable() {
  drawShadow(25, 19, 56, 15);
  setBackColor(1);
  setTextColor(15);
  moveCursor(tableLeft, tableTop);
  writeText(texts::dataTableTop);
  moveCursor(tableLeft, tableTop + 1);
  writeText(texts::dataTableHeadings);
  moveCursor(tableLeft, tableTop + 2);
  writeText(texts::dataTableMiddle);
  moveCursor(tableLeft, tableTop + 3);
  writeText(texts::dataTableCells);
  moveCursor(tableLeft, tableTop + 4);
  writeText(texts::dataTableBottom);
  // The entries stand in place of each heading's "D", so the input row can
  // start blank and still show what the map holds.
  for (int k = 1; k <= cellCount; ++k) {
    moveCursor(cellColumn(k), headingRow);
    writeNumber(state.dataMap[k]);
  }
}

}  // namespace

bool dataEntryUnique(int k) {
  for (int i = 1; i < k; ++i)
    if (state.dataMap[i] == state.dataMap[k]) return false;
  return true;
}

void editDataMap() {
  drawDataTable();
  showCursor();
  int k = 1;
  while (k <= cellCount) {
    const int x = cellColumn(k);
    moveCursor(x, inputRow);
    bool digitTyped = false;
    uint8_t key = 0;
    // Each byte is judged alone: the 0 that opens an extended key matches
    // nothing, and its scan code counts like the plain key of that code.
    while (!digitTyped && key != keyLeft && key != keyRight) {
      key = readKey();
      if (key == keyEsc) {
        drawMainScreen();
        return;
      }
      if (key >= '0' && key <= '7') {
        writeChar(key);
        state.dataMap[k] = key - '0';
        digitTyped = true;
      }
    }
    if (key != keyLeft && !dataEntryUnique(k)) {
      refuseRepeatedEntry(state.dataMap[k], x, inputRow, "0");
      continue;
    }
    k = nextCell(k, key);
  }
  state.dataMapReady = true;
  waitForClosingKey();
  drawMainScreen();
}
