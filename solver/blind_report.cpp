// The exchanges that improve the best wirings, and what the report says of
// each line of the first candidate.

#include <algorithm>
#include <cmath>
#include <limits>

#include "solver/blind_parts.h"

namespace blind_parts {

std::vector<uint8_t> Wiring::image(std::span<const uint8_t> in, int n) const {
  Table t = tableOf(d);
  for (uint8_t& v : t) v ^= dataKey;
  return convert(in, t, sigma, n, addressKey);
}

bool givesConstraints(std::span<const uint8_t> out, const BlindRequest& r) {
  for (const KnownByte& k : r.known)
    if (out[static_cast<std::size_t>(k.address)] != k.value) return false;
  if (r.byteSum) {
    unsigned sum = 0;
    for (uint8_t b : out) sum += b;
    if ((sum & 0xFFu) != *r.byteSum) return false;
  }
  return true;
}

void climb(const Objective& o, const BlindRequest& r, Wiring& w) {
  const int n = o.n;
  auto tryWiring = [&](const Wiring& t) {
    const std::vector<uint8_t> out = t.image(o.in, n);
    const double bits = o.cost(out);
    if (bits < w.bits - 1e-6 && givesConstraints(out, r)) {
      w = t;
      w.bits = bits;
      return true;
    }
    return false;
  };
  for (int pass = 0; pass < climbPasses; ++pass) {
    bool better = false;
    for (int i = 0; i < n; ++i)
      for (int j = i + 1; j < n; ++j) {
        Wiring t = w;
        std::swap(t.sigma[static_cast<std::size_t>(i)], t.sigma[static_cast<std::size_t>(j)]);
        better = tryWiring(t) || better;
      }
    for (int i = 0; i < dataLines; ++i)
      for (int j = i + 1; j < dataLines; ++j) {
        Wiring t = w;
        std::swap(t.d[static_cast<std::size_t>(i)], t.d[static_cast<std::size_t>(j)]);
        better = tryWiring(t) || better;
      }
    if (r.xorKeys) {
      for (int line = 0; line < n; ++line) {
        Wiring t = w;
        t.addressKey ^= uint32_t{1} << line;
        better = tryWiring(t) || better;
      }
      for (int line = 0; line < dataLines; ++line) {
        Wiring t = w;
        t.dataKey = static_cast<uint8_t>(t.dataKey ^ (1u << line));
        better = tryWiring(t) || better;
      }
    }
    if (!better) break;
  }
}

namespace {

// Groups of lines (0..count-1) from the exchanges that cost less than limit.
std::vector<std::vector<int>> groupsOf(int count, const std::vector<std::pair<int, int>>& pairs) {
  LineSets sets(count);
  for (auto [a, b] : pairs) sets.join(a, b);
  return sets.groups();
}

// Exchanges of two lines of the first candidate, address lines or data
// lines: those that give the same image, and those that cost under the
// confidence.
struct Exchanges {
  std::vector<std::pair<int, int>> alike, close;
  std::vector<double> margins;  // of each line: its cheapest exchange that changes the image
};

Exchanges exchangesOf(const Objective& objective, const Wiring& best, bool address) {
  const int n = objective.n;
  const std::vector<uint8_t> bestImage = best.image(objective.in, n);
  const int count = address ? n : dataLines;
  Exchanges e;
  e.margins.assign(static_cast<std::size_t>(count), std::numeric_limits<double>::infinity());
  for (int i = 0; i < count; ++i)
    for (int j = i + 1; j < count; ++j) {
      Wiring w = best;
      if (address) std::swap(w.sigma[static_cast<std::size_t>(i)], w.sigma[static_cast<std::size_t>(j)]);
      else std::swap(w.d[static_cast<std::size_t>(i)], w.d[static_cast<std::size_t>(j)]);
      const std::vector<uint8_t> image = w.image(objective.in, n);
      const double delta = objective.cost(image) - best.bits;
      if (std::abs(delta) < 1e-6 && image == bestImage) {
        e.alike.emplace_back(i, j);
        continue;
      }
      if (delta < confidenceBits) e.close.emplace_back(i, j);
      for (int line : {i, j}) {
        double& m = e.margins[static_cast<std::size_t>(line)];
        m = std::min(m, delta);
      }
    }
  return e;
}

// Lines that some cheap exchange links are one unordered group, unless all
// of them give the same image in any order (then the order does not matter).
std::vector<std::vector<int>> unordered(int count, const std::vector<std::pair<int, int>>& close,
                                        const std::vector<std::vector<int>>& alike) {
  std::vector<std::pair<int, int>> pairs = close;
  for (const auto& g : alike)
    for (std::size_t k = 1; k < g.size(); ++k) pairs.emplace_back(g[0], g[k]);
  std::vector<std::vector<int>> out;
  for (auto& g : groupsOf(count, pairs))
    if (std::find(alike.begin(), alike.end(), g) == alike.end()) out.push_back(g);
  return out;
}

std::vector<int> fixedLines(int count, const std::vector<std::vector<int>>& a, const std::vector<std::vector<int>>& b) {
  std::vector<int> fixed;
  for (int x = 0; x < count; ++x) {
    bool inGroup = false;
    for (const auto& g : a) inGroup = inGroup || std::find(g.begin(), g.end(), x) != g.end();
    for (const auto& g : b) inGroup = inGroup || std::find(g.begin(), g.end(), x) != g.end();
    if (!inGroup) fixed.push_back(x);
  }
  return fixed;
}

// With keys, each line's inversion is judged the same way: one whose flip
// costs little (a top line whose halves only trade places) is reported,
// not decided.
void judgeInversions(const Objective& objective, const Wiring& best, BlindReport& report) {
  const int n = objective.n;
  for (int line = 0; line < n; ++line) {
    Wiring w = best;
    w.addressKey ^= uint32_t{1} << line;
    if (objective.cost(w.image(objective.in, n)) - best.bits < confidenceBits) report.addressInversionsUnsure.push_back(line);
  }
  for (int line = 0; line < dataLines; ++line) {
    Wiring w = best;
    w.dataKey = static_cast<uint8_t>(w.dataKey ^ (1u << line));
    if (objective.cost(w.image(objective.in, n)) - best.bits < confidenceBits) report.dataInversionsUnsure.push_back(line);
  }
}

}  // namespace

void judgeLines(const Objective& objective, const Wiring& best, bool xorKeys, BlindReport& report) {
  const int n = objective.n;
  report.dataInversionsUnsure.clear();
  report.addressInversionsUnsure.clear();
  report.orderings = 1;
  report.confidenceBits = confidenceBits;
  const Exchanges address = exchangesOf(objective, best, true);
  const Exchanges data = exchangesOf(objective, best, false);
  if (xorKeys) judgeInversions(objective, best, report);
  report.addressLineMargins = address.margins;
  report.dataLineMargins = data.margins;
  report.addressLinesAlike = groupsOf(n, address.alike);
  report.dataLinesAlike = groupsOf(dataLines, data.alike);
  report.addressLinesUnordered = unordered(n, address.close, report.addressLinesAlike);
  report.dataLinesUnordered = unordered(dataLines, data.close, report.dataLinesAlike);
  report.addressLinesFixed = fixedLines(n, report.addressLinesAlike, report.addressLinesUnordered);
  report.dataLinesFixed = fixedLines(dataLines, report.dataLinesAlike, report.dataLinesUnordered);
  // The different images an unordered group allows: its orderings, less
  // those that only exchange lines alike.
  for (auto [groups, alike] : {std::pair{&report.addressLinesUnordered, &report.addressLinesAlike},
                               std::pair{&report.dataLinesUnordered, &report.dataLinesAlike}})
    for (const auto& g : *groups) {
      uint64_t images = factorial(static_cast<int>(g.size()));
      for (const auto& a : *alike)
        if (std::includes(g.begin(), g.end(), a.begin(), a.end())) images /= factorial(static_cast<int>(a.size()));
      report.orderings = saturatingProduct(report.orderings, images);
    }
}

std::vector<Wiring> openWirings(const Objective& objective, const BlindRequest& request, const Wiring& best,
                                const BlindReport& report) {
  const int n = objective.n;
  std::vector<Wiring> open;
  auto add = [&](Wiring w) {
    const std::vector<uint8_t> out = w.image(objective.in, n);
    if (!givesConstraints(out, request)) return;
    w.bits = objective.cost(out);
    open.push_back(w);
  };
  for (bool address : {true, false})
    for (const auto& g : address ? report.addressLinesUnordered : report.dataLinesUnordered) {
      if (g.size() > static_cast<std::size_t>(maxListedGroup)) continue;
      std::vector<int> values;
      for (int line : g)
        values.push_back(address ? best.sigma[static_cast<std::size_t>(line)] : best.d[static_cast<std::size_t>(line)]);
      std::vector<int> order = values;
      std::sort(order.begin(), order.end());
      do {
        if (order == values) continue;
        Wiring w = best;
        for (std::size_t k = 0; k < g.size(); ++k)
          (address ? w.sigma[static_cast<std::size_t>(g[k])] : w.d[static_cast<std::size_t>(g[k])]) = order[k];
        add(w);
      } while (std::next_permutation(order.begin(), order.end()));
    }
  for (int line : report.addressInversionsUnsure) {
    Wiring w = best;
    w.addressKey ^= uint32_t{1} << line;
    add(w);
  }
  for (int line : report.dataInversionsUnsure) {
    Wiring w = best;
    w.dataKey = static_cast<uint8_t>(w.dataKey ^ (1u << line));
    add(w);
  }
  std::stable_sort(open.begin(), open.end(), [](const Wiring& a, const Wiring& b) { return a.bits < b.bits; });
  return open;
}

}  // namespace blind_parts
