// zelkor solve --blind: ranks wirings of a scrambled image by how much the
// result looks like the machine code of a CPU, or text, with no reference.
//
// Standard output carries only the answer, for scripts: "candidates: N", then
// one line of convert options per candidate, best first, each ending with
// "# score S". Standard error tells the model, the fit of the others, and
// which lines the content fixes and which it cannot order. Exit statuses: 0 a
// candidate exists; 1 nothing in the image looks like any model, no wiring
// meets the constraints, or a file cannot be read or written; 2 wrong usage.

#include "batch/commands.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "batch/command_run.h"
#include "batch/image_files.h"
#include "batch/input_file.h"
#include "batch/map_list.h"
#include "batch/options.h"
#include "batch/output_file.h"
#include "batch/report.h"
#include "batch/settings_file.h"
#include "solver/blind.h"
#include "solver/models/embedded.h"

namespace {

void say(const std::string& line) { sayAs("solve", line); }


// Rounds to the given number of decimals: fixed(7.456, 2) gives "7.46".
std::string fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

// What the command line settled, kept in one object so that the deferred work can own it after
// planBlindSolve has returned.
struct BlindArguments {
  BlindRequest request;
  ImageFileOptions images;
  std::string scrambled, saveMaps;
  bool json = false;
};

// Declared ahead because the work set up by planBlindSolve calls it; the definition stands in the
// same unnamed namespace, reopened further down.
int solveBlindly(BlindArguments& args);

}  // namespace

// Parses and checks the arguments but reads no image: it fills the request, lists the files to be
// read or written in plan.files, and leaves the solving to plan.work. Arguments that do not hold
// up throw UsageError here, before any work starts.
CommandPlan planBlindSolve(int argc, char** argv) {
  CLI::App app{"", "zelkor solve"};
  // With no name given, this removes the help flag CLI11 adds by itself.
  app.set_help_flag();
  CommandPlan plan;
  // Shared ownership, since the parser writes straight into this object now and plan.work reads it
  // after the locals here are gone.
  auto args = std::make_shared<BlindArguments>();
  std::vector<std::string> files;
  std::string cpu = "auto", byteSum, limit, dataLines;
  bool blind = false, xorKeys = false;
  app.add_flag("--blind", blind);
  app.add_flag("--xor", xorKeys);
  app.add_flag("--json", args->json);
  app.add_option("--cpu", cpu);
  KnownTexts known;
  known.addTo(app);
  // The option handles are kept so that count() can tell an option given with empty text from one
  // not given: --limit with an empty value is refused, not passed over.
  const CLI::Option* byteSumOption = app.add_option("--byte-sum", byteSum);
  const CLI::Option* limitOption = app.add_option("--limit", limit);
  const CLI::Option* dataLinesOption = app.add_option("--data-lines", dataLines);
  const CLI::Option* saveMapsOption = app.add_option("--save-maps", args->saveMaps);
  ImageOptionTexts imageTexts;
  imageTexts.addTo(app, false);
  addForceOption(app, plan.force);
  app.add_option("files", files);
  parseArguments(app, argc, argv, "solve --blind");

  BlindRequest& request = args->request;
  args->images = imageTexts.resolve();
  // The names are those of the embedded model files, so that a new model
  // needs no edit here; the models themselves are parsed only once the
  // image has been read, which keeps a refused input from costing their memory.
  std::string names = "auto";
  bool modelled = cpu == "auto";
  for (std::size_t k = 0; k < embeddedModelFileCount; ++k) {
    names += std::string(", ") + embeddedModelFiles[k].name;
    modelled = modelled || cpu == embeddedModelFiles[k].name;
  }
  if (!modelled) throw UsageError{"--cpu must be one of " + names + "; not \"" + cpu + "\""};
  request.cpu = cpu;
  request.xorKeys = xorKeys;
  // Compared as text, so only the exact spelling 8 passes; 08 is refused.
  if (dataLinesOption->count() != 0 && dataLines != "8")
    throw UsageError{"--blind reads images of 8 data lines; --data-lines " + dataLines + " is not supported"};
  if (byteSumOption->count() != 0) {
    std::vector<uint8_t> sum;
    // The size test refuses valid hexadecimal text of another length too, since the sum to meet is
    // a single byte.
    if (!parseHexBytes(byteSum, sum) || sum.size() != 1)
      throw UsageError{"--byte-sum takes one byte as two hexadecimal digits, e.g. 00, not \"" + byteSum + "\""};
    request.byteSum = sum[0];
  }
  if (limitOption->count() != 0) {
    uint64_t value = 0;
    if (!parseAddressText(limit, value) || value < 1 || value > 1000)
      throw UsageError{"--limit takes a number from 1 to 1000, not \"" + limit + "\""};
    // The range test above has to come first: it keeps the value within what an int can hold.
    request.limit = static_cast<int>(value);
  }
  request.known = known.resolve();
  if (files.size() != 1)
    throw UsageError{"--blind needs exactly one file, SCRAMBLED (no REFERENCE); see zelkor solve --blind --help"};
  requireFileName("--save-maps", saveMapsOption->count(), args->saveMaps);
  args->scrambled = files[0];
  plan.files.push_back({"SCRAMBLED image", files[0], FileUse::reads});
  if (!args->saveMaps.empty()) plan.files.push_back({"--save-maps file", args->saveMaps, FileUse::writes});
  plan.work = [args] { return solveBlindly(*args); };
  return plan;
}

namespace {

std::vector<std::string> names(const std::vector<int>& lines, char letter) {
  std::vector<std::string> out;
  for (int line : lines) out.push_back(letter + std::to_string(line));
  return out;
}

// The different images a group of lines allows: its orderings, less those
// that only exchange lines alike.
uint64_t imagesOf(const std::vector<int>& group, const std::vector<std::vector<int>>& alike) {
  // D0, D1 and D2 have 3! = 6 orderings; if D0 and D1 are alike, exchanging them changes nothing,
  // so 6 / 2! = 3 images remain. std::includes needs both lists in ascending order, and a set of
  // lines alike that lies only partly inside the group is not divided out.
  uint64_t images = factorial(static_cast<int>(group.size()));
  for (const auto& a : alike)
    if (std::includes(group.begin(), group.end(), a.begin(), a.end())) images /= factorial(static_cast<int>(a.size()));
  return images;
}

// The whole answer as one object for scripts (--json); constraints no
// wiring meets give the verdict "unmet" and no candidate.
std::string blindJson(const BlindReport& report) {
  using Json = nlohmann::ordered_json;
  // An ordered_json writes its keys in the order they are first set, so the order of the
  // statements below is the order of the output.
  Json o;
  // Unmet constraints are a failure and not one of the verdicts, so they are tested first and
  // replace the verdict's own name.
  o["verdict"] = report.failure == BlindFailure::constraintsUnmet ? "unmet" : blindVerdictName(report.verdict);
  o["model"] = report.model;
  o["calibrated"] = report.calibrated;
  // The list of fits may be empty; the key then holds null instead of being left out.
  o["bits_per_byte"] = report.fits.empty() ? Json() : Json(report.fits.front().bitsPerByte);
  o["models"] = Json::array();
  for (const ModelFit& f : report.fits) o["models"].push_back({{"cpu", f.name}, {"bits_per_byte", f.bitsPerByte}});
  o["candidates"] = Json::array();
  for (const BlindCandidate& c : report.candidates)
    o["candidates"].push_back({{"data_map", c.settings.dataMap},
                               {"address_map", c.settings.addressMap},
                               {"data_xor", c.settings.dataXor},
                               {"address_xor", c.settings.addressXor},
                               {"score", c.score}});
  o["fixed"] = {{"data_lines", names(report.dataLinesFixed, 'D')}, {"address_lines", names(report.addressLinesFixed, 'A')}};
  o["unordered"] = Json::array();
  for (const auto& g : report.dataLinesUnordered)
    o["unordered"].push_back({{"lines", names(g, 'D')}, {"orderings", imagesOf(g, report.dataLinesAlike)}});
  for (const auto& g : report.addressLinesUnordered)
    o["unordered"].push_back({{"lines", names(g, 'A')}, {"orderings", imagesOf(g, report.addressLinesAlike)}});
  o["alike"] = Json::array();
  for (const auto& g : report.dataLinesAlike) o["alike"].push_back({{"lines", names(g, 'D')}});
  for (const auto& g : report.addressLinesAlike) o["alike"].push_back({{"lines", names(g, 'A')}});
  std::vector<std::string> inversions = names(report.dataInversionsUnsure, 'D');
  for (const std::string& a : names(report.addressInversionsUnsure, 'A')) inversions.push_back(a);
  o["undecided_inversions"] = inversions;
  return o.dump(2) + "\n";
}

// The blind solver takes 2^20 bytes at most; a longer input is read no further.
// Why there is no candidate: wrong usage thrown, or said with status 1 and
// "candidates: 0"; 0 when there is one.
int sayNoCandidate(const BlindRequest& request, const BlindReport& report, const std::string& name,
                   std::size_t size, bool json) {
  const std::string& cpu = request.cpu;
  // Failures that lie in the arguments or the size of the input throw. Those that lie in the
  // content give the reason on standard error and an empty answer on standard output, so a script
  // finds either a count of 0 or a whole JSON object there.
  switch (report.failure) {
    case BlindFailure::none:
      return 0;
    case BlindFailure::badSize:
      throw UsageError{"--blind needs an image of 2^n bytes, n from 8 to 20 (256 bytes to 1 MiB), but " + name +
                       " has " + sizeText(size)};
    case BlindFailure::unknownCpu:
      throw UsageError{"no model for --cpu " + cpu};
    case BlindFailure::knownOutside:
      throw UsageError{"a known byte lies beyond the end of the image (" + std::to_string(size) +
                       " bytes, addresses 0 to " + std::to_string(size - 1) + ")"};
    case BlindFailure::knownConflict:
      throw UsageError{"the known bytes give two different values for one address"};
    case BlindFailure::allFill:
      say("no candidate: " + name + " holds one value throughout (fill), so every wiring gives the same image");
      std::fputs(json ? blindJson(report).c_str() : "candidates: 0\n", stdout);
      return 1;
    case BlindFailure::looksRandom:
      // Two ways to look random. Under 8 bits a byte the model does save something, but
      // neighbouring bytes save too little, so that figure is quoted; at 8 or more the model's
      // cost is itself the reason. Both read fits.front(), so this failure has to come with at
      // least one fit.
      if (report.fits.front().bitsPerByte < 8.0) {
        say("no candidate: nothing in " + name + " looks like " + (cpu == "auto" ? "any model" : cpu) +
            ": under the best wiring its neighbouring bytes save only " + fixed(report.neighbourBits, 3) +
            " bits a byte over bytes drawn apart, as random bytes would");
        std::fputs(json ? blindJson(report).c_str() : "candidates: 0\n", stdout);
        return 1;
      }
      say("no candidate: nothing in " + name + " looks like " + (cpu == "auto" ? "any model" : cpu) + "; the best" +
          (cpu == "auto" ? ", " + report.model + "," : "") + " costs " + fixed(report.fits.front().bitsPerByte, 2) +
          " bits a byte, no better than random bytes (8)");
      std::fputs(json ? blindJson(report).c_str() : "candidates: 0\n", stdout);
      return 1;
    case BlindFailure::constraintsUnmet:
    {
      // Without known bytes the byte sum is the only constraint to name, and without a byte sum
      // the known bytes are; with both given, either or their combination may be the cause, so
      // both are named.
      const std::string what = request.known.empty()   ? "the byte sum"
                               : !request.byteSum      ? "all the known bytes"
                                                       : "all the known bytes and the byte sum";
      say("no candidate: no " + std::string(report.dataMapsTried == 0 ? "data map" : "wiring") + " gives " + what);
    }
      std::fputs(json ? blindJson(report).c_str() : "candidates: 0\n", stdout);
      return 1;
  }

  return 0;
}

// The model, and what the content fixes and leaves open, on standard error.
void sayWhatTheContentFixes(const BlindReport& report, bool named) {
  // The first fit is the chosen model, so the report must hold at least one; solveBlindly calls
  // this only after sayNoCandidate has returned 0.
  std::string model = "model: " + report.model + (named ? " (as asked)" : "") + ", " + fixed(report.fits.front().bitsPerByte, 3) +
                      " bits a byte (neighbouring bytes save " + fixed(report.neighbourBits, 2) +
                      " of them over bytes drawn apart)";
  // The nearest rivals tell whether the choice was close; the whole list of
  // many models would bury the line, and --json has it.
  constexpr std::size_t rivalsShown = 5;
  if (report.fits.size() > 1) {
    model += named ? "; the others, best first:" : "; the next:";
    // Rivals start at index 1, behind the chosen model. With 10 fits, five are listed and 10 - 5 -
    // 1 = 4 are given as a count.
    for (std::size_t k = 1; k < report.fits.size() && k <= rivalsShown; ++k)
      model += " " + report.fits[k].name + " " + fixed(report.fits[k].bitsPerByte, 3);
    if (report.fits.size() > rivalsShown + 1)
      model += " and " + std::to_string(report.fits.size() - rivalsShown - 1) + " more (--json lists them)";
  }
  say(model);
  if (report.verdict == BlindVerdict::noModel) {
    // The rival is the model nearest on the content, as the fit test compares;
    // the reason named is the first test of modelFits the image failed.
    const ModelFit& best = report.fits.front();
    const ModelFit* rival = nearestRival(report.fits);
    const FitNeeds needs = fitNeeds(report.model);
    const std::string cost = "the bytes that are not fill cost " + fixed(best.contentBitsPerByte, 2) +
                             " bits a byte under " + report.model;
    const std::string range = fixed(needs.lowestBits, 2) + " to " + fixed(needs.highestBits, 2);
    // A best model at 5.10 and a rival at 5.25 give a lead of 0.15. The lead can be negative,
    // because the rival is compared on the content bytes alone while the line above quotes the
    // cost of all bytes.
    const double lead = rival == nullptr ? 0 : rival->contentBitsPerByte - best.contentBitsPerByte;
    std::string why;
    std::string may = "; it may be code of a CPU without a model, graphics, tables, compressed data, or code its model "
                      "explains less well than the held-out code it was measured on";
    // The first test that holds gives the reason: too small a lead, then a cost below the measured
    // range, then one above it. What remains is put down to too few values, so a new test in
    // modelFits needs a branch before the last.
    if (rival != nullptr && lead < needs.leastLead) {
      // A lead under 0.005 would print as 0.00 or as a negative number, so it is worded as "no
      // less" instead.
      why = cost + ", " +
            (lead < 0.005 ? "no less than under " + rival->name : "only " + fixed(lead, 2) + " less than under " + rival->name) +
            " (a fit asks a lead of " + fixed(needs.leastLead, 2) + " or more)";
    } else if (needs.measured && best.contentBitsPerByte < needs.lowestBits) {
      why = cost + ", less than the " + range + " that held-out code of its CPU cost";
      // Replaces the default guess: a cost this low does not point to a CPU without a model.
      may = ": the model may have learnt from this very code, or it is not code";
    } else if (needs.measured && best.contentBitsPerByte > needs.highestBits) {
      why = cost + ", more than the " + range + " that held-out code of its CPU cost";
    } else {
      why = "they use too few values for code (" + cost + ")";
    }
    say("no model explains this image as code of its CPU: " + why + may + ", so no line is called fixed");
  }
  if (!report.calibrated && report.verdict != BlindVerdict::noModel)  // that verdict has said why already
    say("the " + report.model + " model ranks the wirings but is not calibrated on code kept apart from its "
        "training, so no line is called fixed: try the first candidates and look at the images");
  say("data lines fixed with confidence: " +
      (report.dataLinesFixed.empty() ? std::string("none") : lineNames(report.dataLinesFixed, 'D')));
  say("address lines fixed with confidence: " +
      (report.addressLinesFixed.empty() ? std::string("none") : lineNames(report.addressLinesFixed, 'A')));
  // Lines alike are not the same as lines unordered: exchanging the first gives identical bytes,
  // while exchanging the second gives another image whose score is too close to decide.
  for (const auto& g : report.dataLinesAlike)
    say("data lines " + lineNames(g, 'D') + " cannot be told apart: exchanging them gives the same image");
  for (const auto& g : report.addressLinesAlike)
    say("address lines " + lineNames(g, 'A') + " cannot be told apart: exchanging them gives the same image");
  for (const auto& g : report.dataLinesUnordered)
    say("data lines " + lineNames(g, 'D') + ": the content cannot order them (exchanging two costs under " +
        fixed(report.confidenceBits, 0) + " bits)");
  for (const auto& g : report.addressLinesUnordered) {
    // With 16 address bits the top three lines are 13, 14 and 15. One of them in the group is
    // enough to add the second limit to the message.
    const bool top = report.topLinesNeedMore && std::any_of(g.begin(), g.end(), [&](int line) {
                       return line >= report.addressBits - 3;
                     });
    say("address lines " + lineNames(g, 'A') + ": the content cannot order them (exchanging two costs under " +
        fixed(report.confidenceBits, 0) + " bits" +
        (top ? ", or under 24 to 48 among the top three lines, whose exchanges change few neighbouring bytes" : "") +
        ")");
  }
  if (!report.dataInversionsUnsure.empty())
    say("data lines " + lineNames(report.dataInversionsUnsure, 'D') +
        ": the content cannot tell whether they are inverted (flipping one costs under " +
        fixed(report.confidenceBits, 0) + " bits)");
  if (!report.addressInversionsUnsure.empty())
    say("address lines " + lineNames(report.addressInversionsUnsure, 'A') + " of the dump (bits of --address-xor)" +
        ": the content cannot tell whether they are inverted (flipping one costs under " +
        fixed(report.confidenceBits, 0) + " bits; inverting a top line only trades blocks)");
  // UINT64_MAX stands for a count too large to state. With 6 orderings and 4 candidates the list
  // is a part of them; with 6 orderings and 10 candidates it gives them first and goes on with
  // other wirings.
  if (report.orderings > 1)
    say("that leaves " + (report.orderings == UINT64_MAX ? std::string("very many") : std::to_string(report.orderings)) +
        " orderings; " +
        (report.candidates.size() < report.orderings
             ? "the candidates are the best " + std::to_string(report.candidates.size()) + " of them by score"
             : "the " + std::to_string(report.candidates.size()) +
                   " candidates list the best of them first, then other wirings the search found"));
}

// Reads the image, solves, saves the first candidate if asked, then prints the answer and after it
// the explanation. The status from sayNoCandidate is passed on; wrong usage and file errors leave
// as exceptions.
int solveBlindly(BlindArguments& args) {
  BlindRequest& request = args.request;
  const std::string& saveMaps = args.saveMaps;
  std::string name = inputDisplayName(args.scrambled);
  std::vector<uint8_t> scrambled;
  try {
    LoadedImage image = readImageFile(args.scrambled, args.images);
    name = image.name;
    scrambled = std::move(image.bytes);
  } catch (const InputTooLarge& e) {
    // Worded like the badSize case of sayNoCandidate, since an input too large to read whole
    // breaks the same limit.
    throw UsageError{"--blind needs an image of 2^n bytes, n from 8 to 20 (256 bytes to 1 MiB), but " + e.name + " " +
                     e.has()};
  }
  request.scrambled = scrambled;
  const BlindReport report = solveBlind(request);
  // Past this point the failure is none, and the calls of candidates.front() and fits.front()
  // count on a filled report.
  if (const int status = sayNoCandidate(request, report, name, scrambled.size(), args.json); status != 0)
    return status;

  // Saved before anything goes to standard output: if the write fails, the FileError leaves no
  // answer behind that a script could take for success.
  if (!saveMaps.empty()) {
    const std::string error = writeSettingsFile(saveMaps, report.candidates.front().settings);
    if (!error.empty()) throw FileError(error);
  }
  std::string out = "candidates: " + std::to_string(report.candidates.size()) + "\n";
  for (const BlindCandidate& c : report.candidates) {
    // In a shell a # starts a comment, so the score does not disturb the options before it.
    out += wiringOptions(c.settings) + " # score " + fixed(c.score, 4) + "\n";
  }
  writeStandardOutput(args.json ? blindJson(report) : out);
  sayWhatTheContentFixes(report, request.cpu != "auto");
  if (!saveMaps.empty()) say("the first candidate is saved in " + outputDisplayName(saveMaps));
  return 0;
}

}  // namespace

