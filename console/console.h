#pragma once
// The console every part of the program draws and reads through: an 80 x 25
// screen of code page 866 cells in the 16-colour text palette, a cursor, a
// keyboard that delivers DOS key bytes, a millisecond wait and a tone.
//
// Positions are (column, row), 1-based. Text is code page 866 bytes.
// Two backends implement the input, timing, tone and cursor services: the
// terminal (ncursesw) for the program and a headless one for tests. The
// screen writes are shared (screen.cpp).

#include <cstdint>
#include <string_view>

inline constexpr int screenColumns = 80;
inline constexpr int screenRows = 25;

// A position off the screen leaves the cursor where it was.
void moveCursor(int x, int y);
void setTextColor(int color);
void setBackColor(int color);
// Every cell becomes a blank in the current colours; the cursor goes to (1, 1).
void clearScreen();
// Inserts a blank row in the current colours at the cursor row; the bottom row
// is lost; the cursor stays.
void insertLine();
// Each byte goes to the cursor in the current colours and the cursor moves on;
// after column 80 it wraps, below row 25 the screen scrolls. Bytes 7, 8, 10
// and 13 act instead of showing.
void writeText(std::string_view text);
void writeChar(uint8_t ch);
void writeNumber(int32_t n);
// Sends what the screen shows to the terminal now, without waiting for the
// next pause or key wait (a window that long work follows must be seen).
void flushScreen();

// Waits for a key; an extended key gives 0, then its scan code.
uint8_t readKey();
// True when readKey would return at once; consumes nothing.
bool keyPressed();
// Blocks until keyPressed would answer true, without consuming anything. Lets
// the menu loops wait without keeping a processor busy.
void waitForKey();
void delayMs(int ms);

void toneOn(int hz);
void toneOff();
// Start line 32 hides the cursor; any other shape shows it.
void setCursorShape(int start, int end);
// 3 on a colour screen, 7 on a monochrome one (plus 256 with more than 25 rows).
int currentTextMode();

// The one way out of the program: writes message at the cursor, restores the
// terminal to the state it was found in, repeats the message where the user
// can read it afterwards, and ends the process with status.
[[noreturn]] void quitProgram(int status, std::string_view message);
