/*
 * Turns command line text into typed values, and reports bad input by throwing UsageError. The
 * addTo methods bind struct members to a CLI::App, parseArguments then fills them, and only after
 * that do the resolve methods and mapOption check the texts and convert them. The plain parsers
 * return false instead of throwing, so that a caller such as addKnown can name the option and show
 * an example.
 */
#include "batch/options.h"

#include <CLI/CLI.hpp>

#include <sstream>

#include "batch/command_run.h"
#include "batch/map_list.h"

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// CLI11's messages in the words of the rest of the command.
std::string parseErrorText(const CLI::ParseError& e) {
  // An ArgumentMismatch text starts with the option's name, so what stands before the first ": "
  // can open the new message. Any error that matches neither case below keeps its own text.
  const std::string text = e.what();
  const std::size_t colon = text.find(": ");
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr && colon != std::string::npos) {
    // CLI11 lists them last first.
    std::vector<std::string> words;
    std::istringstream rest(text.substr(colon + 2));
    for (std::string word; rest >> word;) words.insert(words.begin(), word);
    std::string list;
    for (const std::string& word : words) list += (list.empty() ? "" : " ") + word;
    return (words.size() == 1 ? "unknown option " : "unknown options ") + list;
  }
  if (e.get_name() == "ArgumentMismatch" && colon != std::string::npos) {
    const std::string option = text.substr(0, colon);
    if (text.find("At Most") != std::string::npos) return option + " is given more than once";
    return option + " needs a value";
  }
  return text;
}

// "ADDR=HEX" or "ADDR=TEXT" into known bytes from ADDR on.
void addKnown(const std::string& argument, bool text, std::vector<KnownByte>& known) {
  const std::string option = text ? "--known-text" : "--known";
  const std::string example = text ? "e.g. 0x100=COPYRIGHT" : "e.g. 0xfffc=00e0";
  const std::size_t equals = argument.find('=');
  uint64_t address = 0;
  if (equals == std::string::npos || !parseAddressText(argument.substr(0, equals), address))
    throw UsageError{option + " \"" + argument + "\": write ADDR=" + (text ? "TEXT" : "HEX") +
                     ", ADDR decimal or 0x hexadecimal, " + example};
  const std::string value = argument.substr(equals + 1);
  std::vector<uint8_t> bytes;
  if (text) bytes.assign(value.begin(), value.end());
  else if (!parseHexBytes(value, bytes))
    throw UsageError{option + " \"" + argument + "\": the bytes must be pairs of hexadecimal digits, " + example};
  if (bytes.empty()) throw UsageError{option + " \"" + argument + "\" gives no bytes; " + example};
  for (std::size_t k = 0; k < bytes.size(); ++k) known.push_back({address + k, bytes[k]});
}

bool allDigits(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

void parseArguments(CLI::App& app, int argc, char** argv, const std::string& helpName) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    throw UsageError{parseErrorText(e) + "; see zelkor " + helpName + " --help"};
  }
}

// On false, value is left as it was. A suffix also works after hexadecimal digits, as K, M and G
// are none: "0x10K" is 16 * 1024 = 16384.
bool parseAddressText(const std::string& text, uint64_t& value, bool sizeSuffixes) {
  std::string digits = text;
  uint64_t unit = 1;
  if (sizeSuffixes && !digits.empty()) {
    const char last = digits.back();
    if (last == 'K' || last == 'k') unit = 1024;
    if (last == 'M' || last == 'm') unit = 1024 * 1024;
    if (last == 'G' || last == 'g') unit = 1024 * 1024 * 1024;
    if (unit != 1) digits.pop_back();
  }
  int base = 10;
  // Asking for more than two characters leaves a bare "0x" in base 10, where the 'x' is refused as
  // a digit.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits = digits.substr(2);
  }
  // Sixteen digits hold any 64-bit hexadecimal number, and leading zeros count towards them.
  if (digits.empty() || digits.size() > 16) return false;
  uint64_t number = 0;
  for (const char c : digits) {
    const int digit = hexDigit(c);
    if (digit < 0 || digit >= base) return false;
    // Tested before the multiplication, which would wrap silently. 0xffffffffffffffff still
    // passes: before its last digit number equals the limit, 0x0fffffffffffffff.
    if (number > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) return false;
    number = number * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  // The same test for the suffix: with K the number may be at most 2^54 - 1.
  if (number > UINT64_MAX / unit) return false;
  value = number * unit;
  return true;
}

// Appends to bytes without clearing it. When a later pair is bad, the pairs before it have already
// been added, so a caller must not use bytes after false.
bool parseHexBytes(std::string digits, std::vector<uint8_t>& bytes) {
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.erase(0, 2);
  if (digits.empty() || digits.size() % 2 != 0) return false;
  for (std::size_t k = 0; k < digits.size(); k += 2) {
    const int high = hexDigit(digits[k]), low = hexDigit(digits[k + 1]);
    if (high < 0 || low < 0) return false;
    bytes.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return true;
}

void addForceOption(CLI::App& app, bool& force) { app.add_flag("-f,--force", force); }

// The callbacks keep this, so the object must stay where it is until app has been parsed.
void WordShapeTexts::addTo(CLI::App& app) {
  app.add_option("--data-lines", dataLines)->each([this](const std::string&) { dataLinesGiven = true; });
  app.add_option("--byte-order", byteOrder)->each([this](const std::string&) { byteOrderGiven = true; });
}

// The given flags decide, not the texts, so an option left out keeps the fallback's value for its
// field alone.
WordShape WordShapeTexts::resolve(WordShape fallback) const {
  WordShape shape = fallback;
  if (dataLinesGiven) {
    if (dataLines != "8" && dataLines != "16") throw UsageError{"--data-lines must be 8 or 16, not \"" + dataLines + "\""};
    shape.dataLines = dataLines == "8" ? 8 : 16;
  }
  if (byteOrderGiven) {
    if (byteOrder != "little" && byteOrder != "big")
      throw UsageError{"--byte-order must be little or big, not \"" + byteOrder + "\""};
    shape.bigEndian = byteOrder == "big";
  }
  return shape;
}

void KnownTexts::addTo(CLI::App& app) {
  // A vector option of CLI11 would otherwise go on taking the words after its value, and so
  // swallow positional arguments.
  app.add_option("--known", hex)->allow_extra_args(false);
  app.add_option("--known-text", text)->allow_extra_args(false);
}

// Hexadecimal entries come first, then the texts, whatever their order on the command line.
// Addresses named twice stay in the list twice.
std::vector<KnownByte> KnownTexts::resolve() const {
  std::vector<KnownByte> known;
  for (const std::string& k : hex) addKnown(k, false, known);
  for (const std::string& k : text) addKnown(k, true, known);
  return known;
}

std::vector<int> mapOption(const char* option, const std::string& text, const std::vector<std::string>& positional,
                           std::size_t takes) {
  // Tested before parsing, so that the spilled list is what gets reported. With takes 1, "7 6 5
  // rom.bin" leaves text "7" and three positional words, the first being "6", and the message
  // suggests "7,6,...".
  if (allDigits(text) && positional.size() > takes && allDigits(positional.front()))
    throw UsageError{std::string(option) + " takes one LIST, but its entries came as separate words: join them " +
                     "with commas (" + text + "," + positional.front() + ",...) or quote them (\"" + text + " " +
                     positional.front() + " ...\")"};
  std::vector<int> map;
  std::string error;
  if (!parseMapList(text, map, error))
    throw UsageError{std::string(option) + " \"" + text + "\": " + error +
                     "; give one entry for each line, the highest line first, e.g. 7,6,5,4,3,2,1,0"};
  return map;
}
