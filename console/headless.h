#pragma once
// Test controls of the headless console: a scripted key queue, a virtual
// clock, records of tones and cursor shapes, and the cell buffer to read back.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console/screen.h"

// Thrown by readKey, keyPressed and waitForKey once the script and the
// fallback keys after it have run out, so that no modal loop can hang a test.
struct ScriptEnded {};
// Thrown by quitProgram while exits are trapped (see headlessTrapExit).
struct ProgramEnded {
  int status;
  std::string message;
};

struct ToneEvent {
  uint64_t atMs;
  int hz;  // 0 for toneOff
};
struct CursorShape {
  int start;
  int end;
  bool operator==(const CursorShape&) const = default;
};

// Blank screen (light grey on black, cursor (1, 1)), empty queue, clock 0, no
// records, text mode 3, exits trapped, fallback: 8 Esc keys.
void headlessReset();
// Appends key bytes to the queue (code page 866 bytes; "\0K" style for extended keys).
void headlessQueueKeys(std::string_view bytes);
// Key bytes still waiting.
std::size_t headlessPendingKeys();
// After the queue is dry, readKey delivers this key count more times, then throws.
void headlessSetFallback(uint8_t key, int count);
void headlessSetTextMode(int mode);
// When true (the default), quitProgram throws ProgramEnded; when false it
// writes the message to stderr and ends the process, as the program does.
void headlessTrapExit(bool trap);

uint64_t headlessClockMs();
const std::vector<ToneEvent>& headlessTones();
const std::vector<CursorShape>& headlessCursorShapes();

// Reading the screen back. Text comes as UTF-8 through the code page table.
std::string screenText(int x, int y, int length);
std::string screenRow(int y);
uint8_t screenFg(int x, int y);
uint8_t screenBg(int x, int y);
