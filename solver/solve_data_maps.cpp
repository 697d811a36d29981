// Data maps from histograms: an address permutation keeps the histogram of
// word values, so only the data maps that bring the dump's histogram within
// the budget of the reference's are handed to the address search.

#include <algorithm>
#include <bit>

#include "solver/solve_parts.h"

namespace solve_parts {

template <class W>
WordStats statsOf(std::span<const W> words, int w) {
  WordStats s;
  s.hist.assign(std::size_t{1} << w, 0);
  for (W v : words) ++s.hist[v];
  for (uint32_t v = 0; v < s.hist.size(); ++v) {
    const uint64_t h = s.hist[v];
    if (h == 0) continue;
    s.present.push_back(v);
    // the set bits only: half of them on random 16-bit words
    for (uint32_t rest = v; rest != 0; rest &= rest - 1) {
      const int b = std::countr_zero(rest);
      s.ones[static_cast<std::size_t>(b)] += h;
      for (uint32_t lower = v & ((1u << b) - 1u); lower != 0; lower &= lower - 1)
        s.both[static_cast<std::size_t>(b)][static_cast<std::size_t>(std::countr_zero(lower))] += h;
    }
  }
  for (int b = 0; b < w; ++b)
    for (int c = 0; c < b; ++c)
      s.both[static_cast<std::size_t>(c)][static_cast<std::size_t>(b)] =
          s.both[static_cast<std::size_t>(b)][static_cast<std::size_t>(c)];
  return s;
}

template WordStats statsOf<uint8_t>(std::span<const uint8_t> words, int w);
template WordStats statsOf<uint16_t>(std::span<const uint16_t> words, int w);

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

namespace {

// The map's image of every byte value of one byte of a word (shift 0 or 8):
// each value the union of its bits' images.
void byteImages(const DataMap& d, int w, int shift, std::array<uint32_t, 256>& out) {
  std::array<uint32_t, 8> bit{};
  for (int t = 0; t < w; ++t) {
    const int b = d[static_cast<std::size_t>(t)] - shift;
    if (b >= 0 && b < 8) bit[static_cast<std::size_t>(b)] = 1u << t;
  }
  out[0] = 0;
  for (uint32_t v = 1; v < 256; ++v) out[v] = out[v & (v - 1)] | bit[static_cast<std::size_t>(std::countr_zero(v))];
}

// The bits set in both the dump's and the reference's sets of every level,
// the dump's words read in order and the reference's through the map: word
// g's place is wordHigh[g >> half] ^ wordLow[g & low] ^ flip.
[[gnu::always_inline]] inline uint64_t sharedLevelsOf(const uint64_t* dump, const uint64_t* reference, int levels,
                                                     std::size_t words, std::size_t half, const uint32_t* wordLow,
                                                     const uint32_t* wordHigh, uint32_t flip) {
  const std::size_t lowCount = std::size_t{1} << half, highCount = words >> half;
  uint64_t shared = 0;
  for (int k = 0; k < levels; ++k, dump += words, reference += words)
    for (std::size_t gh = 0; gh < highCount; ++gh) {
      const uint32_t outHigh = wordHigh[gh] ^ flip;
      const uint64_t* from = dump + (gh << half);
      for (std::size_t gl = 0; gl < lowCount; ++gl)
        shared += static_cast<uint64_t>(std::popcount(from[gl] & reference[outHigh ^ wordLow[gl]]));
    }
  return shared;
}

#if defined(__x86_64__)
// The same with the processor's population count, where it has one: the
// portable build counts bits with a call per word, most of the time of the
// pass.
[[gnu::target("popcnt")]] uint64_t sharedLevelsPopcnt(const uint64_t* dump, const uint64_t* reference, int levels,
                                                      std::size_t words, std::size_t half, const uint32_t* wordLow,
                                                      const uint32_t* wordHigh, uint32_t flip) {
  return sharedLevelsOf(dump, reference, levels, words, half, wordLow, wordHigh, flip);
}
#endif

uint64_t sharedLevels(const uint64_t* dump, const uint64_t* reference, int levels, std::size_t words,
                      std::size_t half, const uint32_t* wordLow, const uint32_t* wordHigh, uint32_t flip) {
#if defined(__x86_64__)
  static const bool popcnt = __builtin_cpu_supports("popcnt");
  if (popcnt) return sharedLevelsPopcnt(dump, reference, levels, words, half, wordLow, wordHigh, flip);
#endif
  return sharedLevelsOf(dump, reference, levels, words, half, wordLow, wordHigh, flip);
}

}  // namespace

// Bit sets pay where the dump has many values: a complete map then costs a
// pass over 2^w / 64 words per level instead of a scattered read per value.
void DataMapSearch::chooseLevels() {
  for (uint32_t v : s.present) {
    counted.push_back({v, s.hist[v]});
    countedWords += s.hist[v];
  }
  for (uint32_t v : r.present) referenceWords += r.hist[v];
  levels = 0;
  if (w <= 8) return;
  levelWords = (std::size_t{1} << w) / 64;
  // about a cycle a word and level, a few a value read one by one
  constexpr uint64_t perWord = 2, perValue = 6;
  uint64_t best = counted.size() * perValue;
  std::vector<uint64_t> above(65, 0);  // values counted more than k times, k up to 64
  for (const auto& [v, h] : counted)
    for (uint64_t k = 0; k < std::min<uint64_t>(h, above.size()); ++k) ++above[k];
  for (int k = 1; k < static_cast<int>(above.size()); ++k) {
    const uint64_t cost = static_cast<uint64_t>(k) * levelWords * perWord + above[static_cast<std::size_t>(k)] * perValue;
    if (cost < best) {
      best = cost;
      levels = k;
    }
  }
  if (levels == 0) return;
  referenceLevels.assign(static_cast<std::size_t>(levels) * levelWords, 0);
  for (uint32_t v : r.present)
    for (uint64_t k = 0; k < std::min<uint64_t>(r.hist[v], static_cast<uint64_t>(levels)); ++k)
      referenceLevels[k * levelWords + (v >> 6)] |= uint64_t{1} << (v & 63);
  for (const auto& [v, h] : counted)
    if (h > static_cast<uint64_t>(levels)) countedAbove.push_back({v, h});
  dumpLevels.assign(referenceLevels.size(), 0);
}

// The dump's levels for the map's first six output lines and their XOR bits:
// bit j of a value's place is its source bit d[j], inverted by bit j of x,
// and the other source bits follow in increasing order, so that a complete
// map only permutes (and inverts) the words.
void DataMapSearch::fillDumpLevels() {
  DataMap placed{};
  unsigned inWord = 0;
  for (int j = 0; j < 6; ++j) {
    placed[static_cast<std::size_t>(j)] = d[static_cast<std::size_t>(j)];
    inWord |= 1u << d[static_cast<std::size_t>(j)];
  }
  for (int b = 0, at = 6; b < w; ++b)
    if (!(inWord >> b & 1u)) placed[static_cast<std::size_t>(at++)] = b;
  std::array<uint32_t, 256> low{}, high{};
  byteImages(placed, w, 0, low);
  byteImages(placed, w, 8, high);
  std::fill(dumpLevels.begin(), dumpLevels.end(), 0);
  const uint32_t flip = x & 63u;
  for (const auto& [v, h] : counted) {
    const uint32_t at = (low[v & 0xFFu] | high[v >> 8]) ^ flip;
    for (uint64_t k = 0; k < std::min<uint64_t>(h, static_cast<uint64_t>(levels)); ++k)
      dumpLevels[k * levelWords + (at >> 6)] |= uint64_t{1} << (at & 63);
  }
}

// A data map and a key send each value to one value, so the dump's count of
// v lands whole on one bin: the L1 distance is the words of both histograms
// less twice what the bins share, the sum over values of the smaller count.
// That sum was nearly all of a solve whose wide slack lets hundreds of
// thousands of 16-bit maps reach here, when it was a histogram built, read
// and cleared again through the map bit by bit. Exact up to limit; past it
// some count above it.
uint64_t DataMapSearch::histogramDistance(uint64_t limit) {
  if (levels < 0) chooseLevels();
  const uint64_t total = countedWords + referenceWords;
  const uint64_t* rh = r.hist.data();
  uint64_t shared = 0;
  std::array<uint32_t, 256> low{}, high{};
  auto fullImages = [&] {
    byteImages(d, w, 0, low);
    byteImages(d, w, 8, high);
    for (uint32_t& v : low) v ^= x;
  };
  if (levels == 0) {
    fullImages();
    // once what is left to share cannot bring the distance within limit, stop
    uint64_t left = countedWords;
    constexpr std::size_t block = 512;
    for (std::size_t k = 0; k < counted.size();) {
      const std::size_t end = std::min(counted.size(), k + block);
      for (; k < end; ++k) {
        const auto [v, h] = counted[k];
        shared += std::min(h, rh[low[v & 0xFFu] ^ high[v >> 8]]);
        left -= h;
      }
      const uint64_t most = 2 * (shared + left);
      if (most < total && total - most > limit) return total - most;
    }
    return total - 2 * shared;
  }
  // min(a, b) is the number of levels k with a > k and b > k
  uint64_t key = x & 63u;
  for (int j = 0; j < 6; ++j) key = key * 16 + static_cast<uint64_t>(d[static_cast<std::size_t>(j)]);
  if (key != inWordKey) {
    fillDumpLevels();
    inWordKey = key;
  }
  // word g of the dump's levels holds the values whose source bits above the
  // first six lines, in increasing order, are g; the map sends bit a of g to
  // output line t where d[t] is that source bit
  unsigned inWord = 0;
  for (int j = 0; j < 6; ++j) inWord |= 1u << d[static_cast<std::size_t>(j)];
  std::array<uint32_t, 16> lineOfRest{};
  for (int t = 6; t < w; ++t) {
    const int b = d[static_cast<std::size_t>(t)];
    const int rank = std::popcount(~inWord & ((1u << b) - 1u));
    lineOfRest[static_cast<std::size_t>(rank)] = 1u << (t - 6);
  }
  const std::size_t half = static_cast<std::size_t>(w - 6) / 2;
  // w is at most 16: five lines each
  const std::size_t lowCount = std::size_t{1} << half, highCount = levelWords >> half;
  std::array<uint32_t, 32> wordLow{}, wordHigh{};
  for (std::size_t g = 1; g < lowCount; ++g)
    wordLow[g] = wordLow[g & (g - 1)] | lineOfRest[static_cast<std::size_t>(std::countr_zero(g))];
  for (std::size_t g = 1; g < highCount; ++g)
    wordHigh[g] = wordHigh[g & (g - 1)] | lineOfRest[half + static_cast<std::size_t>(std::countr_zero(g))];
  shared += sharedLevels(dumpLevels.data(), referenceLevels.data(), levels, levelWords, half, wordLow.data(),
                         wordHigh.data(), x >> 6);
  if (!countedAbove.empty()) {
    // few of them: each read through the map bit by bit
    const bool byBits = countedAbove.size() * static_cast<std::size_t>(w) < 2 * low.size();
    if (!byBits) fullImages();
    const uint64_t counts = static_cast<uint64_t>(levels);
    for (const auto& [v, h] : countedAbove) {
      const uint32_t o = byBits ? throughDataLines(v, d, w) ^ x : low[v & 0xFFu] ^ high[v >> 8];
      const uint64_t both = std::min(h, rh[o]);
      if (both > counts) shared += both - counts;
    }
  }
  return total - 2 * shared;
}

uint64_t DataMapSearch::ones(int b, bool inverted) const {
  const uint64_t o = s.ones[static_cast<std::size_t>(b)];
  return inverted ? words - o : o;
}

uint64_t DataMapSearch::both(int b, bool xb, int c, bool xc) const {
  const uint64_t bc = s.both[static_cast<std::size_t>(b)][static_cast<std::size_t>(c)];
  const uint64_t ob = s.ones[static_cast<std::size_t>(b)], oc = s.ones[static_cast<std::size_t>(c)];
  if (!xb && !xc) return bc;
  if (xb && !xc) return oc - bc;
  if (!xb && xc) return ob - bc;
  return words - ob - oc + bc;
}

// The histograms of the first t output bits alone: a differing word moves
// at most one count there too, so they lie within the budget as well.
bool DataMapSearch::projectionFits(int t) {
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

void DataMapSearch::run(int t) {
  if (stopped) return;
  if (++steps > stepCap) {
    stopped = true;
    return;
  }
  if (slack > 0 && t >= 3 && t < w && t <= 8 && !projectionFits(t)) return;
  if (t == w) {
    const uint64_t distance = histogramDistance(2 * slack);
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

}  // namespace solve_parts
