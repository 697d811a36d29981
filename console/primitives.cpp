/*
 * Draws window shadows, shows and hides the cursor and sounds a beep, all through the calls of
 * console.h, so either backend can serve it.
 */
#include "console/primitives.h"

#include "console/console.h"

namespace {
constexpr uint8_t fullBlock = 0xDB;  // "█" in code page 866
}

void hideCursor() { setCursorShape(32, 0); }

void showCursor() {
  const int mode = currentTextMode();
  if (mode >= 256)
    setCursorShape(5, 7);  // 8 x 8 font
  else if (mode == 7)
    setCursorShape(11, 12);  // monochrome
  else
    setCursorShape(6, 7);
}

void drawShadow(uint8_t left, uint8_t bottom, uint8_t right, uint8_t top) {
  setTextColor(0);
  if (left <= right)
    for (int x = left; x <= right; ++x) {
      moveCursor(x, bottom);
      writeChar(fullBlock);
    }
  if (top <= bottom)
    for (int y = top; y <= bottom; ++y) {
      moveCursor(right, y);
      // This write moves the cursor on, so the second block lands in right + 1; with right at 80
      // it would wrap to the next row.
      writeChar(fullBlock);
      writeChar(fullBlock);
    }
}

void alertBeep(bool hideDuring) {
  toneOn(200);
  if (hideDuring) hideCursor();
  delayMs(300);
  if (hideDuring) showCursor();
  toneOff();
}
