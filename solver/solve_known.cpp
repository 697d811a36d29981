// Known bytes alone: the search picks for one known word after the other the
// source address it is read from.

#include <algorithm>
#include <bit>

#include "solver/solve_parts.h"

namespace solve_parts {

namespace {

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
      if (count > knownEnumerateBelow) {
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

}  // namespace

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
      Solution solution{settingsOf(d, sigma, request, n, x, q0 ^ sourceOfLines(sigma, n, j0)), 0};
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

template void solveFromKnown<uint8_t>(std::span<const uint8_t>, const std::vector<KnownWord>&, const SolveRequest&, int,
                                      SolveReport&);
template void solveFromKnown<uint16_t>(std::span<const uint16_t>, const std::vector<KnownWord>&, const SolveRequest&,
                                       int, SolveReport&);

}  // namespace solve_parts
