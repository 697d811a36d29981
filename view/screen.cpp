#include "view/screen.h"

#define NCURSES_WIDECHAR 1
#include <curses.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "batch/image_files.h"
#include "batch/output_file.h"
#include "batch/settings_file.h"
#include "solver/blind.h"
#include "solver/solve.h"
#include "view/converter.h"
#include "view/disassembly.h"
#include "view/workbench.h"

namespace {

volatile std::sig_atomic_t endingSignal = 0;
void onEndingSignal(int sig) { endingSignal = sig; }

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

std::string lineList(char letter, const std::vector<int>& lines) {
  std::string text;
  for (const int l : lines) {
    if (!text.empty()) text += ' ';
    text += letter;
    text += std::to_string(l);
  }
  return text;
}

std::string groupsText(char letter, const std::vector<std::vector<int>>& groups) {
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

std::string sizeText(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

std::string hexAddress(uint64_t a, int digits) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%0*llX", digits, static_cast<unsigned long long>(a));
  return buffer;
}

void appendUtf8(std::string& s, wint_t c) {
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

void dropLastUtf8(std::string& s) {
  while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
  if (!s.empty()) s.pop_back();
}

const char* helpLines[] = {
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
ConversionSettings withLinesOf(ConversionSettings base, const ConversionSettings& candidate) {
  base.dataMap = candidate.dataMap;
  base.addressMap = candidate.addressMap;
  base.dataXor = candidate.dataXor;
  base.addressXor = candidate.addressXor;
  return base;
}

void Workbench::rebuild() {
  converter = std::make_shared<const Converter>(session.dump, shown());
  ++generation;
  if (counter) counter->post(converter, generation);
}

int Workbench::bytesPerRow() const {
  int room = COLS - 10 - 2;
  if (!candidates.empty()) room -= candidateWidth;
  if (disassemblyOn) room -= disassemblyWidth;
  // Eight bytes take 8 * 3 hex cells, a gap and 8 text cells.
  return std::max(16, 8 * (room / 33));
}

int Workbench::panelRows() const {
  const int perRow = std::max(1, (COLS - 6) / cellWidth);
  const int dataRows = (dataCount() + perRow - 1) / perRow;
  const int addressRows = (addressCount() + perRow - 1) / perRow;
  return 2 * (dataRows + addressRows) + (verdicts.summary.empty() ? 0 : 1);
}

void Workbench::keepCursorShown() {
  const uint64_t bpr = static_cast<uint64_t>(bytesPerRow());
  const uint64_t page = bpr * static_cast<uint64_t>(hexRows());
  if (cursor >= session.dump.size()) cursor = session.dump.size() - 1;
  top = top / bpr * bpr;
  if (cursor < top) top = cursor / bpr * bpr;
  if (cursor >= top + page) top = (cursor / bpr - static_cast<uint64_t>(hexRows()) + 1) * bpr;
}

void Workbench::jumpTo(uint64_t address) {
  const uint64_t bpr = static_cast<uint64_t>(bytesPerRow());
  const uint64_t page = bpr * static_cast<uint64_t>(hexRows());
  cursor = address;
  if (address < top || address >= top + page) {
    const uint64_t row = address / bpr;
    top = (row >= 2 ? row - 2 : 0) * bpr;
  }
}

void Workbench::put(int y, int x, const std::string& text, attr_t attr, int width) {
  if (y < 0 || y >= LINES || x >= COLS) return;
  std::string shownText = text;
  const int room = width < 0 ? COLS - x : std::min(width, COLS - x);
  // Counted in characters: UTF-8 continuation bytes take no cell.
  int cells = 0;
  std::size_t cut = 0;
  for (; cut < shownText.size(); ++cut) {
    if ((static_cast<unsigned char>(shownText[cut]) & 0xC0) != 0x80) {
      if (cells == room) break;
      ++cells;
    }
  }
  shownText.resize(cut);
  attron(attr);
  mvaddstr(y, x, shownText.c_str());
  attroff(attr);
}

void Workbench::drawTitle() {
  std::string title = "zelkor view  " + session.dumpName + "  " + sizeText(session.dump.size());
  if (session.reference) title += "  reference " + session.referenceName;
  if (shown().dataLines == 16) title += std::string("  16 data lines, ") + (shown().bigEndian ? "big" : "little") + " endian";
  if (!shown().addressStage) title += "  (no address lines: the size is not 2^n)";
  put(0, 0, std::string(static_cast<std::size_t>(COLS), ' '), colours ? COLOR_PAIR(pairTitle) : A_REVERSE);
  put(0, 0, title, colours ? COLOR_PAIR(pairTitle) | A_BOLD : A_REVERSE);
}

void Workbench::drawHex(int bpr) {
  const int rows = hexRows();
  const uint64_t size = session.dump.size();
  const uint64_t count = std::min<uint64_t>(size - top, static_cast<uint64_t>(bpr) * static_cast<uint64_t>(rows));
  std::vector<uint8_t> bytes(static_cast<std::size_t>(count));
  converter->convert(top, bytes.size(), bytes.data());
  const int digits = size > (uint64_t{1} << 32) ? 10 : 8;
  const int textX = 10 + bpr * 3 + bpr / 8;
  // Where the code column does not fit beside the text (80 columns), it takes the text's place.
  const int right = COLS - 1 - (candidates.empty() ? 0 : candidateWidth);
  const bool codeForText = disassemblyOn && textX + bpr + 1 + disassemblyWidth > right;
  const int codeX = codeForText ? textX : textX + bpr + 1;
  const int codeWidth = std::min(disassemblyWidth, right - codeX);
  std::vector<Instruction> code;
  if (disassemblyOn) code = disassemble(session.cpu, bytes, top);
  std::size_t next = 0;
  for (int row = 0; row < rows; ++row) {
    const uint64_t first = top + static_cast<uint64_t>(row) * static_cast<uint64_t>(bpr);
    if (first >= size) break;
    const int y = 1 + row;
    put(y, 0, hexAddress(first, digits), colours ? COLOR_PAIR(pairTitle) : A_BOLD);
    for (int i = 0; i < bpr; ++i) {
      const uint64_t a = first + static_cast<uint64_t>(i);
      if (a >= size) break;
      const uint8_t v = bytes[static_cast<std::size_t>(a - top)];
      attr_t attr = A_NORMAL;
      if (session.reference && (*session.reference)[a] != v) attr = colours ? COLOR_PAIR(pairDiffer) | A_BOLD : A_UNDERLINE | A_BOLD;
      if (a == cursor) attr |= A_REVERSE;
      const int x = 10 + i * 3 + i / 8;
      put(y, x, hexAddress(v, 2), attr);
      const bool printable = v >= 0x20 && v <= 0x7E;
      const std::string glyph = printable ? std::string(1, static_cast<char>(v)) : (utf8 ? "\u00B7" : ".");
      if (!codeForText) put(y, textX + i, glyph, attr);
    }
    if (disassemblyOn) {
      std::string text;
      const uint64_t end = first + static_cast<uint64_t>(bpr);
      while (next < code.size() && code[next].address < end) {
        if (code[next].address >= first) text += (text.empty() ? "" : "; ") + code[next].text;
        ++next;
      }
      put(y, codeX, text, A_NORMAL, codeWidth);
    }
  }
}

void Workbench::drawStrip() {
  const int rows = hexRows();
  const uint64_t size = session.dump.size();
  const int x = COLS - 1;
  const uint64_t bpr = static_cast<uint64_t>(bytesPerRow());
  const uint64_t shownEnd = top + bpr * static_cast<uint64_t>(rows);
  for (int row = 0; row < rows; ++row) {
    const uint64_t first = size * static_cast<uint64_t>(row) / static_cast<uint64_t>(rows);
    const uint64_t end = std::max(first + 1, size * static_cast<uint64_t>(row + 1) / static_cast<uint64_t>(rows));
    if (first >= size) break;
    const ByteClass c = classOfRange(*converter, first, end - first);
    const bool here = first < shownEnd && end > top;
    if (colours) {
      const short pair = c == ByteClass::zero ? pairZero : c == ByteClass::full ? pairFull : c == ByteClass::text ? pairText : pairOther;
      put(1 + row, x, here ? (utf8 ? "\u25C0" : "<") : " ", COLOR_PAIR(pair) | (here ? A_BOLD : A_NORMAL));
    } else {
      const char* letter = c == ByteClass::zero ? "0" : c == ByteClass::full ? "F" : c == ByteClass::text ? "t" : ".";
      put(1 + row, x, letter, here ? A_REVERSE : A_NORMAL);
    }
  }
}

void Workbench::drawCandidates() {
  if (candidates.empty()) return;
  const int x = COLS - 1 - candidateWidth;
  const int rows = hexRows();
  const std::string bar = utf8 ? "\u2502" : "|";
  for (int row = 0; row < rows; ++row) put(1 + row, x, bar + std::string(candidateWidth - 1, ' '));
  put(1, x + 1, candidatesTitle, A_BOLD, candidateWidth - 1);
  const std::size_t room = static_cast<std::size_t>(std::max(1, rows - 1));
  const std::size_t first = candidate >= room ? candidate - room + 1 : 0;
  for (std::size_t k = first; k < candidates.size() && k < first + room; ++k) {
    const std::string line = (k == candidate && focus == Focus::candidates ? (utf8 ? "\u25B6" : ">") : " ") +
                             std::to_string(k + 1) + "  " + candidates[k].score;
    attr_t attr = k == candidate ? (focus == Focus::candidates ? A_REVERSE : A_BOLD) : A_NORMAL;
    put(2 + static_cast<int>(k - first), x + 1, line, attr, candidateWidth - 1);
  }
}

void Workbench::drawPanel() {
  const ConversionSettings& s = shown();
  const int perRow = std::max(1, (COLS - 6) / cellWidth);
  int y = 1 + hexRows();
  for (const bool address : {false, true}) {
    const int count = address ? addressCount() : dataCount();
    const std::vector<int>& map = address ? s.addressMap : s.dataMap;
    const uint32_t key = address ? s.addressXor : s.dataXor;
    for (int start = 0; start < count; start += perRow) {
      put(y, 0, start == 0 ? (address ? "Addr" : "Data") : "", A_BOLD);
      for (int index = start; index < count && index < start + perRow; ++index) {
        const int line = count - 1 - index;
        const int entry = map[static_cast<std::size_t>(index)];
        const bool inverted = (key >> line) & 1u;
        const PanelLine here{address, index};
        attr_t label = A_BOLD;
        // The solver numbers the converted image's lines: Dk for data, the
        // output line an address entry names for addresses.
        const int converted = address ? entry : line;
        const auto& fixed = address ? verdicts.addressFixed : verdicts.dataFixed;
        const auto& unordered = address ? verdicts.addressUnordered : verdicts.dataUnordered;
        const auto& alike = address ? verdicts.addressAlike : verdicts.dataAlike;
        const auto& unsure = address ? verdicts.addressUnsure : verdicts.dataUnsure;
        if (colours) {
          if (fixed.count(converted) != 0) label = COLOR_PAIR(pairFixed) | A_BOLD;
          if (unordered.count(converted) != 0) label = COLOR_PAIR(pairUnordered) | A_BOLD;
          if (alike.count(converted) != 0) label = COLOR_PAIR(pairAlike) | A_BOLD;
        }
        attr_t cell = A_NORMAL;
        if (mark && *mark == here) cell = colours ? COLOR_PAIR(pairMarked) : A_UNDERLINE;
        if (focus == Focus::wiring && wiringCursor == here) cell |= A_REVERSE;
        const int x = 6 + (index - start) * cellWidth;
        char text[24];
        char name[16];
        std::snprintf(name, sizeof name, "%s%d", address ? "A" : "D", line);
        std::snprintf(text, sizeof text, "%4s", name);
        put(y, x, text, label | (cell & A_REVERSE));
        char entryText[20];
        std::snprintf(entryText, sizeof entryText, "%s%d%s", inverted ? "~" : "", entry, unsure.count(line) != 0 ? "?" : "");
        std::snprintf(text, sizeof text, "%4s", entryText);
        put(y + 1, x, text, cell);
      }
      y += 2;
    }
  }
  if (!verdicts.summary.empty()) put(y, 0, verdicts.summary);
}

void Workbench::drawStatus() {
  const int y = LINES - 2;
  std::string status = " " + hexAddress(cursor, 8);
  if (session.reference) {
    // The reference is named in the title row; the status row keeps to the count.
    const std::optional<uint64_t> count = counter->result(generation);
    if (!count)
      status += "  counting the differences" + std::string(utf8 ? "\u2026" : "...");
    else if (*count == 0)
      status += "  no byte differs";
    else
      status += "  " + std::to_string(*count) + (*count == 1 ? " byte differs" : " bytes differ");
  }
  if (preview) status += "  [candidate " + std::to_string(candidate + 1) + "]";
  if (history.unsaved()) status += "  changed";
  if (job) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - job->started).count();
    status += std::string("  ") + (job->blind ? "blind solver" : "solving") + " " + std::to_string(seconds) + " s";
    if (!job->blind && job->total.load() > 0)
      status += ", " + std::to_string(job->done.load() * 100 / job->total.load()) + " %";
  }
  status += "    ? keys";
  put(y, 0, std::string(static_cast<std::size_t>(COLS), ' '), colours ? COLOR_PAIR(pairStatus) : A_REVERSE);
  put(y, 0, status, colours ? COLOR_PAIR(pairStatus) : A_REVERSE);
  put(LINES - 1, 0, message);
}

void Workbench::drawTooSmall() {
  erase();
  const std::string line = "The terminal is " + std::to_string(COLS) + " x " + std::to_string(LINES) +
                           "; zelkor view needs at least 80 x 24. Ctrl-C leaves.";
  put(0, 0, line);
  refresh();
}

void Workbench::draw() {
  if (COLS < minColumns || LINES < minRows) {
    drawTooSmall();
    return;
  }
  erase();
  keepCursorShown();
  const int bpr = bytesPerRow();
  drawTitle();
  drawHex(bpr);
  drawCandidates();
  drawStrip();
  drawPanel();
  drawStatus();
  refresh();
}

void Workbench::drawOverlay(const std::vector<std::string>& lines) {
  erase();
  int y = 0;
  for (const std::string& line : lines) {
    // Long lines wrap, so that a command line can be copied whole.
    std::size_t at = 0;
    do {
      put(y++, 0, line.substr(at, static_cast<std::size_t>(COLS)));
      at += static_cast<std::size_t>(COLS);
    } while (at < line.size() && y < LINES);
    if (y >= LINES) break;
  }
  refresh();
}

// A key or nothing within 50 ms: ERR, KEY_CODE_YES or OK as get_wch gives.
int Workbench::waitKey(wint_t& key) {
  timeout(50);
  return get_wch(&key);
}

std::optional<std::string> Workbench::prompt(const std::string& question) {
  std::string typed;
  for (;;) {
    draw();
    put(LINES - 1, 0, std::string(static_cast<std::size_t>(COLS), ' '));
    put(LINES - 1, 0, question + typed);
    curs_set(1);
    refresh();
    wint_t key = 0;
    const int type = waitKey(key);
    if (endingSignal != 0) return std::nullopt;
    if (type == ERR) {
      pollJob();
      continue;
    }
    if (type == KEY_CODE_YES) {
      if (key == KEY_BACKSPACE) dropLastUtf8(typed);
      if (key == KEY_ENTER) break;
      continue;
    }
    if (key == 3) {  // Ctrl-C
      endingSignal = -1;
      return std::nullopt;
    }
    if (key == 27) {
      curs_set(0);
      message.clear();
      return std::nullopt;
    }
    if (key == '\n' || key == '\r') break;
    if (key == 127 || key == 8) {
      dropLastUtf8(typed);
      continue;
    }
    if (key >= 32) appendUtf8(typed, key);
  }
  curs_set(0);
  return typed;
}

bool Workbench::askYes(const std::string& question) {
  for (;;) {
    draw();
    put(LINES - 1, 0, std::string(static_cast<std::size_t>(COLS), ' '));
    put(LINES - 1, 0, question + " (y/n) ", A_BOLD);
    refresh();
    wint_t key = 0;
    const int type = waitKey(key);
    if (endingSignal != 0) return false;
    if (type == ERR) {
      pollJob();
      continue;
    }
    if (type == KEY_CODE_YES) continue;
    if (key == 3) {
      endingSignal = -1;
      return false;
    }
    if (key == 'y' || key == 'Y') return true;
    if (key == 'n' || key == 'N' || key == 27) return false;
  }
}

void Workbench::goTo() {
  const std::optional<std::string> typed = prompt("Go to address (1234 or 0x4D2): ");
  if (!typed || typed->empty()) return;
  uint64_t a = 0;
  if (!parseAddressText(*typed, a)) {
    message = "\"" + *typed + "\" is no address: give a decimal number or 0x and hexadecimal digits";
    return;
  }
  if (a >= session.dump.size()) {
    message = "the image ends at 0x" + hexAddress(session.dump.size() - 1, 1);
    return;
  }
  jumpTo(a);
  message.clear();
}

void Workbench::search(bool fresh, bool forward) {
  if (fresh) {
    const std::optional<std::string> typed = prompt("Search (hex bytes c3 00 10, or text; \" first for text): ");
    if (!typed) return;
    std::string why;
    if (!searchPattern(*typed, lastPattern, why)) {
      message = why;
      return;
    }
  }
  if (lastPattern.empty()) {
    message = "nothing searched yet: / searches";
    return;
  }
  std::optional<uint64_t> hit;
  if (fresh) {
    // A fresh search starts at the cursor itself.
    std::vector<uint8_t> here(std::min<uint64_t>(lastPattern.size(), session.dump.size() - cursor));
    converter->convert(cursor, here.size(), here.data());
    hit = here == lastPattern ? std::optional<uint64_t>(cursor) : findBytes(*converter, lastPattern, cursor, true);
  } else {
    hit = findBytes(*converter, lastPattern, cursor, forward);
  }
  if (!hit) {
    message = forward ? "not found after here" : "not found before here";
    return;
  }
  jumpTo(*hit);
  message = "found at 0x" + hexAddress(*hit, 1) + "  (n next, N previous)";
}

void Workbench::difference(bool forward) {
  if (!session.reference) {
    message = "no reference given: zelkor view DUMP REFERENCE compares";
    return;
  }
  const std::optional<uint64_t> at = nextDifference(*converter, *session.reference, cursor, forward);
  if (!at) {
    message = forward ? "no difference after here" : "no difference before here";
    return;
  }
  jumpTo(*at);
  message = "differs at 0x" + hexAddress(*at, 1) + ": " + hexAddress(converter->at(*at), 2) + ", the reference has " +
            hexAddress((*session.reference)[*at], 2);
}

std::optional<std::string> Workbench::targetName(const std::string& question) {
  const std::optional<std::string> name = prompt(question);
  if (!name || name->empty()) {
    if (endingSignal == 0) message = "nothing written";
    return std::nullopt;
  }
  if (*name == "-") {
    message = "the screen is standard output here: give a file name; nothing written";
    return std::nullopt;
  }
  const FileIdentity target = outputIdentity(*name);
  // The dump may be the only copy of a dying chip's contents.
  for (const std::string* kept : {&session.dumpPath, &session.referencePath}) {
    if (kept->empty() || !target.exists) continue;
    if (sameFile(target, outputIdentity(*kept))) {
      message = escapedName(*name) + " is " + (kept == &session.dumpPath ? "the dump" : "the reference") +
                "; it is never replaced: choose another name";
      return std::nullopt;
    }
  }
  if (target.exists && !askYes(escapedName(*name) + " exists. Replace it?")) {
    if (endingSignal == 0) message = "nothing written: " + escapedName(*name) + " is kept";
    return std::nullopt;
  }
  return name;
}

void Workbench::saveSettings() {
  const std::optional<std::string> name = targetName("Save the wiring as (settings file): ");
  if (!name) return;
  const std::string error = writeSettingsFile(*name, history.current());
  if (!error.empty()) {
    message = error;
    return;
  }
  history.saved();
  message = "the wiring is saved in " + escapedName(*name);
}

void Workbench::writeImage() {
  const std::optional<std::string> name = targetName("Write the converted image to: ");
  if (!name) return;
  try {
    OutputFile out(*name);
    std::vector<uint8_t> block(std::size_t{1} << 20);
    const Converter image(session.dump, history.current());
    for (uint64_t at = 0; at < image.size(); at += block.size()) {
      const auto n = static_cast<std::size_t>(std::min<uint64_t>(block.size(), image.size() - at));
      image.convert(at, n, block.data());
      out.write(block.data(), n);
    }
    out.commit();
    message = "the converted image is written to " + escapedName(*name) + " (" + sizeText(image.size()) + ")";
  } catch (const FileError& e) {
    message = std::string(e.what()) + "; nothing written";
  } catch (const std::bad_alloc&) {
    message = "not enough memory to write the image; nothing written";
  }
}

void Workbench::showCommand() {
  drawOverlay({"The command that gives this image (the target name is yours to choose):", "",
               convertCommandLine(history.current(), session.dumpPath, session.readOptions), "",
               "Press any key to go back."});
  wint_t key = 0;
  while (waitKey(key) == ERR && endingSignal == 0) pollJob();
  if (key == 3) endingSignal = -1;
}

void Workbench::showHelp() {
  std::vector<std::string> lines(std::begin(helpLines), std::end(helpLines));
  drawOverlay(lines);
  wint_t key = 0;
  while (waitKey(key) == ERR && endingSignal == 0) pollJob();
  if (key == 3) endingSignal = -1;
}

void Workbench::toggleDisassembly() {
  if (disassemblyOn) {
    disassemblyOn = false;
    message.clear();
    return;
  }
  if (!disassemblyCovers(session.cpu)) {
    std::string covered;
    for (const std::string& c : disassemblyCpus()) covered += (covered.empty() ? "" : ", ") + c;
    message = "no disassembler for --cpu " + session.cpu + "; the column decodes " + covered;
    return;
  }
  disassemblyOn = true;
  message = "disassembly as " + session.cpu + " from the top row on";
}

void Workbench::startSolve(bool blind) {
  if (job) {
    message = "a solve is running already";
    return;
  }
  if (!blind && !session.reference) {
    message = "r solves against a reference: zelkor view DUMP REFERENCE";
    return;
  }
  if (blind && shown().dataLines != 8) {
    message = "the blind solver works on 8 data lines";
    return;
  }
  job = std::make_unique<SolveJob>();
  job->blind = blind;
  job->started = std::chrono::steady_clock::now();
  SolveJob* j = job.get();
  const ConversionSettings base = history.current();
  const std::string cpu = session.cpu;
  std::span<const uint8_t> dump = session.dump;
  std::span<const uint8_t> reference;
  if (session.reference) reference = *session.reference;
  job->thread = std::thread([j, base, cpu, dump, reference] {
    try {
      if (j->blind) {
        BlindRequest request;
        request.scrambled = dump;
        const auto& models = blindModels();
        request.cpu = std::any_of(models.begin(), models.end(), [&](const BlindModel& m) { return m.name == cpu; }) ? cpu : "auto";
        const BlindReport report = solveBlind(request);
        for (const BlindCandidate& c : report.candidates) {
          char score[32];
          std::snprintf(score, sizeof score, "%.3f bits/B", c.score);
          j->candidates.push_back({c.settings, score});
        }
        LineVerdicts& v = j->verdicts;
        v.dataFixed.insert(report.dataLinesFixed.begin(), report.dataLinesFixed.end());
        v.addressFixed.insert(report.addressLinesFixed.begin(), report.addressLinesFixed.end());
        for (const auto& g : report.dataLinesUnordered) v.dataUnordered.insert(g.begin(), g.end());
        for (const auto& g : report.addressLinesUnordered) v.addressUnordered.insert(g.begin(), g.end());
        for (const auto& g : report.dataLinesAlike) v.dataAlike.insert(g.begin(), g.end());
        for (const auto& g : report.addressLinesAlike) v.addressAlike.insert(g.begin(), g.end());
        v.dataUnsure.insert(report.dataInversionsUnsure.begin(), report.dataInversionsUnsure.end());
        v.addressUnsure.insert(report.addressInversionsUnsure.begin(), report.addressInversionsUnsure.end());
        std::string summary = "blind (" + report.model + "):";
        if (!report.dataLinesFixed.empty() || !report.addressLinesFixed.empty())
          summary += " fixed " + lineList('D', report.dataLinesFixed) + " " + lineList('A', report.addressLinesFixed);
        if (!report.dataLinesUnordered.empty() || !report.addressLinesUnordered.empty())
          summary += "; unordered " + groupsText('D', report.dataLinesUnordered) + " " +
                     groupsText('A', report.addressLinesUnordered);
        if (!report.dataInversionsUnsure.empty() || !report.addressInversionsUnsure.empty())
          summary += "; inversion undecided " + lineList('D', report.dataInversionsUnsure) + " " +
                     lineList('A', report.addressInversionsUnsure);
        v.summary = summary;
        switch (report.failure) {
          case BlindFailure::none: j->message = std::to_string(j->candidates.size()) + " candidates from the blind solver (" + report.model + ")"; break;
          case BlindFailure::badSize: j->message = "the blind solver takes images of 2^8 to 2^20 bytes"; break;
          case BlindFailure::unknownCpu: j->message = "no model for --cpu " + cpu; break;
          case BlindFailure::allFill: j->message = "one value everywhere: every wiring gives the same image"; break;
          case BlindFailure::looksRandom: j->message = "the image looks like random bytes to every model: no candidate"; break;
          default: j->message = "the blind solver found no candidate"; break;
        }
        if (report.failure != BlindFailure::none) j->verdicts = LineVerdicts{};
      } else {
        SolveRequest request;
        request.scrambled = dump;
        request.hasReference = true;
        request.reference = reference;
        request.dataLines = base.dataLines;
        request.bigEndian = base.bigEndian;
        request.autoMismatch = true;
        request.progress = [j](uint64_t done, uint64_t total) {
          j->done = done;
          j->total = total;
        };
        const SolveReport report = solveWiring(request);
        for (const Solution& s : report.solutions)
          j->candidates.push_back({s.settings, std::to_string(s.differingBytes) + (s.differingBytes == 1 ? " differs" : " differ")});
        LineVerdicts& v = j->verdicts;
        for (const auto& g : report.dataLinesAlike) v.dataAlike.insert(g.begin(), g.end());
        for (const auto& g : report.addressLinesAlike) v.addressAlike.insert(g.begin(), g.end());
        if (!report.solutions.empty()) {
          for (int l = 0; l < base.dataLines; ++l)
            if (v.dataAlike.count(l) == 0) v.dataFixed.insert(l);
          for (int l = 0; l < report.addressBits; ++l)
            if (v.addressAlike.count(l) == 0) v.addressFixed.insert(l);
          v.summary = "solve: " + std::to_string(report.solutions.size()) + (report.more ? "+" : "") +
                      (report.solutions.size() == 1 && !report.more ? " solution" : " solutions");
          if (!report.dataLinesAlike.empty() || !report.addressLinesAlike.empty())
            v.summary += "; exchangeable " + groupsText('D', report.dataLinesAlike) + " " + groupsText('A', report.addressLinesAlike);
          if (report.narrowed) v.summary += "; narrowed search, one may be missing";
        }
        switch (report.failure) {
          case SolveFailure::none:
            j->message = std::to_string(report.solutions.size()) + (report.more ? " (more exist)" : "") +
                         (report.solutions.size() == 1 ? " solution" : " solutions") + " against the reference";
            break;
          case SolveFailure::sizesDiffer: j->message = "the reference has another size"; break;
          case SolveFailure::histogramsDiffer: j->message = "no data map gives the reference's byte values"; break;
          case SolveFailure::noAddressMap: j->message = "data maps fit, but no address map does"; break;
          case SolveFailure::sizeNotPowerOfTwo: j->message = "the solver needs an image of 2^n words"; break;
          default: j->message = "the solver found no wiring"; break;
        }
      }
    } catch (const std::bad_alloc&) {
      j->message = "not enough memory for the solver";
    }
    j->finished = true;
  });
  message = blind ? "the blind solver runs in the background" : "solving against the reference in the background";
}

void Workbench::pollJob() {
  if (!job || !job->finished) return;
  job->thread.join();
  message = job->message;
  if (!job->candidates.empty()) {
    candidates = std::move(job->candidates);
    candidatesTitle = job->blind ? "Blind candidates" : "Solutions";
    verdicts = std::move(job->verdicts);
    candidate = 0;
    focus = Focus::candidates;
    preview = withLinesOf(history.current(), candidates[0].settings);
    rebuild();
    message += ": Up Down show each, Enter takes it, Escape keeps the wiring";
  }
  job.reset();
}

bool Workbench::leave() {
  if (!history.unsaved()) return true;
  return askYes("The wiring was changed and not saved. Leave anyway?");
}

void Workbench::handleWiring(int type, wint_t key) {
  const int counts[2] = {dataCount(), addressCount()};
  auto flat = [&](PanelLine l) { return l.address ? counts[0] + l.index : l.index; };
  auto unflat = [&](int k) { return k < counts[0] ? PanelLine{false, k} : PanelLine{true, k - counts[0]}; };
  const int total = counts[0] + counts[1];
  if (type == KEY_CODE_YES) {
    if (key == KEY_LEFT) wiringCursor = unflat((flat(wiringCursor) + total - 1) % total);
    if (key == KEY_RIGHT) wiringCursor = unflat((flat(wiringCursor) + 1) % total);
    if (key == KEY_UP || key == KEY_DOWN) {
      if (counts[1] > 0) {
        const bool toAddress = !wiringCursor.address;
        wiringCursor = {toAddress, std::min(wiringCursor.index, counts[toAddress ? 1 : 0] - 1)};
      }
    }
    if (key == KEY_ENTER) handleWiring(OK, ' ');
    return;
  }
  if (key == ' ' || key == '\n' || key == '\r') {
    if (!mark) {
      mark = wiringCursor;
      message = history.lineName(wiringCursor) + " marked: choose another line and press Space to exchange them";
      return;
    }
    std::string why;
    const std::string a = history.lineName(*mark), b = history.lineName(wiringCursor);
    if (history.exchange(*mark, wiringCursor, why)) {
      message = a + " and " + b + " exchanged (u undoes)";
      mark.reset();
      rebuild();
    } else {
      message = why;
    }
    return;
  }
  if (key == 27) {
    mark.reset();
    message.clear();
    return;
  }
  if (key == 'i') {
    history.invert(wiringCursor);
    const bool on = (inversionBit(history.current(), wiringCursor) &
                     (wiringCursor.address ? history.current().addressXor : history.current().dataXor)) != 0;
    message = history.lineName(wiringCursor) + (on ? " inverted" : " no longer inverted");
    rebuild();
  }
}

void Workbench::handleCandidates(int type, wint_t key) {
  if (type == KEY_CODE_YES && (key == KEY_UP || key == KEY_DOWN || key == KEY_HOME || key == KEY_END)) {
    if (key == KEY_UP && candidate > 0) --candidate;
    if (key == KEY_DOWN && candidate + 1 < candidates.size()) ++candidate;
    if (key == KEY_HOME) candidate = 0;
    if (key == KEY_END) candidate = candidates.size() - 1;
    preview = withLinesOf(history.current(), candidates[candidate].settings);
    rebuild();
    return;
  }
  if ((type == OK && (key == '\n' || key == '\r')) || (type == KEY_CODE_YES && key == KEY_ENTER)) {
    const bool changed = history.take(candidates[candidate].settings);
    preview.reset();
    focus = Focus::image;
    rebuild();
    message = changed ? "candidate " + std::to_string(candidate + 1) + " taken into the wiring (u undoes)"
                      : "candidate " + std::to_string(candidate + 1) + " is the wiring already";
    return;
  }
  if (type == OK && key == 27) {
    preview.reset();
    focus = Focus::image;
    rebuild();
    message = "the wiring is kept";
  }
}

// False when the workbench is to end.
bool Workbench::handle(int type, wint_t key) {
  if (type == KEY_CODE_YES && key == KEY_RESIZE) return true;
  if (type == OK && key == 3) {
    endingSignal = -1;
    return false;
  }
  if (COLS < minColumns || LINES < minRows) return true;
  if (type == OK && key == '\t') {
    if (focus == Focus::candidates) {
      preview.reset();
      rebuild();
    }
    focus = focus == Focus::image ? Focus::wiring
            : focus == Focus::wiring ? (candidates.empty() ? Focus::image : Focus::candidates)
                                     : Focus::image;
    if (focus == Focus::candidates) {
      preview = withLinesOf(history.current(), candidates[candidate].settings);
      rebuild();
    }
    mark.reset();
    message = focus == Focus::wiring ? "wiring panel: Left Right choose a line, Space marks and exchanges, i inverts"
              : focus == Focus::candidates ? "candidates: Up Down show each, Enter takes it, Escape keeps the wiring"
                                           : "";
    return true;
  }
  if (focus == Focus::candidates) {
    const bool own = (type == KEY_CODE_YES && (key == KEY_UP || key == KEY_DOWN || key == KEY_HOME || key == KEY_END ||
                                               key == KEY_ENTER)) ||
                     (type == OK && (key == '\n' || key == '\r' || key == 27));
    if (own) {
      handleCandidates(type, key);
      return true;
    }
  }
  if (focus == Focus::wiring) {
    const bool own = (type == KEY_CODE_YES && (key == KEY_LEFT || key == KEY_RIGHT || key == KEY_UP ||
                                               key == KEY_DOWN || key == KEY_ENTER)) ||
                     (type == OK && (key == ' ' || key == '\n' || key == '\r' || key == 27 || key == 'i'));
    if (own) {
      handleWiring(type, key);
      return true;
    }
  }
  const uint64_t bpr = static_cast<uint64_t>(bytesPerRow());
  const uint64_t page = bpr * static_cast<uint64_t>(hexRows());
  const uint64_t last = session.dump.size() - 1;
  if (type == KEY_CODE_YES) {
    switch (key) {
      case KEY_UP: cursor = cursor >= bpr ? cursor - bpr : cursor; break;
      case KEY_DOWN: cursor = cursor + bpr <= last ? cursor + bpr : cursor; break;
      case KEY_LEFT: cursor = cursor > 0 ? cursor - 1 : 0; break;
      case KEY_RIGHT: cursor = std::min(last, cursor + 1); break;
      case KEY_PPAGE:
        cursor = cursor >= page ? cursor - page : cursor % bpr;
        top = top >= page ? top - page : 0;
        break;
      case KEY_NPAGE:
        if (cursor + page <= last) {
          cursor += page;
          top += page;
        } else {
          cursor = last;
        }
        break;
      case KEY_HOME: cursor = 0; break;
      case KEY_END: cursor = last; break;
      case KEY_F(1): showHelp(); break;
      default: break;
    }
    return true;
  }
  switch (key) {
    case 'q':
      if (leave()) return false;
      if (endingSignal == 0) message.clear();
      break;
    case 'u':
      mark.reset();
      message = history.undo() ? "undone (U redoes)" : "nothing to undo";
      rebuild();
      break;
    case 'U':
      mark.reset();
      message = history.redo() ? "redone" : "nothing to redo";
      rebuild();
      break;
    case 'i':
    case ' ':
      message = "Tab goes to the wiring panel, where Space marks and exchanges lines and i inverts one";
      break;
    case 'g': goTo(); break;
    case '/': search(true, true); break;
    case 'n': search(false, true); break;
    case 'N': search(false, false); break;
    case ']': difference(true); break;
    case '[': difference(false); break;
    case 's': saveSettings(); break;
    case 'w': writeImage(); break;
    case 'c': showCommand(); break;
    case '?': showHelp(); break;
    case 'r': startSolve(false); break;
    case 'b': startSolve(true); break;
    case 'd': toggleDisassembly(); break;
    case 27:
      mark.reset();
      message.clear();
      break;
    default: break;
  }
  return true;
}

int Workbench::run() {
  utf8 = std::string(nl_langinfo(CODESET)) == "UTF-8";
  colours = has_colors();
  if (colours) {
    start_color();
    use_default_colors();
    init_pair(pairDiffer, COLOR_WHITE, COLOR_RED);
    init_pair(pairStatus, COLOR_BLACK, COLOR_CYAN);
    init_pair(pairMarked, COLOR_BLACK, COLOR_YELLOW);
    init_pair(pairZero, COLOR_WHITE, COLOR_BLACK);
    init_pair(pairFull, COLOR_BLACK, COLOR_WHITE);
    init_pair(pairText, COLOR_BLACK, COLOR_YELLOW);
    init_pair(pairOther, COLOR_WHITE, COLOR_BLUE);
    init_pair(pairFixed, COLOR_GREEN, -1);
    init_pair(pairUnordered, COLOR_YELLOW, -1);
    init_pair(pairAlike, COLOR_CYAN, -1);
    init_pair(pairTitle, COLOR_CYAN, -1);
  }
  if (session.reference) counter = std::make_unique<DifferenceCounter>(*session.reference);
  rebuild();
  for (;;) {
    draw();
    wint_t key = 0;
    const int type = waitKey(key);
    if (endingSignal != 0) break;
    pollJob();
    if (type == ERR) continue;
    if (!handle(type, key) || endingSignal != 0) break;
  }
  if (job && !job->finished) {
    // The solvers cannot be stopped halfway; the process ends around them.
    job->thread.detach();
    static_cast<void>(job.release());
    leftJobRunning = true;
    return endingSignal == -1 ? 130 : endingSignal > 0 ? 128 + endingSignal : 0;
  }
  if (job) job->thread.join();
  counter.reset();
  return endingSignal == -1 ? 130 : endingSignal > 0 ? 128 + endingSignal : 0;
}

}  // namespace

int runWorkbench(ViewSession& session) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction current {};
    sigaction(sig, nullptr, &current);
    if (current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = onEndingSignal;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::setlocale(LC_ALL, "");
  if (std::string(nl_langinfo(CODESET)) != "UTF-8" && std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr)
    std::setlocale(LC_CTYPE, "");
  set_escdelay(25);
  initscr();
  raw();
  noecho();
  keypad(stdscr, TRUE);
  curs_set(0);
  auto bench = std::make_unique<Workbench>(session);
  const int status = bench->run();
  const bool abandoned = bench->leftJobRunning;
  if (!abandoned) bench.reset();
  endwin();
  std::fflush(stdout);
  if (endingSignal > 0) {
    std::signal(endingSignal, SIG_DFL);
    std::raise(endingSignal);
  }
  if (abandoned) std::_Exit(status);
  return status;
}
