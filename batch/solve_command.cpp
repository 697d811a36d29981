// zelkor solve: finds the data map and address map that turn a scrambled
// image into a reference image, or into one with some known bytes, and
// prints them as convert options.
//
// Standard output carries only the answer, for scripts: "solutions: N" (or
// "solutions: more than K"), then one line of convert options per solution.
// Standard error tells what fixed the lines and which lines no data tells
// apart. Exit statuses: 0 a solution exists; 1 none does (the reason on
// standard error), or a file cannot be read or written; 2 wrong usage.

#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "batch/blind_command.h"
#include "batch/command_run.h"
#include "batch/commands.h"
#include "batch/file_roles.h"
#include "batch/help.h"
#include "batch/image_files.h"
#include "batch/map_list.h"
#include "batch/output_file.h"
#include "batch/settings_file.h"
#include "solver/solve.h"

namespace {

void say(const std::string& line) { sayAs("solve", line); }

const char* solveHelpText() {
  return "usage: zelkor solve [options] SCRAMBLED [REFERENCE]\n"
         "\n"
         "Finds the data map and the address map that turn SCRAMBLED into REFERENCE, or into an\n"
         "image holding the known bytes, and prints each solution as options for zelkor convert.\n"
         "\n"
         "options:\n"
         "  REFERENCE                 a good image of the same content (e.g. a dump from an\n"
         "                            unscrambled board)\n"
         "  --known ADDR=HEX          bytes known to stand at ADDR of the converted image, e.g.\n"
         "                            0x0=f3af or 0xfffc=00e0 (repeatable)\n"
         "  --known-text ADDR=TEXT    the same for text, e.g. 0x100=COPYRIGHT (repeatable)\n"
         "  --data-lines 8|16         width of a data word (default 8); 16: words of two bytes\n"
         "  --byte-order little|big   byte order of a 16-bit word (default little)\n"
         "  --max-mismatch N|auto     allow up to N differing bytes against REFERENCE (default 0);\n"
         "                            auto: the fewest that give a solution (a worn reference)\n"
         "  --xor                     the wiring may also invert lines: solutions may need\n"
         "                            --data-xor and --address-xor\n"
         "  --limit K                 list at most K solutions (default 10)\n"
         "  --save-maps FILE          write the first solution as a settings file for convert --maps\n"
         "  --from, --offset, --fill  how to read HEX and S-record images, as in zelkor convert\n"
         "  -h, --help                this text\n"
         "  --blind                   no REFERENCE, no known bytes needed: rank wirings by how much\n"
         "                            the content looks like code or text (zelkor solve --blind --help)\n"
         "\n"
         "Give a REFERENCE or known bytes, not both. ADDR is decimal or 0x hexadecimal, a byte\n"
         "address of the converted image. SCRAMBLED must hold 2^n words (n from 1 to 30).\n"
         "SCRAMBLED or REFERENCE may be \"-\" for standard input (one of them, not a terminal).\n"
         "\n"
         "Standard output: \"solutions: N\" (\"solutions: more than K\" past the limit), then one\n"
         "line per solution, ready to paste after zelkor convert; with --max-mismatch each ends\n"
         "with \"# N bytes differ\". Standard error: what fixed the lines, which lines of the\n"
         "converted image the data cannot tell apart, a dump line found stuck or inverted (left\n"
         "out of the comparison, and said in each solution's note after #), and when nothing\n"
         "fits, the fewest differing bytes seen. On a terminal a long search shows its progress\n"
         "there. Exit status: 0 a solution exists, 1 none does (or a file could not be read or\n"
         "written), 2 wrong usage.\n"
         "\n"
         "Examples:\n"
         "  zelkor solve dump.bin good.bin\n"
         "  zelkor solve --max-mismatch 4 --save-maps board.toml dump.bin worn.bin\n"
         "  zelkor solve --max-mismatch auto dump.bin other-revision.bin\n"
         "  zelkor solve --xor dump.bin good.bin\n"
         "  zelkor solve --known 0xfffc=00e0 --known-text 0x1000=COPYRIGHT dump.bin\n";
}

// The largest image the solver takes is 2^30 words; an input without end is
// given up soon after.
std::vector<uint8_t> readWhole(const std::string& path, std::string& name, const ImageFileOptions& images,
                               int dataLines) {
  try {
    LoadedImage image = readImageFile(path, images);
    name = image.name;
    return std::move(image.bytes);
  } catch (const InputTooLarge& e) {
    throw UsageError{"an address map needs an image of 2^n " + std::string(dataLines == 16 ? "words" : "bytes") +
                     " (n from 1 to 30), but " + e.name + " has more; it was not read to its end"};
  }
}

// A whole decimal number, or 0x and hexadecimal digits.
bool parseNumber(const std::string& text, uint64_t& value) {
  if (text.empty()) return false;
  int base = 10;
  std::size_t at = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    at = 2;
  }
  value = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return false;
    if (value > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) return false;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "ADDR=HEX" or "ADDR=TEXT" into known bytes from ADDR on.
void addKnown(const std::string& argument, bool text, std::vector<KnownByte>& known) {
  const char* option = text ? "--known-text" : "--known";
  const std::string example = text ? "e.g. 0x100=COPYRIGHT" : "e.g. 0xfffc=00e0";
  const std::size_t equals = argument.find('=');
  uint64_t address = 0;
  if (equals == std::string::npos || !parseNumber(argument.substr(0, equals), address))
    throw UsageError{std::string(option) + " \"" + argument + "\": write ADDR=" + (text ? "TEXT" : "HEX") +
                     ", ADDR decimal or 0x hexadecimal, " + example};
  const std::string value = argument.substr(equals + 1);
  std::vector<uint8_t> bytes;
  if (text) {
    bytes.assign(value.begin(), value.end());
  } else {
    std::string digits = value;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.erase(0, 2);
    bool good = !digits.empty() && digits.size() % 2 == 0;
    for (std::size_t k = 0; good && k < digits.size(); k += 2) {
      const int high = hexDigit(digits[k]), low = hexDigit(digits[k + 1]);
      if (high < 0 || low < 0) good = false;
      else bytes.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    if (!good)
      throw UsageError{std::string(option) + " \"" + argument +
                       "\": the bytes must be pairs of hexadecimal digits, " + example};
  }
  if (bytes.empty()) throw UsageError{std::string(option) + " \"" + argument + "\" gives no bytes; " + example};
  for (std::size_t k = 0; k < bytes.size(); ++k) known.push_back({address + k, bytes[k]});
}

std::string lineNames(const std::vector<int>& lines, char letter) {
  std::string text;
  for (int line : lines) {
    if (!text.empty()) text.push_back(' ');
    text.push_back(letter);
    text.append(std::to_string(line));
  }
  return text;
}

std::string sizeText(uint64_t bytes) { return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes"); }

std::string leftOutText(const LeftOutLine& line) {
  const std::string name = "D" + std::to_string(line.dumpLine) + " of the dump";
  switch (line.kind) {
    case LeftOutLine::Kind::stuckAt0: return name + " is stuck at 0";
    case LeftOutLine::Kind::stuckAt1: return name + " is stuck at 1";
    case LeftOutLine::Kind::inverted: return name + " is inverted";
    case LeftOutLine::Kind::none: break;
  }
  return "";
}

std::string solutionLine(const Solution& solution, bool withMismatch, const LeftOutLine& leftOut) {
  const ConversionSettings& s = solution.settings;
  std::string line;
  if (s.dataLines == 16) line += std::string("--data-lines 16 --byte-order ") + (s.bigEndian ? "big" : "little") + " ";
  line += "--data-map " + formatMapList(s.dataMap) + " --address-map " + formatMapList(s.addressMap);
  if (s.dataXor != 0) line += " --data-xor " + formatHexKey(s.dataXor);
  if (s.addressXor != 0) line += " --address-xor " + formatHexKey(s.addressXor);
  std::string note;
  if (withMismatch) note = std::to_string(solution.differingBytes) + " bytes differ";
  if (leftOut.kind != LeftOutLine::Kind::none)
    note += (note.empty() ? "" : "; ") + leftOutText(leftOut) + ", left out (it carries D" +
            std::to_string(leftOut.convertedLine) + ")";
  if (!note.empty()) line += " # " + note;
  return line;
}

// The search's progress on standard error, when that is a terminal: after a
// second of work, a few times a second, erased when the search ends.
struct SearchProgress {
  using Clock = std::chrono::steady_clock;
  bool enabled = isatty(STDERR_FILENO) != 0;
  Clock::time_point started = Clock::now();
  Clock::time_point lastDrawn{};
  std::size_t drawnWidth = 0;

  void operator()(uint64_t done, uint64_t total) {
    if (!enabled) return;
    const Clock::time_point now = Clock::now();
    if (now - started < std::chrono::seconds(1)) return;
    if (drawnWidth != 0 && now - lastDrawn < std::chrono::milliseconds(200)) return;
    lastDrawn = now;
    const long seconds = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(now - started).count());
    const std::string line = "zelkor solve: searching, data map " + std::to_string(done + 1) + " of " +
                             std::to_string(total) + ", " + std::to_string(seconds) + " s";
    std::string text = "\r" + line;
    if (line.size() < drawnWidth) text += std::string(drawnWidth - line.size(), ' ');
    drawnWidth = line.size();
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
  }

  void erase() {
    if (drawnWidth == 0) return;
    std::fputs(("\r" + std::string(drawnWidth, ' ') + "\r").c_str(), stderr);
    std::fflush(stderr);
    drawnWidth = 0;
  }
};

// What can be exchanged, in the converted image's numbering.
void sayAlike(const std::vector<std::vector<int>>& groups, const std::vector<std::pair<int, int>>& pairs, char letter,
              const char* kind) {
  for (const std::vector<int>& group : groups)
    say(std::string(kind) + " lines " + lineNames(group, letter) + " of the converted image cannot be told apart: " +
        (group.size() == 2 ? "exchanging their wiring" : "exchanging the wiring of any two of them") +
        " still fits" + (letter == 'A' ? "; a known byte at an address where they differ would separate them" : ""));
  if (pairs.empty()) return;
  std::string list;
  for (auto [a, b] : pairs)
    list += (list.empty() ? "" : ", ") + std::string(1, letter) + std::to_string(a) + " with " +
            std::string(1, letter) + std::to_string(b);
  say(std::string(kind) + " lines of the converted image that may be exchanged one pair at a time (not any two of "
      "a chain): " + list);
}

int run(int argc, char** argv) {
  CLI::App app{"", "zelkor solve"};
  app.set_help_flag();
  std::vector<std::string> knownHex, knownText, files;
  std::string dataLines, byteOrder, maxMismatch, limit, saveMaps;
  bool xorKeys = false;
  app.add_option("--known", knownHex)->allow_extra_args(false);
  app.add_option("--known-text", knownText)->allow_extra_args(false);
  const CLI::Option* dataLinesOption = app.add_option("--data-lines", dataLines);
  const CLI::Option* byteOrderOption = app.add_option("--byte-order", byteOrder);
  const CLI::Option* mismatchOption = app.add_option("--max-mismatch", maxMismatch);
  const CLI::Option* limitOption = app.add_option("--limit", limit);
  const CLI::Option* saveMapsOption = app.add_option("--save-maps", saveMaps);
  ImageOptionTexts imageTexts;
  imageTexts.addTo(app, false);
  app.add_flag("--xor", xorKeys);
  app.add_option("files", files);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    throw UsageError{std::string(e.what()) + "; see zelkor solve --help"};
  }

  const ImageFileOptions images = imageTexts.resolve();
  SolveRequest request;
  if (dataLinesOption->count() != 0) {
    if (dataLines != "8" && dataLines != "16") throw UsageError{"--data-lines must be 8 or 16, not \"" + dataLines + "\""};
    request.dataLines = dataLines == "8" ? 8 : 16;
  }
  if (byteOrderOption->count() != 0) {
    if (byteOrder != "little" && byteOrder != "big")
      throw UsageError{"--byte-order must be little or big, not \"" + byteOrder + "\""};
    request.bigEndian = byteOrder == "big";
  }
  if (mismatchOption->count() != 0 && maxMismatch == "auto") {
    request.autoMismatch = true;
  } else if (mismatchOption->count() != 0) {
    uint64_t value = 0;
    if (!parseNumber(maxMismatch, value))
      throw UsageError{"--max-mismatch takes a number of bytes or auto, not \"" + maxMismatch + "\""};
    request.maxMismatch = value;
  }
  request.xorKeys = xorKeys;
  if (limitOption->count() != 0) {
    uint64_t value = 0;
    if (!parseNumber(limit, value) || value < 1 || value > 1000000)
      throw UsageError{"--limit takes a number from 1 to 1000000, not \"" + limit + "\""};
    request.limit = static_cast<int>(value);
  }
  for (const std::string& k : knownHex) addKnown(k, false, request.known);
  for (const std::string& k : knownText) addKnown(k, true, request.known);

  if (files.size() > 2)
    throw UsageError{"unexpected argument \"" + files[2] + "\" after SCRAMBLED and REFERENCE; see zelkor solve --help"};
  if (files.empty())
    throw UsageError{"needs SCRAMBLED and either REFERENCE or --known bytes; see zelkor solve --help"};
  if (request.bigEndian && request.dataLines != 16)
    throw UsageError{"--byte-order big needs --data-lines 16: only words of two bytes have a byte order"};
  // An image is never typed in.
  if (std::find(files.begin(), files.end(), "-") != files.end() && isatty(STDIN_FILENO))
    throw UsageError{"standard input is a terminal; pipe an image in or name the file"};
  request.hasReference = files.size() == 2;
  if (request.hasReference && !request.known.empty())
    throw UsageError{"give a REFERENCE or known bytes, not both"};
  if (!request.hasReference && request.known.empty())
    throw UsageError{"nothing to compare with: give a REFERENCE image or --known bytes"};
  if (!request.hasReference && mismatchOption->count() != 0)
    throw UsageError{"--max-mismatch counts bytes that differ from a REFERENCE; known bytes must all fit"};
  if (files.size() == 2 && files[0] == "-" && files[1] == "-")
    throw UsageError{"only one of SCRAMBLED and REFERENCE can be standard input"};

  requireFileName("--save-maps", saveMapsOption->count(), saveMaps);
  std::vector<FileRole> roles{{"SCRAMBLED image", files[0], FileUse::reads}};
  if (request.hasReference) roles.push_back({"REFERENCE image", files[1], FileUse::reads});
  if (!saveMaps.empty()) roles.push_back({"--save-maps file", saveMaps, FileUse::writes});
  checkFileRoles(roles);

  std::string scrambledName, referenceName;
  const std::vector<uint8_t> scrambled = readWhole(files[0], scrambledName, images, request.dataLines);
  std::vector<uint8_t> reference;
  if (request.hasReference) reference = readWhole(files[1], referenceName, images, request.dataLines);
  request.scrambled = scrambled;
  request.reference = reference;

  SearchProgress progress;
  request.progress = [&](uint64_t done, uint64_t total) { progress(done, total); };
  const SolveReport report = solveWiring(request);
  progress.erase();
  const std::string closest =
      report.closest == noCount
          ? ""
          : "; the closest wiring seen differs in " + sizeText(report.closest) + " (--max-mismatch " +
                std::to_string(report.closest) + " or auto would list it)";
  const std::string unit = request.dataLines == 16 ? "word" : "byte";
  switch (report.failure) {
    case SolveFailure::none:
      break;
    case SolveFailure::noConstraint:
    case SolveFailure::badDataLines:
      throw UsageError{"nothing to solve"};
    case SolveFailure::oddLength:
      throw UsageError{"--data-lines 16 reads words of two bytes, but " + scrambledName + " has an odd length (" +
                       sizeText(scrambled.size()) + ")"};
    case SolveFailure::sizeNotPowerOfTwo:
      throw UsageError{"an address map needs an image of 2^n " + unit + "s (n from 1 to 30), but " + scrambledName +
                       " has " + sizeText(scrambled.size())};
    case SolveFailure::knownOutside:
      throw UsageError{"a known byte lies beyond the end of the image (" + sizeText(scrambled.size()) +
                       ", addresses 0 to " + std::to_string(scrambled.size() - 1) + ")"};
    case SolveFailure::knownConflict:
      throw UsageError{"the known bytes give two different values for one address"};
    case SolveFailure::sizesDiffer:
      say("no solution: the sizes differ (" + scrambledName + " has " + sizeText(scrambled.size()) + ", " +
          referenceName + " " + sizeText(reference.size()) + "), and the maps keep the size");
      std::fputs("solutions: 0\n", stdout);
      return 1;
    case SolveFailure::histogramsDiffer:
      say("no solution: the " + unit + " histograms of " + scrambledName + " and " + referenceName + " differ" +
          (request.maxMismatch > 0 ? " by more than --max-mismatch allows" : "") +
          ", so no data map can match (an address map only moves " + unit + "s)" + closest);
      std::fputs("solutions: 0\n", stdout);
      return 1;
    case SolveFailure::noAddressMap:
      say("no solution: " + std::to_string(report.histogramMaps) + " data map" +
          (report.histogramMaps == 1 ? " gives" : "s give") + " the " + unit + " histogram of " + referenceName +
          ", but no address map fits with " + (report.histogramMaps == 1 ? "it" : "any of them") +
          (request.maxMismatch > 0 ? " within --max-mismatch" : "") +
          (report.dataMapsUntried > 0 ? " (the budget is wide: " + std::to_string(report.dataMapsUntried) +
                                            " data maps were left untried)"
                                      : "") +
          closest);
      std::fputs("solutions: 0\n", stdout);
      return 1;
    case SolveFailure::noMapsFitKnown:
      say("no solution: no pair of maps puts all " + std::to_string(request.known.size()) +
          " known bytes at their addresses");
      std::fputs("solutions: 0\n", stdout);
      return 1;
  }

  if (!saveMaps.empty()) {
    const std::string error = writeSettingsFile(saveMaps, report.solutions.front().settings);
    if (!error.empty()) throw FileError(error);
  }

  std::string out = report.more ? "solutions: more than " + std::to_string(request.limit) + "\n"
                                : "solutions: " + std::to_string(report.solutions.size()) + "\n";
  const bool withMismatch = request.maxMismatch > 0 || request.autoMismatch;
  for (const Solution& solution : report.solutions)
    out += solutionLine(solution, withMismatch, report.leftOut) + "\n";
  writeStandardOutput(out);

  if (request.hasReference)
    say("data lines: " + std::string(report.more || report.histogramMapsPartial ? "at least " : "") + std::to_string(report.histogramMaps) +
        " data map" + (report.histogramMaps == 1 ? " gives" : "s give") + " the " + unit + " histogram of " +
        referenceName + "; address lines fixed against it in " + std::to_string(report.searchSteps) +
        " search steps");
  else
  {
    // Say what the bytes fix and what they leave open, so that the lines
    // named below do not read as a contradiction.
    const bool open = !report.addressLinesAlike.empty() || !report.addressPairsAlike.empty() ||
                      !report.dataLinesAlike.empty() || !report.dataPairsAlike.empty();
    say(std::to_string(request.known.size()) + " known byte" + (request.known.size() == 1 ? "" : "s") + ", " +
        std::to_string(report.searchSteps) + " search steps: " +
        (open ? "every address and data line is fixed but those named below" : "every address and data line is fixed"));
  }
  if (request.autoMismatch)
    say("--max-mismatch auto: " + sizeText(report.budget) + " differ at the fewest");
  if (report.leftOut.kind != LeftOutLine::Kind::none)
    say(leftOutText(report.leftOut) + ": solved with it left out of the comparison; it is wired to D" +
        std::to_string(report.leftOut.convertedLine) + " of the converted image, which " +
        (report.leftOut.kind == LeftOutLine::Kind::inverted ? "comes out inverted (--xor inverts it back)"
                                                             : "comes out stuck") +
        ", and the bytes that differ are counted without it");
  if (report.narrowed)
    say("the budget is wide: at each address line only the best partial wirings were followed" +
        std::string(report.dataMapsUntried > 0 ? " and " + std::to_string(report.dataMapsUntried) +
                                                     " data maps further from the histogram were left untried"
                                               : "") +
        ", so a solution within it may be missing");
  sayAlike(report.addressLinesAlike, report.addressPairsAlike, 'A', "address");
  sayAlike(report.dataLinesAlike, report.dataPairsAlike, 'D', "data");
  if (report.discarded > 0)
    say(std::to_string(report.discarded) + " candidate(s) failed the final check and were left out");
  if (!saveMaps.empty()) say("the first solution is saved in " + outputDisplayName(saveMaps));
  return 0;
}

}  // namespace

int solveCommand(int argc, char** argv) {
  if (blindAsked(argc, argv)) return blindSolveCommand(argc, argv);
  if (helpAsked(argc, argv)) {
    return writeHelp("solve", solveHelpText());
  }
  return runCommand("solve", [&] { return run(argc, argv); }, "the solver holds both images");
}
