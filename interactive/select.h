#pragma once
// Main menu items 1 and 2: choose and test the source and the target.
void chooseSource();
void chooseTarget();
