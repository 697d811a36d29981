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
#include <memory>
#include <cstdio>
#include <string>
#include <vector>

#include "batch/command_run.h"
#include "batch/commands.h"
#include "batch/file_roles.h"
#include "batch/image_files.h"
#include "batch/map_list.h"
#include "batch/options.h"
#include "batch/output_file.h"
#include "batch/progress.h"
#include "batch/report.h"
#include "batch/settings_file.h"
#include "solver/solve.h"
#include "solver/solve_advice.h"

namespace {

void say(const std::string& line) { sayAs("solve", line); }


// The largest image the solver takes is 2^30 words; an input without end is
// given up soon after.
std::vector<uint8_t> readWhole(const std::string& path, std::string& name, const ImageFileOptions& images,
                               int dataLines) {
  // Only a too large input is turned into wrong usage here, since its size can fit no address map.
  // A FileError passes through to the caller.
  try {
    LoadedImage image = readImageFile(path, images);
    name = image.name;
    return std::move(image.bytes);
  } catch (const InputTooLarge& e) {
    throw UsageError{"an address map needs an image of 2^n " + std::string(dataLines == 16 ? "words" : "bytes") +
                     " (n from 1 to 30), but " + e.name + " " + e.has()};
  }
}

// There is no default case, so that the compiler can warn when Kind gains a value that has no text
// here.
std::string kindText(LeftOutLine::Kind kind) {
  switch (kind) {
    case LeftOutLine::Kind::stuckAt0: return "stuck at 0";
    case LeftOutLine::Kind::stuckAt1: return "stuck at 1";
    case LeftOutLine::Kind::inverted: return "inverted";
    case LeftOutLine::Kind::none: break;
  }
  return "";
}

// "D3 of the dump is stuck at 0", "D3 and D5 of the dump are stuck at 0",
// "D3 (stuck at 0) and D5 (stuck at 1) of the dump are stuck".
std::string leftOutText(const std::vector<LeftOutLine>& lines) {
  std::vector<std::string> names;
  bool alike = true;
  // lines must not be empty, as the returns below read its first element; callers test this. When
  // the kinds differ, each name carries its own kind in brackets.
  for (const LeftOutLine& l : lines) alike = alike && l.kind == lines.front().kind;
  for (const LeftOutLine& l : lines)
    names.push_back("D" + std::to_string(l.dumpLine) + (alike ? "" : " (" + kindText(l.kind) + ")"));
  if (lines.size() == 1) return names.front() + " of the dump is " + kindText(lines.front().kind);
  return joinedWithAnd(names) + " of the dump are " + (alike ? kindText(lines.front().kind) : "stuck");
}

std::string carriedText(const std::vector<LeftOutLine>& lines) {
  std::vector<int> carried;
  for (const LeftOutLine& l : lines) carried.push_back(l.convertedLine);
  // The numbers are sorted because nothing tells which dump line carries which of them. If D3 is
  // listed with 5 and D6 with 1, the text is "D1 and D5", which suggests no pairing.
  std::sort(carried.begin(), carried.end());
  std::vector<std::string> names;
  for (int t : carried) names.push_back("D" + std::to_string(t));
  return joinedWithAnd(names);
}

// The note follows a #, which a shell takes as the start of a comment, so the line can be pasted
// whole behind the command. With 12 differing bytes and one line left out it ends in "# 12 bytes
// differ; D3 of the dump is stuck at 0, left out (it carries D5)".
std::string solutionLine(const Solution& solution, bool withMismatch, const std::vector<LeftOutLine>& leftOut) {
  std::string line = wiringOptions(solution.settings);
  std::string note;
  if (withMismatch) note = std::to_string(solution.differingBytes) + " bytes differ";
  if (leftOut.size() == 1)
    note += (note.empty() ? "" : "; ") + leftOutText(leftOut) + ", left out (it carries D" +
            std::to_string(leftOut.front().convertedLine) + ")";
  else if (!leftOut.empty())
    note += (note.empty() ? "" : "; ") + leftOutText(leftOut) + ", left out (they carry " + carriedText(leftOut) +
            ", in an order nothing tells)";
  if (!note.empty()) line += " # " + note;
  return line;
}

// The search's progress on standard error, when that is a terminal: after a
// second of work, a few times a second, erased when the search ends.
struct SearchProgress {
  // Both this line's delay and the elapsed seconds count from construction, so the object has to
  // be created just before the search starts.
  ProgressLine line{std::chrono::seconds(1), false};
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  void operator()(uint64_t done, uint64_t total) {
    if (!line.due()) return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    // done counts from 0, so the data map now being searched is done + 1: a call with 0 and 56
    // shows "data map 1 of 56".
    line.draw("zelkor solve: searching, data map " + std::to_string(done + 1) + " of " + std::to_string(total) + ", " +
              std::to_string(static_cast<long>(seconds.count())) + " s");
  }

  void erase() { line.erase(); }
};

// What can be exchanged, in the converted image's numbering.
void sayAlike(const std::vector<std::vector<int>>& groups, const std::vector<std::pair<int, int>>& pairs, char letter,
              const char* kind) {
  // In a group any two lines can change places. A pair promises less: "A1 with A2, A2 with A3"
  // does not mean that A1 and A3 can be exchanged, nor that both exchanges hold together, which is
  // why pairs get a sentence of their own.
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

// What the command line asks, once parsed.
struct SolveArguments {
  SolveRequest request;
  ImageFileOptions images;
  std::vector<std::string> files;
  std::string saveMaps;
};

// Declared ahead because planSolve() puts a call to it into the plan, while its body comes after
// the helpers it needs.
int solve(SolveArguments& args);

}  // namespace

// Settles everything that can be judged from the command line alone and throws UsageError for what
// is wrong. Reading the images and searching are left to plan.work, so a usage mistake is reported
// before any image is read.
CommandPlan planSolve(int argc, char** argv) {
  CLI::App app{"", "zelkor solve"};
  app.set_help_flag();
  CommandPlan plan;
  // Shared, because plan.work runs after this function has returned and holds a copy of the
  // pointer. The option parser stores its results by reference, so files and saveMaps are bound
  // directly to the members; the other texts are needed only until they are turned into request
  // fields and can be locals.
  auto args = std::make_shared<SolveArguments>();
  std::vector<std::string>& files = args->files;
  std::string maxMismatch, limit;
  std::string& saveMaps = args->saveMaps;
  bool xorKeys = false;
  KnownTexts known;
  known.addTo(app);
  WordShapeTexts shape;
  shape.addTo(app);
  // Both numbers are taken as text, so that "auto" can be told from a number and the error
  // messages can quote what was typed.
  const CLI::Option* mismatchOption = app.add_option("--max-mismatch", maxMismatch);
  const CLI::Option* limitOption = app.add_option("--limit", limit);
  const CLI::Option* saveMapsOption = app.add_option("--save-maps", saveMaps);
  ImageOptionTexts imageTexts;
  imageTexts.addTo(app, false);
  app.add_flag("--xor", xorKeys);
  addForceOption(app, plan.force);
  app.add_option("files", files);
  // The bound variables and the option counts have their values only after this call, so every
  // resolve() and count() has to stay below it.
  parseArguments(app, argc, argv, "solve");

  args->images = imageTexts.resolve();
  SolveRequest& request = args->request;
  const WordShape word = shape.resolve();
  request.dataLines = word.dataLines;
  request.bigEndian = word.bigEndian;
  // The count tells an option that was given from one that was not. With auto, maxMismatch keeps
  // its default, and the budget is found by the solver and reported in report.budget.
  if (mismatchOption->count() != 0 && maxMismatch == "auto") {
    request.autoMismatch = true;
  } else if (mismatchOption->count() != 0) {
    uint64_t value = 0;
    if (!parseAddressText(maxMismatch, value))
      throw UsageError{"--max-mismatch takes a number of bytes or auto, not \"" + maxMismatch + "\""};
    request.maxMismatch = value;
  }
  request.xorKeys = xorKeys;
  if (limitOption->count() != 0) {
    uint64_t value = 0;
    if (!parseAddressText(limit, value) || value < 1 || value > 1000000)
      throw UsageError{"--limit takes a number from 1 to 1000000, not \"" + limit + "\""};
    // The range test above makes this cast lossless; it runs on the 64-bit value.
    request.limit = static_cast<int>(value);
  }
  request.known = known.resolve();

  if (files.size() > 2)
    throw UsageError{"unexpected argument \"" + files[2] + "\" after SCRAMBLED and REFERENCE; see zelkor solve --help"};
  // Has to come before the first use of files[0]. Known bytes without an image end here too, since
  // they cannot stand in for the scrambled dump.
  if (files.empty())
    throw UsageError{"needs SCRAMBLED and either REFERENCE or --known bytes, or --blind to rank wirings by the "
                     "content alone; see zelkor solve --help"};
  if (request.bigEndian && request.dataLines != 16)
    throw UsageError{"--byte-order big needs --data-lines 16: only words of two bytes have a byte order"};
  // An image is never typed in.
  if (std::find(files.begin(), files.end(), "-") != files.end() && isatty(STDIN_FILENO))
    throw UsageError{"standard input is a terminal; pipe an image in or name the file"};
  // The number of names chooses the mode: two mean a comparison with a reference, one means known
  // bytes. The next two tests make sure that exactly one of these is present, and later code
  // relies on it: without a reference, request.known is not empty.
  request.hasReference = files.size() == 2;
  if (request.hasReference && !request.known.empty())
    throw UsageError{"give a REFERENCE or known bytes, not both"};
  if (!request.hasReference && request.known.empty())
    throw UsageError{"nothing to compare with: give a REFERENCE image or --known bytes, or --blind to rank wirings "
                     "by the content alone"};
  // Tests whether the option was given and not its value, so that even --max-mismatch 0 is refused
  // together with known bytes.
  if (!request.hasReference && mismatchOption->count() != 0)
    throw UsageError{"--max-mismatch counts bytes that differ from a REFERENCE; known bytes must all fit"};
  // Standard input can be read to its end only once, so the second image would find nothing left.
  if (files.size() == 2 && files[0] == "-" && files[1] == "-")
    throw UsageError{"only one of SCRAMBLED and REFERENCE can be standard input"};

  requireFileName("--save-maps", saveMapsOption->count(), saveMaps);
  plan.files.push_back({"SCRAMBLED image", files[0], FileUse::reads});
  // files[1] exists only when there is a reference, which hasReference stands for from here on.
  if (request.hasReference) plan.files.push_back({"REFERENCE image", files[1], FileUse::reads});
  if (!saveMaps.empty()) plan.files.push_back({"--save-maps file", saveMaps, FileUse::writes});
  // The solver takes 2^30 words.
  plan.inputLimit = (uint64_t{1} << 30) * (request.dataLines / 8);
  plan.work = [args] { return solve(*args); };
  return plan;
}

namespace {

// The images as read, and the names the messages give them.
struct SolveImages {
  std::string scrambledName, referenceName;
  // With known bytes the reference and its name stay empty, so messages may use referenceName only
  // where hasReference is set.
  std::vector<uint8_t> scrambled, reference;
};

// Why there is no solution: wrong usage thrown, or said with status 1 and
// "solutions: 0"; 0 when there is one.
int sayNoSolution(const SolveRequest& request, const SolveReport& report, const SolveImages& images) {
  const std::string& scrambledName = images.scrambledName;
  const std::string& referenceName = images.referenceName;
  const std::vector<uint8_t>& scrambled = images.scrambled;
  const std::vector<uint8_t>& reference = images.reference;
  // noCount means that no distance was measured, and then nothing is added. Otherwise the text
  // offers the number to try: a closest of 12 gives "differs in 12 bytes (--max-mismatch 12 or
  // auto would list it)".
  const std::string closest =
      report.closest == noCount
          ? ""
          : "; the closest wiring seen differs in " + sizeText(report.closest) + " (--max-mismatch " +
                std::to_string(report.closest) + " or auto would list it)";
  const std::string unit = request.dataLines == 16 ? "word" : "byte";
  // Two kinds of failure are kept apart. Where the input cannot be a valid question, such as an
  // odd length, UsageError is thrown and nothing goes to standard output. Where the question was
  // valid and the answer is no, "solutions: 0" is printed there, so that a script still finds its
  // answer line, and the status is 1.
  switch (report.failure) {
    case SolveFailure::none:
      return 0;
    // planSolve() already refuses a request with neither a reference nor known bytes, so
    // noConstraint is not expected from the command line.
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
    // An address map moves values without changing them, so the right data map must make every
    // value occur equally often in both images. Without inverted lines, for example, 00 stays 00
    // under any order of the data lines: 10 zero bytes in the dump against 12 in the reference
    // rule out an exact match.
    case SolveFailure::histogramsDiffer:
      say("no solution: the " + unit + " histograms of " + scrambledName + " and " + referenceName + " differ" +
          (request.maxMismatch > 0 ? " by more than --max-mismatch allows" : "") +
          ", so no data map can match (an address map only moves " + unit + "s)" + closest);
      std::fputs("solutions: 0\n", stdout);
      return 1;
    // Some data maps passed the count of values here, but none could be completed with an address
    // map. When data maps were left untried, the result covers only those that were followed, and
    // the message has to say so.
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

  // Each case above returns or throws, so this is reached only by a value that is none of the
  // enumerators.
  return 0;
}

// What fixed the lines and what the data leaves open, on standard error.
void sayHowItWasFound(const SolveRequest& request, const SolveReport& report, const std::string& referenceName,
                      const std::string& saveMaps) {
  const std::string unit = request.dataLines == 16 ? "word" : "byte";
  // The number of data maps is only a lower bound when there are more solutions than the limit or
  // when the maps were counted in part; "at least" then goes before it.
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
  // With auto the user gave no number, so the budget that was applied is named here.
  if (request.autoMismatch)
    say("--max-mismatch auto: " + sizeText(report.budget) + " differ at the fewest");
  // A single line left out has a known place by elimination: once seven of eight data lines are
  // mapped, the eighth takes the number that remains. With two left out, two orders are possible,
  // so the second branch names the numbers only as a set.
  if (report.leftOut.size() == 1)
    say(leftOutText(report.leftOut) + ": solved with it left out of the comparison; it is wired to D" +
        std::to_string(report.leftOut.front().convertedLine) + " of the converted image, which " +
        (report.leftOut.front().kind == LeftOutLine::Kind::inverted ? "comes out inverted (--xor inverts it back)"
                                                                     : "comes out stuck") +
        ", and the bytes that differ are counted without it");
  else if (!report.leftOut.empty())
    say(leftOutText(report.leftOut) + ": solved with them left out of the comparison; they are wired to " +
        carriedText(report.leftOut) +
        " of the converted image, which come out stuck, in an order no comparison can tell (a stuck line "
        "carries nothing: the solutions listed differ there), and the bytes that differ are counted without them");
  // This limits what the answer claims: the solutions listed fit, but the list may be incomplete
  // because the search did not follow every partial wiring.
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
  // May be said only because solve() has already written the file and would have thrown on
  // failure.
  if (!saveMaps.empty()) say("the first solution is saved in " + outputDisplayName(saveMaps));
}

// Reads, searches, then reports. The answer goes to standard output and the explanations to
// standard error, and the steps after sayNoSolution() count on at least one solution in the
// report.
int solve(SolveArguments& args) {
  SolveRequest& request = args.request;
  const std::vector<std::string>& files = args.files;
  const std::string& saveMaps = args.saveMaps;
  const ImageFileOptions& images = args.images;
  SolveImages read;
  read.scrambled = readWhole(files[0], read.scrambledName, images, request.dataLines);
  if (request.hasReference) read.reference = readWhole(files[1], read.referenceName, images, request.dataLines);
  request.scrambled = read.scrambled;
  request.reference = read.reference;

  SearchProgress progress;
  // The callback refers to the local progress object, while request lives on in args. It must
  // therefore not be called once this function has returned.
  request.progress = [&](uint64_t done, uint64_t total) { progress(done, total); };
  const SolveReport report = solveWiring(request);
  // Has to come before the first message, which would otherwise start on the row where the
  // progress line still stands.
  progress.erase();
  if (const int status = sayNoSolution(request, report, read); status != 0) {
    // The advice is worked out from both images, so there is none for known bytes. It comes after
    // the reason that sayNoSolution() gave, and does not change the status.
    if (request.hasReference)
      if (const std::string advice = adviceText(adviseFailedSolve(read.scrambled, read.reference, request.dataLines, request.xorKeys),
                                                read.scrambledName, read.referenceName, files[0], files[1]);
          !advice.empty())
        say(advice);
    return status;
  }

  // Saving comes before the answer is printed, so that a file that cannot be written ends the
  // command before any "solutions:" line is out. Only the first solution is saved, even when
  // several fit.
  if (!saveMaps.empty()) {
    const std::string error = writeSettingsFile(saveMaps, report.solutions.front().settings);
    if (!error.empty()) throw FileError(error);
  }

  // When the search found more than the limit, the size of the list is not the total, so the limit
  // is named instead: with --limit 5 the line is "solutions: more than 5".
  std::string out = report.more ? "solutions: more than " + std::to_string(request.limit) + "\n"
                                : "solutions: " + std::to_string(report.solutions.size()) + "\n";
  // With a budget of 0 each solution has to match exactly, and a count of differing bytes would
  // tell nothing.
  const bool withMismatch = request.maxMismatch > 0 || request.autoMismatch;
  for (const Solution& solution : report.solutions)
    out += solutionLine(solution, withMismatch, report.leftOut) + "\n";
  // The text is put together first and written in one call, before the explanations on standard
  // error.
  writeStandardOutput(out);

  sayHowItWasFound(request, report, read.referenceName, saveMaps);
  return 0;
}

}  // namespace

