#pragma once
// The pieces of the wiring solver (solve.h) and what they share: the data
// maps from histograms (solve_data_maps.cpp), the address search against a
// reference (solve_address.h), known bytes (solve_known.cpp), the reference
// search with its left-out lines and budgets (solve_reference.*), and the
// driver (solve.cpp). Wirings are held in the solvers' form of
// engine/wiring.h: d[t] and sigma[i] by output line.

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "engine/wiring.h"
#include "solver/counting.h"
#include "solver/solve.h"

namespace solve_parts {

using namespace counting;

using DataMap = std::array<int, 16>;
using LineMap = std::array<int, 32>;

// --- Budgets: how much each part of the search may do ------------------------

// Counts of data maps saturate here, well below what a sum of them could pass.
inline constexpr uint64_t saturated = std::numeric_limits<uint64_t>::max() / 4;
// Steps of one histogram search of data maps (16 data lines let most of the
// 16! maps through a wide slack).
inline constexpr uint64_t dataMapSearchSteps = uint64_t{1} << 20;
// Data maps taken from one ring of histogram slack.
inline constexpr std::size_t ringMaps8 = 200000, ringMaps16 = 20000;
// The rings of histogram slack: the first, and the factor from one to the next.
inline constexpr uint64_t firstSlack = 8, slackGrowth = 4;
// Addresses the narrowed searches may compare before the data maps further
// from the reference's histogram are left untried: once a solution is found,
// and while none is.
inline constexpr uint64_t narrowedWorkAfterSolution = uint64_t{1} << 27;
inline constexpr uint64_t narrowedWorkWithoutSolution = uint64_t{1} << 30;
// Addresses the exact search may compare with a budget, for 2^n words:
// exactWorkPerWord * 2^n + exactWorkFloor, then it gives way to the narrowed one.
inline constexpr uint64_t exactWorkPerWord = 16, exactWorkFloor = uint64_t{1} << 22;
// The narrowed search: addresses compared for one line at most, roughly, and
// the partial wirings kept at each line.
inline constexpr uint64_t narrowedWorkPerLine = uint64_t{1} << 21;
inline constexpr uint64_t narrowedWidthMin = 16, narrowedWidthMax = 1024;
// With an address XOR key: the source addresses tried for each anchor.
inline constexpr std::size_t sourcesPerAnchor = 256;
// The closest wiring with no budget: data maps wired at most, candidates and
// steps of each histogram search.
inline constexpr int closestMaps = 16;
inline constexpr std::size_t closestCandidates = 4096;
inline constexpr uint64_t closestSearchSteps = uint64_t{1} << 17;
// A dump line left out with a budget to find: candidates and steps of the
// histogram search that ranks the converted lines, and the nearest lines tried.
inline constexpr std::size_t leftOutCandidates = 64;
inline constexpr uint64_t leftOutSearchSteps = uint64_t{1} << 15;
inline constexpr std::size_t leftOutLinesTried = 2;
// Known bytes: address choices below this many are counted out on the data too.
// The lines alike are compared in chunks of this many words, so that a pair
// that cannot be exchanged stops soon after its first mismatches.
inline constexpr uint32_t alikeChunk = 4096;
inline constexpr uint64_t knownEnumerateBelow = 1024;

inline uint64_t saturatingMul(uint64_t a, uint64_t b) { return saturatingProduct(a, b, saturated); }

// --- Shared by both modes ----------------------------------------------------

std::vector<uint16_t> wordsOf(std::span<const uint8_t> bytes, bool bigEndian);

ConversionSettings settingsOf(const DataMap& d, const LineMap& sigma, const SolveRequest& request, int n,
                              uint32_t dataXor = 0, uint32_t addressXor = 0);

// Lines linked by exchanges that fit: a linked set in which every two may
// be exchanged is a group; elsewhere the pairs themselves are what holds.
void alikeOf(int count, const std::vector<std::pair<int, int>>& alike, std::vector<std::vector<int>>& groups,
             std::vector<std::pair<int, int>>& pairs);

// --- Data maps from histograms (solve_data_maps.cpp) ------------------------

struct WordStats {
  std::vector<uint64_t> hist;      // 2^w bins
  std::vector<uint32_t> present;   // values that occur
  std::array<uint64_t, 16> ones{};
  std::array<std::array<uint64_t, 16>, 16> both{};
};

// For W = uint8_t and uint16_t.
template <class W>
WordStats statsOf(std::span<const W> words, int w);

// Source bits that are equal in every scrambled word are twins: any
// exchange among them gives the same converted image, so the search takes
// one representative (twins in increasing order) and the listing expands it.
std::array<int, 16> twinLeaders(const WordStats& s, int w);

// Every representative data map whose converted histogram lies within the
// budget of the reference's: a differing word moves one count from one bin
// to another (L1 distance 2), one bit count and one pair count by one. With
// XOR keys each output bit may also carry its source bit inverted: its bit
// count is then the words less the source bit's, and its pair counts follow.
struct DataMapSearch {
  DataMapSearch(const WordStats& scrambled, const WordStats& reference, int lines, uint64_t slackAllowed)
      : s(scrambled), r(reference), w(lines), slack(slackAllowed) {}

  const WordStats& s;
  const WordStats& r;
  int w;
  uint64_t slack;
  std::array<int, 16> leader{};  // twinLeaders of s
  bool allowXor = false;
  uint64_t words = 0;
  // A wide slack lets most of the w! maps through the counts: the search
  // stops after this many steps (16 data lines).
  uint64_t stepCap = std::numeric_limits<uint64_t>::max();
  std::function<bool(const DataMap&, uint32_t, uint64_t)> found;  // map, data XOR, histogram distance; false: stop

  bool stopped = false;
  uint64_t steps = 0;

  void run(int t);

 private:
  DataMap d{};
  uint32_t x = 0;
  unsigned used = 0;
  std::vector<uint64_t> mapped;
  std::vector<int64_t> projected;

  uint64_t histogramDistance();
  uint64_t ones(int b, bool inverted) const;
  uint64_t both(int b, bool xb, int c, bool xc) const;
  bool projectionFits(int t);
};

// All data maps that differ from d only by exchanges among twins.
void expandTwins(const DataMap& d, int w, const std::array<int, 16>& leader, int t, unsigned used, DataMap& out,
                 const std::function<bool(const DataMap&)>& each, bool& stopped);
// The data maps one representative stands for.
uint64_t twinCount(const std::array<int, 16>& leader, int w);

struct DataCandidate {
  DataMap d{};
  uint32_t x = 0;         // data XOR
  uint64_t distance = 0;  // L1 distance of the converted histogram from the reference's
};

// --- Known bytes (solve_known.cpp) ------------------------------------------

struct KnownWord {
  uint32_t address = 0;
  uint16_t mask = 0;   // output bits known
  uint16_t value = 0;
};

// For W = uint8_t and uint16_t.
template <class W>
void solveFromKnown(std::span<const W> src, const std::vector<KnownWord>& known, const SolveRequest& request, int n,
                    SolveReport& report);

// --- Against a reference (solve_reference.cpp) -------------------------------

// For W = uint8_t and uint16_t.
template <class W>
void solveAgainstReference(std::span<const W> src, std::span<const W> ref, const SolveRequest& request, int n,
                           SolveReport& report);

}  // namespace solve_parts
