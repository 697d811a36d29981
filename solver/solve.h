#pragma once
// The solver: finds the wiring that turns a scrambled image into a good one.
// A solution is a data map and an address map (in the notation of
// ConversionSettings) such that converting the scrambled image with them
// gives the reference image, within a budget of differing bytes, or gives
// the known bytes at their addresses. Pure functions over images in memory;
// reading files and talking to the user are the command's business.
//
// With a reference, the data map comes first: an address permutation keeps
// the histogram of word values, so only data maps that give the reference's
// histogram are tried; then the address lines are assigned one by one, each
// step checking every address the assigned lines span. With known bytes
// alone, the search picks for one known byte after the other the source
// address it is read from, which splits the address lines (and data lines)
// into groups that must map onto each other.
//
// A budget of differing bytes too wide for that search (wrong lines live
// until that many of their addresses differ) is searched narrowed: the
// address lines are wired from the highest down and only the partial
// wirings with the fewest mismatches are followed; the report says so.
// XOR keys are found by anchoring the search at a source address that
// holds a rare word of the reference (or a known word) instead of 0.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "engine/engine.h"

struct KnownByte {
  uint64_t address = 0;  // a byte address of the converted image
  uint8_t value = 0;
};

struct SolveRequest {
  std::span<const uint8_t> scrambled;
  bool hasReference = false;
  std::span<const uint8_t> reference;
  std::vector<KnownByte> known;  // used without a reference
  int dataLines = 8;             // 8 or 16
  bool bigEndian = false;        // byte order of a 16-bit word
  uint64_t maxMismatch = 0;      // differing bytes allowed against the reference
  bool autoMismatch = false;     // instead: the smallest budget that gives a solution
  bool xorKeys = false;          // the solutions may also use dataXor and addressXor
  int limit = 10;                // solutions listed at most
  // Called now and then during a search: data maps tried so far and in all.
  std::function<void(uint64_t done, uint64_t total)> progress;
};

// A request to solve scrambled against a good image of its word shape; the
// rest as by default.
inline SolveRequest againstReference(std::span<const uint8_t> scrambled, std::span<const uint8_t> reference,
                                     int dataLines = 8, bool bigEndian = false) {
  SolveRequest request;
  request.scrambled = scrambled;
  request.hasReference = true;
  request.reference = reference;
  request.dataLines = dataLines;
  request.bigEndian = bigEndian;
  return request;
}

// A data line of the dump that carries nothing usable: stuck at 0 or 1, or
// (without XOR keys) inverted. It is left out of the comparison: the dump's
// bit and the converted image's line it is wired to are both taken as 0.
// With several stuck alike, which of them carries which of their converted
// lines nothing tells.
struct LeftOutLine {
  enum class Kind { none, stuckAt0, stuckAt1, inverted };
  Kind kind = Kind::none;
  int dumpLine = -1;       // source bit of the dump
  int convertedLine = -1;  // the converted image's line it is wired to
};

enum class SolveFailure {
  none,
  // the request itself is wrong
  noConstraint,        // neither a reference nor known bytes
  badDataLines,
  oddLength,           // 16 data lines need whole words
  sizeNotPowerOfTwo,   // an address map needs 2^n words, n from 1 to 30
  knownOutside,        // a known byte beyond the end of the image
  knownConflict,       // two values for one address
  // the request is fine, the answer is no
  sizesDiffer,
  histogramsDiffer,    // no data map gives the reference's histogram
  noAddressMap,        // data maps fit the histogram, no address map fits with any
  noMapsFitKnown,
};

struct Solution {
  ConversionSettings settings;   // dataStage and addressStage on, both maps set; XOR keys with xorKeys
  uint64_t differingBytes = 0;   // against the reference (with a left-out line: on the other lines)
};

constexpr uint64_t noCount = ~uint64_t{0};

struct SolveReport {
  SolveFailure failure = SolveFailure::none;
  int addressBits = 0;
  std::vector<Solution> solutions;  // every solution when there are at most limit, else the first limit
  bool more = false;                // more than limit solutions exist
  uint64_t histogramMaps = 0;       // data maps that give the reference's histogram (reference only)
  bool histogramMapsPartial = false;  // not all of them were counted: a wide budget
  uint64_t searchSteps = 0;         // nodes of the search tree visited
  // Lines of the converted image whose wiring may be exchanged and still
  // gives a solution (checked on the first solution), numbered as the
  // converted image's lines. A group: any two of its lines may be exchanged.
  // Pairs: lines linked by exchanges where not every two of them may be
  // exchanged; each listed pair may.
  std::vector<std::vector<int>> dataLinesAlike;
  std::vector<std::vector<int>> addressLinesAlike;
  std::vector<std::pair<int, int>> dataPairsAlike;
  std::vector<std::pair<int, int>> addressPairsAlike;
  uint64_t discarded = 0;           // candidates the final check refused; never expected
  uint64_t budget = 0;              // the budget searched with (autoMismatch: the one found)
  uint64_t closest = noCount;       // nothing within the budget: the fewest differing bytes of a wiring seen
  // The budget was too wide to search every wiring: at each address line only
  // the best partial wirings were followed, so a solution may be missing.
  bool narrowed = false;
  uint64_t dataMapsUntried = 0;     // narrowed: data maps within the histogram budget left untried
  std::vector<LeftOutLine> leftOut;  // lowest dump line first
};

SolveReport solveWiring(const SolveRequest& request);

// The definition, checked directly and independently of the search: the
// bytes in which converting scrambled with the settings' data and address
// maps differs from reference: exact up to stopAfter, and once past it some
// count above it (the counting stops early).
// The settings' XOR keys count; bits of ignoreLines (converted lines) are
// left out of the comparison.
uint64_t differingBytesAfter(std::span<const uint8_t> scrambled, std::span<const uint8_t> reference,
                             const ConversionSettings& settings, uint64_t stopAfter, uint32_t ignoreLines = 0);
// Whether converting scrambled with the settings gives every known byte.
bool givesKnownBytes(std::span<const uint8_t> scrambled, std::span<const KnownByte> known,
                     const ConversionSettings& settings);
