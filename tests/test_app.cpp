// The main screen, the main menu loop and the exit.

#include <gtest/gtest.h>

#include <string>

#include "console/headless.h"
#include "console/primitives.h"
#include "files/cp866.h"
#include "interactive/main_screen.h"
#include "interactive/menu.h"
#include "interactive/program_state.h"
#include "tests/support.h"

namespace {

using namespace std::string_literals;

// Each test starts on a reset console in the initial program state. The state is reset again
// afterwards so that a chosen name or menu item does not leak into other tests.
class MainScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    headlessReset();
    resetProgramState();
    setInitialState();
  }
  void TearDown() override { resetProgramState(); }
};

TEST_F(MainScreenTest, PaintsEveryElementInItsColours) {
  drawMainScreen();
  EXPECT_EQ(screenBg(1, 1), 3);
  EXPECT_EQ(screenText(1, 1, 1), " ");
  // Title: yellow on cyan, columns 10 to 68.
  EXPECT_EQ(screenText(10, 2, 1), "█");
  EXPECT_EQ(screenFg(10, 2), 14);
  EXPECT_EQ(screenBg(10, 2), 3);
  EXPECT_EQ(screenText(69, 2, 1), " ");
  // Frame and separators, white on blue.
  EXPECT_EQ(screenText(26, 8, 27), "┌─────────────────────────┐");
  // The separators on rows 11 and 16 split the menu into items 1 and 2 (rows 9 and 10), 3 to 6
  // (rows 12 to 15) and 7 (row 17).
  EXPECT_EQ(screenText(26, 11, 27), "├─────────────────────────┤");
  EXPECT_EQ(screenText(26, 16, 1), "├");
  EXPECT_EQ(screenText(26, 18, 27), "└─────────────────────────┘");
  EXPECT_EQ(screenFg(26, 8), 15);
  EXPECT_EQ(screenBg(26, 8), 1);
  // Shadow: black blocks on cyan right of and below the frame.
  for (auto [x, y] : {std::pair{28, 19}, {53, 9}, {54, 9}, {54, 19}}) {
    EXPECT_EQ(screenText(x, y, 1), "█") << x << "," << y;
    EXPECT_EQ(screenFg(x, y), 0);
    EXPECT_EQ(screenBg(x, y), 3);
  }
  // The frame fills columns 26 to 52 and rows 8 to 18. Its shadow lies two columns right and one
  // row down, so it takes columns 53 and 54 from row 9 and starts at column 28 on row 19. These
  // two cells are just outside it.
  EXPECT_EQ(screenText(27, 19, 1), " ");
  EXPECT_EQ(screenText(55, 9, 1), " ");
  // Items, the first highlighted black on light grey.
  EXPECT_EQ(screenText(28, 9, 23), " Открыть файл          ");
  EXPECT_EQ(screenFg(28, 9), 0);
  EXPECT_EQ(screenBg(50, 9), 7);
  EXPECT_EQ(screenText(28, 17, 23), " Выход                 ");
  EXPECT_EQ(screenBg(28, 17), 1);
  EXPECT_EQ(screenText(27, 9, 1), " ");
  EXPECT_EQ(screenBg(27, 9), 1);
  // Status bar.
  EXPECT_EQ(screenRow(25), " Исходный файл: нет             Кодируемый файл: нет" + std::string(28, ' '));
  EXPECT_EQ(screenBg(80, 25), 7);
  EXPECT_EQ(screenFg(2, 25), 0);
  // Painting leaves the cursor hidden and black on light grey as the current colours.
  EXPECT_FALSE(screenBuffer().cursorVisible);
  EXPECT_EQ(screenBuffer().textColor, 0);
  EXPECT_EQ(screenBuffer().backColor, 7);
}

TEST_F(MainScreenTest, RepaintIsIdenticalAndFollowsTheSelection) {
  drawMainScreen();
  const std::vector<Cell> first = screenSnapshot();
  drawMainScreen();
  EXPECT_TRUE(screenSnapshot() == first);
  // Item 6 sits on row 15 because of the separator above it. Both rows are checked, since the
  // repaint has to take the old highlight away as well as set the new one.
  state.menuItem = 6;
  drawMainScreen();
  EXPECT_EQ(screenBg(28, 9), 1);
  EXPECT_EQ(screenBg(28, 15), 7);
}

// Both slashes count as separators, even mixed in one path, but a drive's colon does not:
// "A:DUMP.BIN" stays whole. A path that ends in a separator has an empty base name.
TEST(BaseName, CutsAtTheLastSeparator) {
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\ROMS\\BIOS.BIN", "BIOS.BIN"}, {"A:DUMP.BIN", "A:DUMP.BIN"}, {"C:\\ROMS\\", ""},
      {"/home/me/roms/bios.bin", "bios.bin"}, {"roms/a\\b.bin", "b.bin"}, {"", ""}, {"x", "x"}};
  for (const auto& [path, base] : cases) EXPECT_EQ(baseName(path), base) << path;
}

// The source name has 15 columns (17 to 31) and the target name 30 (50 to 79). A longer name
// becomes "..." and its tail: 12 characters of the source, 27 of the target. A NUL byte shows as a
// blank, not as "?".
TEST_F(MainScreenTest, StatusBarNamesStayInTheirRoom) {
  struct Case {
    std::string source, target, row;
  };
  const Case cases[] = {
      {"C:\\ROMS\\BIOS.BIN", "out/dump.bin",
       " Исходный файл: BIOS.BIN        Кодируемый файл: dump.bin" + std::string(23, ' ')},
      {"C:\\ROMS\\", "x", " Исходный файл:                 Кодируемый файл: x" + std::string(30, ' ')},
      // Too long: cut at the front so that the extension stays in sight.
      {"/roms/a-rather-long-name.bin", std::string(36, 't') + ".bin",
       " Исходный файл: ...ong-name.bin Кодируемый файл: ..." + std::string(23, 't') + ".bin "},
      // Bytes that would move the cursor are shown as "?".
      {"ab\ncd"s, "e\rf\0K"s, " Исходный файл: ab?cd           Кодируемый файл: e?f K" + std::string(26, ' ')},
  };
  for (const Case& c : cases) {
    // Only the console is reset between cases; both names are overwritten, so nothing of the
    // previous case remains.
    headlessReset();
    state.sourceName = c.source;
    state.targetName = c.target;
    drawMainScreen();
    EXPECT_EQ(screenRow(25), c.row) << c.source;
    EXPECT_EQ(screenText(1, 24, 1), " ");  // nothing scrolled
    EXPECT_EQ(screenText(10, 2, 1), "█");
  }
}

class MenuTest : public MainScreenTest {
 protected:
  // Runs the menu on the keys until they are used up; returns the selection.
  int runMenu(const std::string& keys) {
    // The menu loop has no normal way back to the caller, so the test waits for ScriptEnded once
    // the queued keys are gone and then reads the selection from the shared state.
    headlessQueueKeys(keys);
    headlessSetFallback(27, 0);
    EXPECT_THROW(mainMenuLoop(), ScriptEnded);
    return state.menuItem;
  }
};

// P moves down and H up, either plain or after a NUL as an extended key; lower-case letters,
// Escape and other codes do nothing. From item 1, seven P's pass item 7 and come back to 1, and a
// single H goes to 7. The s suffix keeps the NULs inside the strings.
TEST_F(MenuTest, KeysMoveTheHighlightWithWrapAround) {
  const std::pair<std::string, int> cases[] = {
      {"", 1},           {"P", 2},         {"\0P"s, 2},      {"H", 7},        {"\0H"s, 7},
      {"PPPPPPP", 1},    {"PPPPPPH", 6},   {"\x1b", 1},      {"PP\x1b", 3},   {"p h \0K\0MK\x08"s, 1},
      {"xPyP\0;"s, 3},
  };
  for (const auto& [keys, item] : cases) {
    headlessReset();
    resetProgramState();
    EXPECT_EQ(runMenu(keys), item) << "keys: " << keys;
    // The row skips the separators: item 2 is on row 10, item 3 on row 12 and item 7 on row 17.
    EXPECT_EQ(screenBg(28, item == 7 ? 17 : item <= 2 ? 8 + item : 9 + item), 7) << keys;
  }
}

TEST_F(MenuTest, EachKeyWaitsItsOwnPauseAndIgnoredKeysPaintNothing) {
  headlessQueueKeys("P");
  headlessSetFallback(27, 0);
  EXPECT_THROW(mainMenuLoop(), ScriptEnded);
  // One key costs one pause of 50 ms, and running out of keys adds nothing.
  EXPECT_EQ(headlessClockMs(), 50u);

  headlessReset();
  resetProgramState();
  EXPECT_EQ(runMenu("\0P"s), 2);
  EXPECT_EQ(headlessClockMs(), 100u);  // an extended key takes two passes

  headlessReset();
  resetProgramState();
  runMenu("");
  // The revision after the first painting alone is the yardstick: a run with ignored keys has to
  // end on the same number, so even a repaint that changes nothing visible would be caught.
  const uint64_t onlyDrawn = screenBuffer().revision;
  headlessReset();
  resetProgramState();
  runMenu("aK\0Mz\x08"s);
  EXPECT_EQ(screenBuffer().revision, onlyDrawn);
}

// The extended H wraps from item 1 to the exit item and Enter runs it. In the headless console the
// exit arrives as a ProgramEnded exception, so the screen can still be examined afterwards.
TEST_F(MenuTest, ExitLeavesABlackScreenTheNormalCursorAndStatus1) {
  headlessQueueKeys("\0H\r"s);
  try {
    mainMenuLoop();
    FAIL() << "the menu returned";
  } catch (const ProgramEnded& end) {
    EXPECT_EQ(end.status, 1);
  }
  EXPECT_EQ(screenRow(12), std::string(80, ' '));
  EXPECT_EQ(screenBg(40, 12), 0);
  EXPECT_EQ(screenBuffer().textColor, 7);
  EXPECT_EQ(headlessCursorShapes().back(), (CursorShape{6, 7}));
  EXPECT_TRUE(screenBuffer().cursorVisible);
}

TEST_F(MenuTest, AnActionThatCannotProceedSaysWhyUntilTheNextKey) {
  // Item 6 with no names chosen changes only the message line, and the next
  // key (even one the menu ignores) takes the line away again.
  EXPECT_EQ(runMenu("PPPPP"), 6);
  // The reference picture has the same item highlighted but no Enter pressed, so the action's
  // message is the only difference to expect.
  const auto before = screenBuffer().cells;
  headlessReset();
  resetProgramState();
  EXPECT_EQ(runMenu("PPPPP\r"), 6);
  EXPECT_EQ(screenRow(23), std::string(28, ' ') + "Не задан файл результата" + std::string(28, ' '));
  // Every other row as it was before.
  for (int y = 1; y <= screenRows; ++y) {
    if (y == 23) continue;
    std::string row;
    // The cells lie row by row from index 0 while x and y start at 1: column 1 of row 2 is cell
    // 80. Cells hold CP866 codes, hence the conversion before the comparison with screenRow's
    // UTF-8.
    for (int x = 1; x <= screenColumns; ++x) appendUtf8(row, cp866ToUnicode[before[(y - 1) * screenColumns + x - 1].ch]);
    EXPECT_EQ(screenRow(y), row) << "row " << y;
  }
  EXPECT_TRUE(headlessTones().empty());
  // No reset here: the second run starts with the message still on the screen.
  headlessQueueKeys("x");
  headlessSetFallback(27, 0);
  try {
    mainMenuLoop();
  } catch (const ScriptEnded&) {
  }
  EXPECT_EQ(screenRow(23), std::string(80, ' '));
}

}  // namespace
