#pragma once
#include <string>
#include <string_view>

// Repaints the whole main screen from the state; leaves the cursor hidden and
// the colours black on light grey.
void drawMainScreen();
// The part of path after its last "\" or "/" (the whole path when it has none).
std::string baseName(std::string_view path);
