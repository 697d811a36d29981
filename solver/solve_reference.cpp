// The search against a reference as a whole: a budget found by itself, and
// dump lines left out that are stuck or inverted.

#include <algorithm>
#include <bit>
#include <mutex>
#include <set>

#include "solver/parallel.h"
#include "solver/solve_parts.h"
#include "solver/solve_reference.h"

namespace solve_parts {

namespace {

template <class W>
uint64_t onesOf(std::span<const W> words, int bit) {
  uint64_t count = 0;
  for (W v : words) count += (v >> bit) & 1u;
  return count;
}

template <class W>
std::vector<W> withoutBits(std::span<const W> words, uint32_t bits) {
  std::vector<W> out(words.begin(), words.end());
  for (W& v : out) v = static_cast<W>(v & ~bits);
  return out;
}

// Whole words: the search with the request's budget, or with the smallest
// one that gives a solution; nothing within it: the closest wiring seen.
template <class W>
SolveReport attemptReference(std::span<const W> src, std::span<const W> ref, const SolveRequest& request, int n,
                             uint32_t ignore, bool findClosest) {
  ReferenceSolver<W> solver(src, ref, request, n, ignore);
  SolveReport report;
  report.addressBits = n;
  solver.solve(request.autoMismatch ? 0 : request.maxMismatch, report);
  if (!report.solutions.empty() || !findClosest) return report;
  const uint64_t closest = solver.closest();
  if (!request.autoMismatch || closest == noCount) {
    report.closest = closest;
    return report;
  }
  SolveReport again;
  again.addressBits = n;
  solver.solve(closest, again);
  if (again.solutions.empty()) {
    report.closest = closest;
    return report;
  }
  return again;
}

// The dump's lines left out (stuck or inverted, each its kind): for each set
// of as many converted lines they could be wired to, both sides cleared and
// the rest solved; the set that fits best wins. Lines stuck alike carry
// nothing, so which of them feeds which line of the set no comparison tells.
template <class W>
SolveReport leaveOut(std::span<const W> src, std::span<const W> ref, const SolveRequest& request, int n,
                     std::span<const std::pair<int, LeftOutLine::Kind>> lines) {
  const int w = request.dataLines;
  uint32_t dumpBits = 0;
  for (auto [b, kind] : lines) dumpBits |= 1u << b;
  std::vector<uint32_t> sets;
  for (uint32_t m = 1; m < (1u << w); ++m)
    if (std::popcount(m) == std::popcount(dumpBits)) sets.push_back(m);
  SolveReport best;
  best.failure = SolveFailure::histogramsDiffer;
  if (sets.size() > maxLeftOutSets) return best;
  const std::vector<W> cleared = withoutBits(src, dumpBits);
  bool have = false;
  auto take = [&](SolveReport& r, uint32_t set) {
    const std::vector<int>& dataMap = r.solutions.front().settings.dataMap;
    r.leftOut.clear();
    for (auto [b, kind] : lines) {
      int carried = -1;
      for (int t = 0; t < w; ++t)
        if ((set >> t & 1u) && dataMap[static_cast<std::size_t>(w - 1 - t)] == b) carried = t;
      r.leftOut.push_back({kind, b, carried});
    }
  };
  // Exact histograms first; with a budget to find, only for the sets whose
  // histograms come closest.
  std::vector<std::pair<uint64_t, uint32_t>> byDistance;
  // Finding how near a set comes costs a search of its own: with many sets
  // (two lines and more), only those whose lines' bit counts come closest to
  // the dump's get it, as many as one line has sets.
  std::set<uint32_t> nearestTried(sets.begin(), sets.end());
  std::vector<std::pair<uint64_t, uint32_t>> byCounts;
  if (request.autoMismatch) {
    std::vector<uint64_t> dumpOnes;
    for (int b = 0; b < w; ++b)
      if (!(dumpBits >> b & 1u)) dumpOnes.push_back(onesOf(src, b));
    std::sort(dumpOnes.begin(), dumpOnes.end());
    for (uint32_t set : sets) {
      std::vector<uint64_t> refOnes;
      for (int t = 0; t < w; ++t)
        if (!(set >> t & 1u)) refOnes.push_back(onesOf(ref, t));
      std::sort(refOnes.begin(), refOnes.end());
      uint64_t distance = 0;
      for (std::size_t k = 0; k < refOnes.size(); ++k) distance += absDiff(refOnes[k], dumpOnes[k]);
      byCounts.push_back({distance, set});
    }
    std::sort(byCounts.begin(), byCounts.end());
    if (sets.size() > static_cast<std::size_t>(w)) {
      nearestTried.clear();
      for (std::size_t k = 0; k < static_cast<std::size_t>(w); ++k) nearestTried.insert(byCounts[k].second);
    }
  }
  // Each set's searches are its own; their results are read in the order of
  // the sets, so the answer is the same on any number of threads.
  struct Tried {
    SolveReport exact;
    uint64_t nearest = noCount;
  };
  std::vector<Tried> tried(sets.size());
  // The searches report their progress one at a time.
  std::mutex progressLock;
  SolveRequest shared = request;
  if (request.progress)
    shared.progress = [&](uint64_t done, uint64_t total) {
      const std::lock_guard<std::mutex> hold(progressLock);
      request.progress(done, total);
    };
  parallel::eachIndex(sets.size(), parallel::usableCores(), [&](std::size_t k) {
    const uint32_t set = sets[k];
    const std::vector<W> refT = withoutBits(ref, set);
    SolveRequest exact = shared;
    exact.autoMismatch = false;
    if (request.autoMismatch) exact.maxMismatch = 0;
    tried[k].exact = attemptReference<W>(cleared, refT, exact, n, set, false);
    if (!tried[k].exact.solutions.empty() || !request.autoMismatch || nearestTried.count(set) == 0) return;
    ReferenceSolver<W> solver(cleared, refT, shared, n, set);
    bool capped = false;
    for (uint64_t slack = firstSlack; tried[k].nearest == noCount; slack *= 2) {
      const std::vector<DataCandidate> c = solver.dataCandidates(slack, leftOutCandidates, capped, leftOutSearchSteps);
      if (!c.empty()) tried[k].nearest = c.front().distance;
      if (slack >= src.size()) break;
    }
  });
  for (std::size_t k = 0; k < sets.size(); ++k) {
    SolveReport& r = tried[k].exact;
    if (!r.solutions.empty()) {
      take(r, sets[k]);
      if (!have || r.solutions.front().differingBytes < best.solutions.front().differingBytes) best = std::move(r);
      have = true;
    } else if (tried[k].nearest != noCount) {
      byDistance.push_back({tried[k].nearest, sets[k]});
    }
  }
  if (have || !request.autoMismatch) return best;
  std::sort(byDistance.begin(), byDistance.end());
  // Where every search ran out of steps before a whole map (16-bit words
  // with a wide budget), no set came near by its histogram: the sets whose
  // bit counts come closest get the whole search instead, rather than a
  // wiring that keeps the stuck line and says nothing of it.
  if (byDistance.empty()) byDistance = byCounts;
  const std::size_t whole = std::min(byDistance.size(), leftOutLinesTried);
  std::vector<SolveReport> searched(whole);
  parallel::eachIndex(whole, parallel::usableCores(), [&](std::size_t k) {
    searched[k] = attemptReference<W>(cleared, withoutBits(ref, byDistance[k].second), shared, n,
                                      byDistance[k].second, true);
  });
  for (std::size_t k = 0; k < whole; ++k) {
    SolveReport& r = searched[k];
    if (r.solutions.empty()) continue;
    take(r, byDistance[k].second);
    if (!have || r.budget < best.budget) best = std::move(r);
    have = true;
  }
  return best;
}

}  // namespace

template <class W>
void solveAgainstReference(std::span<const W> src, std::span<const W> ref, const SolveRequest& request, int n,
                           SolveReport& report) {
  const int w = request.dataLines;
  const uint64_t words = src.size();
  const uint32_t full = (1u << w) - 1;
  // A dump line that never changes where the reference has fewer such lines
  // of that value is stuck: every data map would need the reference's line
  // there constant too.
  auto constantLines = [&](std::span<const W> image, uint32_t& zeros, uint32_t& ones) {
    uint32_t orAll = 0, andAll = full;
    for (W v : image) {
      orAll |= v;
      andAll &= v;
    }
    zeros = ~orAll & full;
    ones = andAll;
  };
  uint32_t srcZeros = 0, srcOnes = 0, refZeros = 0, refOnes = 0;
  constantLines(src, srcZeros, srcOnes);
  constantLines(ref, refZeros, refOnes);
  std::vector<std::pair<int, LeftOutLine::Kind>> stuck;
  for (int b = 0; b < w; ++b) {
    if ((srcZeros >> b & 1u) && std::popcount(srcZeros) > std::popcount(refZeros))
      stuck.push_back({b, LeftOutLine::Kind::stuckAt0});
    if ((srcOnes >> b & 1u) && std::popcount(srcOnes) > std::popcount(refOnes))
      stuck.push_back({b, LeftOutLine::Kind::stuckAt1});
  }
  // Every stuck line at once first: with one of two left in, no wiring fits.
  if (stuck.size() > 1) {
    SolveReport r = leaveOut<W>(src, ref, request, n, stuck);
    if (!r.solutions.empty()) {
      report = std::move(r);
      return;
    }
  }
  for (const auto& line : stuck) {
    SolveReport r = leaveOut<W>(src, ref, request, n, {&line, 1});
    if (!r.solutions.empty()) {
      report = std::move(r);
      return;
    }
  }

  report = attemptReference<W>(src, ref, request, n, 0, request.autoMismatch);
  const uint64_t bytes = words * (w == 16 ? 2 : 1);
  const bool poor = report.solutions.empty() || (request.autoMismatch && report.budget > bytes / 4);
  if (poor && !request.xorKeys) {
    // An inverted dump line: its bit count is the complement of the line it
    // carries, so inverting it brings the bit counts closer to the reference's.
    auto countDistance = [&](int flipped) {
      std::array<uint64_t, 16> a{}, b{};
      for (int k = 0; k < w; ++k) {
        a[static_cast<std::size_t>(k)] = onesOf(ref, k);
        const uint64_t o = onesOf(src, k);
        b[static_cast<std::size_t>(k)] = k == flipped ? words - o : o;
      }
      std::sort(a.begin(), a.begin() + w);
      std::sort(b.begin(), b.begin() + w);
      uint64_t distance = 0;
      for (int k = 0; k < w; ++k) distance += absDiff(a[static_cast<std::size_t>(k)], b[static_cast<std::size_t>(k)]);
      return distance;
    };
    const uint64_t plain = countDistance(-1);
    for (int b = 0; b < w; ++b) {
      if (countDistance(b) + words / 16 >= plain) continue;
      const std::pair<int, LeftOutLine::Kind> line{b, LeftOutLine::Kind::inverted};
      SolveReport r = leaveOut<W>(src, ref, request, n, {&line, 1});
      if (r.solutions.empty()) continue;
      if (report.solutions.empty() || r.budget < report.budget) {
        report = std::move(r);
        return;
      }
    }
  }
  if (report.solutions.empty() && report.closest == noCount) {
    ReferenceSolver<W> solver(src, ref, request, n, 0);
    report.closest = solver.closest();
  }
}

template void solveAgainstReference<uint8_t>(std::span<const uint8_t>, std::span<const uint8_t>, const SolveRequest&,
                                             int, SolveReport&);
template void solveAgainstReference<uint16_t>(std::span<const uint16_t>, std::span<const uint16_t>,
                                              const SolveRequest&, int, SolveReport&);

}  // namespace solve_parts
