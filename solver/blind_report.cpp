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

namespace {

// One change to a wiring: two address lines or two data lines exchanged, or
// one line inverted.
struct Move {
  enum Kind { addressPair, dataPair, addressInversion, dataInversion } kind;
  int a = 0, b = 0;
};

Wiring moved(Wiring w, const Move& m) {
  switch (m.kind) {
    case Move::addressPair: std::swap(w.sigma[static_cast<std::size_t>(m.a)], w.sigma[static_cast<std::size_t>(m.b)]); break;
    case Move::dataPair: std::swap(w.d[static_cast<std::size_t>(m.a)], w.d[static_cast<std::size_t>(m.b)]); break;
    case Move::addressInversion: w.addressKey ^= uint32_t{1} << m.a; break;
    case Move::dataInversion: w.dataKey = static_cast<uint8_t>(w.dataKey ^ (1u << m.a)); break;
  }
  return w;
}

std::vector<Move> exchanges(Move::Kind kind, int count) {
  std::vector<Move> moves;
  for (int i = 0; i < count; ++i)
    for (int j = i + 1; j < count; ++j) moves.push_back({kind, i, j});
  return moves;
}

std::vector<Move> inversions(Move::Kind kind, int count) {
  std::vector<Move> moves;
  for (int line = 0; line < count; ++line) moves.push_back({kind, line, 0});
  return moves;
}

// A wiring's image judged whole.
struct Judged {
  double bits = 0;
  bool keeps = false;  // the constraints
  bool same = false;   // the image of the wiring it was moved from
};

}  // namespace

void climb(const Objective& o, const BlindRequest& r, Wiring& w) {
  const int n = o.n;
  std::vector<Move> moves = exchanges(Move::addressPair, n);
  for (const Move& m : exchanges(Move::dataPair, dataLines)) moves.push_back(m);
  if (r.xorKeys) {
    for (const Move& m : inversions(Move::addressInversion, n)) moves.push_back(m);
    for (const Move& m : inversions(Move::dataInversion, dataLines)) moves.push_back(m);
  }
  // The moves are tried a batch at a time from the same wiring, the batch
  // shared among the threads: the first that lowers the cost is taken, as
  // trying one after another would, and the rest start again from it. Few
  // moves lower it, so little is tried twice.
  const std::size_t batch = o.threads <= 1 ? 1 : 4 * static_cast<std::size_t>(o.threads);
  for (int pass = 0; pass < climbPasses; ++pass) {
    bool better = false;
    for (std::size_t at = 0; at < moves.size();) {
      std::vector<Judged> tried(std::min(batch, moves.size() - at));
      eachIndex(tried.size(), o.threads, [&](std::size_t k) {
        const std::vector<uint8_t> out = moved(w, moves[at + k]).image(o.in, n);
        tried[k].bits = o.cost(out);
        tried[k].keeps = tried[k].bits < w.bits - 1e-6 && givesConstraints(out, r);
      });
      const std::size_t taken = static_cast<std::size_t>(
          std::find_if(tried.begin(), tried.end(), [](const Judged& j) { return j.keeps; }) - tried.begin());
      if (taken < tried.size()) {
        w = moved(w, moves[at + taken]);
        w.bits = tried[taken].bits;
        better = true;
        at += taken + 1;
      } else {
        at += tried.size();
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
// confidence or change too few neighbours to tell (decidingPairs).
struct Exchanges {
  std::vector<std::pair<int, int>> alike, close;
  std::vector<double> margins;  // of each line: its cheapest exchange that changes the image
};

Exchanges exchangesOf(const Objective& objective, const Wiring& best, bool address) {
  const int n = objective.n;
  const std::vector<uint8_t> bestImage = best.image(objective.in, n);
  const int count = address ? n : dataLines;
  const std::vector<Move> moves = exchanges(address ? Move::addressPair : Move::dataPair, count);
  std::vector<Judged> judged(moves.size());
  eachIndex(moves.size(), objective.threads, [&](std::size_t k) {
    const std::vector<uint8_t> image = moved(best, moves[k]).image(objective.in, n);
    judged[k].bits = objective.cost(image);
    judged[k].same = image == bestImage;
  });
  Exchanges e;
  e.margins.assign(static_cast<std::size_t>(count), std::numeric_limits<double>::infinity());
  for (std::size_t k = 0; k < moves.size(); ++k) {
    const int i = moves[k].a, j = moves[k].b;
    const double delta = judged[k].bits - best.bits;
    if (std::abs(delta) < 1e-6 && judged[k].same) {
      e.alike.emplace_back(i, j);
      continue;
    }
    const std::size_t pairs = std::size_t{1} << (n - std::min(i, j));
    const double needed = address && objective.calls.empty() && pairs < decidingPairs
                              ? confidenceBits * static_cast<double>(decidingPairs) / static_cast<double>(pairs)
                              : confidenceBits;
    if (delta < needed) e.close.emplace_back(i, j);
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
  std::vector<Move> moves = inversions(Move::addressInversion, n);
  for (const Move& m : inversions(Move::dataInversion, dataLines)) moves.push_back(m);
  std::vector<double> bits(moves.size());
  eachIndex(moves.size(), objective.threads,
            [&](std::size_t k) { bits[k] = objective.cost(moved(best, moves[k]).image(objective.in, n)); });
  for (std::size_t k = 0; k < moves.size(); ++k)
    if (bits[k] - best.bits < confidenceBits)
      (moves[k].kind == Move::addressInversion ? report.addressInversionsUnsure : report.dataInversionsUnsure)
          .push_back(moves[k].a);
}

}  // namespace

void judgeLines(const Objective& objective, const Wiring& best, bool xorKeys, BlindReport& report) {
  const int n = objective.n;
  report.dataInversionsUnsure.clear();
  report.addressInversionsUnsure.clear();
  report.orderings = 1;
  report.confidenceBits = confidenceBits;
  report.topLinesNeedMore = objective.calls.empty();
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
  const auto add = [&](const Wiring& w) { open.push_back(w); };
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
  // Each scored whole, those that keep the constraints kept in their order.
  std::vector<Judged> judged(open.size());
  eachIndex(open.size(), objective.threads, [&](std::size_t k) {
    const std::vector<uint8_t> out = open[k].image(objective.in, n);
    judged[k].keeps = givesConstraints(out, request);
    if (judged[k].keeps) judged[k].bits = objective.cost(out);
  });
  std::size_t kept = 0;
  for (std::size_t k = 0; k < open.size(); ++k)
    if (judged[k].keeps) {
      open[kept] = open[k];
      open[kept++].bits = judged[k].bits;
    }
  open.resize(kept);
  std::stable_sort(open.begin(), open.end(), [](const Wiring& a, const Wiring& b) { return a.bits < b.bits; });
  return open;
}

}  // namespace blind_parts
