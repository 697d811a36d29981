// The driver of the wiring solver: the request checked, then the search
// against a reference or from known bytes (solve_parts.h names the pieces);
// and the definition checked directly, apart from every search.

#include "solver/solve.h"

#include <algorithm>
#include <bit>
#include <map>
#include <optional>

#include "solver/solve_parts.h"

namespace solve_parts {

std::vector<uint16_t> wordsOf(std::span<const uint8_t> bytes, bool bigEndian) {
  std::vector<uint16_t> words(bytes.size() / 2);
  for (std::size_t k = 0; k < words.size(); ++k) {
    const unsigned first = bytes[2 * k], second = bytes[2 * k + 1];
    words[k] = static_cast<uint16_t>(bigEndian ? (first << 8) | second : first | (second << 8));
  }
  return words;
}

ConversionSettings settingsOf(const DataMap& d, const LineMap& sigma, const SolveRequest& request, int n,
                              uint32_t dataXor, uint32_t addressXor) {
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

void alikeOf(int count, const std::vector<std::pair<int, int>>& alike, std::vector<std::vector<int>>& groups,
             std::vector<std::pair<int, int>>& pairs) {
  LineSets sets(count);
  for (auto [a, b] : alike) sets.join(b, a);
  for (std::vector<int>& members : sets.groups()) {
    const int root = sets.find(members.front());
    std::size_t linked = 0;
    for (auto [a, b] : alike)
      if (sets.find(a) == root) ++linked;
    if (linked == members.size() * (members.size() - 1) / 2) {
      groups.push_back(std::move(members));
      continue;
    }
    for (auto [a, b] : alike)
      if (sets.find(a) == root) pairs.push_back({a, b});
  }
  std::sort(pairs.begin(), pairs.end());
}

}  // namespace solve_parts

using namespace solve_parts;

namespace {

// The output lines split for a walk over the whole image in tiles: the inner
// lines are the low output lines and those read from the low source lines,
// so that a tile reads a few cache lines of each image however the lines
// are wired; the outer lines step from tile to tile, one line at a time (a
// table of their subsets would cost memory at the largest images).
// innerOut[k] and innerSource[k] are the output and source addresses of
// subset k of the inner lines; outerOut[k] and outerSource[k] those of outer
// line k alone.
struct Tiles {
  std::vector<uint32_t> innerOut, innerSource, outerOut, outerSource;
};

Tiles tilesOf(const std::vector<uint32_t>& single, int n) {
  constexpr uint32_t lowLines = 6;
  std::vector<uint32_t> inner, outer;
  for (int i = 0; i < n; ++i) {
    const bool low = static_cast<uint32_t>(i) < lowLines || single[static_cast<std::size_t>(i)] < (1u << lowLines);
    (low ? inner : outer).push_back(static_cast<uint32_t>(i));
  }
  auto subsets = [&](const std::vector<uint32_t>& lines, std::vector<uint32_t>& out, std::vector<uint32_t>& source) {
    out.assign(std::size_t{1} << lines.size(), 0);
    source.assign(out.size(), 0);
    for (std::size_t k = 1; k < out.size(); ++k) {
      const int bit = std::countr_zero(k);
      const std::size_t rest = k & (k - 1);
      out[k] = out[rest] | (1u << lines[static_cast<std::size_t>(bit)]);
      source[k] = source[rest] | single[lines[static_cast<std::size_t>(bit)]];
    }
  };
  Tiles t;
  subsets(inner, t.innerOut, t.innerSource);
  for (uint32_t i : outer) {
    t.outerOut.push_back(1u << i);
    t.outerSource.push_back(single[i]);
  }
  return t;
}

// Every address once, a tile at a time; the count is exact up to stopAfter
// and, past it, stops at the end of a tile.
template <class W, class Convert>
uint64_t differingWords(std::span<const W> src, std::span<const W> ref, const Tiles& t, uint32_t key, W keep,
                        uint64_t stopAfter, Convert convert) {
  uint64_t differing = 0;
  uint32_t j = 0, q = key;
  const uint64_t tiles = uint64_t{1} << t.outerOut.size();
  for (uint64_t step = 0;;) {
    uint32_t tile = 0;
    for (std::size_t k = 0; k < t.innerOut.size(); ++k)
      tile += differ(static_cast<W>(convert(src[q ^ t.innerSource[k]]) & keep), static_cast<W>(ref[j | t.innerOut[k]] & keep));
    differing += tile;
    if (++step == tiles || differing > stopAfter) break;
    const std::size_t line = static_cast<std::size_t>(std::countr_zero(step));
    j ^= t.outerOut[line];
    q ^= t.outerSource[line];
  }
  return differing;
}

}  // namespace

uint64_t differingBytesAfter(std::span<const uint8_t> scrambled, std::span<const uint8_t> reference,
                             const ConversionSettings& settings, uint64_t stopAfter, uint32_t ignoreLines) {

  const int n = static_cast<int>(settings.addressMap.size());
  const DataMap d = dataLinesOf(settings.dataMap);
  const Tiles tiles = tilesOf(addressSource(settings.addressMap).single, n);
  const uint32_t key = settings.addressXor;
  if (settings.dataLines == 16) {
    const std::vector<uint16_t> src = wordsOf(scrambled, settings.bigEndian);
    const std::vector<uint16_t> ref = wordsOf(reference, settings.bigEndian);
    return differingWords<uint16_t>(src, ref, tiles, key, static_cast<uint16_t>(~ignoreLines), stopAfter, [&](uint16_t v) {
      return static_cast<uint16_t>(throughDataLines(v, d, 16) ^ settings.dataXor);
    });
  }
  ByteTable table{};
  for (uint32_t v = 0; v < 256; ++v) table[v] = static_cast<uint8_t>(throughDataLines(v, d, 8) ^ settings.dataXor);
  return differingWords<uint8_t>(scrambled, reference, tiles, key, static_cast<uint8_t>(~ignoreLines), stopAfter,
                                 [&](uint8_t v) { return table[v]; });
}

bool givesKnownBytes(std::span<const uint8_t> scrambled, std::span<const KnownByte> known,
                     const ConversionSettings& settings) {
  const DataMap d = dataLinesOf(settings.dataMap);
  const AddressTable p(addressSource(settings.addressMap).single, static_cast<int>(settings.addressMap.size()) / 2);
  const uint32_t key = settings.addressXor;
  for (const KnownByte& k : known) {
    if (settings.dataLines == 16) {
      const uint32_t word = static_cast<uint32_t>(k.address / 2);
      const uint32_t q = p(word) ^ key;
      const unsigned first = scrambled[2 * q], second = scrambled[2 * q + 1];
      const uint32_t in = settings.bigEndian ? (first << 8) | second : first | (second << 8);
      const uint32_t out = throughDataLines(in, d, 16) ^ settings.dataXor;
      const bool highHalf = ((k.address & 1) != 0) != settings.bigEndian;
      if (((highHalf ? out >> 8 : out) & 0xFFu) != k.value) return false;
    } else {
      const uint32_t q = p(static_cast<uint32_t>(k.address)) ^ key;
      if ((throughDataLines(scrambled[q], d, 8) ^ settings.dataXor) != k.value) return false;
    }
  }
  return true;
}

namespace {

// The known bytes as words of the converted image, in address order; what is
// wrong with them.
SolveFailure knownWords(const SolveRequest& request, std::vector<KnownWord>& known) {
  const int w = request.dataLines;
  std::map<uint32_t, KnownWord> byWord;
  std::map<uint64_t, uint8_t> byByte;
  for (const KnownByte& k : request.known) {
    if (k.address >= request.scrambled.size()) return SolveFailure::knownOutside;
    auto [at, inserted] = byByte.insert({k.address, k.value});
    if (!inserted && at->second != k.value) return SolveFailure::knownConflict;
    const uint32_t word = static_cast<uint32_t>(w == 16 ? k.address / 2 : k.address);
    const int shift = w == 16 && (((k.address & 1) != 0) != request.bigEndian) ? 8 : 0;
    KnownWord& kw = byWord[word];
    kw.address = word;
    kw.mask = static_cast<uint16_t>(kw.mask | (0xFFu << shift));
    kw.value = static_cast<uint16_t>(kw.value | (static_cast<unsigned>(k.value) << shift));
  }
  for (const auto& [word, kw] : byWord) known.push_back(kw);
  return SolveFailure::none;
}

}  // namespace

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
  const std::optional<int> bits = addressBitsOf(request.scrambled.size(), w);
  if (!bits || *bits < 1 || *bits > 30) {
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

  std::vector<KnownWord> known;
  report.failure = knownWords(request, known);
  if (report.failure != SolveFailure::none) return report;
  if (w == 16) {
    const std::vector<uint16_t> src = wordsOf(request.scrambled, request.bigEndian);
    solveFromKnown<uint16_t>(src, known, request, n, report);
  } else {
    solveFromKnown<uint8_t>(request.scrambled, known, request, n, report);
  }
  return report;
}
