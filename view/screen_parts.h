#pragma once
// The pieces of the workbench's screen (screen.cpp: its state, keys and
// commands; screen_draw.cpp: layout and drawing; screen_solve.cpp: the
// solvers it runs in the background), shared by those files only.

#define NCURSES_WIDECHAR 1
#include <curses.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "view/converter.h"
#include "view/screen.h"
#include "view/workbench.h"

namespace workbench_screen {

constexpr int minColumns = 80;
constexpr int minRows = 24;
// As wide as the text column of 16 bytes, which it covers on 80 columns.
constexpr int candidateWidth = 18;
constexpr int disassemblyWidth = 30;
constexpr int cellWidth = 5;

enum Pair : short {
  pairDiffer = 1,
  pairStatus,
  pairMarked,
  pairZero,
  pairFull,
  pairText,
  pairOther,
  pairFixed,
  pairUnordered,
  pairAlike,
  pairTitle,
};

// The count of differing bytes, found on a thread of its own so that the
// screen never waits for it; a new wiring stops the count under way.
class DifferenceCounter {
 public:
  explicit DifferenceCounter(std::span<const uint8_t> referenceBytes) : reference(referenceBytes) {
    worker = std::thread([this] { work(); });
  }
  ~DifferenceCounter() {
    {
      std::lock_guard lock(mutex);
      quit = true;
      stop = true;
    }
    wake.notify_one();
    worker.join();
  }
  void post(std::shared_ptr<const Converter> image, uint64_t generation) {
    {
      std::lock_guard lock(mutex);
      pending = std::move(image);
      pendingGeneration = generation;
      stop = true;
    }
    wake.notify_one();
  }
  std::optional<uint64_t> result(uint64_t generation) {
    std::lock_guard lock(mutex);
    if (doneGeneration == generation) return doneCount;
    return std::nullopt;
  }

 private:
  void work() {
    for (;;) {
      std::shared_ptr<const Converter> image;
      uint64_t generation = 0;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return quit || pending != nullptr; });
        if (quit) return;
        image = std::move(pending);
        pending.reset();
        generation = pendingGeneration;
        stop = false;
      }
      const std::optional<uint64_t> count = countDifferences(*image, reference, &stop);
      if (count) {
        std::lock_guard lock(mutex);
        doneGeneration = generation;
        doneCount = *count;
      }
    }
  }

  std::span<const uint8_t> reference;
  std::thread worker;
  std::mutex mutex;
  std::condition_variable wake;
  std::shared_ptr<const Converter> pending;
  uint64_t pendingGeneration = 0;
  std::atomic<bool> stop{false};
  bool quit = false;
  uint64_t doneGeneration = ~uint64_t{0};
  uint64_t doneCount = 0;
};

struct Candidate {
  ConversionSettings settings;
  std::string score;
};

// What the last solve said about each line, for the panel's colours.
struct LineVerdicts {
  std::set<int> dataFixed, addressFixed;          // converted image's lines
  std::set<int> dataUnordered, addressUnordered;
  std::set<int> dataAlike, addressAlike;
  std::set<int> dataUnsure, addressUnsure;         // inversions: Dk, source Am
  std::string summary;
};

inline std::string lineList(char letter, const std::vector<int>& lines) {
  std::string text;
  for (const int l : lines) {
    if (!text.empty()) text += ' ';
    text += letter;
    text += std::to_string(l);
  }
  return text;
}

inline std::string groupsText(char letter, const std::vector<std::vector<int>>& groups) {
  std::string text;
  for (const auto& g : groups) text += (text.empty() ? "{" : " {") + lineList(letter, g) + "}";
  return text;
}

// A solve in the background, started by r or b.
struct SolveJob {
  std::thread thread;
  std::atomic<bool> finished{false};
  std::atomic<uint64_t> done{0}, total{0};
  bool blind = false;
  std::chrono::steady_clock::time_point started;
  // Set by the thread before finished.
  std::vector<Candidate> candidates;
  LineVerdicts verdicts;
  std::string message;
};

inline std::string sizeText(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

inline std::string hexAddress(uint64_t a, int digits) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%0*llX", digits, static_cast<unsigned long long>(a));
  return buffer;
}

inline void appendUtf8(std::string& s, wint_t c) {
  const auto u = static_cast<uint32_t>(c);
  if (u < 0x80) {
    s += static_cast<char>(u);
  } else if (u < 0x800) {
    s += static_cast<char>(0xC0 | (u >> 6));
    s += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000) {
    s += static_cast<char>(0xE0 | (u >> 12));
    s += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (u >> 18));
    s += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (u & 0x3F));
  }
}

inline void dropLastUtf8(std::string& s) {
  while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
  if (!s.empty()) s.pop_back();
}

inline const char* const helpLines[] = {
    "Keys of zelkor view",
    "",
    "Arrows PgUp PgDn Home End  move through the image",
    "Tab        the next part: image, wiring panel, candidates",
    "  wiring:  Left Right choose a line; Space marks it, Space on another line",
    "           exchanges the two; i inverts the line; Escape drops the mark",
    "  list:    Up Down show each candidate; Enter takes it; Escape keeps the wiring",
    "u  U       undo, redo a change of the wiring",
    "g          go to an address (1234 or 0x4D2)",
    "/  n  N    search hex bytes (c3 00 10) or text (\" first: text); next, previous",
    "]  [       next, previous byte that differs from the reference",
    "r  b       solve against the reference; the blind solver for --cpu",
    "d          the disassembly column (x86, 68000, 6800, 6809, 68hc11, arm,",
    "           thumb, mips, powerpc, sparc)",
    "s  w       save the wiring as a settings file; write the converted image",
    "c          the zelkor convert command for this wiring",
    "q          leave (asks when the wiring was changed and not saved)",
    "Ctrl-C     leave at once",
    "?  F1      this list",
    "",
    "Press any key to go back.",
};

class Workbench {
 public:
  explicit Workbench(ViewSession& s) : session(s), history(s.settings) {}
  int run();
  // A solver still running at the end: the process must end without the
  // usual clean-up, which would pull its data from under it.
  bool leftJobRunning = false;

 private:
  // --- state
  const ConversionSettings& shown() const { return preview ? *preview : history.current(); }
  void rebuild();
  int dataCount() const { return static_cast<int>(shown().dataMap.size()); }
  int addressCount() const { return shown().addressStage ? static_cast<int>(shown().addressMap.size()) : 0; }

  // --- layout
  int bytesPerRow() const;
  int panelRows() const;
  int hexRows() const { return std::max(1, LINES - 1 - panelRows() - 2); }
  void keepCursorShown();
  // The cursor to a place found: shown near the top when it was off the screen.
  void jumpTo(uint64_t address);

  // --- drawing
  void draw();
  void drawTooSmall();
  void drawTitle();
  void drawHex(int bpr);
  void drawStrip();
  void drawCandidates();
  void drawPanel();
  void drawStatus();
  void drawOverlay(const std::vector<std::string>& lines);
  void put(int y, int x, const std::string& text, attr_t attr = A_NORMAL, int width = -1);

  // --- input
  bool handle(int type, wint_t key);
  void handleWiring(int type, wint_t key);
  void handleCandidates(int type, wint_t key);
  std::optional<std::string> prompt(const std::string& question);
  bool askYes(const std::string& question);
  int waitKey(wint_t& key);

  // --- commands
  void goTo();
  void search(bool fresh, bool forward);
  void difference(bool forward);
  void saveSettings();
  void writeImage();
  std::optional<std::string> targetName(const std::string& question);
  void startSolve(bool blind);
  void pollJob();
  void showCommand();
  void showHelp();
  void toggleDisassembly();
  bool leave();

  ViewSession& session;
  WiringHistory history;
  std::optional<ConversionSettings> preview;
  std::shared_ptr<const Converter> converter;
  uint64_t generation = 0;
  std::unique_ptr<DifferenceCounter> counter;

  uint64_t top = 0, cursor = 0;
  enum class Focus { image, wiring, candidates } focus = Focus::image;
  PanelLine wiringCursor{false, 0};
  std::optional<PanelLine> mark;
  std::vector<Candidate> candidates;
  std::string candidatesTitle;
  std::size_t candidate = 0;
  LineVerdicts verdicts;
  std::unique_ptr<SolveJob> job;
  std::vector<uint8_t> lastPattern;
  bool disassemblyOn = false;
  std::string message;
  bool utf8 = false;
  bool colours = false;
};

// A candidate's lines on the present word shape: the solvers set the maps and
// keys, the workbench keeps its own width and byte order.
inline ConversionSettings withLinesOf(ConversionSettings base, const ConversionSettings& candidate) {
  base.dataMap = candidate.dataMap;
  base.addressMap = candidate.addressMap;
  base.dataXor = candidate.dataXor;
  base.addressXor = candidate.addressXor;
  return base;
}
}  // namespace workbench_screen
