#include "interactive/parameters.h"

#include <cstdint>
#include <string_view>

#include "console/console.h"
#include "console/primitives.h"
#include "interactive/main_screen.h"
#include "interactive/menu_rows.h"
#include "interactive/program_state.h"
#include "interactive/texts.h"

namespace {

constexpr int itemColumn = 23;
constexpr int firstItemRow = 14;

struct Mark {
  int column;
  bool ProgramState::*field;
};

// One row of the window: its text and the columns of its "X" marks, each
// bound to the switch it shows. Only the first row has a second mark.
struct ParameterRow {
  std::string_view text;
  Mark marks[2];
  int markCount;
};

const ParameterRow parameterRows[4] = {
    {texts::parameterRounding, {{42, &ProgramState::rounding4Bit}, {53, &ProgramState::rounding6Bit}}, 2},
    {texts::parameterRoundingOn, {{46, &ProgramState::roundingOn}, {}}, 1},
    {texts::parameterDataPerm, {{46, &ProgramState::dataPermOn}, {}}, 1},
    {texts::parameterAddressPerm, {{46, &ProgramState::addressPermOn}, {}}, 1},
};

// The texts carry every "X"; a switch that is off blanks its mark.
void blankMarksOff(int item) {
  const ParameterRow& row = parameterRows[item - 1];
  for (int m = 0; m < row.markCount; ++m) {
    if (!(state.*row.marks[m].field)) {
      moveCursor(row.marks[m].column, firstItemRow + item - 1);
      writeChar(' ');
    }
  }
}

void drawParametersWindow() {
  drawShadow(23, 19, 58, 14);
  setBackColor(1);
  setTextColor(15);
  moveCursor(21, 13);
  writeText(texts::parametersTop);
  for (int y = 14; y <= 17; ++y) {
    moveCursor(21, y);
    writeText(texts::parametersSide);
  }
  moveCursor(21, 18);
  writeText(texts::parametersBottom);
}

void switchItem(int item) {
  switch (item) {
    case 1:
      // The two rounding modes are one choice: exactly one of them is on.
      if (state.rounding4Bit) {
        state.rounding4Bit = false;
        state.rounding6Bit = true;
      } else {
        state.rounding4Bit = true;
        state.rounding6Bit = false;
      }
      break;
    case 2:
      state.roundingOn = !state.roundingOn;
      break;
    case 3:
      state.dataPermOn = !state.dataPermOn;
      break;
    case 4:
      state.addressPermOn = !state.addressPermOn;
      break;
  }
}

}  // namespace

void paintParameterItems() {
  setBackColor(1);
  setTextColor(15);
  for (int item = 1; item <= 4; ++item) {
    moveCursor(itemColumn, firstItemRow + item - 1);
    writeText(parameterRows[item - 1].text);
    blankMarksOff(item);
  }
  setBackColor(7);
  setTextColor(0);
  if (state.paramItem >= 1 && state.paramItem <= 4) {
    moveCursor(itemColumn, firstItemRow + state.paramItem - 1);
    writeText(parameterRows[state.paramItem - 1].text);
    blankMarksOff(state.paramItem);
  }
}

void parametersDialog() {
  drawParametersWindow();
  paintParameterItems();
  // Kept between polls: a poll that finds no key judges the last byte again.
  uint8_t key = 0;
  for (;;) {
    waitForMenuKey(key);
    if (key == 72) --state.paramItem;
    if (key == 80) ++state.paramItem;
    if (state.paramItem == 0) state.paramItem = 4;
    if (state.paramItem == 5) state.paramItem = 1;
    paintParameterItems();

    if (key == 13) {
      switchItem(state.paramItem);
      paintParameterItems();
    }
    if (key == 27) {
      drawMainScreen();
      return;
    }
  }
}
