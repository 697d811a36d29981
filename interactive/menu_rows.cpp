/*
 * Paints the main menu from a fixed table and state.menuItem, and waits for keys on behalf of the
 * menu loops, which move the selection and repaint.
 */
#include "interactive/menu_rows.h"

#include <string_view>

#include "console/console.h"
#include "interactive/message_line.h"
#include "interactive/program_state.h"
#include "interactive/texts.h"

namespace {

struct MenuRow {
  int row;
  std::string_view text;
};

// Same order as menuActions in menu.cpp, because menuItem - 1 indexes both.
const MenuRow menuRows[menuItemCount] = {
    {9, texts::menuOpen},        {10, texts::menuSave},      {12, texts::menuParameters},
    {13, texts::menuDataMap},    {14, texts::menuAddressMap}, {15, texts::menuConvert},
    {17, texts::menuExit},
};

constexpr uint8_t keyEnter = 13;
constexpr uint8_t keyEsc = 27;
constexpr uint8_t keyUp = 72;    // also "H"
constexpr uint8_t keyDown = 80;  // also "P"

}  // namespace

void paintMenuRows() {
  setBackColor(1);
  setTextColor(15);
  for (const MenuRow& item : menuRows) {
    moveCursor(28, item.row);
    writeText(item.text);
  }
  setBackColor(7);
  setTextColor(0);
  if (state.menuItem >= 1 && state.menuItem <= menuItemCount) {
    const MenuRow& item = menuRows[state.menuItem - 1];
    moveCursor(28, item.row);
    writeText(item.text);
  }
}

void waitForMenuKey(uint8_t& key) {
  // Without this block a retained Enter would pass the loop's test at once and repeat its action.
  waitForKey();
  do {
    if (keyPressed()) {
      key = readKey();
      // Even a key that the loop drops removes the message.
      clearMessage();
    }
    delayMs(50);
  } while (key != keyEnter && key != keyUp && key != keyDown && key != keyEsc);
}
