#include "interactive/address_map.h"

#include <cstdint>

#include "console/console.h"
#include "console/primitives.h"
#include "interactive/main_screen.h"
#include "interactive/map_editing.h"
#include "interactive/program_state.h"
#include "interactive/texts.h"

namespace {

constexpr int cellRow = 18;

int cellCount() { return state.addressBits; }
// The table is centred: 3n + 1 columns from here. With no lines at all it
// shrinks to the one column 40.
int tableLeft() { return (80 - 3 * cellCount()) / 2; }
int tableRight() { return tableLeft() + 3 * cellCount(); }
// Column of the first digit of cell k.
int cellColumn(int k) { return tableLeft() + 3 * k - 2; }

void putGlyph(int x, int y, uint8_t ch) {
  moveCursor(x, y);
  writeChar(ch);
}

// Line numbers and map entries always show as two digits.
void writeTwoDigits(int value) {
  if (value < 10) writeText("0");
  writeNumber(value);
}

// A digit for the current cell, given the one already typed there (0 when
// none). Only the numbers 00 to n - 1 can be formed.
bool digitAllowed(uint8_t key, uint8_t firstDigit) {
  const int n = cellCount();
  if (firstDigit == 0) return key == '0' || (key == '1' && n > 10);
  if (firstDigit == '0') return key >= '0' && key <= '9';
  return key >= '0' && key < '0' + n % 10;
}

}  // namespace

void drawAddressTable(uint8_t top) {
  const int n = cellCount();
  const int left = tableLeft();
  const int right = tableRight();
  drawShadow(left + 2, top + 5, right + 1, top + 1);
  setBackColor(1);
  setTextColor(15);
  for (int x = left; x <= right; ++x) {
    putGlyph(x, top, texts::glyph(texts::horizontal));
    putGlyph(x, top + 2, texts::glyph(texts::horizontal));
    putGlyph(x, top + 4, texts::glyph(texts::horizontal));
  }
  for (int i = 0; i <= n; ++i) {
    const int c = left + 3 * i;
    putGlyph(c, top, texts::glyph(texts::teeDown));
    putGlyph(c, top + 1, texts::glyph(texts::vertical));
    if (c != right) writeTwoDigits(n - 1 - i);
    putGlyph(c, top + 2, texts::glyph(texts::cross));
    putGlyph(c, top + 3, texts::glyph(texts::vertical));
    putGlyph(c, top + 4, texts::glyph(texts::teeUp));
  }
  putGlyph(left, top, texts::glyph(texts::cornerTopLeft));
  putGlyph(right, top, texts::glyph(texts::cornerTopRight));
  putGlyph(left, top + 4, texts::glyph(texts::cornerBottomLeft));
  putGlyph(right, top + 4, texts::glyph(texts::cornerBottomRight));
  putGlyph(left, top + 2, texts::glyph(texts::teeRight));
  putGlyph(right, top + 2, texts::glyph(texts::teeLeft));
  for (int k = 1; k <= n; ++k) {
    moveCursor(cellColumn(k), top + 3);
    writeText("  ");
  }
}

bool addressEntryUnique(int k) {
  for (int i = 1; i < k; ++i)
    if (state.addressMap[i] == state.addressMap[k]) return false;
  return true;
}

void editAddressMap() {
  if (!state.sourceChosen || !state.addressPermOn) return;
  drawAddressTable(15);
  const int n = cellCount();
  for (int k = 1; k <= n; ++k) {
    moveCursor(cellColumn(k), cellRow);
    writeTwoDigits(state.addressMap[k]);
  }
  showCursor();

  int k = 1;
  while (k <= n) {
    const int x = cellColumn(k);
    moveCursor(x, cellRow);
    uint8_t firstDigit = 0;
    int digits = 0;
    uint8_t key = 0;
    // Each byte is judged alone: the 0 that opens an extended key matches
    // nothing, and its scan code counts like the plain key of that code.
    while (digits < 2 && key != keyLeft && key != keyRight) {
      key = readKey();
      if (key == keyEsc) {
        drawMainScreen();
        return;
      }
      if (digitAllowed(key, firstDigit)) {
        writeChar(key);
        if (digits == 0) firstDigit = key;
        else state.addressMap[k] = (firstDigit - '0') * 10 + (key - '0');
        ++digits;
      }
    }
    // A cell left after one digit keeps its entry; the digit stays on the
    // screen only.
    if (key != keyLeft && !addressEntryUnique(k)) {
      refuseRepeatedEntry(state.addressMap[k], x, cellRow, "00");
      continue;
    }
    k = nextCell(k, key);
  }
  state.addressMapReady = true;
  waitForClosingKey();
  drawMainScreen();
}
