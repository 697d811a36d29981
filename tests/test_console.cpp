// The console rules that the rest of the program relies on: the code page,
// the writes into the cell buffer, and the screen primitives.

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>

#include "console/console.h"
#include "console/headless.h"
#include "console/primitives.h"
#include "files/cp866.h"

namespace {

// These tests drive the console through its headless side: keys are queued, text and shapes are
// written, and the resulting cells, cursor, tones and clock are read back. Columns run from 1 to
// 80 and rows from 1 to 25. The screen and the logs are shared by all the calls, so the fixture
// resets them before each of its tests, and a test that runs several cases resets again between
// them. The code page tests touch none of this and need no fixture.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override { headlessReset(); }
};

TEST(Cp866, EveryByteHasItsOwnCharacter) {
  std::set<char32_t> seen;
  for (int b = 1; b < 256; ++b) {
    EXPECT_NE(cp866ToUnicode[b], 0u) << "byte " << b;
    seen.insert(cp866ToUnicode[b]);
  }
  EXPECT_EQ(seen.size(), 255u) << "two bytes share a character";
  // The way back is asked for only from 0x20 up; the control bytes below it are checked for
  // distinct characters alone.
  for (int b = 0x20; b < 256; ++b) EXPECT_EQ(unicodeToCp866(cp866ToUnicode[b]), b) << "byte " << b;
}

TEST(Cp866, TextsConvertBothWays) {
  // Being constexpr, the conversion has to stay usable at compile time.
  constexpr Cp866Text exitText{"Выход ─█"};
  EXPECT_EQ(exitText.view(), std::string("\x82\xEB\xE5\xAE\xA4 \xC4\xDB"));
  EXPECT_EQ(cp866ToUtf8(exitText.view()), "Выход ─█");
  EXPECT_EQ(utf8ToCp866("ёЁ№ a€b"), std::string("\xF1\xF0\xFC a") + "b");  // the euro sign is not in the page
  EXPECT_EQ(cp866ToUtf8(std::string("\x07", 1), false), "\x07");
}

TEST_F(ConsoleTest, WritesWrapAtColumn80AndScrollBelowRow25) {
  moveCursor(79, 1);
  writeText("abc");
  EXPECT_EQ(screenText(79, 1, 2), "ab");
  EXPECT_EQ(screenText(1, 2, 1), "c");

  moveCursor(1, 1);
  writeText("top");
  setBackColor(3);
  moveCursor(80, 25);
  writeChar('z');  // the last cell: the screen moves up one row
  EXPECT_EQ(screenText(80, 24, 1), "z");
  EXPECT_EQ(screenText(1, 1, 1), "c");  // row 2 moved up; "top" is gone
  EXPECT_EQ(screenRow(25), std::string(80, ' '));
  EXPECT_EQ(screenBg(1, 25), 3);
  EXPECT_EQ(screenBuffer().cursorX, 1);
  EXPECT_EQ(screenBuffer().cursorY, 25);
}

TEST_F(ConsoleTest, ControlBytesActInsteadOfShowing) {
  struct Case {
    std::string bytes;
    int x, y;
    std::string row5;
  };
  // In the first case the cursor stands at column 3, backspace takes it to 2, and c replaces b,
  // which leaves it at 3 again.
  const Case cases[] = {
      {"ab\bc", 3, 5, "ac"},
      {"\b\bxy", 3, 5, "xy"},  // backspace stops at column 1
      {"ab\rc", 2, 5, "cb"},
      {"ab\ncd", 5, 6, "ab"},  // line feed keeps the column
      {"a\ab", 3, 5, "ab"},
  };
  for (const Case& c : cases) {
    headlessReset();
    moveCursor(1, 5);
    writeText(c.bytes);
    EXPECT_EQ(screenBuffer().cursorX, c.x) << c.bytes;
    EXPECT_EQ(screenBuffer().cursorY, c.y) << c.bytes;
    EXPECT_EQ(screenText(1, 5, 2), c.row5) << c.bytes;
  }
  // The last case rang the bell too, and its tones would add to the count below.
  headlessReset();
  writeChar(7);
  ASSERT_EQ(headlessTones().size(), 2u);  // the bell is a tone, not a cell
  EXPECT_EQ(screenText(1, 1, 1), " ");
}

TEST_F(ConsoleTest, LineFeedOnTheLastRowScrolls) {
  moveCursor(1, 1);
  writeText("first");
  moveCursor(4, 25);
  writeChar(10);
  EXPECT_EQ(screenText(1, 1, 5), "     ");
  EXPECT_EQ(screenBuffer().cursorX, 4);
  EXPECT_EQ(screenBuffer().cursorY, 25);
}

TEST_F(ConsoleTest, CursorOffTheScreenStaysPut) {
  moveCursor(10, 10);
  // Each pair breaks one bound by one, and the move is dropped whole: the valid coordinate is not
  // taken either.
  for (auto [x, y] : {std::pair{0, 5}, {81, 5}, {5, 0}, {5, 26}}) moveCursor(x, y);
  EXPECT_EQ(screenBuffer().cursorX, 10);
  EXPECT_EQ(screenBuffer().cursorY, 10);
}

TEST_F(ConsoleTest, ColoursAndClearScreen) {
  setTextColor(14);
  setBackColor(1);
  clearScreen();
  EXPECT_EQ(screenFg(80, 25), 14);
  EXPECT_EQ(screenBg(80, 25), 1);
  EXPECT_EQ(screenBuffer().cursorX, 1);
  setBackColor(7);  // the foreground stays
  writeChar('q');
  EXPECT_EQ(screenFg(1, 1), 14);
  EXPECT_EQ(screenBg(1, 1), 7);
}

TEST_F(ConsoleTest, InsertLineMovesRowsDownAndKeepsTheCursor) {
  for (int y = 1; y <= 25; ++y) {
    moveCursor(1, y);
    writeNumber(y);
  }
  setBackColor(7);
  moveCursor(3, 24);
  insertLine();
  EXPECT_EQ(screenText(1, 23, 2), "23");
  EXPECT_EQ(screenText(1, 24, 2), "  ");
  EXPECT_EQ(screenBg(1, 24), 7);
  // Row 24's number has moved here, and the old "25" has dropped off the screen.
  EXPECT_EQ(screenText(1, 25, 2), "24");
  EXPECT_EQ(screenBuffer().cursorX, 3);
  EXPECT_EQ(screenBuffer().cursorY, 24);

  moveCursor(2, 25);  // on the last row it just blanks that row
  insertLine();
  EXPECT_EQ(screenText(1, 25, 2), "  ");
  EXPECT_EQ(screenText(1, 23, 2), "23");
}

TEST_F(ConsoleTest, NumbersAreSigned32Bit) {
  // INT32_MIN has no positive counterpart in 32 bits, so negating it before taking its digits
  // would overflow.
  const std::pair<int32_t, std::string> cases[] = {
      {0, "0"}, {65535, "65535"}, {-7, "-7"}, {INT32_MIN, "-2147483648"}, {INT32_MAX, "2147483647"}};
  for (const auto& [n, text] : cases) {
    headlessReset();
    writeNumber(n);
    // One cell more than the number is read, to catch a stray character after it.
    EXPECT_EQ(screenText(1, 1, static_cast<int>(text.size()) + 1), text + " ");
  }
}

TEST_F(ConsoleTest, KeysComeFromTheScriptThenFallbackThenTheScriptEnds) {
  // The explicit length keeps the zero byte, where a plain C string would end after the a.
  headlessQueueKeys(std::string("a\0K", 3));
  headlessSetFallback(27, 1);
  EXPECT_TRUE(keyPressed());
  EXPECT_EQ(readKey(), 'a');
  EXPECT_EQ(readKey(), 0);
  EXPECT_TRUE(keyPressed());  // a pending scan code counts
  EXPECT_EQ(readKey(), 'K');
  EXPECT_EQ(readKey(), 27);
  EXPECT_THROW(readKey(), ScriptEnded);
}

TEST_F(ConsoleTest, CtrlBreakEndsWithStatus255) {
  // The z is queued only to be thrown away, as the empty queue at the end shows.
  headlessQueueKeys("\x03z");
  moveCursor(5, 7);
  try {
    readKey();
    FAIL() << "Ctrl-Break did not end the program";
  } catch (const ProgramEnded& end) {
    EXPECT_EQ(end.status, 255);
  }
  EXPECT_EQ(screenText(5, 7, 2), "^C");
  EXPECT_EQ(headlessPendingKeys(), 0u);  // the queue is emptied
}

TEST_F(ConsoleTest, ShadowBarsAreIndependent) {
  setBackColor(3);
  setTextColor(15);
  // The bar runs along row 19 from column 28 to 53; the strip covers columns 53 and 54 from row 9
  // down to 19.
  drawShadow(28, 19, 53, 9);
  std::string bar;
  for (int i = 0; i < 27; ++i) bar += "█";  // columns 28 to 53, and 54 from the strip
  EXPECT_EQ(screenText(27, 19, 29), " " + bar + " ");
  EXPECT_EQ(screenText(53, 9, 3), "██ ");
  EXPECT_EQ(screenText(53, 8, 2), "  ");
  EXPECT_EQ(screenFg(28, 19), 0);
  EXPECT_EQ(screenBg(28, 19), 3);
  // The caller's colour 15 is not restored, so text written after a shadow needs its colour set
  // again.
  EXPECT_EQ(screenBuffer().textColor, 0);

  headlessReset();
  // The left edge 10 lies past the right edge 8, which leaves the bar empty, while the strip still
  // fills columns 8 and 9.
  drawShadow(10, 5, 8, 2);  // no bottom bar
  EXPECT_EQ(screenText(8, 5, 4), "██  ");
  headlessReset();
  // Here the strip would start at row 6, below its end at row 5, so only the six cells of the bar
  // appear.
  drawShadow(3, 5, 8, 6);  // no side strip
  EXPECT_EQ(screenText(1, 5, 10), "  ██████  ");
  EXPECT_EQ(screenText(8, 6, 2), "  ");
}

TEST_F(ConsoleTest, CursorShapesFollowTheTextMode) {
  const std::pair<int, CursorShape> cases[] = {{3, {6, 7}}, {7, {11, 12}}, {263, {5, 7}}, {259, {5, 7}}};
  for (const auto& [mode, shape] : cases) {
    headlessReset();
    headlessSetTextMode(mode);
    hideCursor();
    showCursor();
    ASSERT_EQ(headlessCursorShapes().size(), 2u);
    // The inner parentheses keep the macro from splitting its arguments at the comma in the
    // braces.
    EXPECT_EQ(headlessCursorShapes()[0], (CursorShape{32, 0}));
    EXPECT_EQ(headlessCursorShapes()[1], shape) << "mode " << mode;
    EXPECT_TRUE(screenBuffer().cursorVisible);
  }
}

TEST_F(ConsoleTest, AlertBeepSounds300Ms) {
  alertBeep(true);
  ASSERT_EQ(headlessTones().size(), 2u);
  EXPECT_EQ(headlessTones()[0].hz, 200);
  // A frequency of 0 marks the end of the tone, so the gap between the two entries is its length.
  EXPECT_EQ(headlessTones()[1].hz, 0);
  EXPECT_EQ(headlessTones()[1].atMs - headlessTones()[0].atMs, 300u);
  // With true the cursor is hidden for the beep and shown again; with false, below, its shape is
  // never touched.
  EXPECT_EQ(headlessCursorShapes(), (std::vector<CursorShape>{{32, 0}, {6, 7}}));

  headlessReset();
  alertBeep(false);
  EXPECT_TRUE(headlessCursorShapes().empty());
  EXPECT_EQ(headlessClockMs(), 300u);
}

}  // namespace
