#pragma once
// The program's own 80 x 25 cell buffer, shared by both backends. The console
// writes of console.h operate on it; a backend only presents it.

#include <array>
#include <cstdint>

#include "console/console.h"

struct Cell {
  uint8_t ch = ' ';
  uint8_t fg = 7;
  uint8_t bg = 0;
  bool operator==(const Cell&) const = default;
};

struct ScreenBuffer {
  std::array<Cell, screenColumns * screenRows> cells{};
  int cursorX = 1;
  int cursorY = 1;
  uint8_t textColor = 7;
  uint8_t backColor = 0;
  bool cursorVisible = true;
  // Bumped on every change, so a backend can tell whether to present.
  uint64_t revision = 0;
};

ScreenBuffer& screenBuffer();
const Cell& screenCell(int x, int y);
// Blank screen, light grey on black, cursor at (1, 1), visible.
void resetScreenBuffer();

// Implemented by each backend. Called after every screen write: the terminal
// presents at a limited rate and watches for Ctrl-Break here.
void backendScreenChanged();

// Ctrl-Break: "^C" and a line break at the cursor, exit status 255. The
// backend empties its key queue first.
[[noreturn]] void consoleCtrlBreak();
