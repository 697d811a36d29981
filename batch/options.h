#pragma once
// The options that several commands share, read by one piece of code so that
// they mean and say the same everywhere: numbers and sizes, the width and
// byte order of a word, known bytes, maps, -f, and CLI11's errors in the
// words of the rest of the batch mode.

#include <cstdint>
#include <string>
#include <vector>

#include "solver/dump_analysis.h"
#include "solver/solve.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

// Parses argv into app; a CLI11 error becomes a UsageError in our words,
// ending "; see zelkor HELPNAME --help".
void parseArguments(CLI::App& app, int argc, char** argv, const std::string& helpName);

// A whole decimal number or 0x and hexadecimal digits, with a K, M or G
// suffix when sizeSuffixes (K = 1024 bytes).
bool parseAddressText(const std::string& text, uint64_t& value, bool sizeSuffixes = false);
// Pairs of hexadecimal digits, an optional 0x before them.
bool parseHexBytes(std::string digits, std::vector<uint8_t>& bytes);

// -f, --force: an existing file may be replaced.
void addForceOption(CLI::App& app, bool& force);

// --data-lines 8|16 and --byte-order little|big.
struct WordShapeTexts {
  std::string dataLines, byteOrder;
  bool dataLinesGiven = false, byteOrderGiven = false;  // set while app parses
  void addTo(CLI::App& app);
  // The shape the options give over fallback; throws UsageError for a value
  // that is neither, and for a byte order on bytes.
  WordShape resolve(WordShape fallback = {}) const;
};

// --known ADDR=HEX and --known-text ADDR=TEXT, repeatable.
struct KnownTexts {
  std::vector<std::string> hex, text;
  void addTo(CLI::App& app);
  std::vector<KnownByte> resolve() const;  // throws UsageError
};

// A map list given to option ("--data-map"), or a UsageError saying how to
// write one. A map typed with blanks and no quotes spills its entries into
// the positional arguments: more of them than the command takes (takes),
// the first a number, is said as such.
std::vector<int> mapOption(const char* option, const std::string& text, const std::vector<std::string>& positional,
                           std::size_t takes);
