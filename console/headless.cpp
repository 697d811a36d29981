// The console for tests: keys come from a script, time is virtual, tones and
// cursor shapes are recorded, and the screen is the shared cell buffer.

#include "console/headless.h"

#include <cstdio>
#include <cstdlib>
#include <deque>

#include "files/cp866.h"
#include "files/fault.h"
#include "files/run_files.h"

namespace {

struct Headless {
  std::deque<uint8_t> keys;
  uint8_t fallbackKey = 27;
  int fallbackLeft = 8;
  uint64_t clockMs = 0;
  std::vector<ToneEvent> tones;
  std::vector<CursorShape> cursorShapes;
  int textMode = 3;
  bool trapExit = true;
};

// Built on first use, so a call made while other files are still initialising finds it ready.
Headless& headless() {
  static Headless h;
  return h;
}

// Gives true or throws, never false, and takes nothing from the queue or the fallback count;
// readKey does that.
bool keyAvailable() {
  Headless& h = headless();
  if (!h.keys.empty() || h.fallbackLeft > 0) return true;
  throw ScriptEnded{};
}

}  // namespace

// The cells live in screen.cpp, outside Headless, so they need a reset of their own.
void headlessReset() {
  headless() = Headless{};
  resetScreenBuffer();
}

void headlessQueueKeys(std::string_view bytes) {
  for (const char ch : bytes) headless().keys.push_back(static_cast<uint8_t>(ch));
}

std::size_t headlessPendingKeys() { return headless().keys.size(); }

void headlessSetFallback(uint8_t key, int count) {
  headless().fallbackKey = key;
  headless().fallbackLeft = count;
}

void headlessSetTextMode(int mode) { headless().textMode = mode; }

void headlessTrapExit(bool trap) { headless().trapExit = trap; }

uint64_t headlessClockMs() { return headless().clockMs; }

const std::vector<ToneEvent>& headlessTones() { return headless().tones; }

const std::vector<CursorShape>& headlessCursorShapes() { return headless().cursorShapes; }

uint8_t readKey() {
  Headless& h = headless();
  // Called for its throw: past this line a key is queued or fallbackLeft is at least 1, so the
  // count below cannot go negative.
  keyAvailable();
  uint8_t key;
  if (!h.keys.empty()) {
    key = h.keys.front();
    h.keys.pop_front();
  } else {
    --h.fallbackLeft;
    key = h.fallbackKey;
  }
  // Byte 3 is Ctrl-C, whether it came from the script or the fallback. The queue is emptied first
  // because consoleCtrlBreak does not return; it leaves through quitProgram.
  if (key == 3) {
    h.keys.clear();
    consoleCtrlBreak();
  }
  return key;
}

bool keyPressed() { return keyAvailable(); }

void waitForKey() { keyAvailable(); }

// Nothing sleeps, only the clock moves: alertBeep started at clock 0 records {0, 200} and then
// {300, 0}.
void delayMs(int ms) { headless().clockMs += static_cast<uint64_t>(ms); }

void toneOn(int hz) { headless().tones.push_back({headless().clockMs, hz}); }

void toneOff() { headless().tones.push_back({headless().clockMs, 0}); }

void setCursorShape(int start, int end) {
  headless().cursorShapes.push_back({start, end});
  screenBuffer().cursorVisible = start != 32;
}

int currentTextMode() { return headless().textMode; }

void backendScreenChanged() {}

void flushScreen() {}

namespace {
// The files layer's fatal errors end the program through this console.
[[maybe_unused]] const bool fatalExitInstalled = (setFatalExit(quitProgram), true);
}  // namespace

void quitProgram(int status, std::string_view message) {
  removeRunFilesNow();
  // Written before the throw, so a test that catches ProgramEnded can still read the message on
  // the screen.
  writeText(message);
  if (headless().trapExit) throw ProgramEnded{status, std::string(message)};
  // Carriage returns are left out below, so "^C\r\n" reaches stderr as "^C\n".
  const std::string shown = cp866ToUtf8(message, false);
  for (const char ch : shown)
    if (ch != '\r') std::fputc(ch, stderr);
  std::fflush(stderr);
  std::exit(status);
}

std::string screenText(int x, int y, int length) {
  std::string out;
  // Cut off at column 80: x = 78 with length 10 gives three cells. x must be at least 1 and y from
  // 1 to 25, as screenCell does not check them.
  for (int i = 0; i < length && x + i <= screenColumns; ++i)
    appendUtf8(out, cp866ToUnicode[screenCell(x + i, y).ch]);
  return out;
}

std::string screenRow(int y) { return screenText(1, y, screenColumns); }

uint8_t screenFg(int x, int y) { return screenCell(x, y).fg; }

uint8_t screenBg(int x, int y) { return screenCell(x, y).bg; }
