// zelkor view: the workbench from the command line. Everything that can be
// wrong with the input is said on standard error before the screen starts,
// with the batch mode's statuses: 2 wrong usage, 1 a file that cannot be read.

#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "batch/command_run.h"
#include "batch/commands.h"
#include "batch/file_roles.h"
#include "batch/image_files.h"
#include "batch/map_list.h"
#include "batch/output_file.h"
#include "batch/settings_file.h"
#include "engine/engine.h"
#include "view/disassembly.h"
#include "view/screen.h"

namespace {

// The CPU names stand here, in blindCpus and in the error text of readSession; the disassembly's
// own come from disassemblyCovers. A new name has to be added in each place, or the help and the
// check drift apart.
const char* viewHelpText =
    "Usage: zelkor view [OPTIONS] DUMP [REFERENCE]\n"
    "\n"
    "The workbench: DUMP converted live on the screen as its wiring is changed, in the\n"
    "terminal's own size (at least 80 x 24). Bytes that differ from REFERENCE are\n"
    "highlighted and counted. ? in the workbench lists its keys.\n"
    "\n"
    "Options:\n"
    "  --maps FILE               start from the wiring of a settings file\n"
    "  --data-map LIST           the data map, D(w-1) first (default: 7,6,5,4,3,2,1,0)\n"
    "  --address-map LIST        the address map, A(n-1) first (default: none changed)\n"
    "  --data-xor HEX            inverted data lines (bit k: output line Dk)\n"
    "  --address-xor HEX         inverted address lines (bit m: source line Am)\n"
    "  --data-lines 8|16         the width of a data word (default 8)\n"
    "  --byte-order little|big   the byte order of a 16-bit word (default little)\n"
    "  --from FORMAT             read DUMP and REFERENCE as binary, ihex or srec\n"
    "  --offset ADDR, --fill HH  where a text image starts, and the byte of its gaps\n"
    "  --cpu CPU                 the blind solver's model (auto, z80, 6502, 68000, x86, 8051,\n"
    "                            text) and the disassembly column's CPU (x86, 68000, 6800,\n"
    "                            6809, 68hc11, arm, thumb, mips, powerpc, sparc)\n"
    "\n"
    "Options on the command line override those of the --maps file. Only the address\n"
    "lines of an image of 2^n words can be rewired.\n"
    "\n"
    "Exit status: 0 left with q; 1 a file that cannot be read; 2 wrong usage;\n"
    "130 left with Ctrl-C.\n";

// The --cpu names accepted for the blind solver. readSession takes a name if it is in this list or
// if disassemblyCovers knows it, so one option serves both uses.
const char* blindCpus[] = {"auto", "z80", "6502", "68000", "x86", "8051", "text"};

// Rewords CLI11's message for arguments it could not place: what follows the first colon and space
// is kept, so "... not expected: --foo" becomes "unknown option or argument --foo". Other parse
// errors keep their own text.
std::string parseErrorText(const CLI::ParseError& e) {
  const std::string text = e.what();
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    const std::size_t colon = text.find(": ");
    return "unknown option or argument " + (colon == std::string::npos ? text : text.substr(colon + 2));
  }
  return text;
}

// Fills the session in the order in which values depend on each other: command line, settings
// file, word width, maps and keys, then the images, whose size decides the address lines. Trouble
// is thrown as UsageError or FileError, which leaves the session half filled and not to be used.
void readSession(int argc, char** argv, ViewSession& session, bool& help) {
  CLI::App app{"", "zelkor view"};
  // Takes out CLI11's own help flag. It would clash with the -h,--help added below, and it ends
  // the parse with an exception that the catch here would turn into a usage error.
  app.set_help_flag();
  std::string maps, dataMap, addressMap, dataXor, addressXor, dataLines, byteOrder, cpu = "auto";
  std::vector<std::string> files;
  ImageOptionTexts imageTexts;
  app.add_flag("-h,--help", help);
  imageTexts.addTo(app, false);
  // The option pointers are kept for their count(): it tells an option that was given from one
  // that was not, which an empty string could not. The precedence over the settings file rests on
  // it.
  const CLI::Option* mapsOption = app.add_option("--maps", maps);
  const CLI::Option* dataMapOption = app.add_option("--data-map", dataMap);
  const CLI::Option* addressMapOption = app.add_option("--address-map", addressMap);
  const CLI::Option* dataXorOption = app.add_option("--data-xor", dataXor);
  const CLI::Option* addressXorOption = app.add_option("--address-xor", addressXor);
  const CLI::Option* dataLinesOption = app.add_option("--data-lines", dataLines);
  const CLI::Option* byteOrderOption = app.add_option("--byte-order", byteOrder);
  app.add_option("--cpu", cpu);
  // Takes any number of names, so that too many are met by the test below with its own wording and
  // not by the parser's.
  app.add_option("files", files);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    throw UsageError{parseErrorText(e) + "; see zelkor view --help"};
  }
  if (help) return;
  if (files.empty()) throw UsageError{"needs a DUMP to show; see zelkor view --help"};
  if (files.size() > 2)
    throw UsageError{"unexpected argument \"" + files[2] + "\" after DUMP and REFERENCE; see zelkor view --help"};
  for (const std::string& f : files)
    if (f == "-") throw UsageError{"the workbench reads its keys from the terminal, so DUMP and REFERENCE must be files, not \"-\""};
  requireFileName("--maps", mapsOption->count(), maps);
  const bool knownCpu = std::find(std::begin(blindCpus), std::end(blindCpus), cpu) != std::end(blindCpus);
  if (!knownCpu && !disassemblyCovers(cpu))
    throw UsageError{"--cpu must be auto, z80, 6502, 68000, x86, 8051, text, 6800, 6809, 68hc11, arm, thumb, mips, "
                     "powerpc or sparc, not \"" + cpu + "\""};
  session.cpu = cpu;

  SettingsFileContents file;
  std::string fileName;
  if (!maps.empty()) {
    std::string error;
    if (!loadSettingsFile(maps, file, error)) {
      // The loader reports every failure as text, so the start of the text decides the exit
      // status: "cannot read " is a file error with status 1, anything else is wrong content with
      // status 2. Rewording that message in the loader would change the status.
      if (error.rfind("cannot read ", 0) == 0) throw FileError(error);
      throw UsageError{error};
    }
    fileName = inputDisplayName(maps);
    if (file.roundBits)
      throw UsageError{fileName + " rounds the bytes; the workbench shows wirings only: leave out its round key"};
  }
  ConversionSettings& s = session.settings;
  // The pattern for the settings below: the command line wins, then the file, then the value the
  // session began with. The width comes first because the default data map, the map check and the
  // key check depend on it.
  if (dataLinesOption->count() != 0) {
    if (dataLines != "8" && dataLines != "16") throw UsageError{"--data-lines must be 8 or 16, not \"" + dataLines + "\""};
    s.dataLines = dataLines == "8" ? 8 : 16;
  } else if (file.dataLines) {
    s.dataLines = *file.dataLines;
  }
  if (byteOrderOption->count() != 0) {
    if (byteOrder != "little" && byteOrder != "big")
      throw UsageError{"--byte-order must be little or big, not \"" + byteOrder + "\""};
    s.bigEndian = byteOrder == "big";
  } else if (file.bigEndian) {
    s.bigEndian = *file.bigEndian;
  }
  if (s.bigEndian && s.dataLines != 16)
    throw UsageError{"--byte-order big needs --data-lines 16: only words of two bytes have a byte order"};
  // The maps are checked further down, when the number of lines is known. Until then these
  // remember where each map came from, so that the error can name the option or the file and its
  // line.
  std::string dataOrigin = "--data-map", addressOrigin = "--address-map";
  bool addressGiven = false;
  std::string error;
  if (dataMapOption->count() != 0) {
    if (!parseMapList(dataMap, s.dataMap, error)) throw UsageError{"--data-map \"" + dataMap + "\": " + error};
  } else if (file.dataMap) {
    s.dataMap = *file.dataMap;
    dataOrigin = fileName + ":" + std::to_string(file.dataMapLine) + ": data";
  } else {
    // The unchanged wiring, highest line first: 7,6,5,4,3,2,1,0 for 8 lines. Appending relies on
    // the map being empty at this point.
    for (int line = s.dataLines - 1; line >= 0; --line) s.dataMap.push_back(line);
  }
  if (addressMapOption->count() != 0) {
    if (!parseMapList(addressMap, s.addressMap, error)) throw UsageError{"--address-map \"" + addressMap + "\": " + error};
    // There is no default address map yet, as the number of address lines follows from the size of
    // the dump. The flag tells the later code whether to make one or to check the one given.
    addressGiven = true;
  } else if (file.addressMap) {
    s.addressMap = *file.addressMap;
    addressOrigin = fileName + ":" + std::to_string(file.addressMapLine) + ": address";
    addressGiven = true;
  }
  if (dataXorOption->count() != 0) {
    if (!parseHexKey(dataXor, 16, s.dataXor, error)) throw UsageError{"--data-xor " + error};
  } else if (file.dataXor) {
    s.dataXor = *file.dataXor;
  }
  if (addressXorOption->count() != 0) {
    if (!parseHexKey(addressXor, 30, s.addressXor, error)) throw UsageError{"--address-xor " + error};
  } else if (file.addressXor) {
    s.addressXor = *file.addressXor;
  }
  if (static_cast<int>(s.dataMap.size()) != s.dataLines || !isPermutation(s.dataMap, s.dataLines))
    throw UsageError{mapProblem(s.dataMap, s.dataLines, dataOrigin, 'D', std::to_string(s.dataLines) + " data lines")};
  // Shifting out the valid bits leaves those of lines that do not exist: with 8 data lines FF
  // gives 0 and passes, 100 gives 1 and is refused.
  if ((uint64_t{s.dataXor} >> s.dataLines) != 0)
    throw UsageError{"--data-xor " + formatHexKey(s.dataXor) + " inverts lines above D" + std::to_string(s.dataLines - 1)};
  s.dataStage = true;

  const ImageFileOptions imageOptions = imageTexts.resolve();
  // Collects the reading options as typed, such as "--from ihex --fill 00", in the form
  // convertCommandLine puts into its line. get_option throws for a name it does not know, so
  // imageTexts.addTo must have registered all three.
  for (const char* option : {"--from", "--offset", "--fill"}) {
    const CLI::Option* o = app.get_option(option);
    if (o->count() != 0) session.readOptions += std::string(session.readOptions.empty() ? "" : " ") + option + " " + o->as<std::string>();
  }
  LoadedImage dump = readImageFile(files[0], imageOptions);
  session.dumpPath = files[0];
  session.dumpName = dump.name;
  session.dump = std::move(dump.bytes);
  const uint64_t size = session.dump.size();
  if (size == 0) throw UsageError{session.dumpName + " is empty: there is nothing to show"};
  const std::string unit = s.dataLines == 16 ? "words" : "bytes";
  if (s.dataLines == 16 && size % 2 != 0)
    throw UsageError{"--data-lines 16 reads words of two bytes, but " + session.dumpName + " has an odd length (" +
                     std::to_string(size) + " bytes)"};
  // Set if the image has 2^n words. 65536 bytes give n = 16 with 8 data lines but n = 15 with 16,
  // because a word then takes two bytes.
  const std::optional<int> n = addressBitsOf(size, s.dataLines);
  if (n && *n >= 1 && *n <= 30) {
    // The size is known now, so an address map that nobody gave becomes the unchanged one, highest
    // line first.
    if (!addressGiven)
      for (int line = *n - 1; line >= 0; --line) s.addressMap.push_back(line);
    if (static_cast<int>(s.addressMap.size()) != *n || !isPermutation(s.addressMap, *n))
      throw UsageError{mapProblem(s.addressMap, *n, addressOrigin, 'A',
                                  std::to_string(*n) + " address lines of " + session.dumpName + " (2^" +
                                      std::to_string(*n) + " " + unit + ")")};
    if ((uint64_t{s.addressXor} >> *n) != 0)
      throw UsageError{"--address-xor " + formatHexKey(s.addressXor) + " inverts lines above A" + std::to_string(*n - 1) +
                       ", but " + session.dumpName + " has " + std::to_string(*n) + " address lines"};
    // Switched on once map and key are known to fit. WiringHistory::lines counts no address lines
    // without it, and convertCommandLine leaves the address map out.
    s.addressStage = true;
  } else if (addressGiven || s.addressXor != 0) {
    // An image of another size is still shown, with its data lines alone. It is an error only if
    // address wiring was asked for: a map from either source, or a key other than 0.
    throw UsageError{"an address map needs an image of 2^n " + unit + " (n from 1 to 30), but " + session.dumpName +
                     " has " + std::to_string(size) + " bytes"};
  }
  if (files.size() == 2) {
    LoadedImage reference = readImageFile(files[1], imageOptions);
    // countDifferences and nextDifference index the reference with offsets of the image and do not
    // test its length, so a shorter reference would be read past its end.
    if (reference.bytes.size() != size)
      throw UsageError{"the reference " + reference.name + " has " + std::to_string(reference.bytes.size()) +
                       " bytes, the dump " + session.dumpName + " " + std::to_string(size) +
                       ": a reference must have the dump's size"};
    session.referencePath = files[1];
    session.referenceName = reference.name;
    session.reference = std::move(reference.bytes);
  }
  // Tested last, so that a wrong option or an unreadable file is reported as such even when the
  // command runs without a terminal.
  if (isatty(STDIN_FILENO) == 0 || isatty(STDOUT_FILENO) == 0)
    throw UsageError{"the workbench needs a terminal on standard input and output"};
}

}  // namespace

const char* viewHelp() { return viewHelpText; }

// The workbench writes nothing until it asks for a name, so its plan lists no
// file; the dump and the reference are read by its run, under the row's limit.
CommandPlan planView(int argc, char** argv) {
  CommandPlan plan;
  // Parsing waits until the work runs, so its errors are thrown from there and not from planView.
  // The lambda copies the argv pointer and not the strings, which must live until then. The
  // session is made anew in each run, as the default maps are appended to empty ones.
  plan.work = [argc, argv] {
    ViewSession session;
    bool help = false;
    readSession(argc, argv, session, help);
    return runWorkbench(session);
  };
  return plan;
}
