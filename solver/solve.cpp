#include "solver/solve.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "solver/wiring_lists.h"

// Inside the solver a data map is d[t] = the source bit carried to output
// bit t, and an address map is sigma[i] = the source line that output line i
// is wired to: p(2^i) = 2^sigma[i], so p(j) is the union of 2^sigma[i] over
// the bits i of j. The lists of ConversionSettings are made only for the
// solutions.

namespace {

using DataMap = std::array<int, 16>;
using LineMap = std::array<int, 32>;

constexpr uint64_t saturated = std::numeric_limits<uint64_t>::max() / 4;

uint64_t saturatingMul(uint64_t a, uint64_t b) {
  if (a == 0 || b == 0) return 0;
  if (a > saturated / b) return saturated;
  return a * b;
}

uint64_t factorial(int k) {
  uint64_t f = 1;
  for (int i = 2; i <= k; ++i) f = saturatingMul(f, static_cast<uint64_t>(i));
  return f;
}

uint32_t mapWord(uint32_t v, const DataMap& d, int w) {
  uint32_t out = 0;
  for (int t = 0; t < w; ++t) out |= ((v >> d[t]) & 1u) << t;
  return out;
}

uint32_t differ(uint8_t a, uint8_t b) { return a != b ? 1u : 0u; }
uint32_t differ(uint16_t a, uint16_t b) {
  const unsigned x = static_cast<unsigned>(a ^ b);
  return ((x & 0xFFu) != 0 ? 1u : 0u) + ((x >> 8) != 0 ? 1u : 0u);
}

std::vector<uint16_t> wordsOf(std::span<const uint8_t> bytes, bool bigEndian) {
  std::vector<uint16_t> words(bytes.size() / 2);
  for (std::size_t k = 0; k < words.size(); ++k) {
    const unsigned first = bytes[2 * k], second = bytes[2 * k + 1];
    words[k] = static_cast<uint16_t>(bigEndian ? (first << 8) | second : first | (second << 8));
  }
  return words;
}


ConversionSettings settingsOf(const DataMap& d, const LineMap& sigma, const SolveRequest& request, int n,
                              uint32_t dataXor = 0, uint32_t addressXor = 0) {
  ConversionSettings s;
  s.dataLines = request.dataLines;
  s.bigEndian = request.bigEndian;
  s.dataStage = true;
  s.dataMap = dataList(d, request.dataLines);
  s.addressStage = true;
  s.addressMap = addressList(sigma, n);
  s.dataXor = dataXor;
  s.addressXor = addressXor;
  return s;
}

// p(j) of the solver's line map.
uint32_t sourceOf(const LineMap& sigma, int n, uint32_t j) {
  uint32_t q = 0;
  for (int i = 0; i < n; ++i)
    if (j >> i & 1u) q |= 1u << sigma[static_cast<std::size_t>(i)];
  return q;
}

// --- The definition, checked directly --------------------------------------

// p(j) from an address list, A(n-1) first, in two halves of j.
struct SourceAddresses {
  std::vector<uint32_t> low, high;
  int lowBits = 0;
  SourceAddresses(const std::vector<int>& list) {
    const int n = static_cast<int>(list.size());
    std::vector<uint32_t> single(static_cast<std::size_t>(n), 0);
    for (int k = 0; k < n; ++k) {
      const int line = list[static_cast<std::size_t>(k)];
      if (line >= 0 && line < n) single[static_cast<std::size_t>(line)] |= 1u << (n - 1 - k);
    }
    lowBits = n / 2;
    const int highBits = n - lowBits;
    low.assign(std::size_t{1} << lowBits, 0);
    high.assign(std::size_t{1} << highBits, 0);
    for (uint32_t j = 0; j < low.size(); ++j)
      for (int i = 0; i < lowBits; ++i)
        if (j >> i & 1u) low[j] |= single[static_cast<std::size_t>(i)];
    for (uint32_t j = 0; j < high.size(); ++j)
      for (int i = 0; i < highBits; ++i)
        if (j >> i & 1u) high[j] |= single[static_cast<std::size_t>(lowBits + i)];
  }
  uint32_t operator()(uint32_t j) const { return low[j & ((1u << lowBits) - 1)] | high[j >> lowBits]; }
};

DataMap dataMapOf(const std::vector<int>& list) {
  DataMap d{};
  const int w = static_cast<int>(list.size());
  for (int k = 0; k < w; ++k) d[static_cast<std::size_t>(w - 1 - k)] = list[static_cast<std::size_t>(k)];
  return d;
}

std::optional<int> wordAddressBits(uint64_t bytes, int dataLines) {
  const uint64_t wordBytes = dataLines == 16 ? 2 : 1;
  if (bytes % wordBytes != 0) return std::nullopt;
  const uint64_t words = bytes / wordBytes;
  if (words < 2 || !std::has_single_bit(words)) return std::nullopt;
  const int n = std::countr_zero(words);
  if (n > 30) return std::nullopt;
  return n;
}

// --- Data maps from histograms ----------------------------------------------

struct WordStats {
  std::vector<uint64_t> hist;      // 2^w bins
  std::vector<uint32_t> present;   // values that occur
  std::array<uint64_t, 16> ones{};
  std::array<std::array<uint64_t, 16>, 16> both{};
};

template <class W>
WordStats statsOf(std::span<const W> words, int w) {
  WordStats s;
  s.hist.assign(std::size_t{1} << w, 0);
  for (W v : words) ++s.hist[v];
  for (uint32_t v = 0; v < s.hist.size(); ++v) {
    const uint64_t h = s.hist[v];
    if (h == 0) continue;
    s.present.push_back(v);
    for (int b = 0; b < w; ++b) {
      if (!(v >> b & 1u)) continue;
      s.ones[static_cast<std::size_t>(b)] += h;
      for (int c = 0; c < b; ++c)
        if (v >> c & 1u) s.both[static_cast<std::size_t>(b)][static_cast<std::size_t>(c)] += h;
    }
  }
  for (int b = 0; b < w; ++b)
    for (int c = 0; c < b; ++c)
      s.both[static_cast<std::size_t>(c)][static_cast<std::size_t>(b)] =
          s.both[static_cast<std::size_t>(b)][static_cast<std::size_t>(c)];
  return s;
}

uint64_t absDiff(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

// Source bits that are equal in every scrambled word are twins: any
// exchange among them gives the same converted image, so the search takes
// one representative (twins in increasing order) and the listing expands it.
std::array<int, 16> twinLeaders(const WordStats& s, int w) {
  std::array<int, 16> leader{};
  for (int b = 0; b < w; ++b) {
    leader[static_cast<std::size_t>(b)] = b;
    for (int c = 0; c < b; ++c) {
      bool same = true;
      for (uint32_t v : s.present)
        if (((v >> b) ^ (v >> c)) & 1u) {
          same = false;
          break;
        }
      if (same) {
        leader[static_cast<std::size_t>(b)] = leader[static_cast<std::size_t>(c)];
        break;
      }
    }
  }
  return leader;
}

// Every representative data map whose converted histogram lies within the
// budget of the reference's: a differing word moves one count from one bin
// to another (L1 distance 2), one bit count and one pair count by one. With
// XOR keys each output bit may also carry its source bit inverted: its bit
// count is then the words less the source bit's, and its pair counts follow.
struct DataMapSearch {
  const WordStats& s;
  const WordStats& r;
  int w;
  uint64_t slack;
  std::array<int, 16> leader;
  std::function<bool(const DataMap&, uint32_t, uint64_t)> found;  // map, data XOR, histogram distance; false: stop
  bool allowXor = false;
  uint64_t words = 0;
  DataMap d{};
  uint32_t x = 0;
  unsigned used = 0;
  std::vector<uint64_t> mapped;
  bool stopped = false;
  // A wide slack lets most of the w! maps through the counts: the search
  // stops after this many steps (16 data lines).
  uint64_t stepCap = std::numeric_limits<uint64_t>::max();
  uint64_t steps = 0;

  uint64_t histogramDistance() {
    if (mapped.empty()) mapped.assign(s.hist.size(), 0);
    uint64_t distance = 0;
    for (uint32_t v : s.present) mapped[mapWord(v, d, w) ^ x] = s.hist[v];
    for (uint32_t v : r.present) distance += absDiff(mapped[v], r.hist[v]);
    for (uint32_t v : s.present) {
      const uint32_t m = mapWord(v, d, w) ^ x;
      if (r.hist[m] == 0) distance += mapped[m];
      mapped[m] = 0;
    }
    return distance;
  }

  uint64_t ones(int b, bool inverted) const {
    const uint64_t o = s.ones[static_cast<std::size_t>(b)];
    return inverted ? words - o : o;
  }

  uint64_t both(int b, bool xb, int c, bool xc) const {
    const uint64_t bc = s.both[static_cast<std::size_t>(b)][static_cast<std::size_t>(c)];
    const uint64_t ob = s.ones[static_cast<std::size_t>(b)], oc = s.ones[static_cast<std::size_t>(c)];
    if (!xb && !xc) return bc;
    if (xb && !xc) return oc - bc;
    if (!xb && xc) return ob - bc;
    return words - ob - oc + bc;
  }

  // The histograms of the first t output bits alone: a differing word moves
  // at most one count there too, so they lie within the budget as well.
  std::vector<int64_t> projected;
  bool projectionFits(int t) {
    const std::size_t bins = std::size_t{1} << t;
    steps += (s.present.size() + r.present.size()) * static_cast<uint64_t>(t) / 32 + bins / 32;
    projected.assign(bins, 0);
    const uint32_t low = static_cast<uint32_t>(bins - 1);
    for (uint32_t v : r.present) projected[v & low] += static_cast<int64_t>(r.hist[v]);
    for (uint32_t v : s.present) {
      uint32_t m = 0;
      for (int u = 0; u < t; ++u) m |= ((v >> d[static_cast<std::size_t>(u)]) & 1u) << u;
      projected[(m ^ x) & low] -= static_cast<int64_t>(s.hist[v]);
    }
    uint64_t distance = 0;
    for (int64_t c : projected) distance += static_cast<uint64_t>(c < 0 ? -c : c);
    return distance <= 2 * slack;
  }

  void run(int t) {
    if (stopped) return;
    if (++steps > stepCap) {
      stopped = true;
      return;
    }
    if (slack > 0 && t >= 3 && t < w && t <= 8 && !projectionFits(t)) return;
    if (t == w) {
      const uint64_t distance = histogramDistance();
      if (distance <= 2 * slack && !found(d, x, distance)) stopped = true;
      return;
    }
    // The choices nearest in bit and pair counts first: a search cut short
    // by its step cap has then seen the maps closest to the reference's.
    std::array<std::pair<uint64_t, int>, 32> choices{};
    int count = 0;
    for (int b = 0; b < w; ++b) {
      if (used >> b & 1u) continue;
      bool earlierTwinFree = false;
      for (int c = 0; c < b; ++c)
        if (leader[static_cast<std::size_t>(c)] == leader[static_cast<std::size_t>(b)] && !(used >> c & 1u))
          earlierTwinFree = true;
      if (earlierTwinFree) continue;
      for (int inverted = 0; inverted <= (allowXor ? 1 : 0); ++inverted) {
        uint64_t cost = absDiff(r.ones[static_cast<std::size_t>(t)], ones(b, inverted != 0));
        if (cost > slack) continue;
        bool fits = true;
        for (int u = 0; u < t && fits; ++u) {
          const uint64_t pair = absDiff(r.both[static_cast<std::size_t>(t)][static_cast<std::size_t>(u)],
                                        both(b, inverted != 0, d[static_cast<std::size_t>(u)], (x >> u & 1u) != 0));
          if (pair > slack) fits = false;
          cost += pair;
        }
        if (fits) choices[static_cast<std::size_t>(count++)] = {cost, b * 2 + inverted};
      }
    }
    std::sort(choices.begin(), choices.begin() + count);
    for (int k = 0; k < count && !stopped; ++k) {
      const int b = choices[static_cast<std::size_t>(k)].second / 2;
      const bool inverted = choices[static_cast<std::size_t>(k)].second % 2 != 0;
      d[static_cast<std::size_t>(t)] = b;
      if (inverted) x |= 1u << t;
      used |= 1u << b;
      run(t + 1);
      used &= ~(1u << b);
      x &= ~(1u << t);
    }
  }
};

// All data maps that differ from d only by exchanges among twins.
void expandTwins(const DataMap& d, int w, const std::array<int, 16>& leader, int t, unsigned used, DataMap& out,
                 const std::function<bool(const DataMap&)>& each, bool& stopped) {
  if (stopped) return;
  if (t == w) {
    if (!each(out)) stopped = true;
    return;
  }
  const int lead = leader[static_cast<std::size_t>(d[static_cast<std::size_t>(t)])];
  for (int b = 0; b < w && !stopped; ++b) {
    if ((used >> b & 1u) || leader[static_cast<std::size_t>(b)] != lead) continue;
    out[static_cast<std::size_t>(t)] = b;
    expandTwins(d, w, leader, t + 1, used | (1u << b), out, each, stopped);
  }
}

uint64_t twinCount(const std::array<int, 16>& leader, int w) {
  std::array<int, 16> size{};
  for (int b = 0; b < w; ++b) ++size[static_cast<std::size_t>(leader[static_cast<std::size_t>(b)])];
  uint64_t count = 1;
  for (int b = 0; b < w; ++b) count = saturatingMul(count, factorial(size[static_cast<std::size_t>(b)]));
  return count;
}

// --- Address lines against a reference ---------------------------------------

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
      for (uint32_t step = 0;; ) {
        n0 += differ(converted(q), ref[j]);
        if (!lastLine) n1 += differ(converted(all ^ q), ref[all ^ j]);
        if (n0 > budget || n1 > budget) {
          fits = false;
          break;
        }
        if (++step == subsets) break;
        const int line = order[static_cast<std::size_t>(std::countr_zero(step))];
        j ^= 1u << line;
        q ^= 1u << sigma[static_cast<std::size_t>(line)];
      }
      if (!fits) continue;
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
  uint64_t workPerLine = uint64_t{1} << 21;  // addresses compared for one line at most, roughly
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
      const std::size_t width = static_cast<std::size_t>(std::clamp<uint64_t>(workPerLine / cost, 16, 1024));
      std::vector<Partial> next;
      for (const Partial& from : beam) {
        for (int m = 0; m < n; ++m) {
          if (from.usedSource >> m & 1u) continue;
          if (allowed != nullptr && !allowed->empty() && !(*allowed)[static_cast<std::size_t>(i * n + m)]) continue;
          ++steps;
          uint64_t n0 = from.m0, n1 = from.m1;
          bool fits = true;
          // the addresses line i adds: j0 ^ 2^i ^ x for x over the lines above i
          const uint32_t subsets = 1u << depth;
          uint32_t j = j0 ^ (1u << i), q = q0 ^ (1u << m);
          work += subsets;
          for (uint32_t step = 0;;) {
            n0 += differ(converted(q), ref[j]);
            if (!lastLine) n1 += differ(converted(all ^ q), ref[all ^ j]);
            if (n0 > budget || n1 > budget) {
              fits = false;
              break;
            }
            if (++step == subsets) break;
            const int line = n - 1 - std::countr_zero(step);
            j ^= 1u << line;
            q ^= 1u << from.sigma[static_cast<std::size_t>(line)];
          }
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

// --- Known bytes -----------------------------------------------------------

struct KnownWord {
  uint32_t address = 0;
  uint16_t mask = 0;   // output bits known
  uint16_t value = 0;
};

// Perfect matching of output data bits onto source data bits within their
// domains: whether one exists (augmenting paths; w is at most 16).
bool augment(const std::array<uint16_t, 16>& dom, int w, int out, unsigned& seen, std::array<int, 16>& owner) {
  for (int b = 0; b < w; ++b) {
    if (!(dom[static_cast<std::size_t>(out)] >> b & 1u) || (seen >> b & 1u)) continue;
    seen |= 1u << b;
    if (owner[static_cast<std::size_t>(b)] < 0 || augment(dom, w, owner[static_cast<std::size_t>(b)], seen, owner)) {
      owner[static_cast<std::size_t>(b)] = out;
      return true;
    }
  }
  return false;
}

bool matchingExists(const std::array<uint16_t, 16>& dom, int w) {
  // Known whole words keep the domains a partition: output bits in groups
  // that share one domain, as many bits as the domain has. Then a group with
  // more bits than its domain is the only way to fail, and the rest is sure.
  bool partition = true;
  uint32_t seenDomains = 0;
  for (int t = 0; t < w; ++t) {
    const uint16_t d = dom[static_cast<std::size_t>(t)];
    int sharing = 0;
    bool first = true;
    for (int u = 0; u < w; ++u) {
      if (dom[static_cast<std::size_t>(u)] != d) continue;
      ++sharing;
      if (u < t) first = false;
    }
    const int size = std::popcount(static_cast<unsigned>(d));
    if (sharing > size) return false;
    if (sharing < size || (first && (seenDomains & d) != 0)) partition = false;
    if (first) seenDomains |= d;
  }
  if (partition) return true;
  std::array<int, 16> owner;
  owner.fill(-1);
  for (int t = 0; t < w; ++t) {
    unsigned seen = 0;
    if (!augment(dom, w, t, seen, owner)) return false;
  }
  return true;
}

// Picks, known word after known word, the source address q it is read from.
// Choosing q for a splits every group of output lines into those set in the
// address and the rest, and the paired group of source lines likewise by q;
// the groups stay paired and of equal size, and the address maps that fit
// every choice so far are exactly the bijections within the groups. The
// data map is kept as the set of source bits each output bit may carry.
struct KnownSearch {
  std::function<uint32_t(uint32_t)> sourceWord;
  int n = 0, w = 0;
  std::vector<KnownWord> known;
  uint64_t steps = 0;
  std::function<bool(const LineMap&, const DataMap&, uint32_t)> found;  // maps and data XOR; false: stop
  bool stopped = false;
  bool allowXor = false;

  // For each output bit the source bits it may carry as they are (low 16
  // bits) and inverted (high 16 bits, with XOR keys only).
  using Domains = std::array<uint32_t, 16>;

  std::array<uint16_t, 16> unionOf(const Domains& dom) const {
    std::array<uint16_t, 16> u{};
    for (int t = 0; t < w; ++t)
      u[static_cast<std::size_t>(t)] = static_cast<uint16_t>(dom[static_cast<std::size_t>(t)] | dom[static_cast<std::size_t>(t)] >> 16);
    return u;
  }

  struct Group {
    uint32_t out = 0, src = 0;
  };

  static constexpr uint64_t enumerateBelow = 1024;

  bool restrictData(Domains& dom, const KnownWord& k, uint32_t u) const {
    const uint32_t full = (1u << w) - 1;
    for (int t = 0; t < w; ++t) {
      if (!(k.mask >> t & 1u)) continue;
      const uint32_t same = (k.value >> t & 1u) ? (u & full) : (~u & full);
      dom[static_cast<std::size_t>(t)] &= same | ((~same & full) << 16);
      if (dom[static_cast<std::size_t>(t)] == 0) return false;
    }
    return matchingExists(unionOf(dom), w);
  }

  static uint64_t binomial(int a, int b) {
    uint64_t r = 1;
    for (int k = 1; k <= b; ++k) r = r * static_cast<uint64_t>(a - b + k) / static_cast<uint64_t>(k);
    return r;
  }

  static uint64_t addressChoices(const std::vector<Group>& groups, uint32_t a) {
    uint64_t count = 1;
    for (const Group& g : groups)
      count = saturatingMul(count, binomial(std::popcount(g.src), std::popcount(g.out & a)));
    return count;
  }

  // Every q the groups allow for address a, each handed to each(q).
  template <class F>
  static void addressCandidates(const std::vector<Group>& groups, uint32_t a, std::size_t g, uint32_t q, F& each,
                                bool& stop) {
    if (stop) return;
    if (g == groups.size()) {
      if (!each(q)) stop = true;
      return;
    }
    const int want = std::popcount(groups[g].out & a);
    pickBits(groups[g].src, std::popcount(groups[g].src), want, q, [&](uint32_t withThese) {
      addressCandidates(groups, a, g + 1, withThese, each, stop);
      return !stop;
    });
  }

  // Every subset of `from` (which has `have` bits) with `want` bits, added to acc.
  template <class F>
  static bool pickBits(uint32_t from, int have, int want, uint32_t acc, F&& each) {
    if (want == 0) return each(acc);
    if (have < want) return true;
    const uint32_t low = from & (~from + 1);
    if (!pickBits(from ^ low, have - 1, want - 1, acc | low, each)) return false;
    return pickBits(from ^ low, have - 1, want, acc, each);
  }

  static std::vector<Group> split(const std::vector<Group>& groups, uint32_t a, uint32_t q) {
    std::vector<Group> out;
    for (const Group& g : groups) {
      if (g.out & a) out.push_back({g.out & a, g.src & q});
      if (g.out & ~a) out.push_back({g.out & ~a, g.src & ~q});
    }
    return out;
  }

  void run() {
    const uint32_t lines = static_cast<uint32_t>((uint64_t{1} << n) - 1);
    Domains dom{};
    const uint32_t full = (1u << w) - 1;
    for (int t = 0; t < w; ++t) dom[static_cast<std::size_t>(t)] = full | (allowXor ? full << 16 : 0);
    std::vector<char> done(known.size(), 0);
    search({{lines, lines}}, dom, done, known.size());
  }

  void search(const std::vector<Group>& groups, const Domains& dom, std::vector<char>& done,
              std::size_t left) {
    if (stopped) return;
    ++steps;
    if (left == 0) {
      leaf(groups, dom);
      return;
    }
    // The known word with the fewest choices. Those with few address choices
    // are tried on the data map too, in order of their address choices and
    // only until they cannot beat the best so far; one with none ends this
    // branch.
    std::vector<std::pair<uint64_t, std::size_t>> byChoices;
    for (std::size_t k = 0; k < known.size(); ++k)
      if (!done[k]) byChoices.push_back({addressChoices(groups, known[k].address), k});
    std::sort(byChoices.begin(), byChoices.end());
    std::size_t best = byChoices.front().second;
    uint64_t bestCount = std::numeric_limits<uint64_t>::max();
    for (auto [count, k] : byChoices) {
      if (count > enumerateBelow) {
        if (count < bestCount) {
          bestCount = count;
          best = k;
        }
        break;
      }
      uint64_t fitting = 0;
      const uint64_t enough = std::max<uint64_t>(1, std::min(bestCount, count));
      bool stop = false;
      auto tryQ = [&](uint32_t q) {
        Domains d2 = dom;
        if (restrictData(d2, known[k], sourceWord(q))) ++fitting;
        return fitting < enough;
      };
      addressCandidates(groups, known[k].address, 0, 0, tryQ, stop);
      if (fitting == 0) return;
      if (fitting < bestCount) {
        bestCount = fitting;
        best = k;
      }
    }
    const KnownWord& k = known[best];
    done[best] = 1;
    bool stop = false;
    auto branch = [&](uint32_t q) {
      Domains d2 = dom;
      if (restrictData(d2, k, sourceWord(q))) search(split(groups, k.address, q), d2, done, left - 1);
      return !stopped;
    };
    addressCandidates(groups, k.address, 0, 0, branch, stop);
    done[best] = 0;
  }

  void leaf(const std::vector<Group>& groups, const Domains& dom) {
    LineMap sigma{};
    std::vector<std::pair<int, uint32_t>> lines;  // output line, the source lines of its group
    for (const Group& g : groups)
      for (int i = 0; i < n; ++i)
        if (g.out >> i & 1u) lines.push_back({i, g.src});
    std::function<void(std::size_t, uint32_t)> wire = [&](std::size_t at, uint32_t used) {
      if (stopped) return;
      if (at == lines.size()) {
        DataMap d{};
        dataMaps(dom, 0, 0, sigma, d, 0);
        return;
      }
      const uint32_t free = lines[at].second & ~used;
      for (int m = 0; m < n && !stopped; ++m) {
        if (!(free >> m & 1u)) continue;
        sigma[static_cast<std::size_t>(lines[at].first)] = m;
        wire(at + 1, used | (1u << m));
      }
    };
    wire(0, 0);
  }

  void dataMaps(const Domains& dom, int t, unsigned used, const LineMap& sigma, DataMap& d, uint32_t x) {
    if (stopped) return;
    if (t == w) {
      if (!found(sigma, d, x)) stopped = true;
      return;
    }
    const std::array<uint16_t, 16> either = unionOf(dom);
    for (int b = 0; b < w && !stopped; ++b) {
      if (!(either[static_cast<std::size_t>(t)] >> b & 1u) || (used >> b & 1u)) continue;
      // keep only choices after which the remaining bits can still be matched
      std::array<uint16_t, 16> rest = either;
      for (int u = 0; u < t; ++u) rest[static_cast<std::size_t>(u)] = static_cast<uint16_t>(1u << d[static_cast<std::size_t>(u)]);
      rest[static_cast<std::size_t>(t)] = static_cast<uint16_t>(1u << b);
      for (int u = t + 1; u < w; ++u)
        rest[static_cast<std::size_t>(u)] &= static_cast<uint16_t>(~(used | (1u << b)));
      if (!matchingExists(rest, w)) continue;
      d[static_cast<std::size_t>(t)] = b;
      for (uint32_t inverted = 0; inverted < 2 && !stopped; ++inverted)
        if (dom[static_cast<std::size_t>(t)] >> (b + 16 * static_cast<int>(inverted)) & 1u)
          dataMaps(dom, t + 1, used | (1u << b), sigma, d, x | (inverted << t));
    }
  }
};

// Lines linked by exchanges that fit: a linked set in which every two may
// be exchanged is a group; elsewhere the pairs themselves are what holds.
void alikeOf(int count, const std::vector<std::pair<int, int>>& alike, std::vector<std::vector<int>>& groups,
             std::vector<std::pair<int, int>>& pairs) {
  std::vector<int> root(static_cast<std::size_t>(count));
  for (int k = 0; k < count; ++k) root[static_cast<std::size_t>(k)] = k;
  std::function<int(int)> find = [&](int k) {
    while (root[static_cast<std::size_t>(k)] != k) k = root[static_cast<std::size_t>(k)];
    return k;
  };
  for (auto [a, b] : alike) root[static_cast<std::size_t>(find(b))] = find(a);
  std::map<int, std::vector<int>> byRoot;
  for (int k = 0; k < count; ++k) byRoot[find(k)].push_back(k);
  for (auto& [r, members] : byRoot) {
    if (members.size() < 2) continue;
    std::size_t linked = 0;
    for (auto [a, b] : alike)
      if (find(a) == r) ++linked;
    if (linked == members.size() * (members.size() - 1) / 2) {
      groups.push_back(members);
      continue;
    }
    for (auto [a, b] : alike)
      if (find(a) == r) pairs.push_back({a, b});
  }
  std::sort(pairs.begin(), pairs.end());
}

// --- The two modes -----------------------------------------------------------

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


struct DataCandidate {
  DataMap d{};
  uint32_t x = 0;         // data XOR
  uint64_t distance = 0;  // L1 distance of the converted histogram from the reference's
};

// One reference against one dump, as words; ignore holds the converted
// lines left out (the caller cleared them on both sides). Solutions are
// checked on the request's own bytes with those lines left out.
template <class W>
struct ReferenceSolver {
  std::span<const W> src, ref;
  const SolveRequest& request;
  int n, w;
  uint32_t ignore;
  uint64_t words;
  WordStats s, r;
  std::array<int, 16> leader;
  std::vector<std::vector<uint32_t>> srcPairs, refPairs;
  uint64_t narrowedWork = 0;  // addresses compared by the narrowed search

  ReferenceSolver(std::span<const W> src_, std::span<const W> ref_, const SolveRequest& request_, int n_,
                  uint32_t ignore_)
      : src(src_), ref(ref_), request(request_), n(n_), w(request_.dataLines), ignore(ignore_),
        words(src_.size()), s(statsOf(src_, w)), r(statsOf(ref_, w)), leader(twinLeaders(s, w)) {}

  std::vector<DataCandidate> dataCandidates(uint64_t slack, std::size_t cap, bool& capped,
                                            uint64_t stepCap = uint64_t{1} << 20) {
    std::vector<DataCandidate> out;
    DataMapSearch search{s, r, w, slack, leader, {}, request.xorKeys, words, {}, 0, 0, {}, false, 0, 0, {}};
    search.stepCap = stepCap;
    search.found = [&](const DataMap& d, uint32_t x, uint64_t distance) {
      out.push_back({d, x, distance});
      return out.size() < cap;
    };
    search.run(0);
    capped = search.stopped;
    std::stable_sort(out.begin(), out.end(),
                     [](const DataCandidate& a, const DataCandidate& b) { return a.distance < b.distance; });
    return out;
  }

  std::vector<W> tableOf(const DataCandidate& c) const {
    std::vector<W> table(std::size_t{1} << w);
    for (uint32_t v = 0; v < table.size(); ++v) table[v] = static_cast<W>(mapWord(v, c.d, w) ^ c.x);
    return table;
  }

  // With an address XOR key p(0) is not 0: the search is anchored at an
  // output address j0 whose pair of words (at j0 and its complement) is
  // rare in the dump, once for each source address q0 that holds the pair.
  // A worn reference may have worn the anchor: a second one is taken too.
  std::vector<std::pair<uint32_t, uint32_t>> anchors(const std::vector<W>& table, uint64_t budget) const {
    if (!request.xorKeys) return {{0, 0}};
    const uint32_t all = static_cast<uint32_t>(words - 1);
    auto key = [&](W a, W b) { return (static_cast<uint64_t>(a) << 16) | b; };
    std::vector<uint64_t> keys(words);
    for (uint32_t q = 0; q < words; ++q) keys[q] = key(table[src[q]], table[src[all ^ q]]);
    std::vector<uint64_t> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    auto countOf = [&](uint64_t k) {
      const auto range = std::equal_range(sorted.begin(), sorted.end(), k);
      return static_cast<uint64_t>(range.second - range.first);
    };
    std::vector<std::pair<uint64_t, uint32_t>> byCount;  // (sources, j0)
    for (uint32_t j = 0; j < words; ++j) {
      if (j > (all ^ j)) continue;
      const uint64_t c = countOf(key(ref[j], ref[all ^ j]));
      if (c > 0) byCount.push_back({c, j});
    }
    std::sort(byCount.begin(), byCount.end());
    std::vector<std::pair<uint32_t, uint32_t>> out;
    const std::size_t anchorsWanted = budget > 0 ? 2 : 1;
    for (std::size_t k = 0; k < byCount.size() && k < anchorsWanted; ++k) {
      const uint32_t j0 = byCount[k].second;
      const uint64_t want = key(ref[j0], ref[all ^ j0]);
      for (uint32_t q = 0; q < words && out.size() < 256 * (k + 1); ++q)
        if (keys[q] == want) out.push_back({j0, q});
    }
    return out;
  }

  std::vector<char> allowedOf(const DataCandidate& c, uint64_t budget) {
    if (budget == 0) return {};
    if (srcPairs.empty()) {
      srcPairs = pairHistograms(src, n, w);
      refPairs = pairHistograms(ref, n, w);
    }
    std::vector<char> allowed(static_cast<std::size_t>(n) * static_cast<std::size_t>(n), 0);
    for (int i = 0; i < n; ++i)
      for (int m = 0; m < n; ++m) {
        const auto& hr = refPairs[static_cast<std::size_t>(i)];
        const auto& hs = srcPairs[static_cast<std::size_t>(m)];
        uint64_t distance = 0;
        // the XOR of two words does not see the data XOR key
        for (uint32_t v = 0; v < hs.size() && distance <= 2 * budget; ++v)
          distance += absDiff(hs[v], hr[mapWord(v, c.d, w)]);
        allowed[static_cast<std::size_t>(i * n + m)] = distance <= 2 * budget;
      }
    return allowed;
  }

  struct Wiring {
    LineMap sigma{};
    uint64_t mismatches = 0;
    uint32_t addressXor = 0;
  };

  // The address wirings that fit with one data map, at most `most` of them
  // when the search is exact; narrowed when the budget was too wide for it.
  std::vector<Wiring> wirings(const DataCandidate& c, uint64_t budget, uint64_t most, bool& narrowed,
                              uint64_t& steps, bool exactFirst = true) {
    const std::vector<W> table = tableOf(c);
    const std::vector<char> allowed = allowedOf(c, budget);
    std::vector<Wiring> out;
    std::set<std::pair<LineMap, uint32_t>> seen;
    auto keep = [&](const LineMap& sigma, uint64_t mismatches, uint32_t j0, uint32_t q0) {
      const uint32_t key = q0 ^ sourceOf(sigma, n, j0);
      if (seen.insert({sigma, key}).second) out.push_back({sigma, mismatches, key});
    };
    for (auto [j0, q0] : anchors(table, budget)) {
      bool exactDone = false;
      if (exactFirst) {
        AddressSearch<W> search;
        search.src = src;
        search.ref = ref;
        search.table = table;
        search.n = n;
        search.budget = budget;
        search.allowed = allowed;
        search.j0 = j0;
        search.q0 = q0;
        if (budget > 0) search.workCap = (uint64_t{16} << n) + (uint64_t{1} << 22);
        std::vector<std::pair<LineMap, uint64_t>> found;
        search.found = [&](const LineMap& sigma, uint64_t mismatches) {
          found.push_back({sigma, mismatches});
          return found.size() < most;
        };
        search.run();
        steps += search.steps;
        if (!search.aborted) {
          for (const auto& [sigma, mismatches] : found) keep(sigma, mismatches, j0, q0);
          exactDone = true;
        }
      }
      if (!exactDone) {
        narrowed = true;
        BeamSearch<W> beam;
        beam.src = src;
        beam.ref = ref;
        beam.table = &table;
        beam.allowed = &allowed;
        beam.n = n;
        beam.budget = budget;
        beam.j0 = j0;
        beam.q0 = q0;
        beam.bytesPerWord = w == 16 ? 2 : 1;
        beam.rate = static_cast<double>(budget) / (static_cast<double>(words) * beam.bytesPerWord);
        for (const auto& [sigma, mismatches] : beam.run()) keep(sigma, mismatches, j0, q0);
        steps += beam.steps;
        narrowedWork += beam.work;
      }
    }
    std::stable_sort(out.begin(), out.end(), [](const Wiring& a, const Wiring& b) { return a.mismatches < b.mismatches; });
    return out;
  }

  void solve(uint64_t budget, SolveReport& report) {
    report.budget = budget;
    const uint64_t cap = static_cast<uint64_t>(request.limit) + 1;
    uint64_t count = 0;
    // The data maps in widening rings of histogram slack up to the budget,
    // the nearest first within each: with a wide budget the maps used lie
    // in an inner ring, and the outer ones (costly with 16 data lines) are
    // reached only while the work done is small.
    std::vector<uint64_t> slacks;
    for (uint64_t slack = 8; slack < budget; slack *= 4) slacks.push_back(slack);
    slacks.push_back(budget);
    std::set<std::pair<DataMap, uint32_t>> tried;
    const std::size_t most = w == 16 ? 20000 : 200000;
    uint64_t maps = 0;
    bool any = false;
    for (std::size_t ring = 0; ring < slacks.size() && count < cap; ++ring) {
      if (ring > 0 && report.narrowed && narrowedWork > (count > 0 ? uint64_t{1} << 27 : uint64_t{1} << 30)) {
        report.histogramMapsPartial = true;
        break;
      }
      bool capped = false;
      const std::vector<DataCandidate> candidates = dataCandidates(slacks[ring], most, capped);
      if (capped) report.histogramMapsPartial = true;
      any = any || !candidates.empty();
      std::vector<const DataCandidate*> fresh;
      for (const DataCandidate& c : candidates)
        if (tried.insert({c.d, c.x}).second) fresh.push_back(&c);
      maps += fresh.size();
      report.histogramMaps = saturatingMul(maps, twinCount(leader, w));
      for (std::size_t k = 0; k < fresh.size() && count < cap; ++k) {
        if (request.progress) request.progress(tried.size() - fresh.size() + k, tried.size());
        // A wide budget lets many data maps through the histograms, each
        // costing a narrowed search: once one solution is found and the
        // work done is well past a few searches (or with none, past a few
        // seconds), the maps further from the reference's histogram are
        // left untried.
        if (report.narrowed && narrowedWork > (count > 0 ? uint64_t{1} << 27 : uint64_t{1} << 30)) {
          report.dataMapsUntried += fresh.size() - k;
          report.histogramMapsPartial = report.histogramMapsPartial || ring + 1 < slacks.size();
          break;
        }
        const DataCandidate& c = *fresh[k];
        for (const Wiring& found : wirings(c, budget, cap - count, report.narrowed, report.searchSteps)) {
          DataMap each{};
          bool stopped = false;
          expandTwins(c.d, w, leader, 0, 0, each, [&](const DataMap& dm) {
            Solution solution{settingsOf(dm, found.sigma, request, n, c.x & ~ignore, found.addressXor), found.mismatches};
            if (count < static_cast<uint64_t>(request.limit)) {
              const uint64_t check =
                  differingBytesAfter(request.scrambled, request.reference, solution.settings, budget, ignore);
              if (check > budget) {
                ++report.discarded;
                return true;
              }
              solution.differingBytes = check;
              report.solutions.push_back(std::move(solution));
            }
            return ++count < cap;
          }, stopped);
          if (count >= cap) break;
        }
      }
    }
    const bool candidatesEmpty = !any;
    report.more = count >= cap;
    if (count == 0) report.failure = candidatesEmpty ? SolveFailure::histogramsDiffer : SolveFailure::noAddressMap;
    if (report.solutions.empty()) return;
    std::stable_sort(report.solutions.begin(), report.solutions.end(),
                     [](const Solution& a, const Solution& b) { return a.differingBytes < b.differingBytes; });
    alike(budget, report);
  }

  // The fewest differing bytes of any wiring seen, with no budget: data
  // maps in order of their histogram's distance from the reference's (half
  // of it is a lower bound of the bytes that differ), each wired by the
  // narrowed search within the best count so far, until the bound passes it.
  uint64_t closest() {
    const uint64_t unlimited = words * 2 + 1;
    uint64_t best = noCount;
    std::set<std::pair<DataMap, uint32_t>> tried;
    int evaluated = 0;
    for (uint64_t slack = 8; evaluated < 16; slack *= 2) {
      bool capped = false;
      const std::vector<DataCandidate> candidates = dataCandidates(slack, 4096, capped, uint64_t{1} << 17);
      for (const DataCandidate& c : candidates) {
        if (best != noCount && c.distance / 2 >= best) break;
        if (!tried.insert({c.d, c.x}).second) continue;
        if (++evaluated > 16) break;
        if (request.progress) request.progress(static_cast<uint64_t>(evaluated - 1), 16);
        if (best == 0) return 0;
        bool narrowed = false;
        uint64_t steps = 0;
        for (const Wiring& found : wirings(c, best == noCount ? unlimited : best - 1, 1, narrowed, steps, false)) {
          const ConversionSettings settings = settingsOf(c.d, found.sigma, request, n, c.x & ~ignore, found.addressXor);
          best = std::min(best, differingBytesAfter(request.scrambled, request.reference, settings, unlimited, ignore));
        }
      }
      if (slack >= words * 2 || (best != noCount && slack / 2 > best)) break;
    }
    return best;
  }

  // Which lines no data tells apart: exchanging two in the first solution
  // still fits the reference within the budget.
  void alike(uint64_t budget, SolveReport& report) const {
    const Solution& first = report.solutions.front();
    const DataMap d = dataMapOf(first.settings.dataMap);
    std::vector<W> table(std::size_t{1} << w);
    for (uint32_t v = 0; v < table.size(); ++v) table[v] = static_cast<W>(mapWord(v, d, w) ^ first.settings.dataXor);
    const SourceAddresses p(first.settings.addressMap);
    const uint32_t key = first.settings.addressXor;
    auto out = [&](uint32_t j) { return table[src[p(j) ^ key]]; };
    std::vector<std::pair<int, int>> pairs;
    for (int i1 = 0; i1 < n; ++i1)
      for (int i2 = i1 + 1; i2 < n; ++i2) {
        uint64_t base = 0, swapped = 0;
        bool within = true;
        const uint32_t others = uint32_t{1} << (n - 2);
        for (uint32_t rest = 0; rest < others && within; ++rest) {
          uint32_t j = rest;
          j = (j & ((1u << i1) - 1)) | ((j >> i1) << (i1 + 1));
          j = (j & ((1u << i2) - 1)) | ((j >> i2) << (i2 + 1));
          const uint32_t ja = j | (1u << i1), jb = j | (1u << i2);
          base += differ(out(ja), ref[ja]) + differ(out(jb), ref[jb]);
          swapped += differ(out(jb), ref[ja]) + differ(out(ja), ref[jb]);
          if (swapped > budget) within = false;
        }
        if (within && first.differingBytes - base + swapped <= budget) pairs.push_back({i1, i2});
      }
    alikeOf(n, pairs, report.addressLinesAlike, report.addressPairsAlike);
    pairs.clear();
    for (int t1 = 0; t1 < w; ++t1)
      for (int t2 = t1 + 1; t2 < w; ++t2) {
        if ((ignore >> t1 & 1u) || (ignore >> t2 & 1u)) continue;
        uint64_t mismatches = 0;
        for (std::size_t j = 0; j < words && mismatches <= budget; ++j) {
          uint32_t v = out(static_cast<uint32_t>(j));
          const uint32_t x = ((v >> t1) ^ (v >> t2)) & 1u;
          v ^= (x << t1) | (x << t2);
          mismatches += differ(static_cast<W>(v), ref[j]);
        }
        if (mismatches <= budget) pairs.push_back({t1, t2});
      }
    alikeOf(w, pairs, report.dataLinesAlike, report.dataPairsAlike);
  }
};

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
      for (uint64_t slack = 8; nearest == noCount; slack *= 2) {
        const std::vector<DataCandidate> c = solver.dataCandidates(slack, 64, capped, uint64_t{1} << 15);
        if (!c.empty()) nearest = c.front().distance;
        if (slack >= src.size()) break;
      }
      if (nearest != noCount) byDistance.push_back({nearest, t});
    }
  }
  if (have || !request.autoMismatch) return best;
  std::sort(byDistance.begin(), byDistance.end());
  for (std::size_t k = 0; k < byDistance.size() && k < 2; ++k) {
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

template <class W>
void solveFromKnown(std::span<const W> src, const std::vector<KnownWord>& known, const SolveRequest& request, int n,
                    SolveReport& report) {
  const int w = request.dataLines;
  const uint64_t cap = static_cast<uint64_t>(request.limit) + 1;
  uint64_t count = 0;
  auto solveFrom = [&](uint32_t j0, uint32_t q0, std::vector<KnownWord> words) {
    KnownSearch search;
    search.sourceWord = [&, q0](uint32_t q) { return static_cast<uint32_t>(src[q ^ q0]); };
    search.n = n;
    search.w = w;
    search.allowXor = request.xorKeys;
    for (KnownWord& k : words) k.address ^= j0;
    search.known = std::move(words);
    search.found = [&](const LineMap& sigma, const DataMap& d, uint32_t x) {
      Solution solution{settingsOf(d, sigma, request, n, x, q0 ^ sourceOf(sigma, n, j0)), 0};
      if (count < static_cast<uint64_t>(request.limit)) {
        if (!givesKnownBytes(request.scrambled, request.known, solution.settings)) {
          ++report.discarded;
          return true;
        }
        report.solutions.push_back(std::move(solution));
      }
      return ++count < cap;
    };
    search.run();
    report.searchSteps += search.steps;
    return count < cap;
  };
  if (!request.xorKeys) {
    solveFrom(0, 0, known);
  } else {
    // With an address XOR key p(0) is not 0: the known word with the most
    // known bits is placed at each source address in turn, and the others
    // are searched relative to it.
    std::size_t first = 0;
    for (std::size_t k = 1; k < known.size(); ++k)
      if (std::popcount(known[k].mask) > std::popcount(known[first].mask)) first = k;
    const uint32_t j0 = known[first].address;
    for (uint64_t q0 = 0; q0 < src.size(); ++q0) {
      if (request.progress && (q0 & 0xFFF) == 0) request.progress(q0, src.size());
      if (!solveFrom(j0, static_cast<uint32_t>(q0), known)) break;
    }
  }
  report.more = count >= cap;
  if (count == 0) {
    report.failure = SolveFailure::noMapsFitKnown;
    return;
  }
  // Exchanging two lines of the converted image: in the address list the
  // entries that name them, in the data list their places.
  const Solution& first = report.solutions.front();
  auto addressSwapFits = [&](int a, int b) {
    ConversionSettings s = first.settings;
    for (int& line : s.addressMap) line = line == a ? b : line == b ? a : line;
    return givesKnownBytes(request.scrambled, request.known, s);
  };
  auto dataSwapFits = [&](int a, int b) {
    ConversionSettings s = first.settings;
    const int size = static_cast<int>(s.dataMap.size());
    std::swap(s.dataMap[static_cast<std::size_t>(size - 1 - a)], s.dataMap[static_cast<std::size_t>(size - 1 - b)]);
    const uint32_t x = ((s.dataXor >> a) ^ (s.dataXor >> b)) & 1u;
    s.dataXor ^= (x << a) | (x << b);
    return givesKnownBytes(request.scrambled, request.known, s);
  };
  std::vector<std::pair<int, int>> alike;
  for (int a = 0; a < n; ++a)
    for (int b = a + 1; b < n; ++b)
      if (addressSwapFits(a, b)) alike.push_back({a, b});
  alikeOf(n, alike, report.addressLinesAlike, report.addressPairsAlike);
  alike.clear();
  for (int a = 0; a < w; ++a)
    for (int b = a + 1; b < w; ++b)
      if (dataSwapFits(a, b)) alike.push_back({a, b});
  alikeOf(w, alike, report.dataLinesAlike, report.dataPairsAlike);
}

}  // namespace

uint64_t differingBytesAfter(std::span<const uint8_t> scrambled, std::span<const uint8_t> reference,
                             const ConversionSettings& settings, uint64_t stopAfter, uint32_t ignoreLines) {
  const int n = static_cast<int>(settings.addressMap.size());
  const DataMap d = dataMapOf(settings.dataMap);
  const SourceAddresses p(settings.addressMap);
  const uint32_t words = uint32_t{1} << n;
  const uint32_t key = settings.addressXor;
  uint64_t differing = 0;
  if (settings.dataLines == 16) {
    const uint16_t keep = static_cast<uint16_t>(~ignoreLines);
    const std::vector<uint16_t> src = wordsOf(scrambled, settings.bigEndian);
    const std::vector<uint16_t> ref = wordsOf(reference, settings.bigEndian);
    for (uint32_t j = 0; j < words && differing <= stopAfter; ++j)
      differing += differ(static_cast<uint16_t>((mapWord(src[p(j) ^ key], d, 16) ^ settings.dataXor) & keep),
                          static_cast<uint16_t>(ref[j] & keep));
  } else {
    const uint8_t keep = static_cast<uint8_t>(~ignoreLines);
    ByteTable table{};
    for (uint32_t v = 0; v < 256; ++v) table[v] = static_cast<uint8_t>((mapWord(v, d, 8) ^ settings.dataXor) & keep);
    for (uint32_t j = 0; j < words && differing <= stopAfter; ++j)
      differing += differ(table[scrambled[p(j) ^ key]], static_cast<uint8_t>(reference[j] & keep));
  }
  return differing;
}

bool givesKnownBytes(std::span<const uint8_t> scrambled, std::span<const KnownByte> known,
                     const ConversionSettings& settings) {
  const DataMap d = dataMapOf(settings.dataMap);
  const SourceAddresses p(settings.addressMap);
  const uint32_t key = settings.addressXor;
  for (const KnownByte& k : known) {
    if (settings.dataLines == 16) {
      const uint32_t word = static_cast<uint32_t>(k.address / 2);
      const uint32_t q = p(word) ^ key;
      const unsigned first = scrambled[2 * q], second = scrambled[2 * q + 1];
      const uint32_t in = settings.bigEndian ? (first << 8) | second : first | (second << 8);
      const uint32_t out = mapWord(in, d, 16) ^ settings.dataXor;
      const bool highHalf = ((k.address & 1) != 0) != settings.bigEndian;
      if (((highHalf ? out >> 8 : out) & 0xFFu) != k.value) return false;
    } else {
      const uint32_t q = p(static_cast<uint32_t>(k.address)) ^ key;
      if ((mapWord(scrambled[q], d, 8) ^ settings.dataXor) != k.value) return false;
    }
  }
  return true;
}

SolveReport solveWiring(const SolveRequest& request) {
  SolveReport report;
  const int w = request.dataLines;
  if (w != 8 && w != 16) {
    report.failure = SolveFailure::badDataLines;
    return report;
  }
  if (!request.hasReference && request.known.empty()) {
    report.failure = SolveFailure::noConstraint;
    return report;
  }
  if (w == 16 && request.scrambled.size() % 2 != 0) {
    report.failure = SolveFailure::oddLength;
    return report;
  }
  if (request.hasReference && request.reference.size() != request.scrambled.size()) {
    report.failure = SolveFailure::sizesDiffer;
    return report;
  }
  const std::optional<int> bits = wordAddressBits(request.scrambled.size(), w);
  if (!bits) {
    report.failure = SolveFailure::sizeNotPowerOfTwo;
    return report;
  }
  const int n = *bits;
  report.addressBits = n;

  if (request.hasReference) {
    if (w == 16) {
      const std::vector<uint16_t> src = wordsOf(request.scrambled, request.bigEndian);
      const std::vector<uint16_t> ref = wordsOf(request.reference, request.bigEndian);
      solveAgainstReference<uint16_t>(src, ref, request, n, report);
    } else {
      solveAgainstReference<uint8_t>(request.scrambled, request.reference, request, n, report);
    }
    return report;
  }

  std::map<uint32_t, KnownWord> byWord;
  std::map<uint64_t, uint8_t> byByte;
  for (const KnownByte& k : request.known) {
    if (k.address >= request.scrambled.size()) {
      report.failure = SolveFailure::knownOutside;
      return report;
    }
    auto [at, inserted] = byByte.insert({k.address, k.value});
    if (!inserted && at->second != k.value) {
      report.failure = SolveFailure::knownConflict;
      return report;
    }
    const uint32_t word = static_cast<uint32_t>(w == 16 ? k.address / 2 : k.address);
    const int shift = w == 16 && (((k.address & 1) != 0) != request.bigEndian) ? 8 : 0;
    KnownWord& kw = byWord[word];
    kw.address = word;
    kw.mask = static_cast<uint16_t>(kw.mask | (0xFFu << shift));
    kw.value = static_cast<uint16_t>(kw.value | (static_cast<unsigned>(k.value) << shift));
  }
  std::vector<KnownWord> known;
  for (const auto& [word, kw] : byWord) known.push_back(kw);
  if (w == 16) {
    const std::vector<uint16_t> src = wordsOf(request.scrambled, request.bigEndian);
    solveFromKnown<uint16_t>(src, known, request, n, report);
  } else {
    solveFromKnown<uint8_t>(request.scrambled, known, request, n, report);
  }
  return report;
}

std::vector<int> dataList(std::span<const int> d, int w) {
  std::vector<int> list(static_cast<std::size_t>(w));
  for (int k = 0; k < w; ++k) list[static_cast<std::size_t>(k)] = d[static_cast<std::size_t>(w - 1 - k)];
  return list;
}

std::vector<int> addressList(std::span<const int> sigma, int n) {
  std::vector<int> wiredTo(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) wiredTo[static_cast<std::size_t>(sigma[static_cast<std::size_t>(i)])] = i;
  std::vector<int> list(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) list[static_cast<std::size_t>(k)] = wiredTo[static_cast<std::size_t>(n - 1 - k)];
  return list;
}
