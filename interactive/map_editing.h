#pragma once
// What the two map editors share: their keys, the refusal of a repeated
// entry, the step from cell to cell, and the wait that closes a finished map.

#include <cstdint>
#include <string_view>

inline constexpr uint8_t keyEnter = 13;
inline constexpr uint8_t keyEsc = 27;
inline constexpr uint8_t keyLeft = 75;   // also "K"
inline constexpr uint8_t keyRight = 77;  // also "M"

// A repeated value: the entry becomes 0, zeros stands in its cell at (x, row)
// and the alert sounds with the cursor hidden. The editor then asks again.
void refuseRepeatedEntry(uint8_t& entry, int x, int row, std::string_view zeros);
// The cell after leaving cell k by key: back one (not before cell 1) on
// Left, else on to the next.
int nextCell(int k, uint8_t key);
// Reads keys until Enter, Esc, Left or Right.
void waitForClosingKey();
