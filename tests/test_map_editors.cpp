/*
 * Plays scripted keys into the data map and address map editors and compares what they leave
 * behind with written-out expectations. A test puts a map into the global `state`, lets
 * `runEditor` feed the keys until the editor returns or the script runs out, then checks the
 * stored map, the ready flag, the tones, the cursor shapes and the screen cells. State, screen and
 * the recorded tones are shared by all of it, so the table-driven tests reset them before each
 * case. Small builders produce the expected table rows, and separate tests cover table geometry,
 * shadows and the uniqueness checks.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "console/headless.h"
#include "console/screen.h"
#include "interactive/address_map.h"
#include "interactive/data_map.h"
#include "interactive/main_screen.h"
#include "interactive/program_state.h"
#include "tests/support.h"

using namespace std::string_literals;

namespace {


// Runs an editor on keys; true when it closed by itself, false when it was
// still waiting for a key where they ended.
bool runEditor(void (*editor)(), const std::string& keys) {
  headlessQueueKeys(keys);
  headlessSetFallback(27, 0);
  // Running out of keys surfaces as an exception thrown through the editor, so the editor never
  // returns in that case and the screen stays as it was while waiting.
  try {
    editor();
  } catch (const ScriptEnded&) {
    return false;
  }
  return true;
}

// Each refusal is one 300 ms tone of 200 Hz with the cursor hidden meanwhile.
void expectBeepsAndCursor(int beeps, bool closed) {
  const auto& tones = headlessTones();
  // The count is asserted first because the loop indexes two entries per refusal, a start at 200
  // Hz and a stop at 0 Hz. A failed ASSERT leaves only this helper; the calling test carries on.
  ASSERT_EQ(tones.size(), 2u * beeps);
  for (int i = 0; i < beeps; ++i) {
    EXPECT_EQ(tones[2 * i].hz, 200);
    EXPECT_EQ(tones[2 * i + 1].hz, 0);
    EXPECT_EQ(tones[2 * i + 1].atMs - tones[2 * i].atMs, 300u);
  }
  // The editor sets shape 6, 7 once on opening, and each refusal adds a hide (32, 0) and a
  // restore. Two beeps therefore give five shapes.
  std::vector<CursorShape> expected{{6, 7}};
  for (int i = 0; i < beeps; ++i) {
    expected.push_back({32, 0});
    expected.push_back({6, 7});
  }
  const auto& shapes = headlessCursorShapes();
  // Only the leading part is compared, since closing may add further shapes after the editor's
  // own. While the editor is still open, the branch below demands the exact count as well.
  ASSERT_GE(shapes.size(), expected.size());
  EXPECT_EQ(std::vector<CursorShape>(shapes.begin(), shapes.begin() + expected.size()), expected);
  if (closed) {
    EXPECT_FALSE(screenBuffer().cursorVisible) << "the main screen hides the cursor again";
  } else {
    EXPECT_EQ(shapes.size(), expected.size());
    EXPECT_TRUE(screenBuffer().cursorVisible);
  }
}

std::string twoDigits(int value) {
  std::string digits = std::to_string(value);
  if (value < 10) digits.insert(digits.begin(), '0');
  return digits;
}

// ---------------------------------------------------------------- data lines

// A table row with the given contents between its bars: "07" per cell gives
// "│ 07│", " 0 " gives "│ 0 │".
std::string dataRow(const std::array<std::string, 8>& cells) {
  std::string row = "│";
  for (const std::string& cell : cells) row += cell + "│";
  return row;
}

// Each heading is a blank, the map entry and the line number counting down from 7. Entry 7 in cell
// 1 gives " 77", and entry 0 there gives " 07". Entries must be single digits to keep the cell
// three columns wide.
std::string dataHeadings(const std::array<uint8_t, 8>& map) {
  std::array<std::string, 8> cells;
  for (int k = 1; k <= 8; ++k) {
    std::string& cell = cells[k - 1];
    cell.push_back(' ');
    cell.append(std::to_string(map[k - 1]));
    cell.append(std::to_string(8 - k));
  }
  return dataRow(cells);
}

// One character per cell, as it shows in column 2 of the cell.
std::string dataInputs(const std::string& digits) {
  // `digits` must hold eight characters, one for each cell, with a blank for a cell that shows
  // nothing.
  std::array<std::string, 8> cells;
  for (int k = 0; k < 8; ++k) cells[k] = " "s + digits[k] + " ";
  return dataRow(cells);
}

struct DataEditor : ::testing::Test {
  TempDir dir;
  void SetUp() override { setInitialState(); }
  void setMap(const std::array<uint8_t, 8>& map) {
    // Entries in `state.dataMap` count from 1, while the arrays in these tests count from 0;
    // `map()` shifts back the same way.
    for (int k = 1; k <= 8; ++k) state.dataMap[k] = map[k - 1];
  }
  std::array<uint8_t, 8> map() const {
    std::array<uint8_t, 8> map;
    for (int k = 1; k <= 8; ++k) map[k - 1] = state.dataMap[k];
    return map;
  }
};

using DataMap = std::array<uint8_t, 8>;
const DataMap startUpMap{};
const DataMap descending{7, 6, 5, 4, 3, 2, 1, 0};

// One scripted session: the state before, the keys, and everything expected afterwards. Short
// initialisers for the maps fill up with zeros, so {1, 2} means 1, 2 and six zeros.
struct DataCase {
  const char* what;
  DataMap before;
  bool readyBefore;
  // An extended key is a zero byte followed by its scan code. A literal containing one needs the s
  // suffix, because conversion from a plain literal stops at the first zero byte.
  std::string keys;
  DataMap after;
  bool ready;
  bool closed;
  int beeps;
  int cursorCell;      // the cell whose input column holds the cursor, 0 when not checked
  std::string inputs;  // the input row, one character per cell, when still open
};

// In the "changed behind" case, 01234 leaves the cursor in cell 6 and four Lefts take it to cell
// 2. The 4 typed there is accepted because only entry 1 is compared. Right then passes cells 3 and
// 4, but in cell 5 the old 4 repeats entry 2, so it beeps, becomes 0 and holds the cursor. In the
// scan code case, the literal is split because "\00" would be read as one octal escape.
const DataCase dataCases[] = {
    {"Right passes cell 1, and 0 repeats in cell 2", startUpMap, false, "\0M\0M"s,
     startUpMap, false, false, 1, 2, " 0      "},
    {"one digit per cell", startUpMap, false, "76543210", descending, true, false, 0, 0, "76543210"},
    {"Right closes a finished map", startUpMap, false, "76543210\0M"s, descending, true, true, 0, 0, ""},
    {"only four keys close a finished map", startUpMap, false, "76543210x8\b\r", descending, true, true, 0, 0, ""},
    {"a digit repeated in cell 3", startUpMap, false, "122", {1, 2}, false, false, 1, 3, "120     "},
    {"then 0 repeats entry 1 under Right", startUpMap, false, "011\0M"s, {0, 1}, false, false, 2, 3, "010     "},
    {"8, 9, Enter and Backspace change nothing", startUpMap, false, "89\r\b", startUpMap, false, false, 0, 1, "        "},
    {"Left on cell 1 stays", startUpMap, false, "5\0K\0K"s, {5}, false, false, 0, 1, "5       "},
    {"K and M act as Left and Right", startUpMap, false, "5MK", {5}, false, false, 0, 2, "5       "},
    {"an extended key with scan code 48 is 0", startUpMap, false, "1\0"s "0"s, {1, 0}, false, false, 0, 3, "10      "},
    {"a value changed behind shows when its later cell is passed", startUpMap, false,
     "01234\0K\0K\0K\0K4\0M\0M\0M"s, {0, 4, 2, 3, 0}, false, false, 1, 5, "04230   "},
    {"and the map completes once resolved", startUpMap, false, "01234\0K\0K\0K\0K4\0M\0M\0M1567"s,
     {0, 4, 2, 3, 1, 5, 6, 7}, true, false, 1, 0, "04231567"},
    {"Esc keeps what was typed and the ready flag", descending, true, "01\x1b", {0, 1, 5, 4, 3, 2, 1, 0},
     true, true, 0, 0, ""},
    {"Esc keeps a 0 left by a repeat", {3, 5}, false, "\0M3\x1b"s, {3, 0}, false, true, 1, 0, ""},
};

// Every case starts from a fresh console and state, so the beep and cursor counts belong to that
// case alone. Cases that close stop after the main screen check, as the table rows are only
// expected while the editor is open.
TEST_F(DataEditor, KeySequences) {
  for (const DataCase& c : dataCases) {
    SCOPED_TRACE(c.what);
    headlessReset();
    setInitialState();
    setMap(c.before);
    state.dataMapReady = c.readyBefore;

    const bool closed = runEditor(editDataMap, c.keys);

    EXPECT_EQ(closed, c.closed);
    EXPECT_EQ(map(), c.after);
    EXPECT_EQ(state.dataMapReady, c.ready);
    expectBeepsAndCursor(c.beeps, c.closed);
    if (c.closed) {
      expectMainScreenShown("the editor");
      continue;
    }
    // The heading row shows the map as it stood at the opening.
    EXPECT_EQ(screenText(23, 15, 33), dataHeadings(c.before));
    EXPECT_EQ(screenText(23, 17, 33), dataInputs(c.inputs));
    // The table spans 33 columns, eight cells of four plus the closing bar. A failed ASSERT here
    // ends the whole test, so later cases would not run.
    for (int x = 23; x <= 55; ++x) {
      ASSERT_EQ(screenFg(x, 17), 15) << "column " << x;
      ASSERT_EQ(screenBg(x, 17), 1) << "column " << x;
    }
    if (c.cursorCell > 0) {
      // A cell is four columns wide and its input column lies two to the right of its left bar, so
      // cell 1 is at 25 and cell 3 at 33.
      EXPECT_EQ(screenBuffer().cursorX, 25 + 4 * (c.cursorCell - 1));
      EXPECT_EQ(screenBuffer().cursorY, 17);
    }
  }
}

// With no keys queued, the editor stops at its first wait, which exposes the freshly drawn table.
// Unlike the address table, its input row starts out blank whatever the map holds.
TEST_F(DataEditor, TableAndShadow) {
  runEditor(editDataMap, "");
  EXPECT_EQ(screenText(23, 14, 33), "┌───┬───┬───┬───┬───┬───┬───┬───┐");
  EXPECT_EQ(screenText(23, 15, 33), "│ 07│ 06│ 05│ 04│ 03│ 02│ 01│ 00│");
  EXPECT_EQ(screenText(23, 16, 33), "├───┼───┼───┼───┼───┼───┼───┼───┤");
  EXPECT_EQ(screenText(23, 17, 33), "│   │   │   │   │   │   │   │   │");
  EXPECT_EQ(screenText(23, 18, 33), "└───┴───┴───┴───┴───┴───┴───┴───┘");
  EXPECT_EQ(screenFg(23, 14), 15);
  EXPECT_EQ(screenBg(23, 14), 1);
  EXPECT_EQ(screenFg(25, 15), 15);

  // The shadow is the table's outline moved two columns right and one row down: table columns 23
  // to 55 give a bar from 25 to 57 under the last row. The strip at columns 56 and 57 therefore
  // starts at row 15, and row 14 stays blank.
  std::string bar;
  for (int x = 25; x <= 57; ++x) bar += "█";
  EXPECT_EQ(screenText(25, 19, 33), bar);
  EXPECT_EQ(screenText(24, 19, 1), " ");
  for (int y = 15; y <= 18; ++y) EXPECT_EQ(screenText(56, y, 3), "██ ") << "row " << y;
  EXPECT_EQ(screenText(56, 14, 2), "  ");
  EXPECT_EQ(screenFg(56, 15), 0);

  EXPECT_EQ(screenBuffer().cursorX, 25);
  EXPECT_EQ(screenBuffer().cursorY, 17);

  headlessReset();
  setMap(descending);
  runEditor(editDataMap, "");
  EXPECT_EQ(screenText(23, 15, 33), "│ 77│ 66│ 55│ 44│ 33│ 22│ 11│ 00│");
}

// Entry 3 fails because entry 1 is also 4. Of the two 7s, only the later one counts as the repeat,
// which is what lets a map be judged cell by cell from the left.
TEST_F(DataEditor, UniqueLooksOnlyAtEarlierEntries) {
  setMap({4, 2, 4, 7, 7, 0, 0, 0});
  EXPECT_TRUE(dataEntryUnique(1));
  EXPECT_TRUE(dataEntryUnique(2));
  EXPECT_FALSE(dataEntryUnique(3));
  EXPECT_TRUE(dataEntryUnique(4)) << "a later 7 is not looked at";
  EXPECT_FALSE(dataEntryUnique(5));
}

// ------------------------------------------------------------- address lines

using AddressMap = std::array<uint8_t, 16>;

struct AddressEditor : ::testing::Test {
  TempDir dir;
  void SetUp() override {
    setInitialState();
    // Without a chosen source the address editor returns at once, so the fixture supplies one for
    // all tests.
    state.sourceChosen = true;
  }
  void setMap(const AddressMap& map) {
    for (int k = 1; k <= 16; ++k) state.addressMap[k] = map[k - 1];
  }
  AddressMap map() const {
    AddressMap map;
    for (int k = 1; k <= 16; ++k) map[k - 1] = state.addressMap[k];
    return map;
  }
};

// The rows of the table for n lines, as they read from its left to its right
// frame column, with the given two characters in each cell of the input row.
struct AddressRows {
  std::string top, headings, middle, cells, bottom;
};

// Each row starts with its left frame character and gains three columns per line, making 3n + 1 in
// all. For n = 2 the headings read "│01│00│". `cellText` needs two characters per line, and n = 0
// leaves just the left frame.
AddressRows addressRows(int n, const std::string& cellText) {
  AddressRows rows{"┌", "│", "├", "│", "└"};
  for (int k = 1; k <= n; ++k) {
    const bool last = k == n;
    rows.top += "──"s + (last ? "┐" : "┬");
    rows.headings += twoDigits(n - k) + "│";
    rows.middle += "──"s + (last ? "┤" : "┼");
    rows.cells += cellText.substr(2 * (k - 1), 2) + "│";
    rows.bottom += "──"s + (last ? "┘" : "┴");
  }
  return rows;
}

// Like the data cases, but with `n` address lines in use. The maps always have 16 entries, and the
// comparison covers those beyond `n` too, so the editor must leave them alone.
struct AddressCase {
  const char* what;
  int n;
  AddressMap before;
  bool readyBefore;
  std::string keys;
  AddressMap after;
  bool ready;
  bool closed;
  int beeps;
  int cursorCell;     // 0 when not checked
  std::string cells;  // the input row, two characters per cell, when still open
};

const AddressMap zeros{};
const AddressMap from15{15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
// Two zeros for each of 11 cells. The input row shows stored numbers from the start, so untouched
// cells read "00" rather than blank.
const std::string zeros11 = "0000000000000000000000";

// Numbers take two digits, and nothing is stored until the second. With {3, 7}, Right and then 1
// turns the second cell's "07" into "17" on screen while the entry stays 7, so Left or Right there
// still works with 7. With {7, 7}, the same keys judge the old 7 as a repeat, beep and reset the
// entry and its display to 0. In the last case, 11 is stored, but Esc drops the lone 0 typed in
// cell 2.
const AddressCase addressCases[] = {
    {"Right passes cell 1, and 00 repeats in cell 2", 11, zeros, false, "\0M\0M"s, zeros, false, false, 1, 2, zeros11},
    {"n = 16: after 1 only 0 to 5", 16, zeros, false, "167895", {15}, false, false, 0, 2,
     "15000000000000000000000000000000"},
    {"n = 11: after 1 only 0", 11, zeros, false, "11234567890", {10}, false, false, 0, 2, "10" + zeros11.substr(2)},
    {"2 to 9 never start a number", 16, zeros, false, "23456789", zeros, false, false, 0, 1,
     "00000000000000000000000000000000"},
    {"Enter, Backspace and letters are ignored", 11, zeros, false, "0\r\bA5", {5}, false, false, 0, 2,
     "05" + zeros11.substr(2)},
    {"an extended key with a digit's scan code", 11, zeros, false, "\0"s "0\0"s "7", {7}, false, false, 0, 2,
     "07" + zeros11.substr(2)},
    {"one digit and Left keep the entry", 11, {3, 7}, false, "\0M1\0K"s, {3, 7}, false, false, 0, 1,
     "0317" + zeros11.substr(4)},
    {"one digit and Right judge the old entry", 11, {3, 7}, false, "\0M1\0M"s, {3, 7}, false, false, 0, 3,
     "0317" + zeros11.substr(4)},
    {"and refuse it when it repeats", 11, {7, 7}, false, "\0M1\0M"s, {7, 0}, false, false, 1, 2,
     "0700" + zeros11.substr(4)},
    {"a number repeated after two digits", 11, zeros, false, "0505", {5, 0}, false, false, 1, 2,
     "0500" + zeros11.substr(4)},
    {"n - 1 down to 00", 11, zeros, false, "1009080706050403020100", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0},
     true, false, 0, 0, "1009080706050403020100"},
    {"Enter closes the finished map", 11, zeros, false, "1009080706050403020100x\r",
     {10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, true, true, 0, 0, ""},
    {"n = 11 after a 64 KiB map: entries over 10 pass unchanged", 11, from15, false,
     "\0M\0M\0M\0M\0M\0M\0M\0M\0M\0M\0M"s, from15, true, false, 0, 0, "1514131211100908070605"},
    {"Esc keeps what was stored and the ready flag", 12, {5, 6, 7}, true, "110\x1b", {11, 6, 7}, true, true,
     0, 0, ""},
};

// The line count must be set before the editor runs, as it decides the table's width, the accepted
// digits and how many entries complete the map.
TEST_F(AddressEditor, KeySequences) {
  for (const AddressCase& c : addressCases) {
    SCOPED_TRACE(c.what);
    headlessReset();
    setInitialState();
    state.sourceChosen = true;
    state.addressBits = c.n;
    setMap(c.before);
    state.addressMapReady = c.readyBefore;

    const bool closed = runEditor(editAddressMap, c.keys);

    EXPECT_EQ(closed, c.closed);
    EXPECT_EQ(map(), c.after);
    EXPECT_EQ(state.addressMapReady, c.ready);
    expectBeepsAndCursor(c.beeps, c.closed);
    if (c.closed) {
      expectMainScreenShown("the editor");
      continue;
    }
    // The table is centred on 80 columns with the division rounded down: n = 11 gives 47 / 2 = 23,
    // n = 16 gives 16.
    const int left = (80 - 3 * c.n) / 2;
    EXPECT_EQ(screenText(left, 18, 3 * c.n + 1), addressRows(c.n, c.cells).cells);
    for (int x = left; x <= left + 3 * c.n; ++x) {
      ASSERT_EQ(screenFg(x, 18), 15) << "column " << x;
      ASSERT_EQ(screenBg(x, 18), 1) << "column " << x;
    }
    if (c.cursorCell > 0) {
      // The cursor stands on a cell's first digit, one column right of its left bar. For n = 11,
      // cell 2 is at 23 + 6 - 2 = 27.
      EXPECT_EQ(screenBuffer().cursorX, left + 3 * c.cursorCell - 2);
      EXPECT_EQ(screenBuffer().cursorY, 18);
    }
  }
}

TEST_F(AddressEditor, OpensOnlyWithASourceAndTheStageOn) {
  for (const bool sourceChosen : {false, true}) {
    headlessReset();
    state.addressBits = 11;
    state.sourceChosen = sourceChosen;
    // Each pass withholds exactly one of the two conditions, first the source and then the stage,
    // so either one alone has to keep the editor shut.
    state.addressPermOn = !sourceChosen;
    const std::vector<Cell> before = screenSnapshot();
    headlessQueueKeys("10\r");

    editAddressMap();

    EXPECT_TRUE(before == screenSnapshot());
    // All three queued keys must survive, which shows that the editor returned before reading
    // input. Had it taken them, entry 1 would have become 10.
    EXPECT_EQ(headlessPendingKeys(), 3u);
    EXPECT_TRUE(headlessTones().empty());
    EXPECT_TRUE(headlessCursorShapes().empty());
    EXPECT_EQ(state.addressMap[1], 0);
  }
}

// Expected screen columns for one line count; the cell columns are those of the first digit in the
// leftmost and rightmost cells.
struct TableGeometry {
  int n, left, right;
  int firstCellColumn, lastCellColumn;
  int barFrom, barTo;  // the shadow along row 20
  int strip;           // the first of the shadow's two columns on rows 16 to 20
};

// The columns are written out rather than computed, so they check the centring independently. For
// n = 11, the frame runs from 23 to 56, the last cell starts at 24 + 3 * 10 = 54, the bar starts
// two columns in from the left frame, and the strip begins just past the right frame.
const TableGeometry geometries[] = {
    {11, 23, 56, 24, 54, 25, 57, 57}, {12, 22, 58, 23, 56, 24, 59, 59}, {13, 20, 59, 21, 57, 22, 60, 60},
    {14, 19, 61, 20, 59, 21, 62, 62}, {15, 17, 62, 18, 60, 19, 63, 63}, {16, 16, 64, 17, 62, 18, 65, 65},
};

TEST_F(AddressEditor, TableGeometryForEveryNumberOfLines) {
  for (const TableGeometry& g : geometries) {
    SCOPED_TRACE("n = " + std::to_string(g.n));
    headlessReset();
    state.addressBits = g.n;
    // Drawing the table without running the editor leaves the input row blank, hence the spaces
    // passed to `addressRows` below.
    drawAddressTable(15);

    const int width = g.right - g.left + 1;
    ASSERT_EQ(width, 3 * g.n + 1);
    const AddressRows rows = addressRows(g.n, std::string(2 * g.n, ' '));
    EXPECT_EQ(screenText(g.left, 15, width), rows.top);
    EXPECT_EQ(screenText(g.left, 16, width), rows.headings);
    EXPECT_EQ(screenText(g.left, 17, width), rows.middle);
    EXPECT_EQ(screenText(g.left, 18, width), rows.cells);
    EXPECT_EQ(screenText(g.left, 19, width), rows.bottom);
    for (int y = 15; y <= 19; ++y) {
      EXPECT_EQ(screenText(g.left - 1, y, 1), " ") << "row " << y;
      for (int x = g.left; x <= g.right; ++x) {
        ASSERT_EQ(screenFg(x, y), 15) << x << "," << y;
        ASSERT_EQ(screenBg(x, y), 1) << x << "," << y;
      }
    }
    EXPECT_EQ(screenText(g.firstCellColumn, 16, 2), twoDigits(g.n - 1));
    EXPECT_EQ(screenText(g.lastCellColumn, 16, 2), "00");

    // The bar runs on into the second column of the strip.
    std::string bar;
    for (int x = g.barFrom; x <= g.barTo + 1; ++x) bar += "█";
    EXPECT_EQ(screenText(g.barFrom - 1, 20, 1), " ");
    EXPECT_EQ(screenText(g.barFrom, 20, g.barTo - g.barFrom + 2), bar);
    EXPECT_EQ(screenFg(g.barFrom, 20), 0);
    EXPECT_EQ(screenText(g.strip, 15, 2), "  ");
    for (int y = 16; y <= 20; ++y) EXPECT_EQ(screenText(g.strip, y, 3), "██ ") << "row " << y;
  }
}

// With zero lines the left and right frames fall on the same column, 80 / 2 = 40, and the
// right-hand characters are the ones left showing. No entry remains to be filled in, so the map
// counts as ready as soon as the editor opens.
TEST_F(AddressEditor, NoLinesGiveAOneColumnTableAndAReadyMap) {
  state.addressBits = 0;
  EXPECT_FALSE(runEditor(editAddressMap, ""));

  EXPECT_TRUE(state.addressMapReady);
  const char* const column40[] = {"┐", "│", "┤", "│", "┘"};
  for (int y = 15; y <= 19; ++y) {
    EXPECT_EQ(screenText(39, y, 1), " ") << "row " << y;
    EXPECT_EQ(screenText(40, y, 1), column40[y - 15]) << "row " << y;
  }
  EXPECT_EQ(screenText(41, 15, 2), "  ");
  for (int y = 16; y <= 20; ++y) EXPECT_EQ(screenText(41, y, 3), "██ ") << "row " << y;
  EXPECT_EQ(screenText(40, 20, 1), " ") << "the shadow has no bar";
  // This has to come before the second run, which follows without a console reset, because the
  // expected counts are for a single opening.
  expectBeepsAndCursor(0, false);

  // An empty queue afterwards shows that 7 was read without closing the editor and that Enter then
  // closed it.
  EXPECT_TRUE(runEditor(editAddressMap, "7\r"));
  EXPECT_EQ(headlessPendingKeys(), 0u);
}

// The same left-to-right rule as for data lines, with two-digit values: entry 3 repeats the 12 in
// entry 1, and entry 5 repeats the 15 in entry 4.
TEST_F(AddressEditor, UniqueLooksOnlyAtEarlierEntries) {
  state.addressBits = 16;
  setMap({12, 3, 12, 15, 15});
  EXPECT_TRUE(addressEntryUnique(1));
  EXPECT_TRUE(addressEntryUnique(2));
  EXPECT_FALSE(addressEntryUnique(3));
  EXPECT_TRUE(addressEntryUnique(4)) << "a later 15 is not looked at";
  EXPECT_FALSE(addressEntryUnique(5));
}

}  // namespace
