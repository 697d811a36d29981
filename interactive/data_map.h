#pragma once
// Main menu item 4: the data-line map editor.
void editDataMap();
bool dataEntryUnique(int k);
