#include "console/screen.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto refreshInterval = std::chrono::milliseconds(33);
// Screen writes between two looks at the clock. A look costs as much as some
// dozens of writes, so looking at every write made the clock the largest part
// of a conversion; the fastest loop of writes (the progress line of the
// address stage) makes this many in well under a millisecond.
constexpr int writesPerClockLook = 2048;

ScreenBuffer buffer;
int writesUntilClockLook = writesPerClockLook;
Clock::time_point lastPresented{};

Cell& cellAt(int x, int y) { return buffer.cells[(y - 1) * screenColumns + (x - 1)]; }

Cell blankCell() { return Cell{' ', buffer.textColor, buffer.backColor}; }

void scrollUp() {
  std::copy(buffer.cells.begin() + screenColumns, buffer.cells.end(), buffer.cells.begin());
  std::fill(buffer.cells.end() - screenColumns, buffer.cells.end(), blankCell());
}

void nextRow() {
  if (++buffer.cursorY > screenRows) {
    scrollUp();
    buffer.cursorY = screenRows;
  }
}

void putByte(uint8_t ch) {
  switch (ch) {
    case 7:
      // The bell: a short tone, nothing shown.
      toneOn(800);
      toneOff();
      return;
    case 8:
      buffer.cursorX = std::max(1, buffer.cursorX - 1);
      return;
    case 10:
      nextRow();
      return;
    case 13:
      buffer.cursorX = 1;
      return;
    default:
      cellAt(buffer.cursorX, buffer.cursorY) = Cell{ch, buffer.textColor, buffer.backColor};
      if (++buffer.cursorX > screenColumns) {
        buffer.cursorX = 1;
        nextRow();
      }
  }
}

void changed() {
  ++buffer.revision;
  if (--writesUntilClockLook > 0) return;
  writesUntilClockLook = writesPerClockLook;
  if (!screenRefreshDue()) return;
  // A backend that does not present (the headless one) still starts the
  // interval again, so that it makes as many looks as the terminal.
  noteScreenPresented();
  backendScreenChanged();
}

}  // namespace

ScreenBuffer& screenBuffer() { return buffer; }

const Cell& screenCell(int x, int y) { return cellAt(x, y); }

void resetScreenBuffer() { buffer = ScreenBuffer{}; }

bool screenRefreshDue() { return Clock::now() - lastPresented >= refreshInterval; }

void noteScreenPresented() {
  lastPresented = Clock::now();
  writesUntilClockLook = writesPerClockLook;
}

void moveCursor(int x, int y) {
  if (x < 1 || x > screenColumns || y < 1 || y > screenRows) return;
  buffer.cursorX = x;
  buffer.cursorY = y;
  changed();
}

void setTextColor(int color) { buffer.textColor = static_cast<uint8_t>(color & 0x0F); }

void setBackColor(int color) { buffer.backColor = static_cast<uint8_t>(color & 0x0F); }

void clearScreen() {
  buffer.cells.fill(blankCell());
  buffer.cursorX = 1;
  buffer.cursorY = 1;
  changed();
}

void insertLine() {
  const auto row = buffer.cells.begin() + (buffer.cursorY - 1) * screenColumns;
  std::copy_backward(row, buffer.cells.end() - screenColumns, buffer.cells.end());
  std::fill(row, row + screenColumns, blankCell());
  changed();
}

void writeText(std::string_view text) {
  for (const char ch : text) putByte(static_cast<uint8_t>(ch));
  changed();
}

void writeChar(uint8_t ch) {
  putByte(ch);
  changed();
}

void writeNumber(int32_t n) {
  char digits[12];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  writeText(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void consoleCtrlBreak() { quitProgram(255, "^C\r\n"); }
