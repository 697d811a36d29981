// The search against a reference as a whole: a budget found by itself, and
// dump lines left out that are stuck or inverted.

#include <algorithm>
#include <bit>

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
std::vector<W> withoutBit(std::span<const W> words, int bit) {
  std::vector<W> out(words.begin(), words.end());
  for (W& v : out) v = static_cast<W>(v & ~(1u << bit));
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

// The dump's bit b left out: for each converted line t it could be wired
// to, both are cleared and the rest is solved; the t that fits best wins.
template <class W>
SolveReport leaveOut(std::span<const W> src, std::span<const W> ref, const SolveRequest& request, int n, int b,
                     LeftOutLine::Kind kind) {
  const int w = request.dataLines;
  const std::vector<W> cleared = withoutBit(src, b);
  SolveReport best;
  best.failure = SolveFailure::histogramsDiffer;
  bool have = false;
  // Exact histograms first; with a budget to find, only for the lines whose
  // histograms come closest.
  std::vector<std::pair<uint64_t, int>> byDistance;
  for (int t = 0; t < w; ++t) {
    const std::vector<W> refT = withoutBit(ref, t);
    SolveRequest exact = request;
    exact.autoMismatch = false;
    if (request.autoMismatch) exact.maxMismatch = 0;
    SolveReport r = attemptReference<W>(cleared, refT, exact, n, 1u << t, false);
    if (!r.solutions.empty()) {
      r.leftOut = {kind, b, t};
      if (!have || r.solutions.front().differingBytes < best.solutions.front().differingBytes) best = std::move(r);
      have = true;
      continue;
    }
    if (request.autoMismatch) {
      ReferenceSolver<W> solver(cleared, refT, request, n, 1u << t);
      bool capped = false;
      uint64_t nearest = noCount;
      for (uint64_t slack = firstSlack; nearest == noCount; slack *= 2) {
        const std::vector<DataCandidate> c = solver.dataCandidates(slack, leftOutCandidates, capped, leftOutSearchSteps);
        if (!c.empty()) nearest = c.front().distance;
        if (slack >= src.size()) break;
      }
      if (nearest != noCount) byDistance.push_back({nearest, t});
    }
  }
  if (have || !request.autoMismatch) return best;
  std::sort(byDistance.begin(), byDistance.end());
  for (std::size_t k = 0; k < byDistance.size() && k < leftOutLinesTried; ++k) {
    const int t = byDistance[k].second;
    const std::vector<W> refT = withoutBit(ref, t);
    SolveReport r = attemptReference<W>(cleared, refT, request, n, 1u << t, true);
    if (r.solutions.empty()) continue;
    r.leftOut = {kind, b, t};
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
  for (auto [b, kind] : stuck) {
    SolveReport r = leaveOut<W>(src, ref, request, n, b, kind);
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
      SolveReport r = leaveOut<W>(src, ref, request, n, b, LeftOutLine::Kind::inverted);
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
