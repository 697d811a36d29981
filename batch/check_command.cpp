// zelkor check: what is wrong with dumps, each on its own and against each
// other; the majority of repeated reads; a picture of them.
//
// Standard output holds the findings, one a line, the most serious first,
// or with --json one JSON object. Exit statuses: 0 the dumps were read,
// whatever was found; 1 one could not be, or an output could not be
// written; 2 wrong usage.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "batch/command_run.h"
#include "batch/commands.h"
#include "batch/file_roles.h"
#include "batch/hashes.h"
#include "batch/image_files.h"
#include "batch/options.h"
#include "batch/output_file.h"
#include "batch/picture.h"
#include "batch/report.h"
#include "files/thread_signals.h"
#include "solver/cpu_identify.h"
#include "solver/dump_analysis.h"
#include "solver/solve.h"

namespace {

using Json = nlohmann::ordered_json;

// Everything known about one input. readDumps fills it completely; after that the list of dumps is
// only read, and pairs and blame refer to a dump by its index in that list.
struct Dump {
  std::string name;      // as messages show it
  std::string fileName;  // as given: JSON names the file itself
  std::vector<uint8_t> bytes;
  DumpFindings findings;
  std::string crc32, sha1;
  std::optional<CpuIdentity> cpu;  // with --cpu
};

// digits is a minimum: shorter values are padded with zeros and longer ones printed in full, so
// hex(10, 2) gives 0a and hex(256, 2) gives 100.
std::string hex(uint64_t value, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*llx", digits, static_cast<unsigned long long>(value));
  return text;
}

std::string address(uint64_t value) { return "0x" + hex(value, 1); }

// Only 1 takes the singular; 0 takes the plural. The phrases may carry a verb, as in "dump is" and
// "dumps are", so that the sentence agrees.
std::string count(uint64_t n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string lineName(char letter, int line) { return std::string(1, letter) + std::to_string(line); }

// A finding of the human output; lower severity is more serious.
struct Finding {
  int severity;
  std::string text;
};

// Gathers findings in the order they are made. That order matters, because the sort in
// findingsText is stable and keeps it among findings of equal severity.
struct Report {
  std::vector<Finding> findings;
  void add(int severity, std::string text) { findings.push_back({severity, std::move(text)}); }
};

constexpr int firstDifferences = 8;

// The order of the enumerators is the order of the output: their numbers are the severities
// findingsText sorts by. A new kind of finding has to be inserted at the place where it should
// appear.
enum Severity {
  cpuLine,  // asked for: what the dump holds comes before anything else
  stuckLine,
  tiedLines,
  mirrored,
  oneWayLine,
  dumpsDisagree,
  scattered,
  mergeTies,
  relation,
  fillRun,
  textShare,
  identity,
};

std::string oneDecimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// Models are named in lower case; a CPU is named as its makers write it.
std::string cpuName(const std::string& model) {
  if (model == "x86" || model == "text") return model;
  // The cast to unsigned char is needed where char is signed, as toupper is undefined for negative
  // values other than EOF. A model called z80 would come out as Z80.
  std::string name = model;
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

std::string contentName(const std::string& model) { return model == "text" ? "text" : cpuName(model) + " code"; }

// Turns the CPU identification into one finding. d.cpu must hold a value, which describeDump tests
// before the call; the scores are read as sorted, the best first and the runner-up second.
void describeCpu(const Dump& d, Report& report) {
  const CpuIdentity& id = *d.cpu;
  if (id.scores.empty()) {
    report.add(cpuLine, d.name + ": no model fits: there is no model to compare with");
    return;
  }
  const CpuScore& best = id.scores.front();
  // The gap is the runner-up's cost less the best one's, on the content bytes: 5.9 against 5.1
  // gives 0.8 bits behind. With a single score the text stays empty.
  const std::string runnerUp =
      id.scores.size() < 2 ? "" : "next " + cpuName(id.scores[1].name) + ", " +
                                      oneDecimal(id.scores[1].contentBitsPerByte - best.contentBitsPerByte) + " bits behind";
  if (id.fits) {
    report.add(cpuLine, d.name + ": " + contentName(best.name) + " (" + oneDecimal(best.contentBitsPerByte) + " bits a byte" +
                            (runnerUp.empty() ? "" : "; " + runnerUp) + ")");
    return;
  }
  const std::string closest = "; closest " + cpuName(best.name) + " at " + oneDecimal(best.contentBitsPerByte) + " bits a byte";
  // The last branch takes every reason other than the two named, so a new value of whyNot would be
  // reported as too small a lead unless it gets a branch of its own.
  if (id.whyNot == "no_better_than_random")
    report.add(cpuLine, d.name + ": no model fits: every model costs 8 bits a byte or more, as random bytes would" +
                            closest + "\n  compressed or encrypted data, code of a CPU without a model, or a scrambled dump");
  else if (id.whyNot == "few_values")
    report.add(cpuLine, d.name + ": no model fits: too few values besides the fill for code" + closest +
                            "\n  a picture, a table or fill");
  else
    report.add(cpuLine, d.name + ": no model fits: " + cpuName(best.name) + " leads by too little (" + runnerUp + ")" +
                            "\n  code of a CPU without a model, code mixed with much data, data, or a scrambled dump (zelkor solve --blind " +
                            d.fileName + ")");
}

// Reports one dump without regard to the others. As each finding carries its severity, the order
// of the blocks here decides only between findings of the same kind.
void describeDump(const Dump& d, WordShape shape, Report& report) {
  const DumpFindings& f = d.findings;
  if (d.cpu) describeCpu(d, report);
  const std::string unit = shape.dataLines == 16 ? "word" : "byte";
  if (f.blank) {
    // A blank dump repeats one word, so the first stands for all; it exists because readDumps
    // refuses empty dumps. With 16 data lines, the bytes 12 34 make 1234 in big-endian order and
    // 3412 in little-endian order.
    const unsigned value = shape.dataLines != 16 ? d.bytes[0]
                           : shape.bigEndian ? (unsigned{d.bytes[0]} << 8 | d.bytes[1])
                                             : (d.bytes[0] | unsigned{d.bytes[1]} << 8);
    report.add(stuckLine, d.name + ": blank: every " + unit + " is " + hex(value, static_cast<int>(shape.wordBytes()) * 2) +
                              " (an erased chip, or no chip in the socket)");
  }
  // In a blank dump every data line is constant, so naming each as stuck would only repeat the
  // finding above; an empty list is walked instead.
  for (const StuckLine& s : f.blank ? std::vector<StuckLine>{} : f.stuck)
    report.add(stuckLine, d.name + ": " + lineName('D', s.line) + " is stuck at " + std::to_string(s.value) +
                              ": it is " + std::to_string(s.value) + " in every " + unit);
  for (const TiedLines& t : f.tied)
    report.add(tiedLines, d.name + ": " + lineName('D', t.high) + " and " + lineName('D', t.low) + " are tied" +
                              (t.inverted ? " inverted: opposite in every " : ": equal in every ") + unit +
                              " (shorted, or wired to one pin)");
  // Blank dumps are left out here too: where all words are equal, no address line can change
  // anything.
  if (!f.unusedAddressLines.empty() && !f.blank) {
    std::string lines;
    for (const int line : f.unusedAddressLines) lines += (lines.empty() ? "" : " ") + lineName('A', line);
    const bool one = f.unusedAddressLines.size() == 1;
    report.add(mirrored, d.name + ": " + (one ? "address line " : "address lines ") + lines + " change" +
                             (one ? "s" : "") + " nothing: the image is a mirror along " + (one ? "it" : "them") +
                             " (not connected, or a smaller chip)");
  }
  for (const NearMirror& m : f.nearMirrors) {
    char share[32];
    std::snprintf(share, sizeof share, "%.2f %%", 100.0 * static_cast<double>(m.differingWords) / static_cast<double>(f.words));
    report.add(mirrored, d.name + ": " + lineName('A', m.line) + " is nearly a mirror: toggling it changes " + share +
                             " of the " + unit + "s, every other line " + std::to_string(nearMirrorFactor) +
                             " times as many or more\n  an open address line under read noise; the level it reads is "
                             "not known from this dump");
  }
  for (const ShortedAddressLines& s : f.shortedAddressLines)
    report.add(mirrored, d.name + ": " + lineName('A', s.high) + " and " + lineName('A', s.low) + " are shorted (" +
                             (s.wiredOr ? "a wired-OR" : "a wired-AND") + "): toggling either changes nothing where the other is " +
                             (s.wiredOr ? "1" : "0"));
  // The end address is that of the last byte in the run, hence the - 1: 16 bytes from 0x100 end at
  // 0x10f.
  for (const FillRun& r : f.fill)
    report.add(fillRun, d.name + ": " + count(r.length, "byte", "bytes") + " of " + hex(r.value, 2) + " at " +
                            address(r.start) + " to " + address(r.start + r.length - 1));
  char share[64];
  std::snprintf(share, sizeof share, "%.1f %%", f.textFraction * 100.0);
  report.add(textShare, d.name + ": " + share + " of the bytes are text (printable ASCII, CR, LF, TAB)");
  report.add(identity, d.name + ": " + count(f.size, "byte", "bytes") + ", CRC32 " + d.crc32 + ", SHA-1 " + d.sha1 +
                           ", sum " + hex(f.sum16, 4));
}

// part counts only for halves and quarters; even and odd are told by the relation itself. Any
// relation not tested here would come out as odd, so callers must pass one of these four.
std::string partName(Relation relation, int part, const std::string& unit) {
  if (relation == Relation::half) return part == 0 ? "the lower half" : "the upper half";
  if (relation == Relation::quarter) return "quarter " + std::to_string(part) + " (from 0)";
  if (relation == Relation::even) return "the even " + unit + "s";
  return "the odd " + unit + "s";
}

// What the solve, run in place, gives for a rewired pair.
struct WiringAnswer {
  bool found = false;
  std::vector<std::string> maps;  // convert's options, the first few solutions
  bool more = false;              // more solutions than listed
  uint64_t differingBytes = 0;    // of the first
  uint64_t budget = 0;            // differing bytes allowed: the words a tolerant relation leaves out
};

// a and b are indexes into the dumps, a the smaller one, as check builds the pairs. The
// comparison's counts for A and B and the roles in the solve follow that order.
struct Pair {
  std::size_t a, b;
  Comparison comparison;
  std::optional<WiringAnswer> wiring;  // rewired and small enough to solve in place
};

// A rewired pair is solved in place up to this size. The solve that finds
// the wiring takes a hundredth of a second here (0.03 s at 1 MiB, worn in one
// byte in 200); one that finds none, of other content with alike histograms,
// searches long: the whole check took 0.6 to 0.95 s at 64 KiB on a loaded
// machine, 1.0 s at 128 KiB, 1.3 s at 256 KiB (doc/benchmarks.md). Beyond
// this only the command is given.
constexpr std::size_t solvedInPlaceBytes = std::size_t{1} << 16;
// Two are enough to show that the answer is not unique: describeComparison prints the first and
// mentions that more fit, while the JSON lists what was kept.
constexpr int listedWirings = 2;

// Runs the solver on a rewired pair, with b as the scrambled image and a as the reference. No
// value means that the solve was not run; a value with found false means that it ran and gave
// nothing. The callers word these two cases differently.
std::optional<WiringAnswer> solveRewired(std::span<const uint8_t> a, std::span<const uint8_t> b, const Comparison& c,
                                         WordShape shape) {
  if (c.relation != Relation::rewired || a.size() > solvedInPlaceBytes) return std::nullopt;
  SolveRequest request = againstReference(b, a, shape.dataLines, shape.bigEndian);
  request.xorKeys = c.needsXor;
  // One word in a hundred may differ, rounded down and turned back into bytes: 65536 bytes allow
  // 655 with 8 data lines, and 327 words, so 654 bytes, with 16. Below 100 words the budget is 0.
  request.maxMismatch = a.size() / shape.wordBytes() / 100 * shape.wordBytes();
  request.limit = listedWirings;
  const SolveReport report = solveWiring(request);
  WiringAnswer answer;
  answer.budget = request.maxMismatch;
  answer.found = report.failure == SolveFailure::none && !report.solutions.empty();
  for (const Solution& s : report.solutions) answer.maps.push_back(wiringOptions(s.settings));
  answer.more = report.more;
  if (answer.found) answer.differingBytes = report.solutions.front().differingBytes;
  return answer;
}

// The solve that finds the wiring of b against a.
// A worn copy needs a budget of differing bytes: what the solve in place
// found, or, where it was not run, the words the relation leaves out.
std::vector<std::string> solveArguments(const Dump& a, const Dump& b, const Comparison& c, WordShape shape,
                                        const std::optional<WiringAnswer>& wiring) {
  std::vector<std::string> args = {"solve"};
  if (c.needsXor) args.push_back("--xor");
  // Three cases: with no solve run, one word in a hundred, the same allowance as in solveRewired;
  // with a wiring found, exactly the bytes it left differing; with none found, 0. A wiring that
  // leaves 12 bytes differing gives --max-mismatch 12, and a budget of 0 adds no option.
  const uint64_t budget = !wiring                 ? a.bytes.size() / shape.wordBytes() / 100 * shape.wordBytes()
                          : wiring->found         ? wiring->differingBytes
                                                  : 0;
  if (budget != 0) args.insert(args.end(), {"--max-mismatch", std::to_string(budget)});
  if (shape.dataLines == 16) {
    args.insert(args.end(), {"--data-lines", "16"});
    if (shape.bigEndian) args.insert(args.end(), {"--byte-order", "big"});
  }
  // The scrambled file goes first and the reference second, the reverse of the parameter order of
  // this function.
  args.push_back(b.fileName);
  args.push_back(a.fileName);
  return args;
}

// Only a pair of differing reads can name a line, and a line that differs without passing
// namedLine does not count.
bool names(const Comparison& c, int line) {
  return c.relation == Relation::differs && std::any_of(c.lines.begin(), c.lines.end(), [&](const LineDifference& d) {
           return d.line == line && namedLine(d);
         });
}

bool related(const Comparison& c) { return c.relation == Relation::differs || c.relation == Relation::identical; }

// Reads of one size: on each line, the one dump that departs from every
// other read it is related to (two at least), while those others agree.
// oddOneOut[dump][line].
std::vector<std::vector<bool>> oddOnesOut(std::size_t dumps, const std::vector<Pair>& pairs, WordShape shape) {
  // With dumps 0, 1 and 2, if D3 is named in the pairs 0-2 and 1-2 but not in 0-1, only dump 2 is
  // marked on D3: it departs twice, and the pair 0-1 clears the other two. Two dumps make one
  // pair, so departs reaches 1 at most and neither is marked.
  std::vector<std::vector<bool>> odd(dumps, std::vector<bool>(static_cast<std::size_t>(shape.dataLines), false));
  for (std::size_t x = 0; x < dumps; ++x)
    for (int line = 0; line < shape.dataLines; ++line) {
      std::size_t departs = 0;
      bool alone = true;
      for (const Pair& p : pairs) {
        if (!related(p.comparison)) continue;
        const bool withX = p.a == x || p.b == x;
        if (withX) {
          // One related read that agrees with x on this line is enough to clear x.
          if (names(p.comparison, line)) ++departs;
          else alone = false;
        } else if (names(p.comparison, line)) {
          // A disagreement between two other reads clears x only if x is related to at least one
          // of them, so an unrelated group of dumps given in the same run has no say.
          const bool sameSize = std::any_of(pairs.begin(), pairs.end(), [&](const Pair& q) {
            return related(q.comparison) && ((q.a == x && (q.b == p.a || q.b == p.b)) || (q.b == x && (q.a == p.a || q.a == p.b)));
          });
          if (sameSize) alone = false;
        }
      }
      odd[x][static_cast<std::size_t>(line)] = alone && departs >= 2;
    }
  return odd;
}

enum class Fault { unknown, weak, stuck0, stuck1, gainsOnes, tied };

// The words used in the JSON. unknown has none and gives a null pointer, so comparisonJson asks
// only after ruling it out.
const char* faultName(Fault fault) {
  switch (fault) {
    case Fault::weak: return "weak";
    case Fault::stuck0: return "stuck_0";
    case Fault::stuck1: return "stuck_1";
    case Fault::gainsOnes: return "gains_ones";
    case Fault::tied: return "tied";
    case Fault::unknown: break;
  }
  return nullptr;
}

// Who is at fault for a named line, and how. low reads 0 where high reads 1.
struct Blame {
  std::size_t low = 0, high = 0;
  bool lowAtFault = false;
  Fault fault = Fault::unknown;
  int tiedTo = -1;  // tied: the line it is tied to in the dump at fault
  bool oddOneOut = false;
  // With an unknown fault this still gives high, so the answer means something only once fault or
  // oddOneOut has been tested.
  std::size_t faulty() const { return lowAtFault ? low : high; }
};

// What blame needs beyond the pair itself. dumps is a reference, so the vector must outlive the
// context; odd is indexed by dump, then by line.
struct Context {
  const std::vector<Dump>& dumps;
  WordShape shape;
  std::vector<std::vector<bool>> odd;
  std::size_t readsOfSize(std::size_t dump) const {
    return static_cast<std::size_t>(std::count_if(dumps.begin(), dumps.end(), [&](const Dump& d) {
      return d.bytes.size() == dumps[dump].bytes.size();
    }));
  }
};

// Decides which of the two dumps is at fault for one line. The tests go from what a dump shows by
// itself, stuck and then tied, to the vote among several reads, and the first that holds wins. If
// none does, the fault stays unknown.
Blame blame(const Pair& p, const LineDifference& d, const Context& context) {
  Blame b;
  // The dump with more ones to itself is the high one. With 40 ones only in a and 2 only in b, b
  // mostly reads 0 where a reads 1, so b is low. Equal counts make a low.
  const bool missingInB = d.onesOnlyInA > d.onesOnlyInB;
  b.low = missingInB ? p.b : p.a;
  b.high = missingInB ? p.a : p.b;
  const auto stuckAt = [&](std::size_t dump, int value) {
    const std::vector<StuckLine>& stuck = context.dumps[dump].findings.stuck;
    return std::any_of(stuck.begin(), stuck.end(), [&](const StuckLine& s) { return s.line == d.line && s.value == value; });
  };
  // Inverted ties are passed over, since a wired-OR or wired-AND makes two lines equal, not
  // opposite. Gives the other line of the first tie found, or -1.
  const auto tiedWith = [&](std::size_t dump) {
    for (const TiedLines& t : context.dumps[dump].findings.tied)
      if (!t.inverted && (t.high == d.line || t.low == d.line)) return t.high == d.line ? t.low : t.high;
    return -1;
  };
  const std::size_t line = static_cast<std::size_t>(d.line);
  // If the line is stuck at 1 in the high dump and at 0 in the low one, this test steps aside and
  // the next blames the low dump, so one fault is given.
  if (stuckAt(b.high, 1) && !stuckAt(b.low, 0)) {
    b.fault = Fault::stuck1;
  } else if (stuckAt(b.low, 0)) {
    b.fault = Fault::stuck0;
    b.lowAtFault = true;
  } else if (const int to = tiedWith(b.high); to >= 0 && tiedWith(b.low) < 0) {
    // A wired-OR: the line reads the other's ones as well as its own.
    b.fault = Fault::tied;
    // The condition above also asks that the low dump has no such tie: one present in both could
    // not explain why they differ.
    b.tiedTo = to;
  } else if (const int below = tiedWith(b.low); below >= 0 && tiedWith(b.high) < 0) {
    b.fault = Fault::tied;  // a wired-AND
    b.tiedTo = below;
    b.lowAtFault = true;
  } else if (context.odd[b.low][line]) {
    b.fault = Fault::weak;
    b.lowAtFault = true;
    b.oddOneOut = true;
  } else if (context.odd[b.high][line]) {
    b.fault = Fault::gainsOnes;
    b.oddOneOut = true;
  }
  return b;
}

// Words one pair. Every relation but differs makes a single finding and returns from the switch;
// differs goes on below it to the lines, the first differing words, the blame for each named line
// and the scattered errors. oddTold is shared by all pairs of a run and changed here.
void describeComparison(const Pair& p, const Context& context, WordShape shape, Report& report,
                        std::vector<std::vector<bool>>& oddTold) {
  const Dump& a = context.dumps[p.a];
  const Dump& b = context.dumps[p.b];
  const Comparison& c = p.comparison;
  const std::string unit = shape.dataLines == 16 ? "word" : "byte";
  // A relation that holds but for a few words: worn or misread.
  const std::string butFor = c.relation == Relation::differs || c.relation == Relation::unrelated ||
                                     c.relation == Relation::rewired || c.differingWords == 0
                                 ? ""
                                 : ", but for " + count(c.differingWords, unit, unit + "s");
  switch (c.relation) {
    case Relation::identical:
      report.add(relation, a.name + " and " + b.name + " are identical");
      return;
    case Relation::inverted:
      report.add(relation, b.name + " is " + a.name + " with every bit inverted" + butFor);
      return;
    case Relation::bitReversed:
      report.add(relation, b.name + " is " + a.name + " with the bits of every byte reversed" + butFor);
      return;
    case Relation::rewired: {
      std::string command;
      for (const std::string& arg : solveArguments(a, b, c, shape, p.wiring)) command += " " + arg;
      const std::string alike = c.dataLinesToo ? "as many ones in as many " + unit + "s" : "the same " + unit + "s";
      // The solve ran and gave nothing: the counts agree but no wiring does, so the pair is not
      // called rewired. A further command is offered only if inverted lines were not covered yet.
      if (p.wiring && !p.wiring->found) {
        // A search with inverted lines too takes seconds where it finds nothing: it is left to the user.
        const std::string budget = std::to_string(p.wiring->budget);
        report.add(dumpsDisagree,
                   b.name + " has " + alike + " as " + a.name + ", but no wiring" +
                       (c.needsXor ? "" : " without inverted lines") + " gives it (the solve, run within " +
                       count(p.wiring->budget, "byte", "bytes") + "): other content alike" +
                       (c.needsXor ? "" : ", or lines inverted too\n  next: zelkor solve --xor --max-mismatch " + budget +
                                              " " + b.fileName + " " + a.fileName));
        return;
      }
      std::string answer;
      if (p.wiring) {
        answer = "\n  the wiring: " + p.wiring->maps.front();
        if (p.wiring->differingBytes != 0) answer += " (" + count(p.wiring->differingBytes, "byte differs", "bytes differ") + ")";
        if (p.wiring->maps.size() > 1 || p.wiring->more)
          answer += "\n  and more that fit as well: the command lists them and the lines they leave open";
      }
      report.add(dumpsDisagree, b.name + " is " + a.name + " rewired: " + alike +
                                    (c.dataLinesToo ? ", its data lines wired otherwise too" : " in another order") +
                                    butFor + answer + "\n  next: zelkor" + command + " (" + a.name +
                                    " taken as the good one; the other way round if " + b.name + " is)");
      return;
    }
    case Relation::repeated: {
      // swapped tells that b is the whole and a the part, so the sentence comes out right
      // whichever was given first.
      const Dump& whole = c.swapped ? b : a;
      const Dump& part = c.swapped ? a : b;
      report.add(relation, whole.name + " is " + part.name + " repeated " + std::to_string(c.times) + " times" + butFor +
                               "\n  a smaller chip read in a larger socket, its address lines above the chip's unused");
      return;
    }
    case Relation::half:
    case Relation::quarter:
    case Relation::even:
    case Relation::odd: {
      const Dump& whole = c.swapped ? b : a;
      const Dump& part = c.swapped ? a : b;
      report.add(relation, part.name + " is " + partName(c.relation, c.part, unit) + " of " + whole.name + butFor);
      return;
    }
    case Relation::unrelated:
      // Dumps of one size get figures, because their words can be compared one by one; otherwise
      // only the sizes are told.
      if (a.bytes.size() == b.bytes.size()) {
        char share[32];
        std::snprintf(share, sizeof share, "%.0f %%", c.ofChance * 100.0);
        report.add(dumpsDisagree, a.name + " and " + b.name + " are unrelated: they differ in " +
                                      std::to_string(c.differingWords) + " of " +
                                      count(a.bytes.size() / shape.wordBytes(), unit, unit + "s") + ", in " + share +
                                      " of the bits different content would; not two reads of one chip");
        return;
      }
      report.add(dumpsDisagree, a.name + " and " + b.name + " are unrelated: " + count(a.bytes.size(), "byte", "bytes") +
                                    " and " + count(b.bytes.size(), "byte", "bytes") +
                                    ", and neither is a half, a quarter, or the even or odd " + unit + "s of the other");
      return;
    case Relation::differs:
      break;
  }
  std::string lines;
  for (std::size_t k = 0; k < c.lines.size(); ++k) {
    const LineDifference& d = c.lines[k];
    lines += (k == 0 ? "" : k + 1 == c.lines.size() ? " and " : ", ") + lineName('D', d.line) + " (" +
             std::to_string(d.onesOnlyInA) + (d.onesOnlyInA == 1 ? " one only in " : " ones only in ") + a.name + ", " + std::to_string(d.onesOnlyInB) +
             " only in " + b.name + ")";
  }
  // The first few differing words, as cmp -l lists bytes: the address and both values.
  const std::size_t wb = shape.wordBytes();
  const uint64_t total = a.bytes.size() / wb;
  std::string first;
  int listed = 0;
  // i counts words, not bytes: with 16 data lines, address 0x10 is the word that starts at byte
  // 0x20. The loop reads b up to the length of a, so it relies on differs being given only to
  // dumps of one size.
  for (uint64_t i = 0; i < total && listed < firstDifferences; ++i) {
    if (std::memcmp(a.bytes.data() + i * wb, b.bytes.data() + i * wb, wb) == 0) continue;
    const auto value = [&](const Dump& d) {
      const uint8_t* p = d.bytes.data() + i * wb;
      const unsigned v = wb == 1 ? p[0] : shape.bigEndian ? (unsigned{p[0]} << 8 | p[1]) : (p[0] | unsigned{p[1]} << 8);
      return hex(v, static_cast<int>(wb) * 2);
    };
    first += std::string(listed == 0 ? "" : ", ") + address(i) + ": " + value(a) + " " + value(b);
    ++listed;
  }
  report.add(dumpsDisagree, a.name + " and " + b.name + " differ in " + count(c.differingWords, unit, unit + "s") +
                                ", on " + lines + "\n  the first (address: " + a.name + " " + b.name + "): " + first);
  for (const LineDifference& d : c.lines) {
    if (!namedLine(d)) continue;
    const Blame who = blame(p, d, context);
    const Dump& low = context.dumps[who.low];
    const Dump& high = context.dumps[who.high];
    // more belongs to the direction blame settled on and fewer to the opposite one: counts of 40
    // and 2 give "in 40 bytes" and "2 the other way".
    const uint64_t more = std::max(d.onesOnlyInA, d.onesOnlyInB), fewer = std::min(d.onesOnlyInA, d.onesOnlyInB);
    const std::string line = lineName('D', d.line);
    const std::string reads0 = ": it reads 0 in " + count(more, unit, unit + "s") + " where " + high.name + " reads 1";
    const std::string reads1 = ": it reads 1 in " + count(more, unit, unit + "s") + " where " + low.name + " reads 0";
    std::string other = " (" + std::to_string(fewer) + " the other way)";
    // If dump 2 is the odd one out on D3, the pairs 0-2 and 1-2 both lead here; the first to come
    // sets the mark and the second is skipped. Stuck and tied faults do not pass this way and are
    // said for each pair.
    if (who.oddOneOut) {
      // Once for each read and line, against the first read it departs from.
      std::vector<bool>& told = oddTold[who.faulty()];
      if (told[static_cast<std::size_t>(d.line)]) continue;
      told[static_cast<std::size_t>(d.line)] = true;
      other += "; the odd one out of " + std::to_string(context.readsOfSize(who.faulty())) + " reads, the others agree";
    }
    // Faults of the low dump quote reads0 and those of the high dump reads1, so the counts speak
    // of the dump that is blamed. An unknown fault is told from the low side, with both dumps
    // named.
    switch (who.fault) {
      case Fault::stuck1:
        report.add(oneWayLine, line + " is stuck at 1 in " + high.name + reads1 + other);
        break;
      case Fault::stuck0:
        report.add(oneWayLine, line + " is stuck at 0 in " + low.name + reads0 + other);
        break;
      case Fault::weak:
        report.add(oneWayLine, line + " is weak in " + low.name + reads0 + other);
        break;
      case Fault::gainsOnes:
        report.add(oneWayLine, line + " gains ones in " + high.name + reads1 + other +
                                   "\n  a floating pin, or one wired-OR with another line");
        break;
      case Fault::tied:
        if (who.lowAtFault)
          report.add(oneWayLine, line + " loses ones in " + low.name + ", where it is tied to " +
                                     lineName('D', who.tiedTo) + " (a wired-AND)" + reads0 + other);
        else
          report.add(oneWayLine, line + " gains ones in " + high.name + ", where it is tied to " +
                                     lineName('D', who.tiedTo) + " (a wired-OR)" + reads1 + other);
        break;
      case Fault::unknown:
        report.add(oneWayLine, line + " is weak in " + low.name + " or gains ones in " + high.name + reads0 + other +
                                   "\n  one of the two is at fault; a third read, or a known-good dump, would tell "
                                   "which (the odd one out is the faulty one)");
        break;
    }
  }
  // Read errors touch a few words; many more is other content in part of
  // the dump (a region erased, patched or mirrored), which the differing
  // line above already shows.
  const uint64_t words = a.bytes.size() / shape.wordBytes();
  // The limit is one word in twenty: of 65536 bytes, up to 3276 may differ. Multiplying avoids the
  // rounding of a division.
  if (c.scatteredBits != 0 && c.differingWords * 20 <= words) {
    std::size_t carrying = 0;
    for (const LineDifference& d : c.lines) carrying += !namedLine(d);
    report.add(scattered, a.name + " and " + b.name + ": " + count(c.scatteredBits, "bit differs", "bits differ") +
                              " that no line fault explains, on " + count(carrying, "line", "lines") +
                              ": scattered read errors\n  next: read again, then zelkor check --merge merged.bin " +
                              a.fileName + " " + b.fileName + " READ3");
  }
}

// Gives the findings of one dump. Empty arrays stand for nothing found, so the keys stay the same
// from dump to dump; only cpu depends on an option and is missing without it.
Json dumpJson(const Dump& d) {
  const DumpFindings& f = d.findings;
  Json j;
  putFileName(j, "name", d.fileName, d.name);
  j["size"] = f.size;
  j["crc32"] = d.crc32;
  j["sha1"] = d.sha1;
  j["sum16"] = hex(f.sum16, 4);
  j["blank"] = f.blank;
  j["stuck"] = Json::array();
  for (const StuckLine& s : f.stuck) j["stuck"].push_back({{"line", s.line}, {"value", s.value}});
  j["tied"] = Json::array();
  for (const TiedLines& t : f.tied) j["tied"].push_back({{"lines", {t.high, t.low}}, {"inverted", t.inverted}});
  j["unused_address_lines"] = f.unusedAddressLines;
  j["address_lines"] = Json::array();
  for (const AddressLineChanges& a : f.addressLines)
    j["address_lines"].push_back({{"line", a.line}, {"differing_words", a.differingWords}});
  j["near_mirrors"] = Json::array();
  // A negative reads means that the level the open line reads is not known, which the JSON gives
  // as null.
  for (const NearMirror& m : f.nearMirrors)
    j["near_mirrors"].push_back({{"line", m.line}, {"differing_words", m.differingWords},
                                 {"reads", m.reads < 0 ? Json(nullptr) : Json(m.reads)}});
  j["shorted_address_lines"] = Json::array();
  for (const ShortedAddressLines& s : f.shortedAddressLines)
    j["shorted_address_lines"].push_back({{"lines", {s.high, s.low}}, {"kind", s.wiredOr ? "or" : "and"}});
  j["fill"] = Json::array();
  for (const FillRun& r : f.fill)
    j["fill"].push_back({{"value", hex(r.value, 2)}, {"start", r.start}, {"length", r.length}});
  j["text_fraction"] = std::round(f.textFraction * 10000.0) / 10000.0;
  if (d.cpu) {
    const CpuIdentity& id = *d.cpu;
    const auto rounded = [](double v) { return std::round(v * 100.0) / 100.0; };
    Json cpu;
    // name is filled only for a fit and closest only without one, so a script that reads name
    // alone does not take the nearest model for an identification.
    cpu["name"] = id.fits ? Json(id.scores.front().name) : Json(nullptr);
    cpu["bits_per_byte"] = id.scores.empty() ? Json(nullptr) : Json(rounded(id.scores.front().contentBitsPerByte));
    cpu["runner_up"] = id.scores.size() < 2 ? Json(nullptr)
                                            : Json{{"name", id.scores[1].name},
                                                   {"bits_per_byte", rounded(id.scores[1].contentBitsPerByte)}};
    cpu["closest"] = id.fits || id.scores.empty() ? Json(nullptr) : Json(id.scores.front().name);
    cpu["no_fit"] = id.fits ? Json(nullptr) : Json(id.whyNot);
    j["cpu"] = cpu;
  }
  return j;
}

// The JSON counterpart of describeComparison for one pair. Keys that mean nothing for a relation
// are left out, while null marks something that applies but has no answer.
Json comparisonJson(const Pair& p, const Context& context) {
  const Dump& a = context.dumps[p.a];
  const Dump& b = context.dumps[p.b];
  const Comparison& c = p.comparison;
  Json j;
  // For a whole and its part, this puts the whole under a and the part under b, whichever was
  // given first.
  const Dump& first = c.swapped ? b : a;
  const Dump& second = c.swapped ? a : b;
  putFileName(j, "a", first.fileName, first.name);
  putFileName(j, "b", second.fileName, second.name);
  j["relation"] = relationName(c.relation);
  if (c.relation == Relation::half || c.relation == Relation::quarter) j["part"] = c.part;
  if (c.relation == Relation::repeated) j["times"] = c.times;
  if (c.relation == Relation::rewired) {
    j["solve"] = solveArguments(a, b, c, context.shape, p.wiring);
    j["data_lines_too"] = c.dataLinesToo;
    if (!p.wiring) {
      // null means that no solve was run, the pair being too large; an object with found false
      // means that one was run and gave nothing.
      j["wiring"] = nullptr;
    } else {
      Json w;
      w["found"] = p.wiring->found;
      w["maps"] = p.wiring->maps;
      w["more"] = p.wiring->more;
      w["differing_bytes"] = p.wiring->found ? Json(p.wiring->differingBytes) : Json(nullptr);
      w["budget"] = p.wiring->budget;
      j["wiring"] = w;
    }
  }
  // For these relations the key tells how many words break the rule; without it, the relation
  // holds for every word.
  if (c.relation != Relation::differs && c.relation != Relation::unrelated && c.relation != Relation::rewired &&
      c.differingWords != 0)
    j["differing_words"] = c.differingWords;
  if (c.relation == Relation::unrelated && a.bytes.size() == b.bytes.size()) j["differing_words"] = c.differingWords;
  if (c.relation == Relation::differs) {
    j["differing_words"] = c.differingWords;
    j["lines"] = Json::array();
    for (const LineDifference& d : c.lines) {
      Json line = {{"line", d.line}, {"ones_only_in_a", d.onesOnlyInA}, {"ones_only_in_b", d.onesOnlyInB}};
      line["faulty"] = nullptr;
      line["kind"] = nullptr;
      if (namedLine(d)) {
        const Blame who = blame(p, d, context);
        if (who.fault != Fault::unknown) {
          const Dump& faulty = context.dumps[who.faulty()];
          putFileName(line, "faulty", faulty.fileName, faulty.name);
          line["kind"] = faultName(who.fault);
        }
      }
      j["lines"].push_back(line);
    }
    j["scattered_bits"] = c.scatteredBits;
  }
  return j;
}

struct Options {
  WordShape shape;
  bool json = false;
  bool cpu = false;
  std::string merge;
  std::string picture;
  std::vector<std::string> files;
  ImageFileOptions images;
};

// Parses and checks the arguments without reading a dump. plan.files receives each file with its
// role, the inputs first. An argument that does not hold up throws UsageError, and the first test
// that fails decides the message.
Options readArguments(int argc, char** argv, CommandPlan& plan) {
  CLI::App app{"", "zelkor check"};
  app.set_help_flag();
  Options o;
  WordShapeTexts shape;
  shape.addTo(app);
  bool quiet = false;
  app.add_flag("-q,--quiet", quiet);
  addForceOption(app, plan.force);
  app.add_flag("--json", o.json);
  app.add_flag("--cpu", o.cpu);
  const CLI::Option* mergeOption = app.add_option("--merge", o.merge);
  const CLI::Option* pictureOption = app.add_option("--picture", o.picture);
  app.add_option("dumps", o.files);
  ImageOptionTexts imageTexts;
  imageTexts.addTo(app, true);
  parseArguments(app, argc, argv, "check");
  // Findings are what check gives; there is nothing to leave out.
  if (quiet)
    throw UsageError{"check has no -q: its findings are its output; send them to /dev/null, or use --json for "
                     "scripts"};
  o.images = imageTexts.resolve();
  o.shape = shape.resolve();
  if (o.shape.bigEndian && o.shape.dataLines != 16)
    throw UsageError{"--byte-order big needs --data-lines 16: only words of two bytes have a byte order"};
  if (o.files.empty()) throw UsageError{"needs at least one DUMP; see zelkor check --help"};
  if (std::count(o.files.begin(), o.files.end(), "-") > 1)
    throw UsageError{"standard input (\"-\") can be only one of the dumps"};
  if (std::find(o.files.begin(), o.files.end(), "-") != o.files.end() && isatty(STDIN_FILENO))
    throw UsageError{"standard input is a terminal; pipe a dump in or name the file"};
  // count() separates --merge with an empty name, which is refused, from no --merge at all; the
  // code further on tests only for an empty string.
  if (mergeOption->count() != 0) {
    if (o.merge.empty()) throw UsageError{"--merge needs a file name"};
    // With two dumps every disagreement would be a tie, so a vote needs at least three.
    if (o.files.size() < 3)
      throw UsageError{"--merge takes the majority of three or more dumps of one size, but " +
                       count(o.files.size(), "dump is", "dumps are") + " given"};
  }
  if (pictureOption->count() != 0 && o.picture.empty()) throw UsageError{"--picture needs a file name"};
  if (o.merge == "-" || o.picture == "-")
    throw UsageError{"standard output carries the findings; give --merge and --picture a file"};
  std::vector<FileRole>& roles = plan.files;
  for (std::size_t k = 0; k < o.files.size(); ++k)
    roles.push_back({"DUMP " + std::to_string(k + 1), o.files[k], FileUse::reads});
  if (!o.merge.empty()) roles.push_back({"--merge file", o.merge, FileUse::writes});
  if (!o.picture.empty()) roles.push_back({"--picture file", o.picture, FileUse::writes});
  return o;
}

// Every dump read whole, with its findings and sums; throws UsageError for
// dumps that cannot be checked together as asked.
std::vector<Dump> readDumps(const Options& o) {
  // All files are read and checked against each other before the first analysis, so a dump of the
  // wrong size is refused before that time is spent.
  std::vector<Dump> dumps(o.files.size());
  for (std::size_t k = 0; k < o.files.size(); ++k) {
    LoadedImage image = readImageFile(o.files[k], o.images);
    dumps[k].name = std::move(image.name);
    dumps[k].fileName = o.files[k];
    dumps[k].bytes = std::move(image.bytes);
    // Later code counts on at least one word: describeDump reads the first one of a blank dump and
    // divides by their number.
    if (dumps[k].bytes.empty())
      throw UsageError{dumps[k].name + " is empty: there is nothing to check in a dump of 0 bytes"};
  }
  if (o.shape.dataLines == 16)
    for (const Dump& d : dumps)
      if (d.bytes.size() % 2 != 0)
        throw UsageError{"--data-lines 16 reads words of two bytes, but " + d.name + " has an odd length (" +
                         count(d.bytes.size(), "byte", "bytes") + ")"};
  if (!o.merge.empty())
    for (const Dump& d : dumps)
      if (d.bytes.size() != dumps.front().bytes.size())
        throw UsageError{"--merge needs dumps of one size, but " + dumps.front().name + " has " +
                         count(dumps.front().bytes.size(), "byte", "bytes") + " and " + d.name + " " +
                         count(d.bytes.size(), "byte", "bytes")};
  for (Dump& d : dumps) {
    // The sums are sequential: on a large dump they are taken beside the analysis.
    ImageHashes hashes;
    const auto sum = [&] { hashes.add(d.bytes.data(), d.bytes.size()); };
    // From 1 MiB on the sums get a thread of their own. Both threads only read d.bytes; hashes is
    // written by the one and d.findings by the other, so they need no lock.
    if (d.bytes.size() >= (std::size_t{1} << 20)) {
      std::thread summing = threadWithoutSignals(sum);
      // A std::thread destroyed while still joinable ends the program, so an exception has to join
      // it as well. The join also keeps hashes alive while it is written, and its results may be
      // read only afterwards.
      try {
        d.findings = analyseDump(d.bytes, o.shape);
      } catch (...) {
        summing.join();
        throw;
      }
      summing.join();
    } else {
      sum();
      d.findings = analyseDump(d.bytes, o.shape);
    }
    d.crc32 = hashes.crc32Hex();
    d.sha1 = hashes.sha1Hex();
    if (o.cpu) d.cpu = identifyCpu(d.bytes);
  }
  return dumps;
}

// The merge and the picture, put in place together once both are complete.
std::optional<MergeResult> writeOutputs(const Options& o, const std::vector<Dump>& dumps) {
  // An exception on the way, say from drawing the picture, leaves before commitTogether is
  // reached, so the merge is not put in place either. Without --merge the result stays empty.
  std::optional<MergeResult> merged;
  std::vector<std::unique_ptr<OutputFile>> files;
  if (!o.merge.empty()) {
    std::vector<std::span<const uint8_t>> images;
    for (const Dump& d : dumps) images.emplace_back(d.bytes);
    merged = mergeByMajority(images, o.shape);
    files.push_back(std::make_unique<OutputFile>(o.merge));
    writeImageFile(*files.back(), merged->image, outputFormatOf(o.merge, o.images), o.images);
  }
  if (!o.picture.empty()) {
    std::vector<PictureColumn> columns;
    for (const Dump& d : dumps) columns.push_back({d.name, d.bytes});
    const std::vector<uint8_t> png = encodePng(drawDumps(columns));
    files.push_back(std::make_unique<OutputFile>(o.picture));
    files.back()->write(png.data(), png.size());
  }
  std::vector<OutputFile*> order;
  for (const auto& file : files) order.push_back(file.get());
  if (!order.empty()) OutputFile::commitTogether(order);
  return merged;
}

struct MergeSums {
  std::string crc32, sha1, sum16;
};

MergeSums mergeSums(const MergeResult& merged) {
  ImageHashes hashes;
  // Taken over the merged bytes in memory and not over the written file, whose bytes depend on the
  // output format.
  hashes.add(merged.image.data(), merged.image.size());
  return {hashes.crc32Hex(), hashes.sha1Hex(), hashes.sumHex()};
}

// Puts the whole result into one object. Unlike findingsText, it gives every pair, in the order
// check built them, and leaves none out because the sizes differ.
std::string jsonText(const Options& o, const std::vector<Dump>& dumps, const std::vector<Pair>& pairs,
                     const std::optional<MergeResult>& merged) {
  Json j;
  j["files"] = Json::array();
  for (const Dump& d : dumps) j["files"].push_back(dumpJson(d));
  j["comparisons"] = Json::array();
  const Context context{dumps, o.shape, oddOnesOut(dumps.size(), pairs, o.shape)};
  for (const Pair& p : pairs) j["comparisons"].push_back(comparisonJson(p, context));
  j["odd_one_out"] = Json::array();
  for (std::size_t k = 0; k < dumps.size(); ++k) {
    std::vector<int> lines;
    for (int line = 0; line < o.shape.dataLines; ++line)
      if (context.odd[k][static_cast<std::size_t>(line)]) lines.push_back(line);
    if (lines.empty()) continue;
    Json odd;
    putFileName(odd, "name", dumps[k].fileName, dumps[k].name);
    odd["lines"] = lines;
    j["odd_one_out"].push_back(odd);
  }
  if (merged) {
    Json m;
    putFileName(m, "name", o.merge, outputDisplayName(o.merge));
    m["bits_without_majority"] = merged->bitsWithoutMajority;
    m["words_without_majority"] = merged->wordsWithoutMajority;
    const MergeSums sums = mergeSums(*merged);
    m["size"] = merged->image.size();
    m["crc32"] = sums.crc32;
    m["sha1"] = sums.sha1;
    m["sum16"] = sums.sum16;
    m["bits_lost"] = Json::array();
    for (std::size_t k = 0; k < dumps.size(); ++k) {
      Json lost;
      putFileName(lost, "name", dumps[k].fileName, dumps[k].name);
      lost["bits"] = merged->bitsLost[k];
      m["bits_lost"].push_back(lost);
    }
    m["estimated_bits_wrong"] = merged->estimatedBitsWrong;
    j["merged"] = m;
  }
  return j.dump(2) + "\n";
}

// Reports the merge: its sums, the bits each dump lost, an estimate of the bits still wrong, and
// the words the vote could not settle. The last two carry mergeTies, which sorts them ahead of the
// first two.
void describeMerge(const Options& o, const std::vector<Dump>& dumps, const MergeResult& merged, Report& report) {
  const std::string name = outputDisplayName(o.merge);
  const MergeSums sums = mergeSums(merged);
  report.add(relation, name + ": the majority of " + std::to_string(dumps.size()) + " dumps, bit by bit: " +
                           count(merged.image.size(), "byte", "bytes") + ", CRC32 " + sums.crc32 + ", SHA-1 " +
                           sums.sha1 + ", sum " + sums.sum16);
  for (std::size_t k = 0; k < dumps.size(); ++k)
    report.add(relation, name + ": " + dumps[k].name + " lost " + count(merged.bitsLost[k], "bit", "bits") + " in the vote");
  if (merged.estimatedBitsWrong != 0) {
    // The next read is numbered after the dumps given: three dumps lead to READ4. The command has
    // -f because the merge file exists by then.
    std::string files;
    for (const Dump& d : dumps) files += " " + d.fileName;
    report.add(mergeTies, name + ": about " + count(merged.estimatedBitsWrong, "bit is", "bits are") +
                              " still wrong, estimated from how often the reads disagree" +
                              "\n  next: read again and merge all: zelkor check -f --merge " + o.merge + files + " READ" +
                              std::to_string(dumps.size() + 1));
  }
  // A bit has two values, so only an even number of dumps can split evenly, such as 2 against 2
  // out of 4. With an odd number the function ends here.
  if (merged.bitsWithoutMajority == 0) return;
  std::string words;
  for (const uint64_t w : merged.tiedWords) words += (words.empty() ? "" : " ") + address(w);
  // tiedWords may hold fewer addresses than were counted: with 20 counted and 8 held, the text
  // ends in "and 12 more".
  if (merged.wordsWithoutMajority > merged.tiedWords.size())
    words += " and " + std::to_string(merged.wordsWithoutMajority - merged.tiedWords.size()) + " more";
  const bool wide = o.shape.dataLines == 16;
  report.add(mergeTies, name + ": " + count(merged.bitsWithoutMajority, "bit has", "bits have") +
                            " no majority, the first dump's kept, in " +
                            count(merged.wordsWithoutMajority, wide ? "word" : "byte", wide ? "words" : "bytes") +
                            ": " + words);
}

// How close two dumps are, lower closer: the same, one a part or a plain
// transform of the other, the same but worn, rewired, reads that differ (by
// how many words), unrelated.
double distance(const Pair& p, const std::vector<Dump>& dumps) {
  const Comparison& c = p.comparison;
  switch (c.relation) {
    case Relation::identical: return 0;
    case Relation::half:
    case Relation::quarter:
    case Relation::even:
    case Relation::odd:
    case Relation::inverted:
    case Relation::bitReversed:
    case Relation::repeated: return c.differingWords == 0 ? 1 : 2;
    case Relation::rewired: return 3;
    case Relation::differs:
      // The fraction stays below 1, because a dump has no more words than bytes and 1 is added to
      // the size. So differs lies from 4 to under 5, before unrelated at 6 or 7: 100 words of
      // 65536 bytes give about 4.0015.
      return 4 + static_cast<double>(c.differingWords) / static_cast<double>(dumps[p.a].bytes.size() + 1);
    case Relation::unrelated: break;
  }
  return dumps[p.a].bytes.size() == dumps[p.b].bytes.size() ? 6 : 7;
}

// Each dump's best match first, in the order the dumps were given, as a
// comparison tool pairs them; then the other pairs as they came.
std::vector<const Pair*> readingOrder(const std::vector<Dump>& dumps, const std::vector<Pair>& pairs) {
  // The result points into pairs, which must stay in place while it is used. If dumps 0 and 1 both
  // match dump 2 best, the order is 0-2, 1-2, then 0-1; the best pair of dump 2 has been told by
  // then.
  std::vector<const Pair*> order;
  std::vector<bool> told(pairs.size(), false);
  for (std::size_t d = 0; d < dumps.size(); ++d) {
    std::size_t best = pairs.size();
    // best starts one past the end, meaning none yet. The strict < keeps the earlier pair when two
    // are equally close.
    for (std::size_t k = 0; k < pairs.size(); ++k)
      if ((pairs[k].a == d || pairs[k].b == d) &&
          (best == pairs.size() || distance(pairs[k], dumps) < distance(pairs[best], dumps)))
        best = k;
    if (best != pairs.size() && !told[best]) {
      told[best] = true;
      order.push_back(&pairs[best]);
    }
  }
  for (std::size_t k = 0; k < pairs.size(); ++k)
    if (!told[k]) order.push_back(&pairs[k]);
  return order;
}

// Collects the findings of the dumps, the pairs and the merge, then sorts them. readingOrder also
// decides in which pair a vote is told, as the first to come sets the mark.
std::string findingsText(const Options& o, const std::vector<Dump>& dumps, const std::vector<Pair>& pairs,
                         const std::optional<MergeResult>& merged) {
  Report report;
  for (const Dump& d : dumps) describeDump(d, o.shape, report);
  const Context context{dumps, o.shape, oddOnesOut(dumps.size(), pairs, o.shape)};
  std::vector<std::vector<bool>> oddTold(dumps.size(), std::vector<bool>(static_cast<std::size_t>(o.shape.dataLines)));
  std::size_t sizesOnly = 0;
  for (const Pair* p : readingOrder(dumps, pairs)) {
    // With many dumps, that two of other sizes are no part of each other says
    // little and buries the rest: it is left to --json.
    if (dumps.size() > 2 && p->comparison.relation == Relation::unrelated &&
        dumps[p->a].bytes.size() != dumps[p->b].bytes.size()) {
      ++sizesOnly;
      continue;
    }
    describeComparison(*p, context, o.shape, report, oddTold);
  }
  if (sizesOnly != 0)
    report.add(identity, count(sizesOnly, "pair of dumps differs", "pairs of dumps differ") +
                             " in size, neither a part of the other: --json lists them");
  if (merged) describeMerge(o, dumps, *merged, report);
  // The sort has to be stable, or findings of one severity would lose the order of the dumps and
  // of readingOrder.
  std::stable_sort(report.findings.begin(), report.findings.end(),
                   [](const Finding& x, const Finding& y) { return x.severity < y.severity; });
  std::string out;
  for (const Finding& f : report.findings) out += f.text + "\n";
  return out;
}

// Runs the whole command. What is found does not change the status, so failures have to leave as
// exceptions.
int check(const Options& o) {
  const std::vector<Dump> dumps = readDumps(o);
  std::vector<Pair> pairs;
  // b starts after a, so each pair comes once and no dump meets itself: 4 dumps give 3 + 2 + 1 = 6
  // pairs.
  for (std::size_t a = 0; a < dumps.size(); ++a)
    for (std::size_t b = a + 1; b < dumps.size(); ++b)
      pairs.push_back({a, b, compareDumps(dumps[a].bytes, dumps[b].bytes, o.shape, true), std::nullopt});
  // This needs the finished comparison. Pairs that are not rewired, or are too large, come back at
  // once without a value.
  for (Pair& p : pairs) p.wiring = solveRewired(dumps[p.a].bytes, dumps[p.b].bytes, p.comparison, o.shape);
  // The files are written before the findings are printed, so a merge or picture that fails throws
  // before anything reaches standard output.
  const std::optional<MergeResult> merged = writeOutputs(o, dumps);
  writeStandardOutput(o.json ? jsonText(o, dumps, pairs, merged) : findingsText(o, dumps, pairs, merged));
  return 0;
}

}  // namespace

CommandPlan planCheck(int argc, char** argv) {
  CommandPlan plan;
  const Options options = readArguments(argc, argv, plan);
  // Captured by copy, because options is a local that is gone by the time the work runs.
  plan.work = [options] { return check(options); };
  return plan;
}
