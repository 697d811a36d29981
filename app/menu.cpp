/*
 * Runs a text-screen menu: a table pairs each row's text with an action, and mainMenuLoop turns
 * key presses into moves of state.menuItem or a call of the chosen action. The selection is shared
 * through state and counts from 1, so table lookups subtract 1. The initial state must be set
 * before the loop reads it.
 */
#include "app/menu.h"

#include <string_view>

#include "app/main_screen.h"
#include "app/message_line.h"
#include "app/program_state.h"
#include "app/texts.h"
#include "console/console.h"
#include "console/primitives.h"
#include "convert/run.h"
#include "dialogs/address_map.h"
#include "dialogs/data_map.h"
#include "dialogs/parameters.h"
#include "dialogs/select.h"

namespace {

struct MenuItem {
  int row;
  std::string_view text;
  void (*action)();
};

const MenuItem menuItems[] = {
    {9, texts::menuOpen, chooseSource},         {10, texts::menuSave, chooseTarget},
    {12, texts::menuParameters, parametersDialog}, {13, texts::menuDataMap, editDataMap},
    {14, texts::menuAddressMap, editAddressMap}, {15, texts::menuConvert, runConversion},
    {17, texts::menuExit, nullptr},
};
// Must equal the number of rows in menuItems: the wrap-around, the highlight and the exit test
// rest on it.
constexpr int itemCount = 7;

constexpr uint8_t keyEnter = 13;
constexpr uint8_t keyEsc = 27;
constexpr uint8_t keyUp = 72;    // also "H"
constexpr uint8_t keyDown = 80;  // also "P"

}  // namespace

void paintItems(uint8_t panel) {
  if (panel == 2) {
    paintParameterItems();
    return;
  }
  if (panel != 1) return;
  setBackColor(1);
  setTextColor(15);
  for (const MenuItem& item : menuItems) {
    moveCursor(28, item.row);
    writeText(item.text);
  }
  setBackColor(7);
  setTextColor(0);
  if (state.menuItem >= 1 && state.menuItem <= itemCount) {
    const MenuItem& item = menuItems[state.menuItem - 1];
    moveCursor(28, item.row);
    writeText(item.text);
  }
}

void exitSequence() {
  setBackColor(0);
  setTextColor(7);
  clearScreen();
  showCursor();
  quitProgram(1, "");
}

void waitForMenuKey(uint8_t& key) {
  waitForKey();
  do {
    if (keyPressed()) {
      key = readKey();
      clearMessage();
    }
    delayMs(50);
  } while (key != keyEnter && key != keyUp && key != keyDown && key != keyEsc);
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
    // Moving up from 1 gives 0 and wraps to 7; moving down from 7 gives 8 and wraps to 1.
    if (state.menuItem == 0) state.menuItem = itemCount;
    if (state.menuItem == itemCount + 1) state.menuItem = 1;
    paintItems(1);

    if (key == keyEnter) {
      // The exit row is last and has a null action, so it must be caught here, and exitSequence
      // must not return to the call below.
      if (state.menuItem == itemCount) exitSequence();
      menuItems[state.menuItem - 1].action();
    }
  }
}
