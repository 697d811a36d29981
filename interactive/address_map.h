#pragma once
#include <cstdint>
// Main menu item 5: the address-line map editor.
void editAddressMap();
void drawAddressTable(uint8_t top);
bool addressEntryUnique(int k);
