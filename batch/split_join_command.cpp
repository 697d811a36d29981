// zelkor split and zelkor join: one image for the chips of a wide bus or of
// a large address space, and the chips' images back into one. Every image
// is read whole first and every target written whole; the targets take
// their places together, or none does.
//
// Exit statuses as in convert: 0 done, 2 wrong usage (nothing written), 1 a
// file that cannot be read or written (nothing written either).

#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "batch/command_run.h"
#include "batch/commands.h"
#include "batch/file_roles.h"
#include "batch/hashes.h"
#include "batch/image_files.h"
#include "batch/options.h"
#include "batch/output_file.h"
#include "batch/report.h"
#include "engine/split_join.h"
#include "files/thread_signals.h"

namespace {

// The widest group --interleave takes, in bytes.
constexpr uint64_t widestInterleave = uint64_t{1} << 20;

struct Arguments {
  std::size_t interleave = 0;  // 0: consecutive parts
  bool nibbles = false;
  bool quiet = false;
  ImageFileOptions images;
  std::vector<std::string> files;
};

Arguments readArguments(const char* command, int argc, char** argv, CommandPlan& plan) {
  CLI::App app{"", std::string("zelkor ") + command};
  app.set_help_flag();
  Arguments args;
  std::string interleave;
  ImageOptionTexts imageTexts;
  const CLI::Option* interleaveOption = app.add_option("--interleave", interleave);
  app.add_flag("--nibbles", args.nibbles);
  app.add_flag("-q,--quiet", args.quiet);
  addForceOption(app, plan.force);
  imageTexts.addTo(app, true);
  app.add_option("files", args.files);
  const std::string seeHelp = std::string("; see zelkor ") + command + " --help";
  parseArguments(app, argc, argv, command);
  if (interleaveOption->count() != 0) {
    uint64_t width = 0;
    if (!parseAddressText(interleave, width) || width == 0 || width > widestInterleave)
      throw UsageError{"--interleave must be a number of bytes from 1 to " + std::to_string(widestInterleave) +
                       " (e.g. 1 or 2), not \"" + interleave + "\""};
    args.interleave = static_cast<std::size_t>(width);
  }
  if (args.nibbles && args.interleave != 0) throw UsageError{"--interleave and --nibbles cannot go together" + seeHelp};
  args.images = imageTexts.resolve();
  const bool split = std::string_view(command) == "split";
  if (args.nibbles && args.files.size() != 3)
    throw UsageError{split ? "--nibbles needs a SOURCE, a HIGH and a LOW target" + seeHelp
                           : "--nibbles needs a HIGH and a LOW source and a TARGET" + seeHelp};
  if (args.files.size() < 3)
    throw UsageError{split ? "needs a SOURCE and two or more TARGETs" + seeHelp
                           : "needs two or more SOURCEs and a TARGET" + seeHelp};
  return args;
}

void listFiles(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
               std::vector<FileRole>& roles) {
  // No target may be a source or another target. A file named twice as a
  // source is read twice (join a.bin a.bin: a mirror), which loses nothing;
  // a stream cannot be, and is listed twice for the check to refuse.
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const bool again = std::find(inputs.begin(), inputs.begin() + static_cast<std::ptrdiff_t>(i), inputs[i]) !=
                       inputs.begin() + static_cast<std::ptrdiff_t>(i);
    if (again) {
      if (inputs[i] != "-" && identityOf(inputs[i], FileUse::reads).regular) continue;
      throw UsageError{inputDisplayName(inputs[i]) + " is named twice as a SOURCE, but it is a stream, which " +
                       "cannot be read twice; give a file, or copy it to one first"};
    }
    roles.push_back({inputs.size() == 1 ? "SOURCE" : "SOURCE " + std::to_string(i + 1), inputs[i], FileUse::reads});
  }
  for (std::size_t i = 0; i < outputs.size(); ++i)
    roles.push_back({outputs.size() == 1 ? "TARGET" : "TARGET " + std::to_string(i + 1), outputs[i], FileUse::writes});
  for (const std::string& name : inputs)
    if (name == "-" && isatty(STDIN_FILENO))
      throw UsageError{"standard input is a terminal; pipe an image in or name the file"};
  for (const std::string& name : outputs)
    if (name == "-" && isatty(STDOUT_FILENO))
      throw UsageError{"standard output is a terminal; redirect it to a file or name the file"};
}

// The summary's sums of one file, taken on a thread of its own while the
// other files are cut and written: SHA-1 runs byte after byte, and a 16 MiB
// image alone would take longer than all the rest of the work.
struct SummedFile {
  std::string name;
  std::span<const uint8_t> bytes;
  std::future<ImageHashes> sums;
};

SummedFile summed(bool quiet, const std::string& name, std::span<const uint8_t> bytes) {
  SummedFile file{name, bytes, {}};
  const SignalsBlockedForNewThreads signalsStayOnThisThread;
  if (!quiet)
    file.sums = std::async(std::launch::async, [bytes] {
      ImageHashes h;
      h.add(bytes.data(), bytes.size());
      return h;
    });
  return file;
}

std::string summaryLine(const char* role, const std::string& name, ImageHashes& h) {
  return std::string(role) + name + ": " + sizeText(h.size) + ", CRC32 " + h.crc32Hex() + ", SHA-1 " + h.sha1Hex() +
         ", sum " + h.sumHex() + "\n";
}

std::string summaryLine(const char* role, SummedFile& file) {
  ImageHashes h = file.sums.get();
  return summaryLine(role, file.name, h);
}

// Writes every result and puts them in place together, then tells.
void writeAll(const Arguments& args, const std::vector<std::string>& targets, const ImageParts& results,
              std::vector<SummedFile>& sources) {
  std::vector<SummedFile> summedTargets;
  std::vector<std::unique_ptr<OutputFile>> files;
  std::vector<OutputFile*> order;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    files.push_back(std::make_unique<OutputFile>(targets[i]));
    order.push_back(files.back().get());
    summedTargets.push_back(summed(args.quiet, files.back()->name(), results[i]));
    // Closed once written: a run to many chips need not hold a descriptor
    // for each until the commit.
    writeImageFile(*files[i], results[i], outputFormatOf(targets[i], args.images), args.images);
    files[i]->finish();
  }
  OutputFile::commitTogether(order);
  if (args.quiet) return;
  std::string text;
  for (SummedFile& source : sources) text += summaryLine("source  ", source);
  for (SummedFile& target : summedTargets) text += summaryLine("target  ", target);
  std::fputs(text.c_str(), stderr);
}

// An interleaved or consecutive split needs whole rounds.
void checkDivides(const Arguments& args, const std::string& name, std::size_t size, std::size_t parts) {
  if (args.nibbles) return;
  const std::size_t width = args.interleave == 0 ? 1 : args.interleave;
  if (size % (parts * width) == 0) return;
  const std::string unit = args.interleave == 0 ? std::to_string(parts) + " equal parts"
                                                : std::to_string(parts) + " targets times " + sizeText(width) + " (" +
                                                      sizeText(parts * width) + " a round)";
  throw UsageError{name + " has " + sizeText(size) + ", which does not divide into " + unit};
}

// Nothing need be held whole: a binary source in a regular file, split into
// binary targets, is read, cut and written a block at a time, 256 KiB a part
// (larger blocks measured slower: the caches no longer hold a block between
// its cutting and its writing), a mebibyte with the summary, whose sums of
// each block are taken on threads while the next block is read and cut.
// Holding the source and the parts whole made a split of 1 GiB touch 2 GiB
// of fresh memory besides the 1 GiB of the written files' pages, and on
// this kind of system a page's first use is the dearest part of the run. A
// source whose size changes while it is read leaves every target as it was.
// Whether the split was done so.
bool splitInBlocks(const Arguments& args, const std::vector<std::string>& targets) {
  const std::string& from = args.files[0];
  if (from == "-" || inputFormatOf(from, args.images) != ImageFormat::binary) return false;
  for (const std::string& target : targets)
    if (outputFormatOf(target, args.images) != ImageFormat::binary) return false;
  std::error_code error;
  if (!std::filesystem::is_regular_file(from, error)) return false;
  InputFile source(from);
  // Larger than any image: the whole-image path says so.
  if (!source.size() || *source.size() > (uint64_t{1} << 31)) return false;
  const std::size_t size = static_cast<std::size_t>(*source.size());
  const std::size_t parts = targets.size();
  checkDivides(args, source.name(), size, parts);
  std::vector<std::unique_ptr<OutputFile>> files;
  std::vector<OutputFile*> order;
  for (const std::string& target : targets) {
    files.push_back(std::make_unique<OutputFile>(target));
    order.push_back(files.back().get());
  }
  const bool consecutive = !args.nibbles && args.interleave == 0;
  const std::size_t partBlock = args.quiet ? std::size_t{1} << 18 : std::size_t{1} << 20;
  const std::size_t round = args.nibbles ? 1 : consecutive ? 1 : parts * args.interleave;
  const std::size_t block = consecutive ? partBlock : std::max<std::size_t>(1, parts * partBlock / round) * round;
  const std::size_t cut = args.nibbles ? 2 : parts;
  const std::size_t partSize = size / parts;
  // Two sets of buffers taken in turn: one is summed while the other is
  // filled. The buffers are kept from block to block: fresh ones each time
  // would cost their pages' first touch again.
  struct Buffers {
    std::vector<uint8_t> source;
    std::vector<std::vector<uint8_t>> parts;
    std::vector<std::future<void>> sums;
  };
  std::array<Buffers, 2> sets;
  for (Buffers& set : sets) {
    set.source.resize(block);
    if (!consecutive) set.parts.assign(cut, std::vector<uint8_t>(args.nibbles ? block : block / parts));
  }
  std::vector<ImageHashes> sums(1 + targets.size());
  const auto finishSums = [](Buffers& set) {
    for (std::future<void>& sum : set.sums) sum.get();
    set.sums.clear();
  };
  try {
    for (std::size_t at = 0, k = 0; at < size; ++k) {
      Buffers& set = sets[k % 2];
      const std::size_t part = consecutive ? at / partSize : 0;
      const std::size_t count = consecutive ? std::min(block, (part + 1) * partSize - at) : std::min(block, size - at);
      for (std::size_t got = 0; got < count;) {
        const std::size_t piece = source.read(set.source.data() + got, count - got);
        if (piece == 0) throw FileError(source.name() + " became shorter while it was read; no target was written");
        got += piece;
      }
      // Each target's bytes of the block: (target, bytes, count).
      std::vector<std::tuple<std::size_t, const uint8_t*, std::size_t>> made;
      if (consecutive) {
        made.emplace_back(part, set.source.data(), count);
      } else {
        std::vector<uint8_t*> into;
        for (std::vector<uint8_t>& buffer : set.parts) into.push_back(buffer.data());
        const std::span<const uint8_t> piece(set.source.data(), count);
        if (args.nibbles)
          splitNibblesInto(piece, into[0], into[1]);
        else
          splitInterleavedInto(piece, args.interleave, into);
        for (std::size_t i = 0; i < cut; ++i) made.emplace_back(i, into[i], args.nibbles ? count : count / parts);
      }
      for (const auto& [i, bytes, n] : made) files[i]->write(bytes, n);
      if (!args.quiet) {
        // The sums of a file are taken in order: the last block's first.
        finishSums(sets[(k + 1) % 2]);
        const uint8_t* read = set.source.data();
        const SignalsBlockedForNewThreads signalsStayOnThisThread;
        set.sums.push_back(std::async(std::launch::async, [&sums, read, count] { sums[0].add(read, count); }));
        for (const auto& [i, bytes, n] : made)
          set.sums.push_back(std::async(std::launch::async, [&sums, i = i, bytes = bytes, n = n] { sums[1 + i].add(bytes, n); }));
      }
      at += count;
    }
    finishSums(sets[0]);
    finishSums(sets[1]);
  } catch (...) {
    for (Buffers& set : sets)
      for (std::future<void>& sum : set.sums)
        if (sum.valid()) sum.wait();
    throw;
  }
  uint8_t more = 0;
  if (source.read(&more, 1) != 0) throw FileError(source.name() + " grew while it was read; no target was written");
  OutputFile::commitTogether(order);
  if (args.quiet) return true;
  std::string text = summaryLine("source  ", source.name(), sums[0]);
  for (std::size_t i = 0; i < files.size(); ++i) text += summaryLine("target  ", files[i]->name(), sums[1 + i]);
  std::fputs(text.c_str(), stderr);
  return true;
}

int runSplit(const Arguments& args) {
  const std::vector<std::string> targets(args.files.begin() + 1, args.files.end());
  if (splitInBlocks(args, targets)) return 0;
  const LoadedImage source = readImageFile(args.files[0], args.images);
  std::vector<SummedFile> sources;
  sources.push_back(summed(args.quiet, source.name, source.bytes));
  const std::size_t size = source.bytes.size();
  const std::size_t parts = targets.size();
  ImageParts results;
  checkDivides(args, source.name, size, parts);
  if (args.nibbles)
    results = splitNibbles(source.bytes, largeBuffer);
  else
    results = args.interleave == 0 ? splitConsecutive(source.bytes, parts, largeBuffer)
                                   : splitInterleaved(source.bytes, parts, args.interleave, largeBuffer);
  writeAll(args, targets, results, sources);
  return 0;
}

int runJoin(const Arguments& args) {
  const std::vector<std::string> names(args.files.begin(), args.files.end() - 1);
  const std::vector<std::string> targets{args.files.back()};
  std::vector<std::string> shown;
  ImageParts parts;
  for (const std::string& name : names) {
    LoadedImage image = readImageFile(name, args.images);
    shown.push_back(image.name);
    parts.push_back(std::move(image.bytes));
  }
  if (args.nibbles || args.interleave != 0) {
    for (std::size_t i = 1; i < parts.size(); ++i) {
      if (parts[i].size() != parts[0].size())
        throw UsageError{"the sources must have one size, but " + shown[0] + " has " + sizeText(parts[0].size()) +
                         " and " + shown[i] + " " + sizeText(parts[i].size())};
    }
    if (args.interleave != 0 && parts[0].size() % args.interleave != 0)
      throw UsageError{shown[0] + " has " + sizeText(parts[0].size()) + ", not whole groups of " +
                       sizeText(args.interleave) + " (--interleave)"};
  }
  std::vector<SummedFile> sources;
  for (std::size_t i = 0; i < parts.size(); ++i) sources.push_back(summed(args.quiet, shown[i], parts[i]));
  ImageParts results(1);
  if (args.nibbles)
    results[0] = joinNibbles(parts[0], parts[1], largeBuffer);
  else if (args.interleave != 0)
    results[0] = joinInterleaved(parts, args.interleave, largeBuffer);
  else
    results[0] = joinConsecutive(parts, largeBuffer);
  writeAll(args, targets, results, sources);
  return 0;
}

}  // namespace

CommandPlan planSplit(int argc, char** argv) {
  CommandPlan plan;
  const Arguments args = readArguments("split", argc, argv, plan);
  listFiles({args.files[0]}, std::vector<std::string>(args.files.begin() + 1, args.files.end()), plan.files);
  plan.work = [args] { return runSplit(args); };
  return plan;
}

CommandPlan planJoin(int argc, char** argv) {
  CommandPlan plan;
  const Arguments args = readArguments("join", argc, argv, plan);
  listFiles(std::vector<std::string>(args.files.begin(), args.files.end() - 1), {args.files.back()}, plan.files);
  plan.work = [args] { return runJoin(args); };
  return plan;
}
