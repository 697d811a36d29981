#include "interactive/menu.h"

#include <string_view>

#include "console/console.h"
#include "console/primitives.h"
#include "interactive/address_map.h"
#include "interactive/data_map.h"
#include "interactive/main_screen.h"
#include "interactive/menu_rows.h"
#include "interactive/parameters.h"
#include "interactive/program_state.h"
#include "interactive/run.h"
#include "interactive/select.h"
#include "interactive/texts.h"

namespace {

// In the order of the rows of menu_rows; "Выход" has its own sequence.
void (*const menuActions[menuItemCount])() = {
    chooseSource, chooseTarget, parametersDialog, editDataMap, editAddressMap, runConversion, nullptr,
};
constexpr int itemCount = menuItemCount;

constexpr uint8_t keyEnter = 13;
constexpr uint8_t keyUp = 72;    // also "H"
constexpr uint8_t keyDown = 80;  // also "P"

}  // namespace

void paintItems(uint8_t panel) {
  if (panel == 1) paintMenuRows();
  if (panel == 2) paintParameterItems();
}

void exitSequence() {
  setBackColor(0);
  setTextColor(7);
  clearScreen();
  showCursor();
  quitProgram(1, "");
}

void mainMenuLoop() {
  setInitialState();
  drawMainScreen();
  // The key byte outlives each pass: a poll that finds no key keeps the last one.
  uint8_t key = 0;
  for (;;) {
    waitForMenuKey(key);
    if (key == keyUp) --state.menuItem;
    if (key == keyDown) ++state.menuItem;
    if (state.menuItem == 0) state.menuItem = itemCount;
    if (state.menuItem == itemCount + 1) state.menuItem = 1;
    paintItems(1);

    if (key == keyEnter) {
      if (state.menuItem == itemCount) exitSequence();
      menuActions[state.menuItem - 1]();
    }
  }
}
