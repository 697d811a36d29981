// zelkor solve --blind: ranks wirings of a scrambled image by how much the
// result looks like the machine code of a CPU, or text, with no reference.
//
// Standard output carries only the answer, for scripts: "candidates: N", then
// one line of convert options per candidate, best first, each ending with
// "# score S". Standard error tells the model, the fit of the others, and
// which lines the content fixes and which it cannot order. Exit statuses: 0 a
// candidate exists; 1 nothing in the image looks like any model, no wiring
// meets the constraints, or a file cannot be read or written; 2 wrong usage.

#include "batch/blind_command.h"

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "batch/command_run.h"
#include "batch/map_list.h"
#include "batch/output_file.h"
#include "batch/settings_file.h"
#include "solver/blind.h"

namespace {

void say(const std::string& line) { sayAs("solve", line); }

const char* blindHelpText() {
  return "usage: zelkor solve --blind [options] SCRAMBLED\n"
         "\n"
         "Finds the data map and the address map of SCRAMBLED from its content alone, with no\n"
         "reference: every wiring is scored by how much the converted image looks like real\n"
         "machine code of a CPU (or text), and the best are printed as options for zelkor convert.\n"
         "\n"
         "options:\n"
         "  --cpu auto|z80|6502|68000|x86|8051|text\n"
         "                            the model to score with (default auto: the one that fits best)\n"
         "  --known ADDR=HEX          bytes known to stand at ADDR of the converted image, e.g.\n"
         "                            0xfffc=00e0 (repeatable); a hard constraint\n"
         "  --known-text ADDR=TEXT    the same for text, e.g. 0x100=COPYRIGHT (repeatable)\n"
         "  --byte-sum HEX            the 8-bit sum of all bytes of the good image, e.g. 00 where a\n"
         "                            ROM carries a checksum byte; a hard constraint\n"
         "  --xor                     the wiring may also invert lines: candidates may need\n"
         "                            --data-xor and --address-xor; an inversion the content\n"
         "                            cannot decide (a top line) is reported, not guessed\n"
         "  --limit K                 list at most K candidates (default 10)\n"
         "  --save-maps FILE          write the first candidate as a settings file for convert --maps\n"
         "  -h, --help                this text\n"
         "\n"
         "SCRAMBLED must hold 2^n bytes, n from 8 to 20 (256 bytes to 1 MiB), of 8 data lines.\n"
         "\n"
         "Standard output: \"candidates: N\", then one line per candidate, best first, ready to paste\n"
         "after zelkor convert and ending with \"# score S\": S is how many bits a byte the model\n"
         "saves on the converted image against random bytes (8 minus its cost in bits a byte under\n"
         "the model of byte pairs); higher is better. Standard error: the model and how well the\n"
         "others fit, which lines the content fixes, and which it cannot order or tell apart.\n"
         "Exit status: 0 a candidate exists, 1 nothing looks like any model (random bytes, all\n"
         "fill) or no wiring meets the constraints (or a file could not be read or written),\n"
         "2 wrong usage.\n"
         "\n"
         "Examples:\n"
         "  zelkor solve --blind dump.bin\n"
         "  zelkor solve --blind --cpu 6502 --byte-sum 00 --save-maps board.toml dump.bin\n";
}

std::vector<uint8_t> readWhole(const std::string& path, std::string& name) {
  InputFile file(path);
  name = file.name();
  std::vector<uint8_t> bytes;
  uint8_t buffer[1 << 16];
  for (;;) {
    const std::size_t got = file.read(buffer, sizeof buffer);
    if (got == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
    if (bytes.size() > (std::size_t{1} << 20)) break;  // too long anyway; the size check says so
  }
  return bytes;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parseAddress(const std::string& text, uint64_t& value) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::size_t from = hex ? 2 : 0;
  if (text.size() == from || text.size() - from > 15) return false;
  value = 0;
  for (std::size_t k = from; k < text.size(); ++k) {
    const int digit = hexDigit(text[k]);
    if (digit < 0 || (!hex && digit > 9)) return false;
    value = value * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
  }
  return true;
}

// Pairs of hexadecimal digits, an optional 0x before them.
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

// "ADDR=HEX" or "ADDR=TEXT", as plain zelkor solve reads them.
void addKnown(const std::string& argument, bool text, std::vector<KnownByte>& known) {
  const std::string option = text ? "--known-text" : "--known";
  const std::string example = text ? "e.g. 0x100=COPYRIGHT" : "e.g. 0xfffc=00e0";
  const std::size_t equals = argument.find('=');
  uint64_t address = 0;
  if (equals == std::string::npos || !parseAddress(argument.substr(0, equals), address))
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

std::string lineNames(const std::vector<int>& lines, char letter) {
  std::string text;
  for (int line : lines) text += (text.empty() ? "" : " ") + std::string(1, letter) + std::to_string(line);
  return text;
}

std::string fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

int run(int argc, char** argv) {
  CLI::App app{"", "zelkor solve"};
  app.set_help_flag();
  std::vector<std::string> knownHex, knownText, files;
  std::string cpu = "auto", byteSum, limit, saveMaps, dataLines;
  bool blind = false, xorKeys = false;
  app.add_flag("--blind", blind);
  app.add_flag("--xor", xorKeys);
  app.add_option("--cpu", cpu);
  app.add_option("--known", knownHex)->allow_extra_args(false);
  app.add_option("--known-text", knownText)->allow_extra_args(false);
  const CLI::Option* byteSumOption = app.add_option("--byte-sum", byteSum);
  const CLI::Option* limitOption = app.add_option("--limit", limit);
  const CLI::Option* dataLinesOption = app.add_option("--data-lines", dataLines);
  app.add_option("--save-maps", saveMaps);
  app.add_option("files", files);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    throw UsageError{std::string(e.what()) + "; see zelkor solve --blind --help"};
  }

  BlindRequest request;
  const char* cpus[] = {"auto", "z80", "6502", "68000", "x86", "8051", "text"};
  if (std::find(std::begin(cpus), std::end(cpus), cpu) == std::end(cpus))
    throw UsageError{"--cpu must be auto, z80, 6502, 68000, x86, 8051 or text, not \"" + cpu + "\""};
  request.cpu = cpu;
  request.xorKeys = xorKeys;
  if (dataLinesOption->count() != 0 && dataLines != "8")
    throw UsageError{"--blind reads images of 8 data lines; --data-lines " + dataLines + " is not supported"};
  if (byteSumOption->count() != 0) {
    std::vector<uint8_t> sum;
    if (!parseHexBytes(byteSum, sum) || sum.size() != 1)
      throw UsageError{"--byte-sum takes one byte as two hexadecimal digits, e.g. 00, not \"" + byteSum + "\""};
    request.byteSum = sum[0];
  }
  if (limitOption->count() != 0) {
    uint64_t value = 0;
    if (!parseAddress(limit, value) || value < 1 || value > 1000)
      throw UsageError{"--limit takes a number from 1 to 1000, not \"" + limit + "\""};
    request.limit = static_cast<int>(value);
  }
  for (const std::string& k : knownHex) addKnown(k, false, request.known);
  for (const std::string& k : knownText) addKnown(k, true, request.known);
  if (files.size() != 1)
    throw UsageError{"--blind needs exactly one file, SCRAMBLED (no REFERENCE); see zelkor solve --blind --help"};

  std::string name;
  const std::vector<uint8_t> scrambled = readWhole(files[0], name);
  request.scrambled = scrambled;
  const BlindReport report = solveBlind(request);
  switch (report.failure) {
    case BlindFailure::none:
      break;
    case BlindFailure::badSize:
      throw UsageError{"--blind needs an image of 2^n bytes, n from 8 to 20 (256 bytes to 1 MiB), but " + name +
                       " has " + (scrambled.size() > (std::size_t{1} << 20) ? "more than 1 MiB"
                                                                             : std::to_string(scrambled.size()) + " bytes")};
    case BlindFailure::unknownCpu:
      throw UsageError{"no model for --cpu " + cpu};
    case BlindFailure::knownOutside:
      throw UsageError{"a known byte lies beyond the end of the image (" + std::to_string(scrambled.size()) +
                       " bytes, addresses 0 to " + std::to_string(scrambled.size() - 1) + ")"};
    case BlindFailure::knownConflict:
      throw UsageError{"the known bytes give two different values for one address"};
    case BlindFailure::allFill:
      say("no candidate: " + name + " holds one value throughout (fill), so every wiring gives the same image");
      std::fputs("candidates: 0\n", stdout);
      return 1;
    case BlindFailure::looksRandom:
      if (report.fits.front().bitsPerByte < 8.0) {
        say("no candidate: nothing in " + name + " looks like " + (cpu == "auto" ? "any model" : cpu) +
            ": under the best wiring its neighbouring bytes save only " + fixed(report.neighbourBits, 3) +
            " bits a byte over bytes drawn apart, as random bytes would");
        std::fputs("candidates: 0\n", stdout);
        return 1;
      }
      say("no candidate: nothing in " + name + " looks like " + (cpu == "auto" ? "any model" : cpu) + "; the best" +
          (cpu == "auto" ? ", " + report.model + "," : "") + " costs " + fixed(report.fits.front().bitsPerByte, 2) +
          " bits a byte, no better than random bytes (8)");
      std::fputs("candidates: 0\n", stdout);
      return 1;
    case BlindFailure::constraintsUnmet:
    {
      const std::string what = request.known.empty()   ? "the byte sum"
                               : !request.byteSum      ? "all the known bytes"
                                                       : "all the known bytes and the byte sum";
      say("no candidate: no " + std::string(report.dataMapsTried == 0 ? "data map" : "wiring") + " gives " + what);
    }
      std::fputs("candidates: 0\n", stdout);
      return 1;
  }

  if (!saveMaps.empty()) {
    const std::string error = writeSettingsFile(saveMaps, report.candidates.front().settings);
    if (!error.empty()) throw FileError(error);
  }
  std::string out = "candidates: " + std::to_string(report.candidates.size()) + "\n";
  for (const BlindCandidate& c : report.candidates) {
    out += "--data-map " + formatMapList(c.settings.dataMap) + " --address-map " + formatMapList(c.settings.addressMap);
    if (c.settings.dataXor != 0) out += " --data-xor " + formatHexKey(c.settings.dataXor);
    if (c.settings.addressXor != 0) out += " --address-xor " + formatHexKey(c.settings.addressXor);
    out += " # score " + fixed(c.score, 4) + "\n";
  }
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);

  std::string model = "model: " + report.model + ", " + fixed(report.fits.front().bitsPerByte, 3) +
                      " bits a byte (neighbouring bytes save " + fixed(report.neighbourBits, 2) +
                      " of them over bytes drawn apart)";
  if (report.fits.size() > 1) {
    model += "; the others:";
    for (std::size_t k = 1; k < report.fits.size(); ++k)
      model += " " + report.fits[k].name + " " + fixed(report.fits[k].bitsPerByte, 3);
  }
  say(model);
  say("data lines fixed with confidence: " +
      (report.dataLinesFixed.empty() ? std::string("none") : lineNames(report.dataLinesFixed, 'D')));
  say("address lines fixed with confidence: " +
      (report.addressLinesFixed.empty() ? std::string("none") : lineNames(report.addressLinesFixed, 'A')));
  for (const auto& g : report.dataLinesAlike)
    say("data lines " + lineNames(g, 'D') + " cannot be told apart: exchanging them gives the same image");
  for (const auto& g : report.addressLinesAlike)
    say("address lines " + lineNames(g, 'A') + " cannot be told apart: exchanging them gives the same image");
  for (const auto& g : report.dataLinesUnordered)
    say("data lines " + lineNames(g, 'D') + ": the content cannot order them (exchanging two costs under " +
        fixed(report.confidenceBits, 0) + " bits)");
  for (const auto& g : report.addressLinesUnordered)
    say("address lines " + lineNames(g, 'A') + ": the content cannot order them (exchanging two costs under " +
        fixed(report.confidenceBits, 0) + " bits)");
  if (!report.dataInversionsUnsure.empty())
    say("data lines " + lineNames(report.dataInversionsUnsure, 'D') +
        ": the content cannot tell whether they are inverted (flipping one costs under " +
        fixed(report.confidenceBits, 0) + " bits)");
  if (!report.addressInversionsUnsure.empty())
    say("address lines " + lineNames(report.addressInversionsUnsure, 'A') + " of the dump (bits of --address-xor)" +
        ": the content cannot tell whether they are inverted (flipping one costs under " +
        fixed(report.confidenceBits, 0) + " bits; inverting a top line only trades blocks)");
  if (report.orderings > 1)
    say("that leaves " + (report.orderings == UINT64_MAX ? std::string("very many") : std::to_string(report.orderings)) +
        " orderings; the candidates are the best " + std::to_string(report.candidates.size()) + " of them by score");
  if (!saveMaps.empty()) say("the first candidate is saved in " + outputDisplayName(saveMaps));
  return 0;
}

}  // namespace

bool blindAsked(int argc, char** argv) {
  for (int k = 1; k < argc; ++k) {
    if (std::strcmp(argv[k], "--") == 0) return false;
    if (std::strcmp(argv[k], "--blind") == 0) return true;
  }
  return false;
}

int blindSolveCommand(int argc, char** argv) {
  for (int k = 1; k < argc && std::strcmp(argv[k], "--") != 0; ++k)
    if (std::strcmp(argv[k], "-h") == 0 || std::strcmp(argv[k], "--help") == 0) {
      std::fputs(blindHelpText(), stdout);
      return 0;
    }
  return runCommand("solve", [&] { return run(argc, argv); }, "the blind solver holds the image and its tables");
}
