// zelkor convert: the stages run from the command line on the engine, with
// the settings from options and a settings file, a summary of checksums, a
// progress bar on a terminal, and the target replaced only by a whole result.
//
// Exit statuses: 0 done; 2 wrong usage (nothing written); 1 a file that
// cannot be read or written (nothing written either, but what has already
// gone to standard output).

#include <unistd.h>

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "batch/command_run.h"
#include "batch/commands.h"
#include "batch/convert_arguments.h"
#include "batch/file_roles.h"
#include "batch/hashes.h"
#include "batch/image_files.h"
#include "batch/input_file.h"
#include "batch/map_list.h"
#include "batch/options.h"
#include "batch/output_file.h"
#include "batch/progress.h"
#include "batch/report.h"
#include "batch/settings_file.h"
#include "engine/engine.h"

namespace {

// The bar on a terminal: after half a second of work, a few times a second,
// erased at the end.
struct ProgressBar final : ProgressSink {
  ProgressLine line;
  uint64_t total = 0;
  explicit ProgressBar(bool quiet) : line(std::chrono::milliseconds(500), quiet) {}

  void stageStarted(int, uint64_t totalBytes) override { total = totalBytes; }

  void advanced(uint64_t done) override {
    if (line.due()) line.draw(text(done));
  }

  std::string text(uint64_t done) const {
    std::string bar = "zelkor convert ";
    if (total == 0) return bar + mebibytes(done);
    const uint64_t shown = std::min(done, total);
    const int percent = static_cast<int>(shown * 100 / total);
    const std::string tail = " " + std::to_string(percent) + "%  " + mebibytes(shown) + " of " + mebibytes(total);
    const int room = ProgressLine::columns() - 1 - static_cast<int>(bar.size() + tail.size()) - 2;
    if (room >= 10) {
      const int width = std::min(room, 40);
      const int filled = static_cast<int>(shown * static_cast<uint64_t>(width) / total);
      bar += "[" + std::string(static_cast<std::size_t>(filled), '#') +
             std::string(static_cast<std::size_t>(width - filled), '.') + "]";
    }
    return bar + tail;
  }

  void erase() { line.erase(); }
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

// The result gathered for a text file, which is written once it is whole:
// a stream without end is given up at the command's limit, as a whole input is.
struct MemoryWriter final : ByteWriter {
  std::vector<uint8_t> bytes;
  std::string sourceName;
  void write(const uint8_t* data, std::size_t count) override {
    if (bytes.size() + count > commandInputLimit()) throw InputTooLarge{sourceName, commandInputLimit(), std::nullopt};
    bytes.insert(bytes.end(), data, data + count);
  }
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

// A source read whole (a text file's image, or one to pad), padded, its sums
// taken before the padding; wrong usage when its size is refused.
std::vector<uint8_t> wholeSource(InputFile& source, ImageFormat format, const Invocation& run, Checksums& sums) {
  std::vector<uint8_t> image;
  try {
    image = readImageFile(source, format, run.images).bytes;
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
  if (const Refusal late = sizeRefusal(run.settings, image.size(), batchAddressLimits); late != Refusal::none)
    throw UsageError{refusalMessage(late, run, image.size(), shown)};
  return image;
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
  // streams from its file, into the target or into the image a text target
  // is written from.
  const ImageFormat fromFormat = inputFormatOf(s.source, run.images);
  const ImageFormat toFormat = outputFormatOf(s.target, run.images);
  const bool whole = fromFormat != ImageFormat::binary || run.padTo;
  InputFile source(s.source);
  if (const std::optional<uint64_t> size = whole ? std::nullopt : source.size()) {
    if (const Refusal late = sizeRefusal(s, *size, batchAddressLimits); late != Refusal::none)
      throw UsageError{refusalMessage(late, run, *size, source.name())};
  }
  Checksums sums;
  sums.on = !run.quiet;
  std::vector<uint8_t> image;
  if (whole) image = wholeSource(source, fromFormat, run, sums);

  OutputFile target(s.target);
  FileReader fileReader(source);
  MemoryReader memoryReader(image);
  FileWriter fileWriter(target);
  MemoryWriter memoryWriter;
  memoryWriter.sourceName = source.name();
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
  std::vector<OutputFile*> files{&target};
  if (settingsFile) files.push_back(&*settingsFile);
  OutputFile::commitTogether(files);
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
