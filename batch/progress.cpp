/*
 * Keeps one line on standard error up to date by going back to its start and writing over it, with
 * blanks where the new text is shorter. A caller asks due() before each draw() and calls erase()
 * before other text goes to the terminal. drawnWidth links these calls: it is 0 when nothing is on
 * the screen.
 */
#include "batch/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

ProgressLine::ProgressLine(std::chrono::milliseconds wait, bool quiet)
    : enabled(!quiet && isatty(STDERR_FILENO) != 0), delay(wait) {}

bool ProgressLine::due() {
  if (!enabled) return false;
  const Clock::time_point now = Clock::now();
  if (now - started < delay) return false;
  // The 200 ms spacing counts only while a line stands on the screen, so the first one appears as
  // soon as the delay is over.
  if (drawnWidth != 0 && now - lastDrawn < std::chrono::milliseconds(200)) return false;
  lastDrawn = now;
  return true;
}

int ProgressLine::columns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

void ProgressLine::draw(std::string line) {
  // One column stays free, so that a full line does not wrap to the next row, where a carriage
  // return could no longer reach its start.
  const auto room = static_cast<std::size_t>(columns() - 1);
  if (line.size() > room) line.resize(room);
  std::string text(1, '\r');
  text += line;
  if (line.size() < drawnWidth) text += std::string(drawnWidth - line.size(), ' ');
  drawnWidth = std::max(drawnWidth, line.size());
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

void ProgressLine::erase() {
  if (drawnWidth == 0) return;
  // Appended piece by piece: g++ 12 warns falsely on "literal" + string.
  std::string text(1, '\r');
  text.append(drawnWidth, ' ');
  text.push_back('\r');
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  drawnWidth = 0;
}

std::string mebibytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}
