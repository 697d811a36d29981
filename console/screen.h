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

// Implemented by each backend: bring the terminal up to date with the buffer
// and act on Ctrl-Break, signals and a resize. The screen writes call it when
// screenRefreshDue says so, which both backends share, so that the benchmark
// on the headless backend pays for the same decision as the program.
void backendScreenChanged();

// True when the terminal was last brought up to date a refresh interval
// (about a thirtieth of a second) ago or more. Reads the clock.
bool screenRefreshDue();
// A backend tells when it has brought the terminal up to date.
void noteScreenPresented();

// Ctrl-Break: "^C" and a line break at the cursor, exit status 255. The
// backend empties its key queue first.
[[noreturn]] void consoleCtrlBreak();
