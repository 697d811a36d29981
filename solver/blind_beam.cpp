// The data maps the image allows, and the beam over the address lines that
// ranks them with one model.

#include <algorithm>
#include <bit>
#include <limits>
#include <numeric>
#include <queue>
#include <tuple>

#include "solver/blind_parts.h"

namespace blind_parts {

Table tableOf(const DataMap& d) { return dataLineTable(dataList(d, dataLines)); }

uint64_t hashOf(std::span<const uint8_t> bytes) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

std::vector<uint8_t> convert(std::span<const uint8_t> in, const Table& t, const LineMap& sigma, int n,
                             uint32_t addressKey) {
  const AddressTable p(singleLinesOf(sigma, n), std::min(n, 10));
  std::vector<uint8_t> out(in.size());
  for (uint32_t j = 0; j < out.size(); ++j) out[j] = t[in[p(j) ^ addressKey]];
  return out;
}

namespace {

// In place, unnormalised: applied twice it gives 256 times the input.
// Indexed through a pointer: unoptimised builds (the tests') would spend
// most of the keyed ranking in std::array's operator[].
void walshHadamard(std::array<double, 256>& values) {
  double* const a = values.data();
  for (std::size_t h = 1; h < 256; h <<= 1)
    for (std::size_t i = 0; i < 256; i += h << 1)
      for (std::size_t j = i; j < i + h; ++j) {
        const double x = a[j], y = a[j + h];
        a[j] = x + y;
        a[j + h] = x - y;
      }
}

struct Search {
  std::span<const uint8_t> in;
  int n = 0;
  const BlindModel* model = nullptr;
  const std::vector<float>* gainOf = nullptr;  // next - single: the cost a pair adds over its second byte alone
  const std::vector<float>* strideGainOf = nullptr;  // weight * (strided - single), or null: the model has no stride table
  int strideLines = 0;  // log2 of the stride: the lines that move bytes within a word
  const std::vector<DataMap>* maps = nullptr;
  const DataMapPool* pool = nullptr;
  const PoolAdditions* added = nullptr;
  const std::vector<KnownByte>* known = nullptr;
  const std::array<std::vector<uint32_t>, 256>* where = nullptr;  // source addresses of each value
  bool xorKeys = false;  // each wired line may also be inverted
  const std::vector<std::vector<std::pair<uint8_t, uint8_t>>>* samples = nullptr;  // Content::samples

  // The pairs that become neighbours once output line k is wired to source
  // line s, the lines below it wired as in the state: the last address of
  // each block of 2^k and the first of the next. Inverted lines turn the
  // pairs around in their blocks: inverting A0 swaps every pair's order; the
  // key on lines not yet wired only moves whole blocks, so plays no part.
  double pairBits(const State& st, int k, int s, bool inverted = false) const {
    return blockPairBits(st, 0, k, s, inverted, *gainOf);
  }

  // The pairs across the boundary of two blocks of output lines from..k-1
  // that wiring output line k to source line s makes: the earlier block has
  // those lines all 1 and line k 0, the later the reverse, and both share
  // the lines below `from` and those not yet wired, so all their values are
  // taken.
  double blockPairBits(const State& st, int from, int k, int s, bool inverted, const std::vector<float>& gain) const {
    const Table& t = tableAt(*pool, *added, st.map);
    uint32_t block = 0;
    for (int i = from; i < k; ++i) block |= uint32_t{1} << st.sigma[static_cast<std::size_t>(i)];
    const uint32_t bit = uint32_t{1} << s;
    const uint32_t free = ((uint32_t{1} << n) - 1) & ~block & ~bit;
    const uint32_t keyBlock = st.key & block;
    const uint32_t last = (block ^ keyBlock) | (inverted ? bit : 0), first = keyBlock | (inverted ? 0 : bit);
    double bits = 0;
    uint32_t sub = 0;
    do {
      bits += gain[static_cast<std::size_t>(t[in[sub | last]]) * 256 + t[in[sub | first]]];
      sub = (sub - free) & free;
    } while (sub != 0);
    return bits;
  }

  // The pairs of bytes a stride apart (the same place of two words in a
  // row) that become neighbours once output line k is wired to source line
  // s: the earlier word has lines m..k-1 all 1 and line k 0, the later the
  // reverse (m the lines within a word); both share the lines below m and
  // those not yet wired, so all their values are taken. Only here, at the
  // carry's end, are both addresses known below the unwired lines: each
  // line from m up decides pairs of words throughout the image, where `next`
  // sees only the pairs across the word's boundary.
  double wordBits(const State& st, int k, int s, bool inverted) const {
    if (strideGainOf == nullptr || k < strideLines) return 0;
    return blockPairBits(st, strideLines, k, s, inverted, *strideGainOf);
  }

  // The pairs output line A0 wired to source line s makes, from the
  // content's sample of them, scaled to all of them.
  double sampledPairBits(const State& st, int s, bool inverted) const {
    const Table& t = tableAt(*pool, *added, st.map);
    const std::vector<float>& gain = *gainOf;
    const auto& line = (*samples)[static_cast<std::size_t>(s)];
    double bits = 0;
    for (const auto& [a, b] : line)
      bits += inverted ? gain[static_cast<std::size_t>(t[b]) * 256 + t[a]] : gain[static_cast<std::size_t>(t[a]) * 256 + t[b]];
    return bits * static_cast<double>(in.size() / 2) / static_cast<double>(line.size());
  }

  // Whether some source address can still give every known byte, with
  // output lines 0..k-1 wired as in the state.
  bool knownFit(const State& st, int k) const {
    if (known->empty()) return true;
    const Table& t = tableAt(*pool, *added, st.map);
    Table inverse{};
    for (int v = 0; v < 256; ++v) inverse[t[static_cast<std::size_t>(v)]] = static_cast<uint8_t>(v);
    const uint32_t free = ((uint32_t{1} << n) - 1) & ~st.used;
    for (const KnownByte& kb : *known) {
      const uint32_t a = static_cast<uint32_t>(kb.address);
      uint32_t mask = 0, want = 0;
      for (int i = 0; i < k; ++i) {
        const uint32_t line = uint32_t{1} << st.sigma[static_cast<std::size_t>(i)];
        mask |= line;
        if ((a >> i) & 1u) want |= line;
      }
      want ^= st.key & mask;
      // Unwired lines keep the count of ones of the rest of the address,
      // unless they may be inverted too.
      const int ones = std::popcount(a >> k);
      bool any = false;
      for (uint32_t x : (*where)[inverse[kb.value]])
        if ((x & mask) == want && (xorKeys || std::popcount(x & free) == ones)) {
          any = true;
          break;
        }
      if (!any) return false;
    }
    return true;
  }

  std::vector<State> run(const std::vector<int>& start, int width, int fewPairsWidth) const {
    std::vector<State> beam;
    for (int m : start) {
      State st;
      st.map = m;
      double bits = 0;
      const Table& t = tableAt(*pool, *added, m);
      const std::array<uint32_t, 256> count = byteCounts(in);
      for (int v = 0; v < 256; ++v)
        if (count[static_cast<std::size_t>(v)] != 0) bits += count[static_cast<std::size_t>(v)] * double{model->single[t[static_cast<std::size_t>(v)]]};
      st.bits = bits;
      beam.push_back(st);
    }
    for (int k = 0; k < n; ++k) {
      std::vector<State> next;
      std::vector<std::pair<double, std::size_t>> estimates;  // A0 only: the children by their sampled pairs
      for (const State& st : beam)
        for (int s = 0; s < n; ++s)
          for (int inverted = 0; inverted <= (xorKeys ? 1 : 0); ++inverted) {
            if ((st.used >> s) & 1u) continue;
            State child = st;
            child.sigma[static_cast<std::size_t>(k)] = s;
            child.used |= uint32_t{1} << s;
            if (inverted != 0) child.key |= uint32_t{1} << s;
            if (!knownFit(child, k + 1)) continue;
            if (k == 0) estimates.emplace_back(st.bits + sampledPairBits(st, s, inverted != 0), next.size());
            else {
              child.bits += pairBits(st, k, s, inverted != 0);
              child.words += wordBits(st, k, s, inverted != 0);
            }
            next.push_back(child);
          }
      // A0 makes half of all the pairs, for every data map that enters: its
      // pairs are counted whole only for the children whose sample of them
      // is among the best, many more than the beam keeps.
      if (k == 0) {
        const std::size_t exact = std::min(estimates.size(), static_cast<std::size_t>(levelZeroExact * width));
        std::partial_sort(estimates.begin(), estimates.begin() + static_cast<std::ptrdiff_t>(exact), estimates.end());
        std::vector<State> counted;
        for (std::size_t e = 0; e < exact; ++e) {
          State child = next[estimates[e].second];
          const int s = child.sigma[0];
          const State parent = [&] {
            State p = child;
            p.used &= ~(uint32_t{1} << s);
            p.key &= ~(uint32_t{1} << s);
            return p;
          }();
          child.bits += pairBits(parent, 0, s, ((child.key >> s) & 1u) != 0);
          counted.push_back(child);
        }
        next = std::move(counted);
      }
      // The top lines make few pairs each, and cost little to keep many of.
      const int levelWidth = (uint32_t{1} << (n - k - 1)) >= 64 ? width : std::max(width, fewPairsWidth);
      const std::size_t keep = std::min(next.size(), static_cast<std::size_t>(levelWidth));
      std::partial_sort(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(keep), next.end(),
                        [](const State& a, const State& b) { return a.rank() < b.rank(); });
      next.resize(keep);
      beam = std::move(next);
      if (beam.empty()) break;
    }
    return beam;
  }
};

// The data maps by the cost of their histogram under the model. With keys
// the ranking holds places in `keyed`, a map's entry and a key; only those
// that enter the search get an entry of their own.
struct HistogramRanking {
  std::vector<std::pair<double, int>> byHistogram;
  std::vector<std::pair<int, uint8_t>> keyed;
};

HistogramRanking histogramRanking(const Content& content, const BlindModel& model, const DataMapPool& pool,
                                  bool xorKeys, int threads) {
  const std::array<uint32_t, 256>& count = content.count;
  const std::vector<int>& present = content.present;
  const std::vector<Table>& tables = pool.tables;
  HistogramRanking r;
  // The maps are ranked in parts side by side, one a thread.
  const std::size_t rankingParts = static_cast<std::size_t>(threadsHere(threads));
  if (!xorKeys) {
    // Every model ranks every map: the loop is kept tight (float sums of
    // the values present, through the pool's tables on them alone).
    const std::size_t values = present.size();
    std::vector<float> weight(values);
    for (std::size_t v = 0; v < values; ++v) weight[v] = static_cast<float>(count[static_cast<std::size_t>(present[v])]);
    const float* single = model.single.data();
    r.byHistogram.resize(pool.plainMaps);
    eachIndex(rankingParts, threads, [&](std::size_t part) {
      for (std::size_t k = pool.plainMaps * part / rankingParts; k < pool.plainMaps * (part + 1) / rankingParts; ++k) {
        const uint8_t* out = &pool.onPresent[k * values];
        float cost = 0;
        for (std::size_t v = 0; v < values; ++v) cost += weight[v] * single[out[v]];
        r.byHistogram[k] = {cost, static_cast<int>(k)};
      }
    });
    return r;
  }
  // The histogram's cost under every data key at once: a key XORs the
  // values, so the costs of all 256 are the XOR convolution of the
  // histogram with the model's costs, three transforms a map.
  std::array<double, 256> single{};
  for (std::size_t v = 0; v < 256; ++v) single[v] = model.single[v];
  walshHadamard(single);
  // Each part keeps its best; the best of all is the best of those: the
  // sampledMaps least by (cost, map, key), as one pass over all would keep.
  std::vector<std::vector<std::tuple<double, int, int>>> bestOf(rankingParts);
  eachIndex(rankingParts, threads, [&](std::size_t part) {
    std::priority_queue<std::tuple<double, int, int>> best;  // the worst of the best on top
    for (std::size_t k = pool.plainMaps * part / rankingParts; k < pool.plainMaps * (part + 1) / rankingParts; ++k) {
      std::array<double, 256> h{};
      for (int v : present) h[tables[k][static_cast<std::size_t>(v)]] += count[static_cast<std::size_t>(v)];
      walshHadamard(h);
      for (std::size_t u = 0; u < 256; ++u) h.data()[u] *= single.data()[u];
      walshHadamard(h);
      const std::bitset<256>& allowed = pool.keysAllowed[k];
      for (int key = 0; key < 256; ++key) {
        if (!allowed.test(static_cast<std::size_t>(key))) continue;
        const double cost = h.data()[key] / 256.0;
        if (best.size() < sampledMaps) best.emplace(cost, static_cast<int>(k), key);
        else if (cost < std::get<0>(best.top())) {
          best.pop();
          best.emplace(cost, static_cast<int>(k), key);
        }
      }
    }
    for (; !best.empty(); best.pop()) bestOf[part].push_back(best.top());
  });
  std::vector<std::tuple<double, int, int>> best;
  for (const auto& part : bestOf) best.insert(best.end(), part.begin(), part.end());
  std::sort(best.begin(), best.end());
  best.resize(std::min(best.size(), sampledMaps));
  // Worst first, as the places have always been numbered.
  for (auto it = best.rbegin(); it != best.rend(); ++it) {
    const auto [cost, k, key] = *it;
    r.byHistogram.emplace_back(cost, static_cast<int>(r.keyed.size()));
    r.keyed.emplace_back(k, static_cast<uint8_t>(key));
  }
  return r;
}

// The best by the histogram ranked again with a sample of the pairs of the
// likeliest A0 added, for images whose histogram alone says little
// (graphics, tables). Sorts the head of r.byHistogram.
std::vector<std::pair<double, int>> sampleRanking(const Content& content, const std::vector<float>& gain,
                                                  const DataMapPool& pool, HistogramRanking& r, bool xorKeys,
                                                  std::size_t maps) {
  std::vector<std::pair<double, int>>& byHistogram = r.byHistogram;
  std::vector<std::pair<double, int>> bySample;
  const std::size_t sampled = std::min(byHistogram.size(), maps);
  std::partial_sort(byHistogram.begin(), byHistogram.begin() + static_cast<std::ptrdiff_t>(sampled), byHistogram.end());
  const double scale = static_cast<double>(content.in.size() / 2) / static_cast<double>(content.samples[0].size());
  for (std::size_t k = 0; k < sampled; ++k) {
    const int at = byHistogram[k].second;
    const Table& t = pool.tables[static_cast<std::size_t>(xorKeys ? r.keyed[static_cast<std::size_t>(at)].first : at)];
    const unsigned key = xorKeys ? r.keyed[static_cast<std::size_t>(at)].second : 0;
    double bestLine = std::numeric_limits<double>::max();
    for (const auto& line : content.samples) {
      double pairs = 0;
      for (const auto& [a, b] : line) pairs += gain[static_cast<std::size_t>(t[a] ^ key) * 256 + (t[b] ^ key)];
      bestLine = std::min(bestLine, pairs);
    }
    bySample.emplace_back(byHistogram[k].first + bestLine * scale, byHistogram[k].second);
  }
  return bySample;
}

uint64_t onPresentHash(const Table& t, const std::vector<int>& present) {
  std::vector<uint8_t> onPresent;
  for (int v : present) onPresent.push_back(t[static_cast<std::size_t>(v)]);
  return hashOf(onPresent);
}

// The places of the keyed ranking chosen for the search, as entries of the
// pool: a pair of a map and a key whose table is already there (or among
// this search's additions) shares it.
std::vector<int> keyedEntries(const std::vector<int>& start, const HistogramRanking& r, const DataMapPool& pool,
                              PoolAdditions& added, const std::vector<int>& present) {
  std::vector<int> entries;
  for (int at : start) {
    const auto [k, key] = r.keyed[static_cast<std::size_t>(at)];
    Table t = pool.tables[static_cast<std::size_t>(k)];
    for (uint8_t& v : t) v = static_cast<uint8_t>(v ^ key);
    const uint64_t hash = onPresentHash(t, present);
    int entry = 0;
    if (const auto shared = pool.entryOf.find(hash); shared != pool.entryOf.end()) entry = shared->second;
    else {
      const auto [it, isNew] = added.entryOf.emplace(hash, static_cast<int>(added.base + added.maps.size()));
      if (isNew) {
        added.maps.push_back(pool.maps[static_cast<std::size_t>(k)]);
        added.tables.push_back(t);
        added.dataKeys.push_back(key);
        added.hashes.push_back(hash);
      }
      entry = it->second;
    }
    if (std::find(entries.begin(), entries.end(), entry) == entries.end()) entries.push_back(entry);
  }
  return entries;
}

// The data maps that enter the search: the best of each ranking.
std::vector<int> startingEntries(const Content& content, const BlindModel& model, const std::vector<float>& gain,
                                 const DataMapPool& pool, PoolAdditions& added, bool xorKeys, int entries,
                                 int threads) {
  HistogramRanking r = histogramRanking(content, model, pool, xorKeys, threads);
  // A narrow search (few entries) ranks fewer maps by their sampled pairs too.
  const std::size_t sampled = entries >= unigramKeep ? sampledMaps : 64 * static_cast<std::size_t>(entries);
  std::vector<std::pair<double, int>> bySample = sampleRanking(content, gain, pool, r, xorKeys, sampled);
  std::vector<int> start;
  for (auto* ranking : {&r.byHistogram, &bySample}) {
    const std::size_t keep = std::min<std::size_t>(ranking->size(), static_cast<std::size_t>(entries / 2));
    std::partial_sort(ranking->begin(), ranking->begin() + static_cast<std::ptrdiff_t>(keep), ranking->end());
    for (std::size_t k = 0; k < keep; ++k)
      if (std::find(start.begin(), start.end(), (*ranking)[k].second) == start.end()) start.push_back((*ranking)[k].second);
  }
  return xorKeys ? keyedEntries(start, r, pool, added, content.present) : start;
}

}  // namespace

Content contentOf(std::span<const uint8_t> in, const BlindRequest& request, int n) {
  Content c;
  c.in = in;
  c.count = byteCounts(in);
  for (int v = 0; v < 256; ++v)
    if (c.count[static_cast<std::size_t>(v)] != 0) c.present.push_back(v);
  if (!request.known.empty())
    for (uint32_t x = 0; x < in.size(); ++x) c.where[in[x]].push_back(x);
  // For each source line, pairs of bytes it would make neighbours as A0: all
  // of them where they are few, else drawn at places that look random in
  // every wiring. Evenly spaced addresses all had the lowest source lines 0
  // (six of them at 16 KiB): every line's sample came from the same 1/64 of
  // the good image, where the six output lines the wiring puts there are 0,
  // a part that follows the wiring and need not look like the rest. On
  // firmware mostly 00 the true A0 of the 8051 model then ranked 367th of
  // the 1456 first children its sample priced, of which 256 go on
  // (fx2lafw-hantek-6022be.fw: the beam ended 5000 bits behind the truth,
  // and the 68000 model won); drawn so, it ranks first.
  c.samples.resize(static_cast<std::size_t>(n));
  const std::size_t count = std::min<std::size_t>(pairSamples, in.size() / 2);
  for (int line = 0; line < n; ++line) {
    const uint32_t bit = uint32_t{1} << line;
    for (std::size_t k = 0; k < count; ++k) {
      const uint32_t rank = static_cast<uint32_t>(k);
      uint32_t x = 0;
      // every pair: the k-th address with the line's bit clear
      if (count == in.size() / 2) x = ((rank >> line) << (line + 1)) | (rank & (bit - 1));
      else {
        // splitmix64 of the line and k: the same places on every run
        uint64_t z = (uint64_t{static_cast<uint32_t>(line)} << 32 | k) + 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        x = static_cast<uint32_t>(z ^ (z >> 31)) & static_cast<uint32_t>(in.size() - 1) & ~bit;
      }
      c.samples[static_cast<std::size_t>(line)].emplace_back(in[x], in[x | bit]);
    }
  }
  return c;
}

DataMapPool dataMapPool(const Content& content, const BlindRequest& request) {
  const std::span<const uint8_t> in = content.in;
  const std::array<uint32_t, 256>& count = content.count;
  const std::vector<int>& present = content.present;
  const int threads = threadsOf(request);
  std::vector<DataMap> every;
  DataMap d{};
  std::iota(d.begin(), d.end(), 0);
  do every.push_back(d);
  while (std::next_permutation(d.begin(), d.end()));
  // Each map judged side by side: whether it keeps the constraints, and the
  // hash of its table on the values present, which tells maps apart.
  struct Judged {
    bool keeps = false;
    uint64_t hash = 0;
    std::bitset<256> allowed;  // with keys
  };
  std::vector<Judged> judged(every.size());
  const std::size_t parts = static_cast<std::size_t>(threadsHere(threads));
  eachIndex(parts, threads, [&](std::size_t part) {
    std::vector<uint8_t> onPresent;
    for (std::size_t m = every.size() * part / parts; m < every.size() * (part + 1) / parts; ++m) {
      const Table t = tableOf(every[m]);
      Judged& j = judged[m];
      onPresent.clear();
      unsigned sum = 0;
      std::bitset<256> given;
      std::array<uint32_t, dataLines> ones{};  // bytes whose output line is 1
      for (int v : present) {
        const uint8_t out = t[static_cast<std::size_t>(v)];
        onPresent.push_back(out);
        given.set(out);
        sum += count[static_cast<std::size_t>(v)] * out;
        for (int b = 0; b < dataLines; ++b)
          if ((out >> b) & 1u) ones[static_cast<std::size_t>(b)] += count[static_cast<std::size_t>(v)];
      }
      j.hash = hashOf(onPresent);
      if (request.xorKeys) {
        for (unsigned key = 0; key < 256; ++key) {
          bool ok = true;
          if (request.byteSum) {
            uint32_t keyedSum = 0;
            for (int b = 0; b < dataLines; ++b)
              keyedSum += (((key >> b) & 1u) != 0 ? static_cast<uint32_t>(in.size()) - ones[static_cast<std::size_t>(b)]
                                                  : ones[static_cast<std::size_t>(b)]) << b;
            ok = (keyedSum & 0xFFu) == *request.byteSum;
          }
          for (const KnownByte& k : request.known) ok = ok && given[k.value ^ key];
          j.allowed[key] = ok;
        }
        j.keeps = true;
      } else {
        j.keeps = !request.byteSum || (sum & 0xFFu) == *request.byteSum;
        for (const KnownByte& k : request.known) j.keeps = j.keeps && given[k.value];
      }
    }
  });
  // The first map of each table, in the order of the permutations.
  DataMapPool pool;
  std::vector<std::size_t> entries;  // into every
  for (std::size_t m = 0; m < every.size(); ++m) {
    if (!judged[m].keeps || !pool.entryOf.emplace(judged[m].hash, static_cast<int>(entries.size())).second) continue;
    entries.push_back(m);
    if (request.xorKeys) {
      pool.keysAllowed.push_back(judged[m].allowed);
      pool.tried += judged[m].allowed.count();
    }
  }
  const std::size_t values = present.size();
  pool.maps.resize(entries.size());
  pool.tables.resize(entries.size());
  pool.dataKeys.assign(entries.size(), 0);
  pool.onPresent.resize(entries.size() * values);
  eachIndex(parts, threads, [&](std::size_t part) {
    for (std::size_t e = entries.size() * part / parts; e < entries.size() * (part + 1) / parts; ++e) {
      pool.maps[e] = every[entries[e]];
      pool.tables[e] = tableOf(pool.maps[e]);
      for (std::size_t v = 0; v < values; ++v)
        pool.onPresent[e * values + v] = pool.tables[e][static_cast<std::size_t>(present[v])];
    }
  });
  if (!request.xorKeys) pool.tried = pool.maps.size();
  pool.plainMaps = pool.maps.size();
  return pool;
}

const Table& tableAt(const DataMapPool& pool, const PoolAdditions& added, int entry) {
  const std::size_t e = static_cast<std::size_t>(entry);
  return e < added.base ? pool.tables[e] : added.tables[e - added.base];
}

void joinPool(DataMapPool& pool, const PoolAdditions& added, std::vector<State>& states) {
  std::vector<int> entryOf(added.maps.size());  // of each addition, in the pool
  for (std::size_t a = 0; a < added.maps.size(); ++a) {
    const auto [it, isNew] = pool.entryOf.emplace(added.hashes[a], static_cast<int>(pool.maps.size()));
    if (isNew) {
      pool.maps.push_back(added.maps[a]);
      pool.tables.push_back(added.tables[a]);
      pool.dataKeys.push_back(added.dataKeys[a]);
    }
    entryOf[a] = it->second;
  }
  for (State& st : states)
    if (static_cast<std::size_t>(st.map) >= added.base) st.map = entryOf[static_cast<std::size_t>(st.map) - added.base];
}

std::vector<State> searchModel(const Content& content, const BlindModel& model, const DataMapPool& pool,
                               PoolAdditions& added, const BlindRequest& request, int n, int width, int levelWidth,
                               int entries) {
  std::vector<float> gain(65536);
  for (std::size_t a = 0; a < 256; ++a)
    for (std::size_t b = 0; b < 256; ++b) gain[a * 256 + b] = model.next[a * 256 + b] - model.single[b];
  added.base = pool.maps.size();
  const std::vector<int> start =
      startingEntries(content, model, gain, pool, added, request.xorKeys, entries, threadsOf(request));
  std::vector<float> strideGain;
  if (model.stride != 0) {
    strideGain.resize(65536);
    for (std::size_t a = 0; a < 256; ++a)
      for (std::size_t b = 0; b < 256; ++b)
        strideGain[a * 256 + b] = model.strideWeight * (model.strided[a * 256 + b] - model.single[b]);
  }
  Search search;
  search.in = content.in;
  search.n = n;
  search.model = &model;
  search.gainOf = &gain;
  if (model.stride != 0) {
    search.strideGainOf = &strideGain;
    search.strideLines = std::countr_zero(static_cast<unsigned>(model.stride));
  }
  search.maps = &pool.maps;
  search.pool = &pool;
  search.added = &added;
  search.known = &request.known;
  search.where = &content.where;
  search.xorKeys = request.xorKeys;
  search.samples = &content.samples;
  return search.run(start, width, levelWidth);
}

}  // namespace blind_parts
