#pragma once
// The pieces of the wiring solver (solve.h) and what they share: the data
// maps from histograms (solve_data_maps.cpp), the address search against a
// reference (solve_address.h), known bytes (solve_known.cpp), the reference
// search with its left-out lines and budgets (solve_reference.*), and the
// driver (solve.cpp). Wirings are held in the solvers' form of
// engine/wiring.h: d[t] and sigma[i] by output line.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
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
inline constexpr std::size_t maxLeftOutSets = 128;  // sets of converted lines tried for the dump lines left out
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

// --- An image converted once, read through other wirings --------------------

// The bytes in which two runs of words differ (each half of a 16-bit word
// counts), bits outside keep left out: eight bytes at a time.
template <class W>
uint64_t differingRun(const W* a, const W* b, std::size_t count, W keep) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  const std::size_t bytes = count * sizeof(W);
  unsigned char pattern[8];
  for (std::size_t k = 0; k < 8; k += sizeof(W)) std::memcpy(pattern + k, &keep, sizeof(W));
  uint64_t mask = 0;
  std::memcpy(&mask, pattern, 8);
  constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7Full, high = 0x8080808080808080ull, ones = 0x0101010101010101ull;
  uint64_t total = 0;
  std::size_t k = 0;
  while (k + 8 <= bytes) {
    // a byte lane of lanes counts at most 255 eight-byte steps before it is summed
    uint64_t lanes = 0;
    for (int step = 0; step < 255 && k + 8 <= bytes; ++step, k += 8) {
      uint64_t u = 0, v = 0;
      std::memcpy(&u, x + k, 8);
      std::memcpy(&v, y + k, 8);
      const uint64_t d = (u ^ v) & mask;
      lanes += ((((d & low7) + low7) | d) & high) >> 7;
    }
    total += (lanes * ones) >> 56;
  }
  for (; k < bytes; ++k) total += ((x[k] ^ y[k]) & pattern[k % 8]) != 0 ? 1u : 0u;
  return total;
}

// The image converted by one wiring, in output order: words[g] =
// table[src[P(g) ^ key]], P the union of single. Another wiring with the
// same table reads word P'(j) ^ key' of the source at words[g] for g =
// P^-1(P'(j) ^ key' ^ key): where both wire the low output lines alike, a
// run of consecutive output addresses is a run of consecutive words here,
// compared eight bytes at a time instead of a scattered read per address.
// On an image whose high lines repeat its content every solution listed is
// such a wiring, and each is otherwise read whole.
template <class W>
struct ConvertedImage {
  std::vector<W> words;
  std::vector<W> table;
  std::vector<uint32_t> single;  // source address of each output line alone
  uint32_t key = 0;
  std::array<int, 32> lineOf{};  // the output line each source line feeds

  ConvertedImage(std::span<const W> src, std::vector<W> table_, std::vector<uint32_t> single_, uint32_t key_)
      : words(src.size()), table(std::move(table_)), single(std::move(single_)), key(key_) {
    const int n = static_cast<int>(single.size());
    for (int i = 0; i < n; ++i) lineOf[static_cast<std::size_t>(std::countr_zero(single[static_cast<std::size_t>(i)]))] = i;
    const AddressTable p(single, n / 2);
    for (uint32_t g = 0; g < words.size(); ++g) words[g] = table[src[p(g) ^ key]];
  }

  // Where words holds the source address q.
  uint32_t at(uint32_t q) const {
    uint32_t g = 0;
    for (uint32_t rest = q ^ key; rest != 0; rest &= rest - 1)
      g |= 1u << lineOf[static_cast<std::size_t>(std::countr_zero(rest))];
    return g;
  }
};

// Runs of 2^L words at least: below that the scattered read is as quick.
inline constexpr int throughRunLines = 6;

// A walk over 2^outer.size() runs of 2^runLines words of ref, each beside
// the run of words it is read from: the reference's run starts at j, the
// converted one at g, and outer line k moves them by outOut[k] and outIn[k]
// (one line at a time, as a Gray code). Counts differing bytes until they
// pass most; the count is exact if it does not.
template <class W>
uint64_t differingRuns(const ConvertedImage<W>& c, std::span<const W> ref, int runLines, uint32_t j, uint32_t g,
                       std::span<const uint32_t> outOut, std::span<const uint32_t> outIn, W keep, uint64_t most,
                       uint64_t counted = 0) {
  const std::size_t run = std::size_t{1} << runLines;
  const uint64_t runs = uint64_t{1} << outOut.size();
  for (uint64_t step = 0;;) {
    counted += differingRun(ref.data() + j, c.words.data() + g, run, keep);
    if (++step == runs || counted > most) return counted;
    const std::size_t k = static_cast<std::size_t>(std::countr_zero(step));
    j ^= outOut[k];
    g ^= outIn[k];
  }
}

// The bytes in which the wiring (single, key) with c's table differs from
// ref, read through c: exact up to stopAfter, some count above it once past
// it. noCount when the two wirings do not share enough low output lines.
template <class W>
uint64_t differingThrough(const ConvertedImage<W>& c, std::span<const W> ref, std::span<const uint32_t> single,
                          uint32_t key, W keep, uint64_t stopAfter) {
  const int n = static_cast<int>(single.size());
  if (static_cast<int>(c.single.size()) != n || c.words.size() != ref.size()) return noCount;
  const uint32_t shift = c.at(key);
  int runLines = 0;
  while (runLines < n && single[static_cast<std::size_t>(runLines)] == c.single[static_cast<std::size_t>(runLines)] &&
         !(shift >> runLines & 1u))
    ++runLines;
  if (runLines < std::min(n, throughRunLines)) return noCount;
  std::vector<uint32_t> outOut, outIn;
  for (int i = runLines; i < n; ++i) {
    outOut.push_back(1u << i);
    outIn.push_back(1u << c.lineOf[static_cast<std::size_t>(std::countr_zero(single[static_cast<std::size_t>(i)]))]);
  }
  return differingRuns(c, ref, runLines, 0, shift, outOut, outIn, keep, stopAfter);
}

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
  std::vector<int64_t> projected;

  // The histogram distance of a complete map (histogramDistance). The dump's
  // values that occur with their counts; their sum and the reference's.
  std::vector<std::pair<uint32_t, uint64_t>> counted;
  uint64_t countedWords = 0, referenceWords = 0;
  // Many values of 16 bits: the bins as bit sets, one for each count up to
  // levels (0: a pass over counted instead). Bit o of reference level k is
  // set where the reference counts o at least k + 1 times; the dump's levels
  // are read through the map's first six output lines (inWordKey says which,
  // with their XOR bits), its other lines in increasing order above them.
  // Values the dump counts more than levels times are added one by one.
  int levels = -1;  // not chosen yet
  std::size_t levelWords = 0;
  std::vector<uint64_t> referenceLevels, dumpLevels;
  std::vector<std::pair<uint32_t, uint64_t>> countedAbove;
  uint64_t inWordKey = ~uint64_t{0};

  void chooseLevels();
  void fillDumpLevels();
  uint64_t histogramDistance(uint64_t limit);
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
