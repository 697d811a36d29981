#pragma once
// One line of the main screen, row 23, that says what became of the last
// conversion: why it was refused, or what it wrote. It stands until the next
// key and survives repaints of the main screen in between.

#include <string_view>

// Code page 866 text, at most 76 characters; shown at once, centred.
void showMessage(std::string_view text);
// Removes the line from the screen and forgets it; nothing when none shows.
void clearMessage();
// Paints the line again if one is showing (the main screen's repaint calls it).
void paintMessage();
bool messageShowing();
