// zelkor convert: the stages run from the command line on the engine, with
// the settings from options and a settings file, a summary of checksums, a
// progress bar on a terminal, and the target replaced only by a whole result.
//
// Exit statuses: 0 done; 2 wrong usage (nothing written); 1 a file that
// cannot be read or written (nothing written either, but what has already
// gone to standard output).

#include <sys/ioctl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "batch/command_run.h"
#include "batch/commands.h"
#include "batch/file_roles.h"
#include "batch/hashes.h"
#include "batch/help.h"
#include "batch/image_files.h"
#include "batch/input_file.h"
#include "batch/map_list.h"
#include "batch/options.h"
#include "batch/report.h"
#include "batch/output_file.h"
#include "batch/settings_file.h"
#include "engine/engine.h"

namespace {

// Where a map came from, for the messages about it.
struct MapOrigin {
  std::string name;  // "--data-map" or "board.toml:3: data"
};

std::string identityList(int lines) {
  std::vector<int> map;
  for (int line = lines - 1; line >= 0; --line) map.push_back(line);
  return formatMapList(map);
}

// What is wrong with a map that should name each of lines lines once.
std::string mapProblem(const std::vector<int>& map, int lines, const std::string& origin, char lineLetter,
                       const std::string& lengthReason) {
  if (static_cast<int>(map.size()) != lines)
    return origin + " has " + std::to_string(map.size()) + (map.size() == 1 ? " entry" : " entries") +
           "; it needs one for each of the " + lengthReason + ", " + lineLetter + std::to_string(lines - 1) +
           " first (" + identityList(lines) + " changes nothing)";
  const MapFault fault = mapFault(map, lines);
  if (fault.outOfRange >= 0)
    return origin + " names line " + std::to_string(fault.outOfRange) + ", which does not exist: the lines are 0 to " +
           std::to_string(lines - 1);
  return origin + " names line " + std::to_string(fault.repeated) + " twice and line " + std::to_string(fault.missing) +
         " not at all; each of 0 to " + std::to_string(lines - 1) + " must appear once";
}

struct Invocation {
  ConversionSettings settings;
  MapOrigin dataOrigin{"--data-map"};
  MapOrigin addressOrigin{"--address-map"};
  MapOrigin dataXorOrigin{"--data-xor"};
  MapOrigin addressXorOrigin{"--address-xor"};
  std::string saveMaps;
  bool quiet = false;
  ImageFileOptions images;
  std::optional<uint64_t> padTo;
  bool mirror = false;
};

// The sentence for a refusal of the engine.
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
    case Refusal::dataMapWrongLength:
    case Refusal::dataMapNotPermutation:
      return mapProblem(s.dataMap, s.dataLines, run.dataOrigin.name, 'D', std::to_string(s.dataLines) + " data lines");
    case Refusal::sizeNotPowerOfTwo:
      return "the address stage needs an image of 2^n " + unit + " (n from 1 to 30), but " + sourceName + " has " +
             sizeText(size);
    case Refusal::sizeOutOfRange:
      // A stream is read only until it is too long.
      return "the address stage takes 2^1 to 2^30 " + unit + ", but " + sourceName + " has " +
             (size > (uint64_t{1} << 30) * (s.dataLines / 8) ? "more" : sizeText(size));
    case Refusal::addressMapWrongLength:
    case Refusal::addressMapNotPermutation: {
      const int n = addressBitsOf(size, s.dataLines).value_or(0);
      return mapProblem(s.addressMap, n, run.addressOrigin.name, 'A',
                        std::to_string(n) + " address lines of " + sourceName + " (2^" + std::to_string(n) + " " +
                            (s.dataLines == 16 ? "words" : "bytes") + ")");
    }
    case Refusal::sameFile:
      return "the target " + s.target + " is the source file; write to another file";
    case Refusal::dataXorTooWide:
      return run.dataXorOrigin.name + " " + formatHexKey(s.dataXor) + " inverts lines above D" +
             std::to_string(s.dataLines - 1) + "; the key has " + std::to_string(s.dataLines) +
             " bits (the highest key is " + formatHexKey((1u << s.dataLines) - 1) + ")";
    case Refusal::addressXorTooWide: {
      const int n = addressBitsOf(size, s.dataLines).value_or(0);
      return run.addressXorOrigin.name + " " + formatHexKey(s.addressXor) + " inverts lines above A" +
             std::to_string(n - 1) + ", but " +
             sourceName + " has " + std::to_string(n) + " address lines (2^" + std::to_string(n) + " " +
             (s.dataLines == 16 ? "words" : "bytes") + ")";
    }
  }
  return "refused";
}


// The command line as CLI11 leaves it: texts, read by resolveArguments
// once the runner has checked the files.
struct ArgumentTexts {
  std::string round, dataMap, addressMap, maps, saveMaps, dataXor, addressXor, padTo;
  bool inverse = false, quiet = false, mirror = false, padToGiven = false, roundGiven = false;
  bool dataMapGiven = false, addressMapGiven = false, dataXorGiven = false, addressXorGiven = false;
  WordShapeTexts shape;
  ImageOptionTexts images;
  std::vector<std::string> files;
};

ArgumentTexts readArgumentTexts(int argc, char** argv, CommandPlan& plan) {
  CLI::App app{"", "zelkor convert"};
  app.set_help_flag();
  ArgumentTexts a;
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
  if (a.files.size() > 2) {
    // A map typed with blanks spills into the files; say so first.
    if (a.dataMapGiven) mapOption("--data-map", a.dataMap, a.files, 2);
    if (a.addressMapGiven) mapOption("--address-map", a.addressMap, a.files, 2);
    throw UsageError{"unexpected argument \"" + a.files[2] + "\" after SOURCE and TARGET; see zelkor convert --help"};
  }
  if (a.files.size() != 2)
    throw UsageError{"needs a SOURCE and a TARGET (\"-\" for standard input or output); see zelkor convert --help"};
  requireFileName("--maps", mapsOption->count(), a.maps);
  requireFileName("--save-maps", saveMapsOption->count(), a.saveMaps);
  plan.files.push_back({"source file", a.files[0], FileUse::reads});
  if (!a.maps.empty()) plan.files.push_back({"--maps file", a.maps, FileUse::reads});
  plan.files.push_back({"target file", a.files[1], FileUse::writes});
  if (!a.saveMaps.empty()) plan.files.push_back({"--save-maps file", a.saveMaps, FileUse::writes});
  return a;
}

// The texts and the settings file turned into one invocation; throws
// UsageError, or FileError for a settings file that cannot be read.
Invocation resolveArguments(const ArgumentTexts& a) {
  Invocation run;
  run.quiet = a.quiet;
  run.images = a.images.resolve();
  run.mirror = a.mirror;
  if (a.padToGiven) {
    uint64_t size = 0;
    if (!parseAddressText(a.padTo, size, true) || size == 0 || size > (uint64_t{1} << 30))
      throw UsageError{"--pad-to must be a size from 1 byte to 1 GiB (e.g. 65536, 64K, 1M or 1G), not \"" + a.padTo +
                       "\""};
    run.padTo = size;
  }
  if (a.mirror && !run.padTo) throw UsageError{"--mirror repeats the source up to --pad-to SIZE; give --pad-to too"};
  run.saveMaps = a.saveMaps;
  ConversionSettings& s = run.settings;
  s.source = a.files[0];
  s.target = a.files[1];
  s.inverse = a.inverse;

  SettingsFileContents file;
  std::string fileName;
  if (!a.maps.empty()) {
    std::string error;
    if (!loadSettingsFile(a.maps, file, error)) {
      // A file that cannot be read is a file error; a wrong text is wrong usage.
      if (error.rfind("cannot read ", 0) == 0) throw FileError(error);
      throw UsageError{error};
    }
    fileName = inputDisplayName(a.maps);
  }

  if (a.roundGiven) {
    if (a.round != "4" && a.round != "6") throw UsageError{"--round must be 4 or 6, not \"" + a.round + "\""};
    s.roundBits = a.round == "4" ? 4 : 6;
  } else if (file.roundBits) {
    s.roundBits = *file.roundBits;
  }
  WordShape fallback;
  if (file.dataLines) fallback.dataLines = *file.dataLines;
  if (file.bigEndian) fallback.bigEndian = *file.bigEndian;
  const WordShape shape = a.shape.resolve(fallback);
  s.dataLines = shape.dataLines;
  s.bigEndian = shape.bigEndian;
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
    throw UsageError{std::string(a.shape.byteOrderGiven ? "--byte-order big" : fileName + ": byte-order = \"big\"") +
                     " needs --data-lines 16: only words of two bytes have a byte order"};
  // Whether the data key fits the word is the engine's to say, once the width is known.
  takeKey(a.dataXorGiven, a.dataXor, "--data-xor", 16, file.dataXor, file.dataXorLine, "data-xor", s.dataXor,
          run.dataXorOrigin);
  takeKey(a.addressXorGiven, a.addressXor, "--address-xor", 30, file.addressXor, file.addressXorLine, "address-xor",
          s.addressXor, run.addressXorOrigin);
  return run;
}

// The bar on a terminal: after half a second of work, a few times a second,
// erased at the end.
struct ProgressBar final : ProgressSink {
  using Clock = std::chrono::steady_clock;
  bool enabled = isatty(STDERR_FILENO) != 0;
  explicit ProgressBar(bool quiet) { enabled = enabled && !quiet; }
  Clock::time_point started = Clock::now();
  Clock::time_point lastDrawn{};
  uint64_t total = 0;
  std::size_t drawnWidth = 0;

  void stageStarted(int, uint64_t totalBytes) override { total = totalBytes; }

  void advanced(uint64_t done) override {
    if (!enabled) return;
    const Clock::time_point now = Clock::now();
    if (now - started < std::chrono::milliseconds(500)) return;
    if (drawnWidth != 0 && now - lastDrawn < std::chrono::milliseconds(200)) return;
    lastDrawn = now;
    draw(done);
  }

  static std::string mebibytes(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
  }

  void draw(uint64_t done) {
    winsize size{};
    int columns = 80;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) columns = size.ws_col;
    std::string line = "zelkor convert ";
    if (total > 0) {
      const uint64_t shown = std::min(done, total);
      const int percent = static_cast<int>(shown * 100 / total);
      const std::string tail = " " + std::to_string(percent) + "%  " + mebibytes(shown) + " of " + mebibytes(total);
      const int room = columns - 1 - static_cast<int>(line.size() + tail.size()) - 2;
      if (room >= 10) {
        const int width = std::min(room, 40);
        const int filled = static_cast<int>(shown * static_cast<uint64_t>(width) / total);
        line += "[" + std::string(static_cast<std::size_t>(filled), '#') +
                std::string(static_cast<std::size_t>(width - filled), '.') + "]";
      }
      line += tail;
    } else {
      line += mebibytes(done);
    }
    if (line.size() > static_cast<std::size_t>(columns - 1)) line.resize(static_cast<std::size_t>(columns - 1));
    std::string text = "\r" + line;
    if (line.size() < drawnWidth) text += std::string(drawnWidth - line.size(), ' ');
    drawnWidth = std::max(drawnWidth, line.size());
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
  }

  void erase() {
    if (drawnWidth == 0) return;
    const std::string text = "\r" + std::string(drawnWidth, ' ') + "\r";
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    drawnWidth = 0;
  }
};

// The summary's checksums. The engine calls each side from one thread at a
// time (on large images a thread of the side's own, beside the reads, the
// permutation and the writes), and the two sides share nothing.
struct Checksums final : StreamWatcher {
  bool on = false;
  bool watchSource = true;  // off when the source was summed before padding
  ImageHashes source, result;
  void sourceBytes(const uint8_t* bytes, std::size_t count) override {
    if (watchSource) source.add(bytes, count);
  }
  void resultBytes(const uint8_t* bytes, std::size_t count) override { result.add(bytes, count); }
};

struct FileReader final : ByteReader {
  InputFile& file;
  explicit FileReader(InputFile& f) : file(f) {}
  std::size_t read(uint8_t* buffer, std::size_t room) override { return file.read(buffer, room); }
};

struct FileWriter final : ByteWriter {
  OutputFile& file;
  explicit FileWriter(OutputFile& f) : file(f) {}
  void write(const uint8_t* bytes, std::size_t count) override { file.write(bytes, count); }
};

// A whole image (a text file's, or one padded) as the engine's input.
struct MemoryReader final : ByteReader {
  std::span<const uint8_t> bytes;
  std::size_t at = 0;
  explicit MemoryReader(std::span<const uint8_t> b) : bytes(b) {}
  std::size_t read(uint8_t* buffer, std::size_t room) override {
    const std::size_t count = std::min(room, bytes.size() - at);
    std::copy_n(bytes.data() + at, count, buffer);
    at += count;
    return count;
  }
};

// The result gathered for a text file, which is written once it is whole.
struct MemoryWriter final : ByteWriter {
  std::vector<uint8_t> bytes;
  void write(const uint8_t* data, std::size_t count) override { bytes.insert(bytes.end(), data, data + count); }
};

// The source grown to --pad-to's size; wrong usage when it does not fit.
void padImage(std::vector<uint8_t>& image, const Invocation& run, const std::string& sourceName) {
  const uint64_t size = *run.padTo;
  if (image.size() > size)
    throw UsageError{sourceName + " has " + sizeText(image.size()) + ", more than --pad-to " + sizeText(size)};
  if (run.mirror) {
    if (image.empty() || size % image.size() != 0)
      throw UsageError{"--mirror repeats " + sourceName + " (" + sizeText(image.size()) + ") whole, so --pad-to " +
                       sizeText(size) + " must be a multiple of its size"};
    const std::size_t one = image.size();
    image.resize(static_cast<std::size_t>(size));
    for (std::size_t at = one; at < image.size(); at += one) std::copy_n(image.data(), one, image.data() + at);
  } else {
    image.resize(static_cast<std::size_t>(size), run.images.layout.fill);
  }
}

std::string stagesText(const ConversionSettings& s) {
  std::vector<std::string> parts;
  const std::string width =
      s.dataLines == 16 ? std::string(" (16, ") + (s.bigEndian ? "big" : "little") + "-endian)" : std::string();
  const auto stage = [](bool mapped, const std::string& lines, const std::vector<int>& map, uint32_t key,
                         const char* keyName) {
    std::string text = lines;
    if (mapped) text += " " + formatMapList(map);
    if (key != 0) text += " " + std::string(keyName) + " " + formatHexKey(key);
    return text;
  };
  const std::string data = stage(s.dataStage, "data lines" + width, s.dataMap, s.dataXor, "inverted by");
  const std::string address = stage(s.addressStage, "address lines", s.addressMap, s.addressXor, "inverted by");
  if (s.inverse) {
    if (runsAddressStage(s)) parts.push_back("inverse of " + address);
    if (runsDataStage(s)) parts.push_back("inverse of " + data);
  } else {
    if (s.roundBits != 0) parts.push_back("rounding " + std::to_string(s.roundBits) + "-bit");
    if (runsDataStage(s)) parts.push_back(data);
    if (runsAddressStage(s)) parts.push_back(address);
  }
  if (parts.empty()) return "none (a straight copy)";
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : ", then ") + part;
  return text;
}

void printSummary(const std::string& sourceName, ImageHashes& source, const std::string& targetName,
                  ImageHashes& target, const ConversionSettings& s) {
  const auto line = [](const char* role, const std::string& name, ImageHashes& h) {
    return std::string(role) + name + ": " + sizeText(h.size) + ", CRC32 " + h.crc32Hex() + ", SHA-1 " +
           h.sha1Hex() + ", sum " + h.sumHex() + "\n";
  };
  std::string text = line("source  ", sourceName, source) + line("target  ", targetName, target) +
                     "stages  " + stagesText(s) + "\n";
  std::fputs(text.c_str(), stderr);
}

int convert(const ArgumentTexts& texts) {
  Invocation run = resolveArguments(texts);
  ConversionSettings& s = run.settings;
  if (const Refusal early = settingsRefusal(s); early != Refusal::none)
    throw UsageError{refusalMessage(early, run, 0, inputDisplayName(s.source))};

  // An image is never typed in or shown on a terminal.
  if (s.source == "-" && isatty(STDIN_FILENO))
    throw UsageError{"standard input is a terminal; pipe an image in or name the SOURCE file"};
  if (s.target == "-" && isatty(STDOUT_FILENO))
    throw UsageError{"standard output is a terminal; redirect it to a file or name the TARGET file"};

  // A text file, or a source to be padded, is read whole first; a raw image
  // streams from file to file.
  const ImageFormat fromFormat = inputFormatOf(s.source, run.images);
  const ImageFormat toFormat = outputFormatOf(s.target, run.images);
  const bool whole = fromFormat != ImageFormat::binary || toFormat != ImageFormat::binary || run.padTo;
  InputFile source(s.source);
  if (const std::optional<uint64_t> size = whole ? std::nullopt : source.size()) {
    if (const Refusal late = sizeRefusal(s, *size, batchAddressLimits); late != Refusal::none)
      throw UsageError{refusalMessage(late, run, *size, source.name())};
  }
  Checksums sums;
  sums.on = !run.quiet;
  std::vector<uint8_t> image;
  if (whole) {
    try {
      image = readImageFile(source, fromFormat, run.images).bytes;
    } catch (const InputTooLarge& e) {
      if (!run.padTo) throw;
      if (e.size) throw UsageError{e.name + " has " + sizeText(*e.size) + ", more than --pad-to " + sizeText(*run.padTo)};
      throw UsageError{e.name + " has more than --pad-to " + sizeText(*run.padTo) + "; it was not read to its end"};
    }
    if (sums.on) sums.source.add(image.data(), image.size());
    sums.watchSource = false;
    // After padding, the size refused is not the source's own: both are named.
    std::string shown = source.name();
    if (run.padTo) {
      shown += " (" + sizeText(image.size()) + ") padded to --pad-to";
      padImage(image, run, source.name());
    }
    if (const Refusal late = sizeRefusal(s, image.size(), batchAddressLimits); late != Refusal::none)
      throw UsageError{refusalMessage(late, run, image.size(), shown)};
  }

  OutputFile target(s.target);
  FileReader fileReader(source);
  MemoryReader memoryReader(image);
  FileWriter fileWriter(target);
  MemoryWriter memoryWriter;
  ByteReader& reader = whole ? static_cast<ByteReader&>(memoryReader) : fileReader;
  const bool textOut = toFormat != ImageFormat::binary;
  ByteWriter& writer = textOut ? static_cast<ByteWriter&>(memoryWriter) : fileWriter;
  ProgressBar bar(run.quiet);
  StreamOutcome outcome;
  try {
    outcome = convertStream(reader, writer, s, batchAddressLimits,
                            whole ? std::optional<uint64_t>(image.size()) : source.size(), bar,
                            run.quiet ? nullptr : &sums);
  } catch (...) {
    bar.erase();
    throw;
  }
  bar.erase();
  if (outcome.refusal != Refusal::none)
    throw UsageError{refusalMessage(outcome.refusal, run, outcome.bytesRead, source.name())};
  if (textOut) {
    image.clear();
    image.shrink_to_fit();
    writeImageFile(target, memoryWriter.bytes, toFormat, run.images);
  }

  // The settings file is written whole beside its place, and both files take
  // their places only once both are complete.
  std::optional<OutputFile> settingsFile;
  if (!run.saveMaps.empty()) {
    const std::string text = settingsToToml(s);
    settingsFile.emplace(run.saveMaps);
    settingsFile->write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  target.commit();
  if (settingsFile) settingsFile->commit();
  if (!run.quiet) printSummary(source.name(), sums.source, target.name(), sums.result, s);
  return 0;
}

}  // namespace

CommandPlan planConvert(int argc, char** argv) {
  CommandPlan plan;
  const ArgumentTexts texts = readArgumentTexts(argc, argv, plan);
  plan.work = [texts] { return convert(texts); };
  return plan;
}
