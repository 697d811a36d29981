#pragma once
// The LIST notation of the command line: map entries as decimal numbers
// separated by commas or blanks, the highest line first ("7,6,5,4,3,2,1,0").
// It is the argument order of the bitswap helpers of emulator sources.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// False, with a reason in error, for text that is not such a list.
bool parseMapList(std::string_view text, std::vector<int>& map, std::string& error);
// "7,6,5,4,3,2,1,0".
std::string formatMapList(std::span<const int> map);

// A key of inverted lines: hexadecimal digits, "0x" allowed before them,
// below 2^bits. False, with a reason in error, otherwise.
bool parseHexKey(std::string_view text, int bits, uint32_t& value, std::string& error);
// "0x80".
std::string formatHexKey(uint32_t value);

// What is wrong with a map that should name each of lines lines once, as a
// message: origin names where the map came from ("--data-map", "b.toml:3:
// data"), lineLetter is 'D' or 'A', lengthReason what the lines are of
// ("8 data lines").
std::string mapProblem(const std::vector<int>& map, int lines, const std::string& origin, char lineLetter,
                       const std::string& lengthReason);
