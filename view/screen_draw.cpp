// The workbench's layout and drawing: what each frame shows.

#include <cstdlib>

#include "view/disassembly.h"
#include "view/screen_parts.h"

namespace workbench_screen {

// Call this after every change to what shown() returns: drawHex and drawStrip read the converter,
// while the panel reads shown() directly, so without it the two would disagree. The raised
// generation makes a count finished for the old wiring stop matching, and drawStatus reports
// counting again until the new one is done.
void Workbench::rebuild() {
  converter = std::make_shared<const Converter>(session.dump, shown());
  ++generation;
  if (counter) counter->post(converter, generation);
}

// Whole groups of eight, never fewer than 16. At 120 columns without side columns the room is 108,
// 108 / 33 = 3, so 24 bytes; at 80 columns with candidates the division gives 8 and the minimum
// makes it 16, which is why side columns may then cover the text.
int Workbench::bytesPerRow() const {
  int room = COLS - 10 - 2;
  if (!candidates.empty()) room -= candidateWidth;
  if (disassemblyOn) room -= disassemblyWidth;
  // Eight bytes take 8 * 3 hex cells, a gap and 8 text cells.
  return std::max(16, 8 * (room / 33));
}

// Must count rows just as drawPanel lays them out, since hexRows() gives the image what is left.
// At 80 columns 14 cells fit a row, so 16 data and 19 address lines take two rows of cells each, 2
// * (2 + 2) = 8 screen rows, plus one for a summary.
int Workbench::panelRows() const {
  const int perRow = std::max(1, (COLS - 6) / cellWidth);
  const int dataRows = (dataCount() + perRow - 1) / perRow;
  const int addressRows = (addressCount() + perRow - 1) / perRow;
  return 2 * (dataRows + addressRows) + (verdicts.summary.empty() ? 0 : 1);
}

// Runs on each frame because a resize, a side column or a taller panel changes the page under an
// unchanged top. The dump must not be empty: size() - 1 is unsigned.
void Workbench::keepCursorShown() {
  const uint64_t bpr = static_cast<uint64_t>(bytesPerRow());
  const uint64_t page = bpr * static_cast<uint64_t>(hexRows());
  if (cursor >= session.dump.size()) cursor = session.dump.size() - 1;
  // Realigns top after a change of row width: 80 with 24 bytes a row becomes 72.
  top = top / bpr * bpr;
  if (cursor < top) top = cursor / bpr * bpr;
  // Puts the cursor on the last row. With 16 bytes a row and 13 rows, cursor 500 is in row 31, so
  // top becomes row 19, address 304.
  if (cursor >= top + page) top = (cursor / bpr - static_cast<uint64_t>(hexRows()) + 1) * bpr;
}

// Leaves two rows of context above the target: 0x1000 at 16 bytes a row gives top 0xFE0. A target
// already on the screen does not scroll it.
void Workbench::jumpTo(uint64_t address) {
  const uint64_t bpr = static_cast<uint64_t>(bytesPerRow());
  const uint64_t page = bpr * static_cast<uint64_t>(hexRows());
  cursor = address;
  if (address < top || address >= top + page) {
    const uint64_t row = address / bpr;
    top = (row >= 2 ? row - 2 : 0) * bpr;
  }
}

// A negative width means up to the right edge; longer text is cut, never wrapped.
void Workbench::put(int y, int x, const std::string& text, attr_t attr, int width) {
  if (y < 0 || y >= LINES || x >= COLS) return;
  std::string shownText = text;
  const int room = width < 0 ? COLS - x : std::min(width, COLS - x);
  // Counted in characters: UTF-8 continuation bytes take no cell.
  int cells = 0;
  std::size_t cut = 0;
  // Stops at the lead byte of the first character that does not fit, so the last one kept has all
  // its continuation bytes. Each character is taken to fill one cell.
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
  // The bar is painted first, as put() colours only the cells its text fills.
  put(0, 0, std::string(static_cast<std::size_t>(COLS), ' '), colours ? COLOR_PAIR(pairTitle) : A_REVERSE);
  put(0, 0, title, colours ? COLOR_PAIR(pairTitle) | A_BOLD : A_REVERSE);
}

void Workbench::drawHex(int bpr) {
  const int rows = hexRows();
  const uint64_t size = session.dump.size();
  // The last page may be short. The subtraction relies on top < size, which keepCursorShown() has
  // ensured.
  const uint64_t count = std::min<uint64_t>(size - top, static_cast<uint64_t>(bpr) * static_cast<uint64_t>(rows));
  std::vector<uint8_t> bytes(static_cast<std::size_t>(count));
  converter->convert(top, bytes.size(), bytes.data());
  // An image of exactly 2^32 bytes still ends at FFFFFFFF, so eight digits do. Ten digits fill the
  // address column right up to the hex cells.
  const int digits = size > (uint64_t{1} << 32) ? 10 : 8;
  const int textX = 10 + bpr * 3 + bpr / 8;
  // Where the code column does not fit beside the text (80 columns), it takes the text's place.
  const int right = COLS - 1 - (candidates.empty() ? 0 : candidateWidth);
  // At 80 columns with 16 bytes a row, textX is 60 and 60 + 16 + 1 + 30 = 107 passes right = 79,
  // so the code starts at 60 and is cut to 19 cells.
  const bool codeForText = disassemblyOn && textX + bpr + 1 + disassemblyWidth > right;
  const int codeX = codeForText ? textX : textX + bpr + 1;
  const int codeWidth = std::min(disassemblyWidth, right - codeX);
  std::vector<Instruction> code;
  // Decoding starts at top and sees just the bytes on the screen, so scrolling can change where
  // instructions of varying length are taken to begin.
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
      // Indexed by image address, so the reference must be at least as long as the dump.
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
      // next carries on from row to row, which needs the instructions in ascending address order.
      // Each is listed on the row of its first byte; a row without a first byte stays blank.
      while (next < code.size() && code[next].address < end) {
        if (code[next].address >= first) text += (text.empty() ? "" : "; ") + code[next].text;
        ++next;
      }
      put(y, codeX, text, A_NORMAL, codeWidth);
    }
  }
}

// A map of the whole image in the rightmost column, one share per row: 65536 bytes over 13 rows
// give 0 to 5040 for the first.
void Workbench::drawStrip() {
  const int rows = hexRows();
  const uint64_t size = session.dump.size();
  const int x = COLS - 1;
  const uint64_t bpr = static_cast<uint64_t>(bytesPerRow());
  const uint64_t shownEnd = top + bpr * static_cast<uint64_t>(rows);
  for (int row = 0; row < rows; ++row) {
    const uint64_t first = size * static_cast<uint64_t>(row) / static_cast<uint64_t>(rows);
    // With fewer bytes than rows a share would round to nothing; it gets at least one byte, and
    // neighbouring rows may repeat it.
    const uint64_t end = std::max(first + 1, size * static_cast<uint64_t>(row + 1) / static_cast<uint64_t>(rows));
    if (first >= size) break;
    const ByteClass c = classOfRange(*converter, first, end - first);
    // Two half-open ranges overlap, so more than one row can be marked as on the screen.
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
  // Blanks the column first, because drawHex may already have put text there.
  for (int row = 0; row < rows; ++row) put(1 + row, x, bar + std::string(candidateWidth - 1, ' '));
  put(1, x + 1, candidatesTitle, A_BOLD, candidateWidth - 1);
  const std::size_t room = static_cast<std::size_t>(std::max(1, rows - 1));
  // Scrolls just enough to keep the chosen entry on the last line: with room for 12, entry 14
  // gives first = 3.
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
        // Maps are stored highest line first: of 8 entries, index 0 is D7. The key bit goes by
        // this line number, not by the index.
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
          // Later tests overwrite earlier ones, so alike wins over unordered, and unordered over
          // fixed.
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
        // The label takes only the cursor's reverse from the cell below it; the mark shows on the
        // entry alone.
        put(y, x, text, label | (cell & A_REVERSE));
        char entryText[20];
        // Unsure inversions are looked up by the source line, unlike the three colour sets. The
        // longest usual entry, such as ~12?, fills four cells, and the fifth keeps neighbours
        // apart.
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
  std::string status = " ";
  status += hexAddress(cursor, 8);
  if (session.reference) {
    // The reference is named in the title row; the status row keeps to the count.
    const std::optional<uint64_t> count = counter->result(generation);
    // Empty until the counter has finished this very generation. A session with a reference must
    // have its counter by now.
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
    // The total stays 0 until the solving thread sets it; the test avoids dividing by it.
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

// The order matters: the cursor is settled before anything reads top, and the candidates go over
// the hex view's text. All of it reaches the terminal in the one refresh() at the end.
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

// Replaces the whole screen until the next draw(); what does not fit below is dropped.
void Workbench::drawOverlay(const std::vector<std::string>& lines) {
  erase();
  int y = 0;
  for (const std::string& line : lines) {
    // Long lines wrap, so that a command line can be copied whole.
    std::size_t at = 0;
    // Tested at the end so that an empty line still takes a row. At 80 columns a line of 200 takes
    // three rows, one of exactly 80 just one.
    do {
      put(y++, 0, line.substr(at, static_cast<std::size_t>(COLS)));
      at += static_cast<std::size_t>(COLS);
    } while (at < line.size() && y < LINES);
    if (y >= LINES) break;
  }
  refresh();
}

}  // namespace workbench_screen
