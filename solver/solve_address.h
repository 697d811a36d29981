#pragma once
// The address lines against a reference, with the data map fixed: the exact
// search, the narrowed one for wide budgets, and the histograms across each
// line that keep both from wiring lines whose pairs cannot match.

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>

#include "solver/solve_parts.h"

namespace solve_parts {

// The addresses one more line adds to both faces: from output j and source
// q, `subsets` of them, the next of each pair given by step(k) for the k-th;
// their mismatches added to n0 and n1 (the second face only when a line is
// left). False as soon as either passes the budget.
template <class Converted, class W, class Step>
bool facesFit(const Converted& converted, std::span<const W> ref, uint32_t all, uint32_t j, uint32_t q,
              uint32_t subsets, bool lastLine, uint64_t budget, uint64_t& n0, uint64_t& n1, Step step) {
  for (uint32_t k = 0;;) {
    n0 += differ(converted(q), ref[j]);
    if (!lastLine) n1 += differ(converted(all ^ q), ref[all ^ j]);
    if (n0 > budget || n1 > budget) return false;
    if (++k == subsets) return true;
    step(k, j, q);
  }
}

// Depth first over the output lines. After lines U are wired, two faces of
// the address cube are known: the addresses made only of lines in U (the
// others 0) and their complements (the others 1); wiring one more line adds
// 2^|U| addresses to each. The first face covers every address exactly once
// by the end; the second one prunes early where the first sees only fill
// (an image empty at its start). Mismatches are counted per face, each over
// distinct addresses, so each is a lower bound of the true count. For every
// unwired output line and free source line the search keeps the mismatches
// of the addresses that wiring would add first (the line alone and with
// each wired line): a bound that prunes candidates before they are tried
// and picks the line with the fewest left.
template <class W>
struct AddressSearch {
  std::span<const W> src;
  std::span<const W> ref;
  std::vector<W> table;  // the data map on source words
  int n = 0;
  uint32_t all = 0;
  uint64_t budget = 0;
  uint64_t steps = 0;
  std::function<bool(const LineMap&, uint64_t)> found;  // false: stop
  LineMap sigma{};
  std::array<int, 32> order{};
  uint32_t usedSource = 0;
  uint32_t wired = 0;
  std::vector<std::vector<uint32_t>> cost0, cost1;  // per depth, n * n
  std::vector<char> allowed;                        // n * n; empty: every pair
  bool stopped = false;
  // The faces are anchored at output address j0 read from source address q0
  // (0 and 0 without an address XOR key: p(0) is 0).
  uint32_t j0 = 0, q0 = 0;
  // Addresses compared before the search gives up (aborted): a wide budget
  // lets wrong lines live long.
  uint64_t workCap = std::numeric_limits<uint64_t>::max();
  uint64_t work = 0;
  bool aborted = false;
  // Once a solution is found and later candidates keep fitting on large
  // faces (lines no data tells apart), the image converted by that solution
  // is made and those faces are read through it in runs (ConvertedImage).
  std::optional<ConvertedImage<W>> through;
  bool mayConvert = true;  // false: the caller holds one already (memory)
  LineMap first{};
  bool haveFirst = false;
  uint64_t fitsAfterFirst = 0;  // addresses of the faces that fitted since

  W converted(uint32_t q) const { return table[src[q]]; }

  void run() {
    const std::size_t nn = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    cost0.assign(static_cast<std::size_t>(n) + 1, std::vector<uint32_t>(nn, 0));
    cost1 = cost0;
    all = static_cast<uint32_t>((uint64_t{1} << n) - 1);
    const uint64_t m0 = differ(converted(q0), ref[j0]);
    const uint64_t m1 = differ(converted(all ^ q0), ref[all ^ j0]);
    if (m0 > budget || m1 > budget) return;
    for (int i = 0; i < n; ++i)
      for (int m = 0; m < n; ++m) {
        const std::size_t at = static_cast<std::size_t>(i * n + m);
        cost0[0][at] = differ(converted(q0 ^ (1u << m)), ref[j0 ^ (1u << i)]);
        cost1[0][at] = differ(converted(all ^ q0 ^ (1u << m)), ref[all ^ j0 ^ (1u << i)]);
      }
    search(0, m0, m1);
  }

  bool viable(int depth, int i, int m, uint64_t m0, uint64_t m1) const {
    const std::size_t at = static_cast<std::size_t>(i * n + m);
    if (!allowed.empty() && !allowed[at]) return false;
    return cost0[static_cast<std::size_t>(depth)][at] + m0 <= budget &&
           cost1[static_cast<std::size_t>(depth)][at] + m1 <= budget;
  }

  void search(int depth, uint64_t m0, uint64_t m1) {
    if (stopped) return;
    ++steps;
    if (depth == n) {
      if (!haveFirst) {
        first = sigma;
        haveFirst = true;
      }
      if (!found(sigma, m0)) stopped = true;
      return;
    }
    int best = -1, bestCount = n + 1;
    for (int i = 0; i < n; ++i) {
      if (wired >> i & 1u) continue;
      int count = 0;
      for (int m = 0; m < n; ++m)
        if (!(usedSource >> m & 1u) && viable(depth, i, m, m0, m1)) ++count;
      if (count == 0) return;
      if (count < bestCount) {
        bestCount = count;
        best = i;
      }
    }
    const int i = best;
    const bool lastLine = depth + 1 == n;
    // The addresses a line adds are walked in the order of the wired lines
    // lowest on either side first, so that the inner steps of the walk stay
    // within a few cache lines of both images; the counts only grow, so the
    // order decides nothing: a wiring fits, or not, as in any other.
    std::array<int, 32> walk = order;
    std::sort(walk.begin(), walk.begin() + depth, [&](int a, int b) {
      return std::min(a, sigma[static_cast<std::size_t>(a)]) < std::min(b, sigma[static_cast<std::size_t>(b)]);
    });
    std::array<uint32_t, 32> walkOut{}, walkSource{};
    for (int k = 0; k < depth; ++k) {
      walkOut[static_cast<std::size_t>(k)] = 1u << walk[static_cast<std::size_t>(k)];
      walkSource[static_cast<std::size_t>(k)] = 1u << sigma[static_cast<std::size_t>(walk[static_cast<std::size_t>(k)])];
    }
    // Through the converted image: the low output lines wired as there are
    // read in runs, the other wired lines step from run to run.
    int runLines = 0;
    std::array<uint32_t, 32> runOut{}, runIn{};
    std::size_t outer = 0;
    if (through) {
      const uint32_t runFree = ~wired;
      while (runLines < n && !(runFree >> runLines & 1u) &&
             through->lineOf[static_cast<std::size_t>(sigma[static_cast<std::size_t>(runLines)])] == runLines)
        ++runLines;
      if (runLines < throughRunLines) runLines = 0;
      for (int a = runLines; a < n && runLines > 0; ++a)
        if (wired >> a & 1u) {
          runOut[outer] = 1u << a;
          runIn[outer++] = 1u << through->lineOf[static_cast<std::size_t>(sigma[static_cast<std::size_t>(a)])];
        }
    }
    for (int m = 0; m < n && !stopped; ++m) {
      if ((usedSource >> m & 1u) || !viable(depth, i, m, m0, m1)) continue;
      uint64_t n0 = m0, n1 = m1;
      uint32_t j = j0 ^ (1u << i), q = q0 ^ (1u << m);
      bool fits = true;
      const uint32_t subsets = 1u << depth;
      work += subsets;
      if (work > workCap) {
        aborted = stopped = true;
        return;
      }
      if (runLines > 0) {
        // j and its place in the converted image agree below the run: the
        // lines there are wired as in it, the new one and the rest lie above.
        const uint32_t low = (1u << runLines) - 1;
        const uint32_t g = j0 ^ (1u << through->lineOf[static_cast<std::size_t>(m)]);
        const std::span<const uint32_t> stepOut(runOut.data(), outer), stepIn(runIn.data(), outer);
        const W keepAll = static_cast<W>(~W{0});
        n0 = differingRuns(*through, ref, runLines, j & ~low, g & ~low, stepOut, stepIn, keepAll, budget, n0);
        if (!lastLine && n0 <= budget)
          n1 = differingRuns(*through, ref, runLines, (all ^ j) & ~low, (all ^ g) & ~low, stepOut, stepIn, keepAll,
                             budget, n1);
        fits = n0 <= budget && n1 <= budget;
      } else {
        fits = facesFit([this](uint32_t at) { return converted(at); }, ref, all, j, q, subsets, lastLine, budget, n0,
                        n1, [&](uint32_t step, uint32_t& jj, uint32_t& qq) {
                          const std::size_t k = static_cast<std::size_t>(std::countr_zero(step));
                          jj ^= walkOut[k];
                          qq ^= walkSource[k];
                        });
      }
      if (!fits) continue;
      if (mayConvert && haveFirst && !through && runLines == 0) {
        fitsAfterFirst += subsets;
        if (fitsAfterFirst >= (uint64_t{1} << n) / 8 && n >= 2 * throughRunLines) {
          std::vector<uint32_t> single(static_cast<std::size_t>(n));
          for (int a = 0; a < n; ++a) single[static_cast<std::size_t>(a)] = 1u << first[static_cast<std::size_t>(a)];
          // the key that reads output j0 from source q0
          through.emplace(src, table, std::move(single), q0 ^ sourceOfLines(first, n, j0));
        }
      }
      sigma[static_cast<std::size_t>(i)] = m;
      order[static_cast<std::size_t>(depth)] = i;
      usedSource |= 1u << m;
      wired |= 1u << i;
      if (!lastLine) {
        const auto& c0 = cost0[static_cast<std::size_t>(depth)];
        const auto& c1 = cost1[static_cast<std::size_t>(depth)];
        auto& next0 = cost0[static_cast<std::size_t>(depth) + 1];
        auto& next1 = cost1[static_cast<std::size_t>(depth) + 1];
        for (int i2 = 0; i2 < n; ++i2) {
          if (wired >> i2 & 1u) continue;
          const uint32_t jj = j0 ^ ((1u << i2) | (1u << i));
          for (int m2 = 0; m2 < n; ++m2) {
            if (usedSource >> m2 & 1u) continue;
            const std::size_t at = static_cast<std::size_t>(i2 * n + m2);
            const uint32_t qq = q0 ^ ((1u << m2) | (1u << m));
            next0[at] = c0[at] + differ(converted(qq), ref[jj]);
            next1[at] = c1[at] + differ(converted(all ^ qq), ref[all ^ jj]);
          }
        }
      }
      search(depth + 1, n0, n1);
      usedSource &= ~(1u << m);
      wired &= ~(1u << i);
    }
  }
};

// A wide budget: the same two faces, but the output lines are wired from
// the highest down, so each face samples the whole image evenly (a worn run
// of bytes spoils few of its addresses), and at each line only the partial
// wirings with the fewest mismatches on their faces are followed. A right
// wiring mismatches about as often as the reference is worn, a wrong line
// on almost every address it adds, so the right one stays among the best
// while wrong ones drop out; the faces are small only for the first lines,
// where every wiring is kept.
template <class W>
struct BeamSearch {
  std::span<const W> src;
  std::span<const W> ref;
  const std::vector<W>* table = nullptr;
  const std::vector<char>* allowed = nullptr;  // n * n; empty: every pair
  int n = 0;
  uint64_t budget = 0;
  uint32_t j0 = 0, q0 = 0;
  uint64_t workPerLine = narrowedWorkPerLine;
  uint64_t steps = 0;
  uint64_t work = 0;        // addresses compared
  double rate = 1;          // the budget's share of the image's bytes
  double bytesPerWord = 1;

  struct Partial {
    LineMap sigma{};
    uint32_t usedSource = 0;
    uint64_t m0 = 0, m1 = 0;
  };

  W converted(uint32_t q) const { return (*table)[src[q]]; }

  // Complete wirings within the budget, the fewest mismatches first.
  std::vector<std::pair<LineMap, uint64_t>> run() {
    const uint32_t all = static_cast<uint32_t>((uint64_t{1} << n) - 1);
    std::vector<Partial> beam(1);
    beam[0].m0 = differ(converted(q0), ref[j0]);
    beam[0].m1 = differ(converted(all ^ q0), ref[all ^ j0]);
    if (beam[0].m0 > budget || beam[0].m1 > budget) return {};
    for (int depth = 0; depth < n && !beam.empty(); ++depth) {
      const int i = n - 1 - depth;
      const bool lastLine = depth + 1 == n;
      const uint64_t cost = saturatingMul(static_cast<uint64_t>(n - depth), uint64_t{2} << depth);
      const std::size_t width = static_cast<std::size_t>(std::clamp<uint64_t>(workPerLine / cost, narrowedWidthMin, narrowedWidthMax));
      std::vector<Partial> next;
      for (const Partial& from : beam) {
        for (int m = 0; m < n; ++m) {
          if (from.usedSource >> m & 1u) continue;
          if (allowed != nullptr && !allowed->empty() && !(*allowed)[static_cast<std::size_t>(i * n + m)]) continue;
          ++steps;
          uint64_t n0 = from.m0, n1 = from.m1;
          // the addresses line i adds: j0 ^ 2^i ^ x for x over the lines above i
          const uint32_t subsets = 1u << depth;
          uint32_t j = j0 ^ (1u << i), q = q0 ^ (1u << m);
          work += subsets;
          const bool fits = facesFit([this](uint32_t at) { return converted(at); }, ref, all, j, q, subsets, lastLine,
                                     budget, n0, n1, [&](uint32_t step, uint32_t& jj, uint32_t& qq) {
                                       const int line = n - 1 - std::countr_zero(step);
                                       jj ^= 1u << line;
                                       qq ^= 1u << from.sigma[static_cast<std::size_t>(line)];
                                     });
          if (!fits) continue;
          Partial p = from;
          p.sigma[static_cast<std::size_t>(i)] = m;
          p.usedSource |= 1u << m;
          p.m0 = n0;
          p.m1 = n1;
          next.push_back(p);
        }
      }
      // Once the faces are large, a wiring that mismatches on them well above
      // the budget's share of the image will not come back below it.
      const double sample = static_cast<double>(uint64_t{4} << depth) * bytesPerWord;
      if (!lastLine && sample >= 1024 && rate < 1) {
        const double most = rate * sample + 4 * std::sqrt(rate * sample) + 16;
        std::erase_if(next, [&](const Partial& p) { return static_cast<double>(p.m0 + p.m1) > most; });
      }
      auto better = [](const Partial& a, const Partial& b) { return a.m0 + a.m1 < b.m0 + b.m1; };
      if (next.size() > width) {
        std::nth_element(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(width), next.end(), better);
        next.resize(width);
      }
      beam = std::move(next);
    }
    std::sort(beam.begin(), beam.end(), [](const Partial& a, const Partial& b) { return a.m0 < b.m0; });
    std::vector<std::pair<LineMap, uint64_t>> out;
    for (const Partial& p : beam) out.push_back({p.sigma, p.m0});
    return out;
  }
};

// For each address line, the histogram of the XOR of the two words on either
// side of it (2^(n-1) pairs). An address permutation carries the pairs across
// output line i to the pairs across its source line, and a data map maps the
// XOR values as it maps words; a differing word changes one pair per line. So
// output line i can be wired to source line m only if the histograms lie
// within twice the budget. With an exact reference the search needs no such
// filter; with a budget it stops wrong lines long before budget + 1 of their
// addresses have been seen to differ.
template <class W>
std::vector<std::vector<uint32_t>> pairHistograms(std::span<const W> words, int n, int w) {
  std::vector<std::vector<uint32_t>> hist(static_cast<std::size_t>(n), std::vector<uint32_t>(std::size_t{1} << w, 0));
  const std::size_t size = std::size_t{1} << n;
  for (int i = 0; i < n; ++i) {
    const std::size_t bit = std::size_t{1} << i;
    auto& h = hist[static_cast<std::size_t>(i)];
    for (std::size_t base = 0; base < size; base += 2 * bit)
      for (std::size_t j = base; j < base + bit; ++j) ++h[static_cast<std::size_t>(words[j] ^ words[j + bit])];
  }
  return hist;
}

}  // namespace solve_parts
