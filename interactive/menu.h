#pragma once
#include <cstdint>

// Sets the initial values, paints the main screen and runs the main menu
// until the program ends. Never returns.
[[noreturn]] void mainMenuLoop();
// Panel 1: the main menu rows; panel 2: the parameters dialog rows; any other
// value paints nothing. Panel 1 leaves the colours black on light grey.
void paintItems(uint8_t panel);
// The exit sequence of "Выход": black screen, light grey, normal cursor, status 1.
[[noreturn]] void exitSequence();
