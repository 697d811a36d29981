// Data maps from histograms: an address permutation keeps the histogram of
// word values, so only the data maps that bring the dump's histogram within
// the budget of the reference's are handed to the address search.

#include <algorithm>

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

uint64_t DataMapSearch::histogramDistance() {
  if (mapped.empty()) mapped.assign(s.hist.size(), 0);
  uint64_t distance = 0;
  for (uint32_t v : s.present) mapped[throughDataLines(v, d, w) ^ x] = s.hist[v];
  for (uint32_t v : r.present) distance += absDiff(mapped[v], r.hist[v]);
  for (uint32_t v : s.present) {
    const uint32_t m = throughDataLines(v, d, w) ^ x;
    if (r.hist[m] == 0) distance += mapped[m];
    mapped[m] = 0;
  }
  return distance;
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
