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
#include <cmath>
#include <cstdio>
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
#include "solver/dump_analysis.h"

namespace {

using Json = nlohmann::ordered_json;

struct Dump {
  std::string name;      // as messages show it
  std::string fileName;  // as given: JSON names the file itself
  std::vector<uint8_t> bytes;
  DumpFindings findings;
  std::string crc32, sha1;
};

std::string hex(uint64_t value, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*llx", digits, static_cast<unsigned long long>(value));
  return text;
}

std::string address(uint64_t value) { return "0x" + hex(value, 1); }

std::string count(uint64_t n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string lineName(char letter, int line) { return std::string(1, letter) + std::to_string(line); }

// A finding of the human output; lower severity is more serious.
struct Finding {
  int severity;
  std::string text;
};

struct Report {
  std::vector<Finding> findings;
  void add(int severity, std::string text) { findings.push_back({severity, std::move(text)}); }
};

enum Severity {
  stuckLine,
  tiedLines,
  mirrored,
  oneWayLine,
  dumpsDisagree,
  mergeTies,
  relation,
  fillRun,
  textShare,
  identity,
};

void describeDump(const Dump& d, WordShape shape, Report& report) {
  const DumpFindings& f = d.findings;
  const std::string unit = shape.dataLines == 16 ? "word" : "byte";
  for (const StuckLine& s : f.stuck)
    report.add(stuckLine, d.name + ": " + lineName('D', s.line) + " is stuck at " + std::to_string(s.value) +
                              ": it is " + std::to_string(s.value) + " in every " + unit);
  for (const TiedLines& t : f.tied)
    report.add(tiedLines, d.name + ": " + lineName('D', t.high) + " and " + lineName('D', t.low) + " are tied" +
                              (t.inverted ? " inverted: opposite in every " : ": equal in every ") + unit +
                              " (shorted, or wired to one pin)");
  if (!f.unusedAddressLines.empty()) {
    std::string lines;
    for (const int line : f.unusedAddressLines) lines += (lines.empty() ? "" : " ") + lineName('A', line);
    const bool one = f.unusedAddressLines.size() == 1;
    report.add(mirrored, d.name + ": " + (one ? "address line " : "address lines ") + lines + " change" +
                             (one ? "s" : "") + " nothing: the image is a mirror along " + (one ? "it" : "them") +
                             " (not connected, or a smaller chip)");
  }
  for (const FillRun& r : f.fill)
    report.add(fillRun, d.name + ": " + count(r.length, "byte", "bytes") + " of " + hex(r.value, 2) + " at " +
                            address(r.start) + " to " + address(r.start + r.length - 1));
  char share[64];
  std::snprintf(share, sizeof share, "%.1f %%", f.textFraction * 100.0);
  report.add(textShare, d.name + ": " + share + " of the bytes are text (printable ASCII, CR, LF, TAB)");
  report.add(identity, d.name + ": " + count(f.size, "byte", "bytes") + ", CRC32 " + d.crc32 + ", SHA-1 " + d.sha1 +
                           ", sum " + hex(f.sum16, 4));
}

std::string partName(Relation relation, int part, const std::string& unit) {
  if (relation == Relation::half) return part == 0 ? "the lower half" : "the upper half";
  if (relation == Relation::quarter) return "quarter " + std::to_string(part) + " (from 0)";
  if (relation == Relation::even) return "the even " + unit + "s";
  return "the odd " + unit + "s";
}

void describeComparison(const Dump& a, const Dump& b, const Comparison& c, WordShape shape, Report& report) {
  const std::string unit = shape.dataLines == 16 ? "word" : "byte";
  switch (c.relation) {
    case Relation::identical:
      report.add(relation, a.name + " and " + b.name + " are identical");
      return;
    case Relation::inverted:
      report.add(relation, b.name + " is " + a.name + " with every bit inverted");
      return;
    case Relation::bitReversed:
      report.add(relation, b.name + " is " + a.name + " with the bits of every byte reversed");
      return;
    case Relation::half:
    case Relation::quarter:
    case Relation::even:
    case Relation::odd: {
      const Dump& whole = c.swapped ? b : a;
      const Dump& part = c.swapped ? a : b;
      report.add(relation, part.name + " is " + partName(c.relation, c.part, unit) + " of " + whole.name);
      return;
    }
    case Relation::unrelated:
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
  report.add(dumpsDisagree, a.name + " and " + b.name + " differ in " + count(c.differingWords, unit, unit + "s") +
                                ", on " + lines);
  for (const LineDifference& d : c.lines) {
    if (!runsOneWay(d)) continue;
    // One dump misses the other's ones on this line. A line stuck in one of
    // them (at 1 in the one with the ones, at 0 in the other) is the fault;
    // else the line is weak in the one that misses them.
    const bool missingInB = d.onesOnlyInA > d.onesOnlyInB;
    const Dump& low = missingInB ? b : a;
    const Dump& high = missingInB ? a : b;
    const uint64_t more = std::max(d.onesOnlyInA, d.onesOnlyInB), fewer = std::min(d.onesOnlyInA, d.onesOnlyInB);
    const auto stuckAt = [&](const Dump& dump, int value) {
      return std::any_of(dump.findings.stuck.begin(), dump.findings.stuck.end(),
                         [&](const StuckLine& s) { return s.line == d.line && s.value == value; });
    };
    const std::string line = lineName('D', d.line);
    const std::string other = " (" + std::to_string(fewer) + " the other way)";
    if (stuckAt(high, 1) && !stuckAt(low, 0))
      report.add(oneWayLine, line + " is stuck at 1 in " + high.name + ": it reads 1 in " +
                                 count(more, unit, unit + "s") + " where " + low.name + " reads 0" + other);
    else
      report.add(oneWayLine, line + (stuckAt(low, 0) ? " is stuck at 0" : " is weak") + " in " + low.name +
                                 ": it reads 0 in " + count(more, unit, unit + "s") + " where " + high.name +
                                 " reads 1" + other);
  }
}

Json dumpJson(const Dump& d) {
  const DumpFindings& f = d.findings;
  Json j;
  putFileName(j, "name", d.fileName, d.name);
  j["size"] = f.size;
  j["crc32"] = d.crc32;
  j["sha1"] = d.sha1;
  j["sum16"] = hex(f.sum16, 4);
  j["stuck"] = Json::array();
  for (const StuckLine& s : f.stuck) j["stuck"].push_back({{"line", s.line}, {"value", s.value}});
  j["tied"] = Json::array();
  for (const TiedLines& t : f.tied) j["tied"].push_back({{"lines", {t.high, t.low}}, {"inverted", t.inverted}});
  j["unused_address_lines"] = f.unusedAddressLines;
  j["address_lines"] = Json::array();
  for (const AddressLineChanges& a : f.addressLines)
    j["address_lines"].push_back({{"line", a.line}, {"differing_words", a.differingWords}});
  j["fill"] = Json::array();
  for (const FillRun& r : f.fill)
    j["fill"].push_back({{"value", hex(r.value, 2)}, {"start", r.start}, {"length", r.length}});
  j["text_fraction"] = std::round(f.textFraction * 10000.0) / 10000.0;
  return j;
}

Json comparisonJson(const Dump& a, const Dump& b, const Comparison& c) {
  Json j;
  const Dump& first = c.swapped ? b : a;
  const Dump& second = c.swapped ? a : b;
  putFileName(j, "a", first.fileName, first.name);
  putFileName(j, "b", second.fileName, second.name);
  j["relation"] = relationName(c.relation);
  if (c.relation == Relation::half || c.relation == Relation::quarter) j["part"] = c.part;
  if (c.relation == Relation::differs) {
    j["differing_words"] = c.differingWords;
    j["lines"] = Json::array();
    for (const LineDifference& d : c.lines)
      j["lines"].push_back({{"line", d.line}, {"ones_only_in_a", d.onesOnlyInA}, {"ones_only_in_b", d.onesOnlyInB}});
  }
  return j;
}

struct Options {
  WordShape shape;
  bool json = false;
  std::string merge;
  std::string picture;
  std::vector<std::string> files;
  ImageFileOptions images;
};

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
  if (mergeOption->count() != 0) {
    if (o.merge.empty()) throw UsageError{"--merge needs a file name"};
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
  std::vector<Dump> dumps(o.files.size());
  for (std::size_t k = 0; k < o.files.size(); ++k) {
    LoadedImage image = readImageFile(o.files[k], o.images);
    dumps[k].name = std::move(image.name);
    dumps[k].fileName = o.files[k];
    dumps[k].bytes = std::move(image.bytes);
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
    if (d.bytes.size() >= (std::size_t{1} << 20)) {
      std::thread summing = threadWithoutSignals(sum);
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
  }
  return dumps;
}

struct Pair {
  std::size_t a, b;
  Comparison comparison;
};

// The merge and the picture, put in place together once both are complete.
std::optional<MergeResult> writeOutputs(const Options& o, const std::vector<Dump>& dumps) {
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

std::string jsonText(const Options& o, const std::vector<Dump>& dumps, const std::vector<Pair>& pairs,
                     const std::optional<MergeResult>& merged) {
  Json j;
  j["files"] = Json::array();
  for (const Dump& d : dumps) j["files"].push_back(dumpJson(d));
  j["comparisons"] = Json::array();
  for (const Pair& p : pairs) j["comparisons"].push_back(comparisonJson(dumps[p.a], dumps[p.b], p.comparison));
  if (merged) {
    Json m;
    putFileName(m, "name", o.merge, outputDisplayName(o.merge));
    m["bits_without_majority"] = merged->bitsWithoutMajority;
    m["words_without_majority"] = merged->wordsWithoutMajority;
    j["merged"] = m;
  }
  return j.dump(2) + "\n";
}

void describeMerge(const Options& o, std::size_t dumps, const MergeResult& merged, Report& report) {
  const std::string name = outputDisplayName(o.merge);
  if (merged.bitsWithoutMajority == 0) {
    report.add(relation, name + ": the majority of " + std::to_string(dumps) +
                             " dumps, bit by bit; every bit had a majority");
    return;
  }
  std::string words;
  for (const uint64_t w : merged.tiedWords) words += (words.empty() ? "" : " ") + address(w);
  if (merged.wordsWithoutMajority > merged.tiedWords.size())
    words += " and " + std::to_string(merged.wordsWithoutMajority - merged.tiedWords.size()) + " more";
  const bool wide = o.shape.dataLines == 16;
  report.add(mergeTies, name + ": " + count(merged.bitsWithoutMajority, "bit has", "bits have") +
                            " no majority, the first dump's kept, in " +
                            count(merged.wordsWithoutMajority, wide ? "word" : "byte", wide ? "words" : "bytes") +
                            ": " + words);
}

std::string findingsText(const Options& o, const std::vector<Dump>& dumps, const std::vector<Pair>& pairs,
                         const std::optional<MergeResult>& merged) {
  Report report;
  for (const Dump& d : dumps) describeDump(d, o.shape, report);
  for (const Pair& p : pairs) describeComparison(dumps[p.a], dumps[p.b], p.comparison, o.shape, report);
  if (merged) describeMerge(o, dumps.size(), *merged, report);
  std::stable_sort(report.findings.begin(), report.findings.end(),
                   [](const Finding& x, const Finding& y) { return x.severity < y.severity; });
  std::string out;
  for (const Finding& f : report.findings) out += f.text + "\n";
  return out;
}

int check(const Options& o) {
  const std::vector<Dump> dumps = readDumps(o);
  std::vector<Pair> pairs;
  for (std::size_t a = 0; a < dumps.size(); ++a)
    for (std::size_t b = a + 1; b < dumps.size(); ++b)
      pairs.push_back({a, b, compareDumps(dumps[a].bytes, dumps[b].bytes, o.shape)});
  const std::optional<MergeResult> merged = writeOutputs(o, dumps);
  writeStandardOutput(o.json ? jsonText(o, dumps, pairs, merged) : findingsText(o, dumps, pairs, merged));
  return 0;
}

}  // namespace

CommandPlan planCheck(int argc, char** argv) {
  CommandPlan plan;
  const Options options = readArguments(argc, argv, plan);
  plan.work = [options] { return check(options); };
  return plan;
}
