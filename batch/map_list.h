#pragma once
// The LIST notation of the command line: map entries as decimal numbers
// separated by commas or blanks, the highest line first ("7,6,5,4,3,2,1,0").
// It is the argument order of the bitswap helpers of emulator sources.

#include <span>
#include <string>
#include <string_view>
#include <vector>

// False, with a reason in error, for text that is not such a list.
bool parseMapList(std::string_view text, std::vector<int>& map, std::string& error);
// "7,6,5,4,3,2,1,0".
std::string formatMapList(std::span<const int> map);
