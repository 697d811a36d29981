#pragma once
// One line of progress on standard error, for the commands whose work can
// take long: shown only on a terminal, only once the work has lasted a
// while, redrawn a few times a second in place, erased at the end.

#include <chrono>
#include <cstddef>
#include <string>

class ProgressLine {
 public:
  // Nothing is drawn when quiet, or when standard error is no terminal.
  ProgressLine(std::chrono::milliseconds delay, bool quiet);
  // True when a line may be drawn now (the delay passed, the last line not too fresh).
  bool due();
  // Draws line over the last one, cut to the terminal's width.
  void draw(std::string line);
  void erase();
  // The width of standard error's terminal (80 when it cannot be told).
  static int columns();

 private:
  using Clock = std::chrono::steady_clock;
  bool enabled;
  std::chrono::milliseconds delay;
  Clock::time_point started = Clock::now();
  Clock::time_point lastDrawn{};
  std::size_t drawnWidth = 0;
};

// "1.5 MiB".
std::string mebibytes(uint64_t bytes);
