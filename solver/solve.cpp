#include "solver/solve.h"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <limits>
#include <map>
#include <optional>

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

std::vector<int> dataList(const DataMap& d, int w) {
  std::vector<int> list(static_cast<std::size_t>(w));
  for (int k = 0; k < w; ++k) list[static_cast<std::size_t>(k)] = d[static_cast<std::size_t>(w - 1 - k)];
  return list;
}

std::vector<int> addressList(const LineMap& sigma, int n) {
  std::vector<int> wiredTo(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) wiredTo[static_cast<std::size_t>(sigma[static_cast<std::size_t>(i)])] = i;
  std::vector<int> list(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) list[static_cast<std::size_t>(k)] = wiredTo[static_cast<std::size_t>(n - 1 - k)];
  return list;
}

ConversionSettings settingsOf(const DataMap& d, const LineMap& sigma, const SolveRequest& request, int n) {
  ConversionSettings s;
  s.dataLines = request.dataLines;
  s.bigEndian = request.bigEndian;
  s.dataStage = true;
  s.dataMap = dataList(d, request.dataLines);
  s.addressStage = true;
  s.addressMap = addressList(sigma, n);
  return s;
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
// to another (L1 distance 2), one bit count and one pair count by one.
struct DataMapSearch {
  const WordStats& s;
  const WordStats& r;
  int w;
  uint64_t slack;
  std::array<int, 16> leader;
  std::function<bool(const DataMap&)> found;  // false: stop
  DataMap d{};
  unsigned used = 0;
  std::vector<uint64_t> mapped;
  bool stopped = false;

  bool histogramFits() {
    if (mapped.empty()) mapped.assign(s.hist.size(), 0);
    uint64_t distance = 0;
    for (uint32_t v : s.present) mapped[mapWord(v, d, w)] = s.hist[v];
    for (uint32_t v : r.present) distance += absDiff(mapped[v], r.hist[v]);
    for (uint32_t v : s.present) {
      const uint32_t m = mapWord(v, d, w);
      if (r.hist[m] == 0) distance += mapped[m];
      mapped[m] = 0;
    }
    return distance <= 2 * slack;
  }

  void run(int t) {
    if (stopped) return;
    if (t == w) {
      if (histogramFits() && !found(d)) stopped = true;
      return;
    }
    for (int b = 0; b < w && !stopped; ++b) {
      if (used >> b & 1u) continue;
      bool earlierTwinFree = false;
      for (int c = 0; c < b; ++c)
        if (leader[static_cast<std::size_t>(c)] == leader[static_cast<std::size_t>(b)] && !(used >> c & 1u))
          earlierTwinFree = true;
      if (earlierTwinFree) continue;
      if (absDiff(r.ones[static_cast<std::size_t>(t)], s.ones[static_cast<std::size_t>(b)]) > slack) continue;
      bool fits = true;
      for (int u = 0; u < t && fits; ++u)
        if (absDiff(r.both[static_cast<std::size_t>(t)][static_cast<std::size_t>(u)],
                    s.both[static_cast<std::size_t>(b)][static_cast<std::size_t>(d[static_cast<std::size_t>(u)])]) >
            slack)
          fits = false;
      if (!fits) continue;
      d[static_cast<std::size_t>(t)] = b;
      used |= 1u << b;
      run(t + 1);
      used &= ~(1u << b);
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

  W converted(uint32_t q) const { return table[src[q]]; }

  void run() {
    const std::size_t nn = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    cost0.assign(static_cast<std::size_t>(n) + 1, std::vector<uint32_t>(nn, 0));
    cost1 = cost0;
    all = static_cast<uint32_t>((uint64_t{1} << n) - 1);
    const uint64_t m0 = differ(converted(0), ref[0]);
    const uint64_t m1 = differ(converted(all), ref[all]);
    if (m0 > budget || m1 > budget) return;
    for (int i = 0; i < n; ++i)
      for (int m = 0; m < n; ++m) {
        const std::size_t at = static_cast<std::size_t>(i * n + m);
        cost0[0][at] = differ(converted(1u << m), ref[1u << i]);
        cost1[0][at] = differ(converted(all ^ (1u << m)), ref[all ^ (1u << i)]);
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
      uint32_t j = 1u << i, q = 1u << m;
      bool fits = true;
      const uint32_t subsets = 1u << depth;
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
          const uint32_t jj = (1u << i2) | (1u << i);
          for (int m2 = 0; m2 < n; ++m2) {
            if (usedSource >> m2 & 1u) continue;
            const std::size_t at = static_cast<std::size_t>(i2 * n + m2);
            const uint32_t qq = (1u << m2) | (1u << m);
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
  std::function<bool(const LineMap&, const DataMap&)> found;  // false: stop
  bool stopped = false;

  struct Group {
    uint32_t out = 0, src = 0;
  };

  static constexpr uint64_t enumerateBelow = 1024;

  bool restrictData(std::array<uint16_t, 16>& dom, const KnownWord& k, uint32_t u) const {
    const uint16_t full = static_cast<uint16_t>((1u << w) - 1);
    for (int t = 0; t < w; ++t) {
      if (!(k.mask >> t & 1u)) continue;
      const uint16_t allowed = (k.value >> t & 1u) ? static_cast<uint16_t>(u) : static_cast<uint16_t>(~u & full);
      dom[static_cast<std::size_t>(t)] &= allowed;
      if (dom[static_cast<std::size_t>(t)] == 0) return false;
    }
    return matchingExists(dom, w);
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
    std::array<uint16_t, 16> dom{};
    for (int t = 0; t < w; ++t) dom[static_cast<std::size_t>(t)] = static_cast<uint16_t>((1u << w) - 1);
    std::vector<char> done(known.size(), 0);
    search({{lines, lines}}, dom, done, known.size());
  }

  void search(const std::vector<Group>& groups, const std::array<uint16_t, 16>& dom, std::vector<char>& done,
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
        std::array<uint16_t, 16> d2 = dom;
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
      std::array<uint16_t, 16> d2 = dom;
      if (restrictData(d2, k, sourceWord(q))) search(split(groups, k.address, q), d2, done, left - 1);
      return !stopped;
    };
    addressCandidates(groups, k.address, 0, 0, branch, stop);
    done[best] = 0;
  }

  void leaf(const std::vector<Group>& groups, const std::array<uint16_t, 16>& dom) {
    LineMap sigma{};
    std::vector<std::pair<int, uint32_t>> lines;  // output line, the source lines of its group
    for (const Group& g : groups)
      for (int i = 0; i < n; ++i)
        if (g.out >> i & 1u) lines.push_back({i, g.src});
    std::function<void(std::size_t, uint32_t)> wire = [&](std::size_t at, uint32_t used) {
      if (stopped) return;
      if (at == lines.size()) {
        DataMap d{};
        dataMaps(dom, 0, 0, sigma, d);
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

  void dataMaps(const std::array<uint16_t, 16>& dom, int t, unsigned used, const LineMap& sigma, DataMap& d) {
    if (stopped) return;
    if (t == w) {
      if (!found(sigma, d)) stopped = true;
      return;
    }
    for (int b = 0; b < w && !stopped; ++b) {
      if (!(dom[static_cast<std::size_t>(t)] >> b & 1u) || (used >> b & 1u)) continue;
      // keep only choices after which the remaining bits can still be matched
      std::array<uint16_t, 16> rest = dom;
      for (int u = 0; u <= t; ++u) rest[static_cast<std::size_t>(u)] = static_cast<uint16_t>(1u << d[static_cast<std::size_t>(u)]);
      rest[static_cast<std::size_t>(t)] = static_cast<uint16_t>(1u << b);
      for (int u = t + 1; u < w; ++u)
        rest[static_cast<std::size_t>(u)] &= static_cast<uint16_t>(~(used | (1u << b)));
      if (!matchingExists(rest, w)) continue;
      d[static_cast<std::size_t>(t)] = b;
      dataMaps(dom, t + 1, used | (1u << b), sigma, d);
    }
  }
};

std::vector<std::vector<int>> groupsOf(int count, const std::vector<std::pair<int, int>>& alike) {
  std::vector<int> root(static_cast<std::size_t>(count));
  for (int k = 0; k < count; ++k) root[static_cast<std::size_t>(k)] = k;
  std::function<int(int)> find = [&](int k) {
    while (root[static_cast<std::size_t>(k)] != k) k = root[static_cast<std::size_t>(k)];
    return k;
  };
  for (auto [a, b] : alike) root[static_cast<std::size_t>(find(b))] = find(a);
  std::map<int, std::vector<int>> byRoot;
  for (int k = 0; k < count; ++k) byRoot[find(k)].push_back(k);
  std::vector<std::vector<int>> groups;
  for (auto& [r, members] : byRoot)
    if (members.size() > 1) groups.push_back(members);
  return groups;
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


template <class W>
void solveAgainstReference(std::span<const W> src, std::span<const W> ref, const SolveRequest& request, int n,
                           SolveReport& report) {
  const int w = request.dataLines;
  const uint64_t budget = request.maxMismatch;
  const WordStats s = statsOf(src, w), r = statsOf(ref, w);
  const std::array<int, 16> leader = twinLeaders(s, w);
  const uint64_t cap = static_cast<uint64_t>(request.limit) + 1;
  uint64_t count = 0;
  std::vector<std::vector<uint32_t>> srcPairs, refPairs;
  if (budget > 0) {
    srcPairs = pairHistograms(src, n, w);
    refPairs = pairHistograms(ref, n, w);
  }

  DataMapSearch dataSearch{s, r, w, budget, leader, {}, {}, 0, {}, false};
  dataSearch.found = [&](const DataMap& d) {
    report.histogramMaps += twinCount(leader, w);
    AddressSearch<W> addressSearch;
    addressSearch.src = src;
    addressSearch.ref = ref;
    addressSearch.n = n;
    addressSearch.budget = budget;
    addressSearch.table.resize(std::size_t{1} << w);
    for (uint32_t v = 0; v < addressSearch.table.size(); ++v)
      addressSearch.table[v] = static_cast<W>(mapWord(v, d, w));
    if (budget > 0) {
      addressSearch.allowed.assign(static_cast<std::size_t>(n) * static_cast<std::size_t>(n), 0);
      for (int i = 0; i < n; ++i)
        for (int m = 0; m < n; ++m) {
          const auto& hr = refPairs[static_cast<std::size_t>(i)];
          const auto& hs = srcPairs[static_cast<std::size_t>(m)];
          uint64_t distance = 0;
          for (uint32_t v = 0; v < hs.size() && distance <= 2 * budget; ++v)
            distance += absDiff(hs[v], hr[addressSearch.table[v]]);
          addressSearch.allowed[static_cast<std::size_t>(i * n + m)] = distance <= 2 * budget;
        }
    }
    addressSearch.found = [&](const LineMap& sigma, uint64_t mismatches) {
      DataMap each{};
      bool stopped = false;
      expandTwins(d, w, leader, 0, 0, each, [&](const DataMap& dm) {
        Solution solution{settingsOf(dm, sigma, request, n), mismatches};
        if (count < static_cast<uint64_t>(request.limit)) {
          const uint64_t check = differingBytesAfter(request.scrambled, request.reference, solution.settings, budget);
          if (check != mismatches) {
            ++report.discarded;
            return true;
          }
          report.solutions.push_back(std::move(solution));
        }
        return ++count < cap;
      }, stopped);
      return count < cap;
    };
    addressSearch.run();
    report.searchSteps += addressSearch.steps;
    return count < cap;
  };
  dataSearch.run(0);
  report.more = count >= cap;
  if (count == 0) report.failure = report.histogramMaps == 0 ? SolveFailure::histogramsDiffer : SolveFailure::noAddressMap;
  if (report.solutions.empty()) return;

  // Which lines no data tells apart: exchanging two in the first solution
  // still fits the reference within the budget.
  const Solution& first = report.solutions.front();
  const DataMap d = dataMapOf(first.settings.dataMap);
  std::vector<W> table(std::size_t{1} << w);
  for (uint32_t v = 0; v < table.size(); ++v) table[v] = static_cast<W>(mapWord(v, d, w));
  const SourceAddresses p(first.settings.addressMap);
  auto out = [&](uint32_t j) { return table[src[p(j)]]; };
  std::vector<std::pair<int, int>> alike;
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
      if (within && first.differingBytes - base + swapped <= budget) alike.push_back({i1, i2});
    }
  report.addressLinesAlike = groupsOf(n, alike);
  alike.clear();
  const std::size_t words = std::size_t{1} << n;
  for (int t1 = 0; t1 < w; ++t1)
    for (int t2 = t1 + 1; t2 < w; ++t2) {
      uint64_t mismatches = 0;
      for (std::size_t j = 0; j < words && mismatches <= budget; ++j) {
        uint32_t v = out(static_cast<uint32_t>(j));
        const uint32_t x = ((v >> t1) ^ (v >> t2)) & 1u;
        v ^= (x << t1) | (x << t2);
        mismatches += differ(static_cast<W>(v), ref[j]);
      }
      if (mismatches <= budget) alike.push_back({t1, t2});
    }
  report.dataLinesAlike = groupsOf(w, alike);
}

template <class W>
void solveFromKnown(std::span<const W> src, const std::vector<KnownWord>& known, const SolveRequest& request, int n,
                    SolveReport& report) {
  const int w = request.dataLines;
  const uint64_t cap = static_cast<uint64_t>(request.limit) + 1;
  uint64_t count = 0;
  KnownSearch search;
  search.sourceWord = [&](uint32_t q) { return static_cast<uint32_t>(src[q]); };
  search.n = n;
  search.w = w;
  search.known = known;
  search.found = [&](const LineMap& sigma, const DataMap& d) {
    Solution solution{settingsOf(d, sigma, request, n), 0};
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
  report.searchSteps = search.steps;
  report.more = count >= cap;
  if (count == 0) {
    report.failure = SolveFailure::noMapsFitKnown;
    return;
  }
  const Solution& first = report.solutions.front();
  auto swappedFits = [&](std::vector<int> ConversionSettings::*field, int a, int b) {
    ConversionSettings s = first.settings;
    std::vector<int>& list = s.*field;
    const int size = static_cast<int>(list.size());
    std::swap(list[static_cast<std::size_t>(size - 1 - a)], list[static_cast<std::size_t>(size - 1 - b)]);
    return givesKnownBytes(request.scrambled, request.known, s);
  };
  std::vector<std::pair<int, int>> alike;
  for (int a = 0; a < n; ++a)
    for (int b = a + 1; b < n; ++b)
      if (swappedFits(&ConversionSettings::addressMap, a, b)) alike.push_back({a, b});
  report.addressLinesAlike = groupsOf(n, alike);
  alike.clear();
  for (int a = 0; a < w; ++a)
    for (int b = a + 1; b < w; ++b)
      if (swappedFits(&ConversionSettings::dataMap, a, b)) alike.push_back({a, b});
  report.dataLinesAlike = groupsOf(w, alike);
}

}  // namespace

uint64_t differingBytesAfter(std::span<const uint8_t> scrambled, std::span<const uint8_t> reference,
                             const ConversionSettings& settings, uint64_t stopAfter) {
  const int n = static_cast<int>(settings.addressMap.size());
  const DataMap d = dataMapOf(settings.dataMap);
  const SourceAddresses p(settings.addressMap);
  const uint32_t words = uint32_t{1} << n;
  uint64_t differing = 0;
  if (settings.dataLines == 16) {
    const std::vector<uint16_t> src = wordsOf(scrambled, settings.bigEndian);
    const std::vector<uint16_t> ref = wordsOf(reference, settings.bigEndian);
    for (uint32_t j = 0; j < words && differing <= stopAfter; ++j)
      differing += differ(static_cast<uint16_t>(mapWord(src[p(j)], d, 16)), ref[j]);
  } else {
    ByteTable table{};
    for (uint32_t v = 0; v < 256; ++v) table[v] = static_cast<uint8_t>(mapWord(v, d, 8));
    for (uint32_t j = 0; j < words && differing <= stopAfter; ++j)
      differing += differ(table[scrambled[p(j)]], reference[j]);
  }
  return differing;
}

bool givesKnownBytes(std::span<const uint8_t> scrambled, std::span<const KnownByte> known,
                     const ConversionSettings& settings) {
  const DataMap d = dataMapOf(settings.dataMap);
  const SourceAddresses p(settings.addressMap);
  for (const KnownByte& k : known) {
    if (settings.dataLines == 16) {
      const uint32_t word = static_cast<uint32_t>(k.address / 2);
      const uint32_t q = p(word);
      const unsigned first = scrambled[2 * q], second = scrambled[2 * q + 1];
      const uint32_t in = settings.bigEndian ? (first << 8) | second : first | (second << 8);
      const uint32_t out = mapWord(in, d, 16);
      const bool highHalf = ((k.address & 1) != 0) != settings.bigEndian;
      if (((highHalf ? out >> 8 : out) & 0xFFu) != k.value) return false;
    } else {
      const uint32_t q = p(static_cast<uint32_t>(k.address));
      if (mapWord(scrambled[q], d, 8) != k.value) return false;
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
