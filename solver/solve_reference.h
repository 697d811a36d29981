#pragma once
// One reference against one dump: the data maps its histogram admits, each
// wired by the address search, the closest wiring when none fits, and the
// lines no data tells apart.

#include <algorithm>
#include <optional>
#include <set>

#include "solver/solve_address.h"
#include "solver/solve_parts.h"

namespace solve_parts {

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

  // A wide budget lets many data maps through the histograms, each costing a
  // narrowed search: past this much work the rest are left untried.
  bool narrowedWorkSpent(uint64_t solutions) const {
    return narrowedWork > (solutions > 0 ? narrowedWorkAfterSolution : narrowedWorkWithoutSolution);
  }

  ReferenceSolver(std::span<const W> src_, std::span<const W> ref_, const SolveRequest& request_, int n_,
                  uint32_t ignore_)
      : src(src_), ref(ref_), request(request_), n(n_), w(request_.dataLines), ignore(ignore_),
        words(src_.size()), s(statsOf(src_, w)), r(statsOf(ref_, w)), leader(twinLeaders(s, w)) {}

  std::vector<DataCandidate> dataCandidates(uint64_t slack, std::size_t cap, bool& capped,
                                            uint64_t stepCap = dataMapSearchSteps) {
    std::vector<DataCandidate> out;
    DataMapSearch search(s, r, w, slack);
    search.leader = leader;
    search.allowXor = request.xorKeys;
    search.words = words;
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
    for (uint32_t v = 0; v < table.size(); ++v) table[v] = static_cast<W>(throughDataLines(v, c.d, w) ^ c.x);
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
      for (uint32_t q = 0; q < words && out.size() < sourcesPerAnchor * (k + 1); ++q)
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
    // The XOR of two words does not see the data XOR key. The reference's
    // histogram across each line is read through the map once, so that each
    // of the n * n pairs of lines compares two arrays in order, a block at a
    // time (the distance only grows: stopping past the limit decides alike).
    std::vector<uint32_t> mapped(std::size_t{1} << w), through(mapped.size());
    for (uint32_t v = 0; v < mapped.size(); ++v) mapped[v] = throughDataLines(v, c.d, w);
    const uint64_t limit = 2 * budget;
    constexpr std::size_t block = 1024;
    for (int i = 0; i < n; ++i) {
      const auto& hr = refPairs[static_cast<std::size_t>(i)];
      for (std::size_t v = 0; v < mapped.size(); ++v) through[v] = hr[mapped[v]];
      for (int m = 0; m < n; ++m) {
        const uint32_t* hs = srcPairs[static_cast<std::size_t>(m)].data();
        uint64_t distance = 0;
        for (std::size_t from = 0; from < through.size() && distance <= limit; from += block) {
          const std::size_t end = std::min(through.size(), from + block);
          for (std::size_t v = from; v < end; ++v) distance += hs[v] > through[v] ? hs[v] - through[v] : through[v] - hs[v];
        }
        allowed[static_cast<std::size_t>(i * n + m)] = distance <= limit;
      }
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
  // through: the image converted by the first wiring found, when the search
  // made one (ConvertedImage).
  std::vector<Wiring> wirings(const DataCandidate& c, uint64_t budget, uint64_t most, bool& narrowed,
                              uint64_t& steps, bool exactFirst = true,
                              std::optional<ConvertedImage<W>>* through = nullptr) {
    const std::vector<W> table = tableOf(c);
    const std::vector<char> allowed = allowedOf(c, budget);
    std::vector<Wiring> out;
    std::set<std::pair<LineMap, uint32_t>> seen;
    auto keep = [&](const LineMap& sigma, uint64_t mismatches, uint32_t j0, uint32_t q0) {
      const uint32_t key = q0 ^ sourceOfLines(sigma, n, j0);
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
        // one converted image at a time: the first solution's, while it is kept
        search.mayConvert = through != nullptr && !*through && !kept;
        if (budget > 0) search.workCap = (exactWorkPerWord << n) + exactWorkFloor;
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
          if (through != nullptr && !*through && search.through) {
            *through = std::move(search.through);
            search.through.reset();
          }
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
    for (uint64_t slack = firstSlack; slack < budget; slack *= slackGrowth) slacks.push_back(slack);
    slacks.push_back(budget);
    std::set<std::pair<DataMap, uint32_t>> tried;
    const std::size_t most = w == 16 ? ringMaps16 : ringMaps8;
    uint64_t maps = 0;
    bool any = false;
    for (std::size_t ring = 0; ring < slacks.size() && count < cap; ++ring) {
      if (ring > 0 && report.narrowed && narrowedWorkSpent(count)) {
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
        if (report.narrowed && narrowedWorkSpent(count)) {
          report.dataMapsUntried += fresh.size() - k;
          report.histogramMapsPartial = report.histogramMapsPartial || ring + 1 < slacks.size();
          break;
        }
        const DataCandidate& c = *fresh[k];
        std::optional<ConvertedImage<W>> through;
        for (const Wiring& found : wirings(c, budget, cap - count, report.narrowed, report.searchSteps, true, &through)) {
          DataMap each{};
          bool stopped = false;
          expandTwins(c.d, w, leader, 0, 0, each, [&](const DataMap& dm) {
            Solution solution{settingsOf(dm, found.sigma, request, n, c.x & ~ignore, found.addressXor), found.mismatches};
            if (count < static_cast<uint64_t>(request.limit)) {
              const uint64_t check = checked(solution.settings, budget, through);
              if (check > budget) {
                ++report.discarded;
                return true;
              }
              solution.differingBytes = check;
              report.solutions.push_back(std::move(solution));
              if (report.solutions.size() == 1 && through) {
                kept = std::move(through);
                through.reset();
              }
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
    kept.reset();
  }

  // The image converted by the first solution listed, when a search made it.
  std::optional<ConvertedImage<W>> kept;

  // The definition, on the request's own bytes; read through an image
  // converted by a wiring with the same data map when there is one (the
  // same count, without a scattered read per address).
  uint64_t checked(const ConversionSettings& settings, uint64_t budget,
                   const std::optional<ConvertedImage<W>>& through) const {
    const ConvertedImage<W>* image = through ? &*through : kept ? &*kept : nullptr;
    if (image != nullptr && ignore == 0) {
      const DataMap d = dataLinesOf(settings.dataMap);
      bool sameTable = true;
      for (uint32_t v = 0; v < image->table.size() && sameTable; ++v)
        sameTable = image->table[v] == static_cast<W>(throughDataLines(v, d, w) ^ settings.dataXor);
      if (sameTable) {
        const uint64_t count = differingThrough(*image, ref, addressSource(settings.addressMap).single,
                                                settings.addressXor, static_cast<W>(~W{0}), budget);
        if (count != noCount) return count;
      }
    }
    return differingBytesAfter(request.scrambled, request.reference, settings, budget, ignore);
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
    for (uint64_t slack = firstSlack; evaluated < closestMaps; slack *= 2) {
      bool capped = false;
      const std::vector<DataCandidate> candidates = dataCandidates(slack, closestCandidates, capped, closestSearchSteps);
      for (const DataCandidate& c : candidates) {
        if (best != noCount && c.distance / 2 >= best) break;
        if (!tried.insert({c.d, c.x}).second) continue;
        if (++evaluated > closestMaps) break;
        if (request.progress) request.progress(static_cast<uint64_t>(evaluated - 1), closestMaps);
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
  void alike(uint64_t budget, SolveReport& report) {
    const Solution& first = report.solutions.front();
    const DataMap d = dataLinesOf(first.settings.dataMap);
    std::vector<W> table(std::size_t{1} << w);
    for (uint32_t v = 0; v < table.size(); ++v) table[v] = static_cast<W>(throughDataLines(v, d, w) ^ first.settings.dataXor);
    const AddressTable p(addressSource(first.settings.addressMap).single, n / 2);
    const uint32_t key = first.settings.addressXor;
    // The converted image in output order, made once a pair survives its
    // first addresses: each pair then reads both sides in runs of
    // consecutive addresses instead of a scattered read per address, which
    // on an image of repeated blocks (many pairs alike, each read whole) was
    // most of the time of a solve. Where no pair survives (random data) it
    // is not made at all.
    std::vector<W> converted;
    if (kept && kept->table == table && kept->key == key &&
        kept->single == addressSource(first.settings.addressMap).single)
      converted = std::move(kept->words);
    kept.reset();
    auto out = [&](uint32_t j) { return converted.empty() ? table[src[p(j) ^ key]] : converted[j]; };
    std::vector<std::pair<int, int>> pairs;
    for (int i1 = 0; i1 < n; ++i1)
      for (int i2 = i1 + 1; i2 < n; ++i2) {
        // Every address with line i1 high and i2 low, beside its image with
        // the two exchanged; the counts only grow, so stopping once the
        // exchange passes the budget decides as counting all would.
        const uint32_t run = uint32_t{1} << i1, exchange = run | (uint32_t{1} << i2);
        const uint32_t runsBelow = uint32_t{1} << (i2 - i1 - 1);
        auto count = [&](uint64_t most, uint64_t& base, uint64_t& swapped) {
          uint64_t seen = 0;
          for (uint64_t high = 0; high < words && swapped <= budget && seen < most; high += uint64_t{2} << i2)
            for (uint32_t k = 0; k < runsBelow && swapped <= budget && seen < most; ++k) {
              const uint32_t a = static_cast<uint32_t>(high) + (2 * k + 1) * run, b = a ^ exchange;
              for (uint32_t chunk = 0; chunk < run && swapped <= budget && seen < most; chunk += alikeChunk) {
                const uint32_t end = std::min(run, chunk + alikeChunk);
                uint32_t chunkBase = 0, chunkSwapped = 0;
                if (converted.empty()) {
                  for (uint32_t x = chunk; x < end; ++x) {
                    const W ca = out(a + x), cb = out(b + x);
                    chunkBase += differ(ca, ref[a + x]) + differ(cb, ref[b + x]);
                    chunkSwapped += differ(cb, ref[a + x]) + differ(ca, ref[b + x]);
                  }
                } else {
                  const W* ca = converted.data() + a;
                  const W* cb = converted.data() + b;
                  const W* ra = ref.data() + a;
                  const W* rb = ref.data() + b;
                  for (uint32_t x = chunk; x < end; ++x) {
                    chunkBase += differ(ca[x], ra[x]) + differ(cb[x], rb[x]);
                    chunkSwapped += differ(cb[x], ra[x]) + differ(ca[x], rb[x]);
                  }
                }
                base += chunkBase;
                swapped += chunkSwapped;
                seen += end - chunk;
              }
            }
        };
        uint64_t base = 0, swapped = 0;
        if (converted.empty()) count(alikeChunk, base, swapped);
        if (swapped > budget) continue;
        if (converted.empty()) {
          converted.resize(words);
          for (uint32_t j = 0; j < words; ++j) converted[j] = table[src[p(j) ^ key]];
        }
        base = swapped = 0;
        count(words, base, swapped);
        if (swapped <= budget && first.differingBytes - base + swapped <= budget) pairs.push_back({i1, i2});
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

}  // namespace solve_parts
