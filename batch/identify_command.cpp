// zelkor identify: which member of the ROM sets each dump is, and how it was
// read (another wiring, one chip of several, half of a larger part, worn).
//
// Standard output holds a line per finding, or with --json one JSON object.
// Exit statuses: 0 every dump identified; 1 some not, or a dump or a part
// of a set could not be read (each named on standard error, the rest still
// used); 2 wrong usage.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "batch/command_run.h"
#include "batch/commands.h"
#include "batch/file_roles.h"
#include "batch/help.h"
#include "batch/image_files.h"
#include "batch/map_list.h"
#include "batch/options.h"
#include "batch/output_file.h"
#include "identify/index.h"
#include "identify/lookup.h"

namespace {

using Json = nlohmann::ordered_json;

// Filled by readArguments and then only read by run. An empty index means that none was given,
// since readArguments settles empty and "-" names beforehand.
struct Options {
  std::vector<std::string> sets;
  std::string index;
  IdentifyOptions identify;
  bool json = false;
  bool quiet = false;
  std::vector<std::string> dumps;
};

// Leading zeros are kept, so 0x1a2b gives "00001a2b"; eight digits and the closing null fill the
// nine chars exactly.
std::string hex8(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(value));
  return text;
}

std::string bytesText(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// The CRC is preferred when it is known, and the SHA-1 stands in for it otherwise. The name goes
// through outputDisplayName here, while memberJson gives it raw.
std::string memberText(const Member& m) {
  std::string text = outputDisplayName(m.name) + " (" + bytesText(m.size);
  if (m.crcKnown) text += ", crc " + hex8(m.crc);
  else text += ", sha1 " + m.sha1;
  return text + ")";
}

// The result ends the sentence that findingLine starts with the dump and the member, so each
// phrase must read on from there. Four copies, for instance, give "as one of its 4 copies".
std::string transformText(const Finding& f) {
  switch (f.transform) {
    case Transform::none: return "exact";
    case Transform::inverted: return "inverted: every bit of the dump";
    case Transform::bitReversed: return "bit-reversed: the bits of every byte of the dump";
    case Transform::byteSwap16: return "byte-swapped in 16-bit words";
    case Transform::byteSwap32: return "byte-swapped in 32-bit words";
    case Transform::nibbleSwap: return "nibble-swapped: the halves of every byte";
    case Transform::highNibbles: return "as its high nibbles (a 4-bit part)";
    case Transform::lowNibbles: return "as its low nibbles (a 4-bit part)";
    case Transform::header16: return "after a 16-byte header";
    case Transform::header512: return "after a 512-byte header";
    case Transform::oneCopy: return "as one of its " + std::to_string(f.copies) + " copies";
  }
  return "";
}

// Pieces count from 0. Piece 2 of interleave4w1 is "bytes 4n+2", that is bytes 2, 6, 10 and so on;
// with interleave4w2 the same number counts 16-bit words. Where a split has two pieces, whatever
// is not 0 is taken as the second.
std::string pieceText(Split split, int piece) {
  const std::string k = std::to_string(piece);
  switch (split) {
    case Split::halves: return piece == 0 ? "lower half" : "upper half";
    case Split::quarters: return "quarter " + k + " (from 0)";
    case Split::interleave2w1: return piece == 0 ? "even bytes" : "odd bytes";
    case Split::interleave2w2: return piece == 0 ? "even 16-bit words" : "odd 16-bit words";
    case Split::interleave4w1: return "bytes 4n+" + k;
    case Split::interleave4w2: return "16-bit words 4n+" + k;
  }
  return "";
}

// The wiring is spelled as command-line options, ready to be copied. A key of 0 flips no line, so
// its option is left out; a data key of 128 adds " --data-xor 0x80".
std::string mapsText(const ConversionSettings& s) {
  std::string line = "--data-map " + formatMapList(s.dataMap) + " --address-map " + formatMapList(s.addressMap);
  if (s.dataXor != 0) line += " --data-xor " + formatHexKey(s.dataXor);
  if (s.addressXor != 0) line += " --address-xor " + formatHexKey(s.addressXor);
  return line;
}

std::string findingLine(const std::string& dump, const Finding& f) {
  // This is read for every kind, before the switch, so a finding must have at least one member.
  const Member& m = *f.members.front();
  switch (f.kind) {
    case FindingKind::hash: return dump + ": " + memberText(m) + " " + transformText(f);
    case FindingKind::piece: return dump + ": " + memberText(m) + " as its " + pieceText(f.split, f.piece);
    // The roles are the other way round from piece: here the member is the larger one and the
    // piece number counts inside it, while for piece it counts inside the dump.
    case FindingKind::partOf:
      return dump + ": " + memberText(m) + " holds it: the dump is its " + pieceText(f.split, f.piece);
    case FindingKind::pieces: {
      std::string names;
      // Halves and quarters lie one after another, so their names are joined by " + ", as in "dump
      // = a + b". Interleaved parts are listed with commas and the unit they alternate by: "dump =
      // a, b interleaved by bytes". Both keep the order of f.members.
      const bool joined = f.split == Split::halves || f.split == Split::quarters;
      for (const Member* p : f.members) names += (names.empty() ? "" : joined ? " + " : ", ") + outputDisplayName(p->name);
      if (joined) return dump + " = " + names;
      const bool words = f.split == Split::interleave2w2 || f.split == Split::interleave4w2;
      return dump + " = " + names + " interleaved by " + (words ? "16-bit words" : "bytes");
    }
    case FindingKind::rewired:
      return dump + ": " + memberText(m) + " rewired: " + mapsText(f.settings) +
             (f.differingBytes != 0 ? "; worn: " + bytesText(f.differingBytes) + " differ" : "") +
             (f.otherWirings ? " (other wirings fit too: zelkor solve lists them)" : "");
    case FindingKind::worn: return dump + ": " + memberText(m) + " worn: " + bytesText(f.differingBytes) + " differ";
  }
  return "";
}

// These codes are the "kind" values of the JSON output, so changing one breaks the scripts that
// read it; the wording in findingLine can change freely.
const char* kindCode(FindingKind kind) {
  switch (kind) {
    case FindingKind::hash: return "hash";
    case FindingKind::piece: return "piece";
    case FindingKind::pieces: return "pieces";
    case FindingKind::partOf: return "part-of";
    case FindingKind::rewired: return "rewired";
    case FindingKind::worn: return "worn";
  }
  return "";
}

// "crc32" and "sha1" are there for every member, null when unknown, so a reader can rely on the
// keys. "entry" appears only for a member inside an archive.
Json memberJson(const Member& m) {
  Json j{{"name", m.name}, {"size", m.size}};
  j["crc32"] = m.crcKnown ? Json(hex8(m.crc)) : Json(nullptr);
  j["sha1"] = m.sha1.empty() ? Json(nullptr) : Json(m.sha1);
  j["file"] = m.file;
  if (!m.entry.empty()) j["entry"] = m.entry;
  return j;
}

// Which keys follow "kind" depends on the kind. A pieces finding has a split but no "piece",
// because it lists its parts in "members" instead of naming one position.
Json findingJson(const Finding& f) {
  Json j{{"kind", kindCode(f.kind)}};
  if (f.kind == FindingKind::hash) {
    j["transform"] = transformCode(f.transform);
    if (f.transform == Transform::oneCopy) j["copies"] = f.copies;
  }
  if (f.kind == FindingKind::piece || f.kind == FindingKind::pieces || f.kind == FindingKind::partOf)
    j["split"] = splitCode(f.split);
  if (f.kind == FindingKind::piece || f.kind == FindingKind::partOf) j["piece"] = f.piece;
  j["members"] = Json::array();
  for (const Member* m : f.members) j["members"].push_back(memberJson(*m));
  if (f.kind == FindingKind::rewired) {
    // The maps go out as arrays and the keys as plain numbers for programs; "convert" repeats the
    // same wiring as option text for pasting.
    j["data_map"] = f.settings.dataMap;
    j["address_map"] = f.settings.addressMap;
    j["data_xor"] = f.settings.dataXor;
    j["address_xor"] = f.settings.addressXor;
    j["convert"] = mapsText(f.settings);
    j["other_wirings"] = f.otherWirings;
  }
  if (f.kind == FindingKind::rewired || f.kind == FindingKind::worn) j["differing_bytes"] = f.differingBytes;
  return j;
}

// One sentence on how the nearest member relates to the dump, used by both the text line and the
// JSON "text". The dump's size is needed only to judge whether the differing bytes are few.
std::string relationText(const Nearest& n, const Options& o, std::size_t dumpSize) {
  const Comparison& c = n.comparison;
  switch (c.relation) {
    case Relation::identical: return "identical";
    case Relation::inverted: return "the dump is it with every bit inverted";
    case Relation::bitReversed: return "the dump is it with the bits of every byte reversed";
    case Relation::half:
    case Relation::quarter:
    case Relation::even:
    case Relation::odd: {
      const std::string part = c.relation == Relation::half      ? (c.part == 0 ? "lower half" : "upper half")
                               : c.relation == Relation::quarter ? "quarter " + std::to_string(c.part) + " (from 0)"
                               : c.relation == Relation::even    ? "even bytes"
                                                                 : "odd bytes";
      // Normally the dump is a part of the member; swapped turns this round, so that the member is
      // the part and the dump the whole.
      return c.swapped ? "it is the dump's " + part : "the dump is its " + part;
    }
    case Relation::differs: {
      std::string lines;
      for (const LineDifference& l : c.lines) lines += (lines.empty() ? "D" : " D") + std::to_string(l.line);
      std::string text = bytesText(c.differingWords) + " differ, on " + lines;
      // A few bytes off is a worn read, found as one when asked for.
      if (!o.identify.worn && c.differingWords <= std::max<std::size_t>(1, dumpSize / 32))
        text += " (--max-mismatch " + std::to_string(c.differingWords) + " finds it as a worn read)";
      return text;
    }
    case Relation::repeated:  // only a tolerant comparison finds these
    case Relation::rewired:
    case Relation::unrelated: break;
  }
  // Only the relations that break out of the switch get here. The distance is a lower bound on the
  // changes needed, so 0 rules nothing out and the text may then only say that the solver found no
  // wiring.
  if (n.distance == 0) return "unrelated: its bytes could be a wiring of the dump, but the solver found none";
  return "unrelated: no wiring found; at least " + bytesText(n.distance) + " would have to change for any to fit";
}

// A member inside an archive has no path of its own, so the text names the entry and the archive
// it must first be unzipped from.
std::string fileForCommand(const Member& m) {
  return m.entry.empty() ? m.file : m.entry + " (unzipped from " + m.file + ")";
}

// Takes the dump's path as the user typed it, not its display name, so that the suggested command
// finds the same file.
std::string nextCommand(const Nearest& n, const std::string& dumpPath, std::size_t dumpSize) {
  const std::string file = fileForCommand(*n.member);
  // A few bytes off: check names the lines at fault. Many: another wiring of
  // a worn read, for the solver to weigh.
  const bool fewDiffer = n.comparison.relation == Relation::differs &&
                         n.comparison.differingWords <= std::max<std::size_t>(1, dumpSize / 32);
  // solve is suggested only for a member of the dump's own size. For a dump of 65536 bytes the
  // border is 65536 / 32 = 2048: with 2048 differing bytes the advice is check, with 2049 it is
  // solve.
  if (n.member->size == dumpSize && !fewDiffer)
    return "zelkor solve --max-mismatch auto --xor " + dumpPath + " " + file;
  return "zelkor check " + dumpPath + " " + file;
}

// Throws UsageError for arguments that make no sense together. The roles are added after the last
// check, so a refused command line leaves the list as it was.
Options readArguments(int argc, char** argv, std::vector<FileRole>& roles) {
  CLI::App app{"zelkor identify"};
  Options o;
  std::string maxMismatch;
  // Each --set takes one value. Otherwise the option would go on collecting, and in "--set roms
  // dump.bin" the dump would be swallowed as a second set.
  app.add_option("--set", o.sets)->allow_extra_args(false);
  const CLI::Option* indexOption = app.add_option("--index", o.index);
  const CLI::Option* mismatchOption = app.add_option("--max-mismatch", maxMismatch);
  app.add_flag("--json", o.json);
  app.add_flag("-q,--quiet", o.quiet);
  app.add_option("dumps", o.dumps);
  parseArguments(app, argc, argv, "identify");
  requireFileName("--index", indexOption->count(), o.index);
  if (o.index == "-") throw UsageError{"--index needs a file: the index is no stream"};
  for (const std::string& s : o.sets)
    if (s.empty()) throw UsageError{"--set needs a folder or file"};
  // The count, not the text, tells whether the option was given, so an empty value still goes
  // through the checks below. Either form turns worn on, which also silences the --max-mismatch
  // hint in relationText; "auto" leaves maxMismatch at its default.
  if (mismatchOption->count() != 0) {
    o.identify.worn = true;
    if (maxMismatch == "auto") {
      o.identify.autoMismatch = true;
    } else {
      uint64_t n = 0;
      if (!parseAddressText(maxMismatch, n) || n == 0)
        throw UsageError{"--max-mismatch must be a number of bytes above 0 or auto, not \"" + maxMismatch + "\""};
      o.identify.maxMismatch = n;
    }
  }
  // One of the two is enough: an index can be searched without naming a set again.
  if (o.sets.empty() && o.index.empty()) throw UsageError{"needs a --set to look in, or an --index; see zelkor identify --help"};
  if (o.dumps.empty()) throw UsageError{"needs at least one DUMP; see zelkor identify --help"};
  // Standard input can be read only once; a second "-" would find it already at its end.
  if (std::count(o.dumps.begin(), o.dumps.end(), "-") > 1)
    throw UsageError{"standard input (\"-\") can be only one of the dumps"};
  // Without this the command would sit waiting for someone to type a dump.
  if (std::find(o.dumps.begin(), o.dumps.end(), "-") != o.dumps.end() && isatty(STDIN_FILENO))
    throw UsageError{"standard input is a terminal; pipe a dump in or name the file"};
  for (std::size_t k = 0; k < o.dumps.size(); ++k)
    roles.push_back({"DUMP " + std::to_string(k + 1), o.dumps[k], FileUse::reads});
  if (!o.index.empty()) roles.push_back({"--index file", o.index, FileUse::updates});
  return o;
}

// The status starts at 0 and can only rise to 1, so a later success never hides an earlier
// problem. Output is gathered, in out or in all, and written once at the end.
int run(const Options& o) {
  int status = 0;
  IndexResult sets;
  if (o.index.empty())
    sets.catalog = readSets(o.sets);
  else
    sets = readSetsIndexed(o.index, o.sets, [](const std::string& line) { sayNote(line); });
  // A reference into sets, which must therefore live until run returns. Moving sets.source out
  // further down leaves the catalog in place.
  const Catalog& catalog = sets.catalog;
  // A copy, because unreadable dumps and the lookup's own problems are added to it for the JSON
  // list.
  std::vector<SetProblem> problems = catalog.problems;
  for (const SetProblem& p : catalog.problems) {
    sayNote(outputDisplayName(p.where) + ": " + p.reason);
    status = 1;
  }
  const SetLookup lookup = sets.source ? SetLookup(std::move(sets.source)) : SetLookup(catalog);

  Json all{{"dumps", Json::array()}};
  std::string out;
  for (const std::string& path : o.dumps) {
    LoadedImage image;
    try {
      // The default options name no format, so it follows from the file's extension, and standard
      // input is taken as raw binary.
      image = readImageFile(path, ImageFileOptions{});
    } catch (const FileError& e) {
      sayNote(e.what());
      // The FileError costs only this dump: it is noted, kept for the JSON and turned into status
      // 1, and the loop goes on.
      problems.push_back({path, e.what()});
      status = 1;
      continue;
    }
    const std::string& name = image.name;
    const Identification found = lookup.identify(image.bytes, o.identify);
    for (const SetProblem& p : found.problems) {
      sayNote(outputDisplayName(p.where) + ": " + p.reason);
      problems.push_back(p);
      status = 1;
    }
    // A nearest member is advice, not an identification, so a dump with nothing better still gives
    // status 1.
    if (found.findings.empty()) status = 1;
    if (o.json) {
      // The size is that of the decoded image, so for an Intel HEX dump it is not the length of
      // the file.
      Json d{{"dump", name}, {"size", image.bytes.size()}, {"identified", !found.findings.empty()}};
      // Set before the loop so that a dump without findings still has an empty array under this
      // key.
      d["findings"] = Json::array();
      for (const Finding& f : found.findings) d["findings"].push_back(findingJson(f));
      if (found.nearest) {
        d["nearest"] = memberJson(*found.nearest->member);
        d["nearest"]["relation"] = relationName(found.nearest->comparison.relation);
        d["nearest"]["text"] = relationText(*found.nearest, o, image.bytes.size());
        d["nearest"]["next"] = nextCommand(*found.nearest, path, image.bytes.size());
      }
      all["dumps"].push_back(std::move(d));
      continue;
    }
    for (const Finding& f : found.findings) out += findingLine(name, f) + "\n";
    if (!found.findings.empty()) continue;
    if (image.bytes.empty()) {
      out += name + ": empty: nothing to identify\n";
    } else if (found.nearest) {
      out += name + ": no match; nearest " + memberText(*found.nearest->member) + ": " +
             relationText(*found.nearest, o, image.bytes.size()) + "; next: " +
             nextCommand(*found.nearest, path, image.bytes.size()) + "\n";
    } else {
      // Two different dead ends: with contentMembers at 0 the sets offered no bytes to compare
      // with, otherwise some did but none of a fitting size.
      out += name + ": no match among " + std::to_string(lookup.memberCount()) +
             (lookup.memberCount() == 1 ? " member" : " members") +
             (found.contentMembers == 0 ? "; no set has content to compare it with"
                                        : "; no member with content has its size") + "\n";
    }
  }
  if (o.json) {
    all["problems"] = Json::array();
    for (const SetProblem& p : problems) all["problems"].push_back({{"where", p.where}, {"reason", p.reason}});
    // File names may hold bytes that are not UTF-8. By default dump would throw on them; with
    // replace they become the replacement character.
    out = all.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  }
  // --quiet drops only standard output; the notes have been sent by now, and the exit status still
  // tells the result.
  if (!o.quiet) writeStandardOutput(out);
  return status;
}

}  // namespace

// The arguments are read now, so wrong usage is thrown while planning and before any work starts.
// The options are moved into the closure because it runs after this function's locals are gone.
CommandPlan planIdentify(int argc, char** argv) {
  CommandPlan plan;
  Options o = readArguments(argc, argv, plan.files);
  plan.work = [o = std::move(o)] { return run(o); };
  return plan;
}
