#pragma once
// The rows of the main menu and the wait both menu loops share; the menu
// itself (menu.h) sits above the dialogs it opens, these below them.
#include <cstdint>

inline constexpr int menuItemCount = 7;

// The main menu rows, the chosen one black on light grey; leaves the colours
// black on light grey.
void paintMenuRows();
// The wait of the menu loops: blocks until a key is waiting, then polls every
// 50 ms until the key byte is Enter, Up (72), Down (80) or Esc. Every other
// byte is dropped after its own pause. key keeps its value between calls, as
// a poll that finds no key judges the last byte again.
void waitForMenuKey(uint8_t& key);
