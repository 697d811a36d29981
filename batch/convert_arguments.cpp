/*
 * Turns zelkor convert's command line into settings for the engine in two steps, with the runner's
 * file checks between them. readArgumentTexts parses the words and lists the run's files in the
 * plan; the run itself then calls resolveArguments, which reads the settings file and merges it
 * with the options, an option winning over the file setting by setting. The origin kept for each
 * map or key says where it came from, and refusalMessage names it when the engine refuses that map
 * or key.
 */
#include "batch/convert_arguments.h"

#include <CLI/CLI.hpp>

#include "batch/file_roles.h"
#include "batch/map_list.h"
#include "batch/output_file.h"
#include "batch/report.h"
#include "batch/settings_file.h"

namespace {

// The --maps file; a file that cannot be read is a file error, a wrong text
// wrong usage.
SettingsFileContents loadMaps(const std::string& path) {
  SettingsFileContents file;
  std::string error;
  if (loadSettingsFile(path, file, error)) return file;
  // The start of the message alone tells the two failures apart, so this prefix must stay in step
  // with loadSettingsFile's wording: without a match an unreadable file would end in status 2
  // instead of 1.
  if (error.rfind("cannot read ", 0) == 0) throw FileError(error);
  throw UsageError{error};
}

}  // namespace

// convert passes size 0 when only the settings have been judged, so the sentences for those
// refusals must not use it.
std::string refusalMessage(Refusal refusal, const Invocation& run, uint64_t size, const std::string& sourceName) {
  const ConversionSettings& s = run.settings;
  const std::string unit = s.dataLines == 16 ? "words of two bytes" : "bytes";
  switch (refusal) {
    case Refusal::none:
      return {};
    case Refusal::badRoundBits:
      return "--round must be 4 or 6";
    case Refusal::badDataLines:
      return "--data-lines must be 8 or 16";
    case Refusal::roundingWithInverse:
      return "rounding cannot be undone, so --round cannot go with --inverse; leave out --round";
    case Refusal::roundingWithWideWords:
      return "rounding works on bytes, so --round cannot go with --data-lines 16; round in a run of its own";
    case Refusal::fourBitWithAddress:
      return "4-bit rounding halves the image under its addresses, so --round 4 cannot go with an address map; "
             "use --round 6, or round in a second run";
    case Refusal::oddLengthFourBit:
      return "4-bit rounding packs two bytes into one, but " + sourceName + " has an odd length (" + sizeText(size) +
             "); give it an even length or use --round 6";
    case Refusal::oddLengthWideWords:
      return "--data-lines 16 reads words of two bytes, but " + sourceName + " has an odd length (" + sizeText(size) +
             ")";
    // Both refusals share one sentence builder, which gets the map, the number of lines it must
    // cover and the place it came from.
    case Refusal::dataMapWrongLength:
    case Refusal::dataMapNotPermutation:
      return mapProblem(s.dataMap, s.dataLines, run.dataOrigin.name, 'D', std::to_string(s.dataLines) + " data lines");
    case Refusal::sizeNotPowerOfTwo:
      return "the address stage needs an image of 2^n " + unit + " (n from 1 to 30), but " + sourceName + " has " +
             sizeText(size);
    // The top is 2^30 words, so it depends on the width: 2^30 bytes on 8 data lines, 2^31 on 16.
    case Refusal::sizeOutOfRange:
      // A stream is read only until it is too long.
      return "the address stage takes 2^1 to 2^30 " + unit + ", but " + sourceName + " has " +
             (size > (uint64_t{1} << 30) * (s.dataLines / 8) ? "more" : sizeText(size));
    case Refusal::addressMapWrongLength:
    case Refusal::addressMapNotPermutation: {
      // The number of lines comes from the size in words, not bytes: 65536 bytes on 16 data lines
      // are 2^15 words, so the map needs 15 lines.
      const int n = addressBitsOf(size, s.dataLines).value_or(0);
      return mapProblem(s.addressMap, n, run.addressOrigin.name, 'A',
                        std::to_string(n) + " address lines of " + sourceName + " (2^" + std::to_string(n) + " " +
                            (s.dataLines == 16 ? "words" : "bytes") + ")");
    }
    case Refusal::sameFile:
      return "the target " + s.target + " is the source file; write to another file";
    case Refusal::dataXorTooWide:
      // On 8 data lines the top line is D7 and the highest key (1 << 8) - 1 = 255, shown in hex.
      return run.dataXorOrigin.name + " " + formatHexKey(s.dataXor) + " inverts lines above D" +
             std::to_string(s.dataLines - 1) + "; the key has " + std::to_string(s.dataLines) +
             " bits (the highest key is " + formatHexKey((1u << s.dataLines) - 1) + ")";
    case Refusal::addressXorTooWide: {
      // With n = 15 the top line is A14, so a key with bit 15 set is too wide.
      const int n = addressBitsOf(size, s.dataLines).value_or(0);
      return run.addressXorOrigin.name + " " + formatHexKey(s.addressXor) + " inverts lines above A" +
             std::to_string(n - 1) + ", but " +
             sourceName + " has " + std::to_string(n) + " address lines (2^" + std::to_string(n) + " " +
             (s.dataLines == 16 ? "words" : "bytes") + ")";
    }
  }
  // Each case above returns, so this is reached only by a value that has no case; a new Refusal
  // needs its own sentence.
  return "refused";
}



// Most values are kept as text here and judged in resolveArguments, so a bad --round is reported
// only after the files have been checked.
ArgumentTexts readArgumentTexts(int argc, char** argv, CommandPlan& plan) {
  CLI::App app{"", "zelkor convert"};
  // Called without a name, this removes CLI11's own help option; the help text belongs to the
  // command's row.
  app.set_help_flag();
  ArgumentTexts a;
  // The option pointers are kept for their count after parsing, which tells an option given with
  // an empty text from one left out.
  const CLI::Option* padToOption = app.add_option("--pad-to", a.padTo);
  app.add_flag("--mirror", a.mirror);
  a.images.addTo(app, true);
  const CLI::Option* roundOption = app.add_option("--round", a.round);
  const CLI::Option* dataMapOption = app.add_option("--data-map", a.dataMap);
  const CLI::Option* addressMapOption = app.add_option("--address-map", a.addressMap);
  const CLI::Option* mapsOption = app.add_option("--maps", a.maps);
  const CLI::Option* saveMapsOption = app.add_option("--save-maps", a.saveMaps);
  a.shape.addTo(app);
  const CLI::Option* dataXorOption = app.add_option("--data-xor", a.dataXor);
  const CLI::Option* addressXorOption = app.add_option("--address-xor", a.addressXor);
  app.add_flag("--inverse", a.inverse);
  app.add_flag("-q,--quiet", a.quiet);
  addForceOption(app, plan.force);
  app.add_option("files", a.files);
  parseArguments(app, argc, argv, "convert");
  a.padToGiven = padToOption->count() != 0;
  // A source longer than --pad-to is refused: it is read no further.
  if (uint64_t size = 0; a.padToGiven && parseAddressText(a.padTo, size, true) && size != 0) plan.inputLimit = size;
  a.roundGiven = roundOption->count() != 0;
  a.dataMapGiven = dataMapOption->count() != 0;
  a.addressMapGiven = addressMapOption->count() != 0;
  a.dataXorGiven = dataXorOption->count() != 0;
  a.addressXorGiven = addressXorOption->count() != 0;
  // mapOption is called here for the error it may throw; its result is dropped. If neither map
  // explains the extra word, the general message names the third file.
  if (a.files.size() > 2) {
    // A map typed with blanks spills into the files; say so first.
    if (a.dataMapGiven) mapOption("--data-map", a.dataMap, a.files, 2);
    if (a.addressMapGiven) mapOption("--address-map", a.addressMap, a.files, 2);
    throw UsageError{"unexpected argument \"" + a.files[2] + "\" after SOURCE and TARGET; see zelkor convert --help"};
  }
  if (a.files.size() != 2)
    throw UsageError{"needs a SOURCE and a TARGET (\"-\" for standard input or output); see zelkor convert --help"};
  // The count goes along because an empty text alone could also mean the option was left out.
  // Further on, an empty name simply means no such file.
  requireFileName("--maps", mapsOption->count(), a.maps);
  requireFileName("--save-maps", saveMapsOption->count(), a.saveMaps);
  // The runner checks only what is listed here, before the work starts. A file the run opens later
  // must have its entry, with the right use, or the check for -f would miss it.
  plan.files.push_back({"source file", a.files[0], FileUse::reads});
  if (!a.maps.empty()) plan.files.push_back({"--maps file", a.maps, FileUse::reads});
  plan.files.push_back({"target file", a.files[1], FileUse::writes});
  if (!a.saveMaps.empty()) plan.files.push_back({"--save-maps file", a.saveMaps, FileUse::writes});
  return a;
}

Invocation resolveArguments(const ArgumentTexts& a) {
  Invocation run;
  run.quiet = a.quiet;
  run.images = a.images.resolve();
  run.mirror = a.mirror;
  if (a.padToGiven) {
    // readArgumentTexts has parsed this text too, but only to lower the input limit, and it passed
    // over a bad one in silence; the error is raised here.
    uint64_t size = 0;
    if (!parseAddressText(a.padTo, size, true) || size == 0 || size > (uint64_t{1} << 30))
      throw UsageError{"--pad-to must be a size from 1 byte to 1 GiB (e.g. 65536, 64K, 1M or 1G), not \"" + a.padTo +
                       "\""};
    run.padTo = size;
  }
  // padTo is set only from a size that passed the check above, so testing it is enough.
  if (a.mirror && !run.padTo) throw UsageError{"--mirror repeats the source up to --pad-to SIZE; give --pad-to too"};
  run.saveMaps = a.saveMaps;
  ConversionSettings& s = run.settings;
  s.source = a.files[0];
  s.target = a.files[1];
  s.inverse = a.inverse;

  // Without --maps this stays as constructed, and the lookups below fall through to the defaults.
  SettingsFileContents file;
  if (!a.maps.empty()) file = loadMaps(a.maps);
  const std::string fileName = a.maps.empty() ? std::string() : inputDisplayName(a.maps);

  // The option's text must match exactly, so "06" is refused. A value from the file is taken as it
  // is, and settingsRefusal judges it later.
  if (a.roundGiven) {
    if (a.round != "4" && a.round != "6") throw UsageError{"--round must be 4 or 6, not \"" + a.round + "\""};
    s.roundBits = a.round == "4" ? 4 : 6;
  } else if (file.roundBits) {
    s.roundBits = *file.roundBits;
  }
  // The file's width and byte order serve only as the fallback for what the options leave open.
  WordShape fallback;
  if (file.dataLines) fallback.dataLines = *file.dataLines;
  if (file.bigEndian) fallback.bigEndian = *file.bigEndian;
  const WordShape shape = a.shape.resolve(fallback);
  s.dataLines = shape.dataLines;
  s.bigEndian = shape.bigEndian;
  // Sets the map, its stage flag and its origin together. An option hides the file's map
  // altogether, and with neither the stage flag stays as it was.
  const auto takeMap = [&](bool given, const std::string& text, const char* optionName,
                           const std::optional<std::vector<int>>& fromFile, int fileLine, const char* key,
                           bool& stage, std::vector<int>& map, MapOrigin& origin) {
    if (given) {
      map = mapOption(optionName, text, {}, 0);
      stage = true;
      origin.name = optionName;
    } else if (fromFile) {
      map = *fromFile;
      stage = true;
      origin.name = fileName + ":" + std::to_string(fileLine) + ": " + key;
    }
  };
  takeMap(a.dataMapGiven, a.dataMap, "--data-map", file.dataMap, file.dataMapLine, "data", s.dataStage, s.dataMap,
          run.dataOrigin);
  takeMap(a.addressMapGiven, a.addressMap, "--address-map", file.addressMap, file.addressMapLine, "address",
          s.addressStage, s.addressMap, run.addressOrigin);
  // Unlike takeMap, this leaves origin.name alone for an option, because Invocation already starts
  // it as the option's name. There is no stage flag either: a key of 0 inverts nothing.
  const auto takeKey = [&](bool given, const std::string& text, const char* optionName, int bits,
                           const std::optional<uint32_t>& fromFile, int fileLine, const char* fileKey, uint32_t& key,
                           MapOrigin& origin) {
    if (given) {
      std::string error;
      if (!parseHexKey(text, bits, key, error)) throw UsageError{std::string(optionName) + " " + error};
    } else if (fromFile) {
      key = *fromFile;
      origin.name = fileName + ":" + std::to_string(fileLine) + ": " + fileKey;
    }
  };
  // A byte has no byte order: "big" on 8 lines would be silently ignored.
  if (s.bigEndian && s.dataLines != 16)
    throw UsageError{std::string(a.shape.byteOrderGiven ? "--byte-order big" : fileName + ":" + std::to_string(file.byteOrderLine) + ": byte-order = \"big\"") +
                     " needs --data-lines 16: only words of two bytes have a byte order"};
  // Whether the data key fits the word is the engine's to say, once the width is known.
  takeKey(a.dataXorGiven, a.dataXor, "--data-xor", 16, file.dataXor, file.dataXorLine, "data-xor", s.dataXor,
          run.dataXorOrigin);
  // 30 bits is the most address lines an image can have. Whether the key fits this image is known
  // only with its size, and a misfit comes back as addressXorTooWide.
  takeKey(a.addressXorGiven, a.addressXor, "--address-xor", 30, file.addressXor, file.addressXorLine, "address-xor",
          s.addressXor, run.addressXorOrigin);
  // The maps have not been checked against the number of lines yet; convert hands the settings to
  // settingsRefusal and sizeRefusal for that.
  return run;
}
