#pragma once
// Small drawing aids that every window shares.

#include <cstdint>

void hideCursor();
void showCursor();
// The solid black shadow of a window: a bar along row bottom from column left
// to right, and a strip two columns wide (right, right + 1) from row top to
// bottom. The background stays as the caller left it; the foreground ends black.
void drawShadow(uint8_t left, uint8_t bottom, uint8_t right, uint8_t top);
// The 200 Hz, 300 ms refusal tone; hideDuring hides the cursor while it sounds.
void alertBeep(bool hideDuring);
