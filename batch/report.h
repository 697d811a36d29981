#pragma once
// Pieces of the commands' reports that read the same in every command.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine.h"

// "1 byte", "2049 bytes".
std::string sizeText(uint64_t bytes);
// "a", "a and b", "a, b and c".
std::string joinedWithAnd(const std::vector<std::string>& parts);
// "D7 D6" / "A3 A2": lines by letter, blank-separated.
std::string lineNames(const std::vector<int>& lines, char letter);

// A wiring as the options that give it to zelkor convert, the line of a
// solution or a candidate: "--data-map 7,...,0 --address-map ..." with the
// word's width and order before it on 16 lines and the keys after it.
std::string wiringOptions(const ConversionSettings& settings);

// A file's own name into a JSON object under key, so that a script finds
// the file from it: control characters are escaped by JSON itself; bytes
// that are not UTF-8 become U+FFFD, and then key_bytes holds the name's
// bytes in hexadecimal. "-" stands for a standard stream and is given as
// shown (shownForStream, "standard input").
void putFileName(nlohmann::ordered_json& object, const std::string& key, const std::string& name,
                 const std::string& shownForStream);
