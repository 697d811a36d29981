/*
 * Plays scripted keys into the parameters dialog on the headless console and compares the program
 * state and the painted cells with what those keys should give. The fixture sets the initial state
 * first. When the keys are used up an exception cuts the dialog off, so its window can still be
 * read from the screen. The dialog works on the global state, which is why a test can leave it
 * with Esc and find the same row and switches on the next call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/headless.h"
#include "console/screen.h"
#include "interactive/main_screen.h"
#include "interactive/parameters.h"
#include "interactive/program_state.h"
#include "tests/support.h"

using namespace std::string_literals;

namespace {

// The four rows as they show with every switch on; a switch that is off
// leaves a blank between its parentheses.
const std::string rowTexts[4] = {
    " Округление 4-бит (X)  6-бит (X) ",
    " Округление           (X) ",
    " Перестановка данных  (X) ",
    " Перестановка адресов (X) ",
};

// Blanks the X of a switch that is off. Row 1 holds two marks: rowWithMarks(1, true, false) keeps
// the X after 4-бит and blanks the one after 6-бит. The other rows ignore second.
std::string rowWithMarks(int item, bool first, bool second = true) {
  std::string text = rowTexts[item - 1];
  // Every Cyrillic letter takes two bytes in UTF-8, so find the marks by text.
  const std::size_t firstMark = text.find("(X)") + 1;
  if (!first) text[firstMark] = ' ';
  // firstMark points at the X inside the first parentheses, so a search from there passes over
  // that group even when its mark is still set.
  if (item == 1 && !second) text[text.find("(X)", firstMark) + 1] = ' ';
  return text;
}


struct ParametersDialog : ::testing::Test {
  TempDir dir;
  void SetUp() override { setInitialState(); }
  // Runs the dialog on keys and stops it where they end, the window still showing.
  void runUntilKeysEnd(const std::string& keys) {
    headlessQueueKeys(keys);
    headlessSetFallback(27, 0);
    EXPECT_THROW(parametersDialog(), ScriptEnded);
  }
};

struct ParameterCase {
  const char* what;
  std::string keys;
  int item;
  bool rounding4Bit, rounding6Bit, roundingOn, dataPermOn, addressPermOn;
};

// Arrow keys arrive as two bytes, a zero and a letter, so those literals need the s suffix to keep
// the zero. In "rounding off keeps the mode" Enter swaps to 6-bit, Down goes to row 2 and Enter
// turns rounding off, while 6-bit stays stored.
const ParameterCase parameterCases[] = {
    {"opening", "", 1, true, false, true, true, true},
    {"Enter on row 1 swaps the mode", "\r", 1, false, true, true, true, true},
    {"a second Enter swaps it back", "\r\r", 1, true, false, true, true, true},
    {"Up on row 1 wraps to row 4", "\0H"s, 4, true, false, true, true, true},
    {"Down on row 4 wraps to row 1", "\0P\0P\0P\0P"s, 1, true, false, true, true, true},
    {"letters H and P move like the arrows", "PPH", 2, true, false, true, true, true},
    {"rounding off keeps the mode", "\r\0P\r"s, 2, false, true, false, true, true},
    {"row 3", "HH\r", 3, true, false, true, false, true},
    {"row 4", "\0H\r"s, 4, true, false, true, true, false},
    {"Enter twice on a switch", "\0P\0P\r\r"s, 3, true, false, true, true, true},
    {"ignored keys", "\0K\0M\b\tKMhpAz\0;"s, 1, true, false, true, true, true},
};

TEST_F(ParametersDialog, KeysSetTheSwitchesAndTheMarks) {
  for (const ParameterCase& c : parameterCases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case left on the console; the pause check below counts the bytes of
    // this case alone.
    headlessReset();
    setInitialState();
    runUntilKeysEnd(c.keys);

    EXPECT_EQ(state.paramItem, c.item);
    EXPECT_EQ(state.rounding4Bit, c.rounding4Bit);
    EXPECT_EQ(state.rounding6Bit, c.rounding6Bit);
    EXPECT_EQ(state.roundingOn, c.roundingOn);
    EXPECT_EQ(state.dataPermOn, c.dataPermOn);
    EXPECT_EQ(state.addressPermOn, c.addressPermOn);

    EXPECT_EQ(screenText(23, 14, 33), rowWithMarks(1, c.rounding4Bit, c.rounding6Bit));
    EXPECT_EQ(screenText(23, 15, 26), rowWithMarks(2, c.roundingOn));
    EXPECT_EQ(screenText(23, 16, 26), rowWithMarks(3, c.dataPermOn));
    EXPECT_EQ(screenText(23, 17, 26), rowWithMarks(4, c.addressPermOn));
    for (int item = 1; item <= 4; ++item) {
      const int y = 13 + item;
      // Row 1 has 33 cells from column 23 and so ends at column 55; the other rows have 26 and end
      // at 48.
      const int end = item == 1 ? 55 : 48;
      const bool selected = item == c.item;
      for (int x = 23; x <= end; ++x) {
        ASSERT_EQ(screenBg(x, y), selected ? 7 : 1) << "row " << item << " column " << x;
        ASSERT_EQ(screenFg(x, y), selected ? 0 : 15) << "row " << item << " column " << x;
      }
      EXPECT_EQ(screenBg(end + 1, y), 1) << "the bar is only as long as the row's text";
    }
    // Every byte read, taken or dropped, is followed by its own 50 ms pause.
    EXPECT_EQ(headlessClockMs(), 50 * c.keys.size());
    EXPECT_TRUE(headlessTones().empty());
    EXPECT_TRUE(headlessCursorShapes().empty());
  }
}

TEST_F(ParametersDialog, WindowAndShadow) {
  runUntilKeysEnd("");
  EXPECT_EQ(screenText(21, 13, 37), "┌───────────────────────────────────┐");
  for (int y = 14; y <= 17; ++y) {
    EXPECT_EQ(screenText(21, y, 1), "│");
    EXPECT_EQ(screenText(22, y, 1), " ");
    EXPECT_EQ(screenText(57, y, 1), "│");
    EXPECT_EQ(screenBg(56, y), 1);
  }
  EXPECT_EQ(screenText(21, 18, 37), "└───────────────────────────────────┘");
  EXPECT_EQ(screenFg(21, 13), 15);
  EXPECT_EQ(screenBg(21, 13), 1);

  std::string bar;
  // The shadow lies two columns to the right of the frame and one row below it, so its bar covers
  // columns 23 to 59 under a frame of 21 to 57.
  for (int x = 23; x <= 59; ++x) bar += "█";
  EXPECT_EQ(screenText(23, 19, 37), bar);
  EXPECT_EQ(screenFg(23, 19), 0);
  EXPECT_EQ(screenText(22, 19, 1), " ");
  for (int y = 14; y <= 19; ++y) EXPECT_EQ(screenText(58, y, 2), "██") << "row " << y;
  EXPECT_EQ(screenText(58, 13, 2), "  ");
  EXPECT_EQ(screenText(60, 16, 1), " ");
}

TEST_F(ParametersDialog, EscKeepsEverythingForTheNextCall) {
  // Up wraps from row 1 to row 4, Enter turns that switch off, and Esc returns normally instead of
  // running out of keys.
  headlessQueueKeys("\0H\r\x1b"s);
  parametersDialog();
  EXPECT_FALSE(state.addressPermOn);
  EXPECT_EQ(state.paramItem, 4);
  EXPECT_EQ(headlessPendingKeys(), 0u);
  expectMainScreenShown("the dialog");

  runUntilKeysEnd("");
  EXPECT_EQ(screenBg(23, 17), 7);
  EXPECT_EQ(screenBg(23, 14), 1);
  EXPECT_EQ(screenText(23, 17, 26), rowWithMarks(4, false));
}

}  // namespace
