#pragma once
// The settings file: a board's wiring recorded once, in TOML.
//
//   # keys: round = 4|6, data-lines = 8|16, byte-order = "little"|"big", data = [...], address = [...],
//   #       data-xor = 0x.., address-xor = 0x..
//   round = 6
//   data = [6, 5, 4, 3, 2, 1, 0, 7]
//   address = [10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0]
//
// Lists are in the order of the command line: D(w-1) first, A(n-1) first.
// The file records the wiring only; the direction of a run (--inverse), the
// file names and --quiet belong to the command line.

#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"

// What a file sets; a key that is absent leaves its field empty, so that the
// command line can fill in or override what the file leaves open.
struct SettingsFileContents {
  std::optional<int> roundBits;           // 4 or 6
  std::optional<int> dataLines;           // 8 or 16
  std::optional<bool> bigEndian;
  std::optional<std::vector<int>> dataMap;
  std::optional<std::vector<int>> addressMap;
  std::optional<uint32_t> dataXor;
  std::optional<uint32_t> addressXor;
  int dataMapLine = 0;     // where the lists stand, for messages about them
  int addressMapLine = 0;
  int byteOrderLine = 0;
  int dataXorLine = 0;
  int addressXorLine = 0;
};

// Reads and checks a settings file. On failure the result is false and error
// holds one line naming the file and, for a fault in its text, the line
// number: "board.toml:3: data: entry 8 is not a data line (0 to 7)". Map
// entries are checked only for their range here; whether a list fits the
// image is decided with the command line's settings.
bool loadSettingsFile(const std::string& path, SettingsFileContents& contents, std::string& error);

// The same from text already read; name stands for the file in messages.
bool parseSettingsText(const std::string& text, const std::string& name, SettingsFileContents& contents,
                       std::string& error);

// The text of a settings file for these settings: a comment line, then round
// (when the rounding stage is on), data-lines and byte-order (only for 16
// data lines), data (when the data stage is on) and address (when the address
// stage is on), data-xor and address-xor (when not 0, in hexadecimal).
// Loading it gives the same run.
std::string settingsToToml(const ConversionSettings& settings);

// Writes settingsToToml(settings) to path, replacing the file only once the
// whole text is written ("-" is standard output). Returns an empty string on
// success, else one line naming the file with the system's reason.
std::string writeSettingsFile(const std::string& path, const ConversionSettings& settings);
