#include "solver/dump_analysis.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <thread>
#include <type_traits>

#include "engine/wiring.h"
#include "files/thread_signals.h"
#include "solver/parallel.h"

namespace {

MergeResult mergeBits(const std::vector<std::span<const uint8_t>>& dumps, WordShape shape);

// Words compare equal whatever their byte order, so the comparisons load
// them raw; only their values need the order.
template <typename W>
W rawWord(const uint8_t* p, uint64_t i) {
  W w;
  std::memcpy(&w, p + i * sizeof(W), sizeof(W));
  return w;
}

unsigned wordValue(const uint8_t* p, uint64_t i, WordShape shape) {
  if (shape.dataLines != 16) return p[i];
  const unsigned first = p[2 * i], second = p[2 * i + 1];
  return shape.bigEndian ? (first << 8 | second) : (second << 8 | first);
}

// The pairs (x, x + stride) with x's stride bit clear and both below
// `words`, whose words differ: the plain count, for what does not fill a
// whole block.
template <typename W>
uint64_t differingPairs(const uint8_t* p, uint64_t words, uint64_t stride) {
  uint64_t pairs = 0;
  for (uint64_t base = 0; base + stride < words; base += 2 * stride) {
    const uint64_t end = std::min(stride, words - base - stride);
    const uint8_t* low = p + base * sizeof(W);
    const uint8_t* high = low + stride * sizeof(W);
    for (uint64_t j = 0; j < end; ++j) pairs += rawWord<W>(low, j) != rawWord<W>(high, j);
  }
  return pairs;
}

// Equal words counted sixteen bytes at a time: a comparison gives -1 in
// each equal lane, and the lanes are summed before they could wrap.
using Bytes16 = uint8_t __attribute__((vector_size(16)));
using Halves16 = uint16_t __attribute__((vector_size(16)));
using Lanes8 = int8_t __attribute__((vector_size(16)));
using Lanes16 = int16_t __attribute__((vector_size(16)));

template <typename W>
struct EqualLanes {
  using Lanes = std::conditional_t<sizeof(W) == 1, Lanes8, Lanes16>;
  static constexpr unsigned lanes = 16 / sizeof(W);
  static constexpr unsigned most = sizeof(W) == 1 ? 127 : 32767;  // additions before a lane could wrap
  Lanes sum{};
  unsigned added = 0;
  uint64_t total = 0;

  static Lanes all() {
    Lanes mask;
    for (unsigned k = 0; k < lanes; ++k) mask[k] = -1;
    return mask;
  }
  // Only the lanes set in mask count.
  void add(const uint8_t* a, const uint8_t* b, Lanes mask) {
    Bytes16 x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    Lanes equal;
    if constexpr (sizeof(W) == 1)
      equal = reinterpret_cast<Lanes>(x == y);
    else
      equal = reinterpret_cast<Lanes>(reinterpret_cast<Halves16>(x) == reinterpret_cast<Halves16>(y));
    sum += equal & mask;
    if (++added == most) flush();
  }
  void flush() {
    for (unsigned k = 0; k < lanes; ++k) total += static_cast<uint64_t>(-static_cast<int64_t>(sum[k]));
    sum = Lanes{};
    added = 0;
  }
  uint64_t count() {
    flush();
    return total;
  }
};

// The words at a and b that differ, `words` of each.
template <typename W>
uint64_t differingWords(const uint8_t* a, const uint8_t* b, uint64_t words) {
  EqualLanes<W> equal;
  const uint64_t whole = words / EqualLanes<W>::lanes * EqualLanes<W>::lanes;
  for (uint64_t k = 0; k < whole * sizeof(W); k += 16) equal.add(a + k, b + k, EqualLanes<W>::all());
  uint64_t differing = whole - equal.count();
  for (uint64_t j = whole; j < words; ++j) differing += rawWord<W>(a, j) != rawWord<W>(b, j);
  return differing;
}

// differingPairs on a whole block of `words` words, a power of two of at
// least 16 bytes with the stride below it. A stride under 16 bytes compares
// each vector with itself shifted by the stride and counts only the lanes
// whose partner lies in the same pair; those loads reach past the vector,
// so the block's last vector is counted plainly.
template <typename W>
uint64_t differingPairsInBlock(const uint8_t* p, uint64_t words, uint64_t stride) {
  const uint64_t bytes = words * sizeof(W), strideBytes = stride * sizeof(W);
  if (strideBytes >= 16) {
    uint64_t differing = 0;
    for (uint64_t base = 0; base < bytes; base += 2 * strideBytes)
      differing += differingWords<W>(p + base, p + base + strideBytes, stride);
    return differing;
  }
  using Lanes = typename EqualLanes<W>::Lanes;
  constexpr unsigned lanes = EqualLanes<W>::lanes;
  Lanes mask;
  for (unsigned k = 0; k < lanes; ++k) mask[k] = ((k * sizeof(W)) & strideBytes) == 0 ? -1 : 0;
  EqualLanes<W> equal;
  uint64_t vectors = 0;
  for (uint64_t base = 0; base + 16 < bytes; base += 16, ++vectors) equal.add(p + base, p + base + strideBytes, mask);
  return vectors * (lanes / 2) - equal.count() + differingPairs<W>(p + bytes - 16, lanes, stride);
}

// The image is walked in tiles that fit the caches, counting several lines
// in one pass, threads sharing the tiles of a large image (as the engine's
// address stage shares its own). The first pass takes whole aligned blocks
// of tileBytes: both sides of every line below the block's size lie inside
// it, and the same pass takes the byte histogram, the word values and the
// fill runs. Each later pass takes groupLines lines above those: a tile is
// then 2^groupLines chunks of chunkBytes, one for each combination of the
// group's lines, so that every pair across those lines is a pair of chunks
// in the cache.
constexpr uint64_t tileBytes = uint64_t{1} << 18;
constexpr uint64_t chunkBytes = uint64_t{1} << 12;
constexpr int groupLines = 6;

int log2Of(uint64_t power) { return std::countr_zero(power); }

unsigned threadsFor(uint64_t words) {
  if (words < (uint64_t{1} << 20)) return 1;
  return static_cast<unsigned>(std::min(parallel::usableCores(), 4));
}

// share(k, first, last) for each thread's contiguous range of `count` items;
// the calling thread takes the first range. The helpers take no signal: the
// command's cleanup runs on the thread that owns its files.
template <class Share>
void shared(uint64_t count, unsigned threads, Share share) {
  threads = static_cast<unsigned>(std::clamp<uint64_t>(count, 1, threads));
  const auto rangeOf = [&](unsigned k) { return count * k / threads; };
  std::vector<std::thread> helpers;
  for (unsigned k = 1; k < threads; ++k) helpers.push_back(threadWithoutSignals([&, k] { share(k, rangeOf(k), rangeOf(k + 1)); }));
  share(0, rangeOf(0), rangeOf(1));
  for (std::thread& helper : helpers) helper.join();
}

bool isFill(uint8_t b) { return b == 0x00 || b == 0xff; }

// Whether any of the 8 bytes of v is 0x00 or 0xff.
bool anyFill(uint64_t v) {
  constexpr uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
  const auto anyZero = [&](uint64_t x) { return ((x - ones) & ~x & highs) != 0; };
  return anyZero(v) || anyZero(~v);
}

// The fill runs of at least minFillRun bytes that start in [first, last),
// in order; a run may reach past last. A run that started before first is
// left to whoever has its start.
void fillRunsFrom(const uint8_t* p, uint64_t size, uint64_t first, uint64_t last, std::vector<FillRun>& runs) {
  uint64_t i = first;
  if (i > 0 && i < last && isFill(p[i]) && p[i - 1] == p[i])
    while (i < size && p[i] == p[i - 1]) ++i;
  while (i < last) {
    const uint8_t value = p[i];
    if (!isFill(value)) {
      ++i;
      // Random and code bytes are seldom fill: skip them eight at a time.
      uint64_t v;
      while (i + 8 <= last && (std::memcpy(&v, p + i, 8), !anyFill(v))) i += 8;
      continue;
    }
    uint64_t end = i + 1;
    const uint64_t same = value == 0 ? 0 : ~uint64_t{0};
    uint64_t v;
    while (end + 8 <= size && (std::memcpy(&v, p + end, 8), v == same)) end += 8;
    while (end < size && p[end] == value) ++end;
    if (end - i >= minFillRun) runs.push_back({value, i, end - i});
    i = end;
  }
}

struct Counts {
  std::vector<uint64_t> pairs;  // by line
  std::array<uint64_t, 256> bytes{};
  std::vector<bool> seen;       // 16 data lines: the word values present
  std::vector<FillRun> fill;    // in order
};

template <typename W>
void countTiled(const uint8_t* p, uint64_t size, WordShape shape, int lines, std::vector<Counts>& all) {
  const uint64_t words = size / sizeof(W);
  const uint64_t tileWords = tileBytes / sizeof(W);
  const int tileLines = std::min(log2Of(tileWords), lines);
  const unsigned threads = threadsFor(words);
  all.assign(threads, Counts{});
  for (Counts& c : all) {
    c.pairs.assign(static_cast<std::size_t>(lines), 0);
    if (shape.dataLines == 16) c.seen.assign(65536, false);
  }
  const uint64_t tiles = (words + tileWords - 1) / tileWords;
  shared(tiles, threads, [&](unsigned k, uint64_t first, uint64_t last) {
    Counts& c = all[k];
    for (uint64_t t = first; t < last; ++t) {
      const uint64_t start = t * tileWords, count = std::min(tileWords, words - start);
      const uint8_t* tile = p + start * sizeof(W);
      for (int line = 0; line < tileLines; ++line) {
        const uint64_t stride = uint64_t{1} << line;
        c.pairs[static_cast<std::size_t>(line)] += count == tileWords ? differingPairsInBlock<W>(tile, count, stride)
                                                                      : differingPairs<W>(tile, count, stride);
      }
      for (uint64_t i = 0; i < count * sizeof(W); ++i) ++c.bytes[tile[i]];
      if (shape.dataLines == 16)
        for (uint64_t i = 0; i < count; ++i) c.seen[wordValue(tile, i, shape)] = true;
    }
    const uint64_t end = std::min(last * tileWords * sizeof(W), size);
    fillRunsFrom(p, size, first * tileWords * sizeof(W), end, c.fill);
  });

  const uint64_t chunkWords = std::min(chunkBytes / sizeof(W), tileWords);
  const int chunkLines = log2Of(chunkWords);
  for (int low = tileLines; low < lines; low += groupLines) {
    const int group = std::min(groupLines, lines - low);
    const int between = low - chunkLines;  // lines between the chunk and the group, as the tiles' low bits
    const uint64_t groupTiles = uint64_t{1} << (lines - chunkLines - group);
    shared(groupTiles, threads, [&](unsigned k, uint64_t first, uint64_t last) {
      Counts& c = all[k];
      for (uint64_t t = first; t < last; ++t) {
        const uint64_t base = (t & ((uint64_t{1} << between) - 1)) << chunkLines | (t >> between) << (low + group);
        if (base >= words) continue;
        for (int g = 0; g < group; ++g) {
          const uint64_t stride = uint64_t{1} << (low + g);
          uint64_t differing = 0;
          for (uint64_t r = 0; r < (uint64_t{1} << group); ++r) {
            if ((r >> g) & 1u) continue;
            const uint64_t from = base | r << low, to = from + stride;
            if (to >= words) continue;
            differing += differingWords<W>(p + from * sizeof(W), p + to * sizeof(W), std::min(chunkWords, words - to));
          }
          c.pairs[static_cast<std::size_t>(low + g)] += differing;
        }
      }
    });
  }
}

int addressLinesFor(uint64_t words) {
  int lines = 0;
  while (lines < 64 && (uint64_t{1} << lines) < words) ++lines;
  return lines;
}

bool isText(unsigned byte) { return (byte >= 0x20 && byte <= 0x7e) || byte == '\r' || byte == '\n' || byte == '\t'; }

// Up to this share of the words may differ in a relation: a worn or misread
// copy is still the same content.
uint64_t toleratedWords(uint64_t words) { return words / 100; }

// The words where b is not map applied to a, counted up to limit + 1.
uint64_t mappedMismatch(std::span<const uint8_t> a, std::span<const uint8_t> b, std::size_t wordBytes,
                        const std::array<uint8_t, 256>& map, uint64_t limit) {
  uint64_t mismatched = 0;
  for (std::size_t i = 0; i < a.size(); i += wordBytes) {
    bool differs = false;
    for (std::size_t k = 0; k < wordBytes; ++k) differs = differs || b[i + k] != map[a[i + k]];
    if (differs && ++mismatched > limit) break;
  }
  return mismatched;
}

// b against the words of a from word first on, every step-th one: the
// words that differ, counted up to limit + 1.
uint64_t wordsMismatch(std::span<const uint8_t> a, std::span<const uint8_t> b, std::size_t wordBytes, uint64_t first,
                       uint64_t step, uint64_t limit) {
  const uint64_t words = b.size() / wordBytes;
  if (step == 1 && std::memcmp(a.data() + first * wordBytes, b.data(), b.size()) == 0) return 0;
  uint64_t mismatched = 0;
  for (uint64_t k = 0; k < words; ++k)
    if (std::memcmp(a.data() + (first + k * step) * wordBytes, b.data() + k * wordBytes, wordBytes) != 0 &&
        ++mismatched > limit)
      break;
  return mismatched;
}

// b as a half, quarter, or the even or odd words of a, or a as b repeated;
// a holds a power of two times b. The closest fit within the tolerance.
bool partOf(std::span<const uint8_t> a, std::span<const uint8_t> b, WordShape shape, bool tolerant, Comparison& result) {
  const std::size_t wb = shape.wordBytes();
  const uint64_t partWords = b.size() / wb;
  const uint64_t limit = tolerant ? toleratedWords(partWords) : 0;
  if (b.empty() || a.size() % b.size() != 0) return false;
  const uint64_t times = a.size() / b.size();
  if (times < 2 || !std::has_single_bit(times)) return false;
  // Repeated first: every copy of a repeated image is also each of its halves.
  uint64_t repeatedMismatch = tolerant ? 0 : limit + 1;
  for (uint64_t copy = 0; tolerant && copy < times && repeatedMismatch <= limit; ++copy)
    repeatedMismatch += wordsMismatch(a, b, wb, copy * partWords, 1, limit - repeatedMismatch);
  if (repeatedMismatch <= limit) {
    result.relation = Relation::repeated;
    result.times = static_cast<int>(times);
    result.differingWords = repeatedMismatch;
    return true;
  }
  struct Candidate {
    Relation relation;
    int part;
    uint64_t first, step;
  };
  std::vector<Candidate> candidates;
  if (times == 2) {
    for (int part = 0; part < 2; ++part) candidates.push_back({Relation::half, part, static_cast<uint64_t>(part) * partWords, 1});
    for (int parity = 0; parity < 2; ++parity)
      candidates.push_back({parity == 0 ? Relation::even : Relation::odd, 0, static_cast<uint64_t>(parity), 2});
  }
  if (times == 4)
    for (int part = 0; part < 4; ++part) candidates.push_back({Relation::quarter, part, static_cast<uint64_t>(part) * partWords, 1});
  uint64_t best = limit + 1;
  for (const Candidate& c : candidates) {
    const uint64_t mismatched = wordsMismatch(a, b, wb, c.first, c.step, std::min(limit, best));
    if (mismatched < best) {
      best = mismatched;
      result.relation = c.relation;
      result.part = c.part;
      result.differingWords = mismatched;
      if (mismatched == 0) break;
    }
  }
  return best <= limit;
}

// On threads for a large pair, each with its own tallies, summed at the end.
void countDifferences(std::span<const uint8_t> a, std::span<const uint8_t> b, WordShape shape, Comparison& result) {
  const uint64_t words = a.size() / shape.wordBytes();
  const std::size_t values = shape.dataLines == 16 ? 65536 : 256;
  // How often each pattern of ones-only-in-a and ones-only-in-b occurs;
  // the lines' counts come from the patterns afterwards.
  struct Tally {
    std::vector<uint64_t> onlyA, onlyB;
    std::array<uint64_t, 17> alone{};  // by the one line that differs; 16: none or several
    uint64_t differing = 0;
  };
  const unsigned threads = threadsFor(words);
  std::vector<Tally> tallies(threads);
  for (Tally& t : tallies) {
    t.onlyA.assign(values, 0);
    t.onlyB.assign(values, 0);
  }
  const auto single = [](unsigned x) { return x != 0 && (x & (x - 1)) == 0 ? __builtin_ctz(x) : 16; };
  std::array<uint8_t, 256> singleLine{};
  for (unsigned v = 0; v < 256; ++v) singleLine[v] = static_cast<uint8_t>(single(v));
  shared(words, threads, [&](unsigned k, uint64_t first, uint64_t last) {
    Tally& t = tallies[k];
    // Equal words would all land on the same three tallies, one after the
    // other; they are only counted (sixteen bytes at a time where they can)
    // and added at the end.
    const std::size_t wb = shape.wordBytes(), group = 16 / wb;
    uint64_t equal = 0;
    constexpr std::size_t byteTallySize = 256 + 256 + 17;  // ones only in a, only in b, the line alone
    std::vector<uint64_t> byteTallies(wb == 1 ? 4 * byteTallySize : 0);
    for (uint64_t i = first; i < last;) {
      const uint64_t n = std::min<uint64_t>(group, last - i);
      if (n == group && std::memcmp(a.data() + i * wb, b.data() + i * wb, 16) == 0) {
        equal += n;
        i += n;
        continue;
      }
      if (wb == 1) {
        // Bytes without a branch on whether they differ (a sixth of them
        // did in a weak read, too many to guess), into four sets of
        // tallies in turn, so that one increment need not wait for the last.
        for (const uint64_t end = i + n; i < end; ++i) {
          const unsigned x = a[i], y = b[i];
          uint64_t* set = byteTallies.data() + (i & 3) * byteTallySize;
          ++set[x & ~y & 0xff];
          ++set[256 + (y & ~x & 0xff)];
          ++set[512 + singleLine[x ^ y]];
          t.differing += x != y;
        }
        continue;
      }
      for (const uint64_t end = i + n; i < end; ++i) {
        const unsigned x = wordValue(a.data(), i, shape), y = wordValue(b.data(), i, shape);
        if (x == y) {
          ++equal;
          continue;
        }
        ++t.differing;
        ++t.alone[static_cast<std::size_t>(single(x ^ y))];
        ++t.onlyA[x & ~y & (values - 1)];
        ++t.onlyB[y & ~x & (values - 1)];
      }
    }
    for (std::size_t set = 0; set < (wb == 1 ? 4 : 0); ++set) {
      const uint64_t* tally = byteTallies.data() + set * byteTallySize;
      for (std::size_t v = 0; v < 256; ++v) {
        t.onlyA[v] += tally[v];
        t.onlyB[v] += tally[256 + v];
      }
      for (std::size_t l = 0; l < 17; ++l) t.alone[l] += tally[512 + l];
    }
    t.alone[16] += equal;
    t.onlyA[0] += equal;
    t.onlyB[0] += equal;
  });
  Tally sum;
  sum.onlyA.assign(values, 0);
  sum.onlyB.assign(values, 0);
  for (const Tally& t : tallies) {
    sum.differing += t.differing;
    for (std::size_t v = 0; v < values; ++v) {
      sum.onlyA[v] += t.onlyA[v];
      sum.onlyB[v] += t.onlyB[v];
    }
    for (std::size_t l = 0; l < sum.alone.size(); ++l) sum.alone[l] += t.alone[l];
  }
  result.differingWords = sum.differing;
  for (int line = 0; line < shape.dataLines; ++line) {
    LineDifference d{line, 0, 0, sum.alone[static_cast<std::size_t>(line)]};
    for (std::size_t v = 0; v < values; ++v) {
      if (v & (std::size_t{1} << line)) {
        d.onesOnlyInA += sum.onlyA[v];
        d.onesOnlyInB += sum.onlyB[v];
      }
    }
    if (d.onesOnlyInA != 0 || d.onesOnlyInB != 0) result.lines.push_back(d);
  }
}

// Which lines stand out of the background, the bits no line explains, and
// whether the two differ as much as different content would. The shares of
// ones are taken from at most 2^16 words of each, evenly spread: chance
// needs them only roughly.
void judgeDifferences(std::span<const uint8_t> a, std::span<const uint8_t> b, WordShape shape, Comparison& result) {
  const std::size_t n = static_cast<std::size_t>(shape.dataLines);
  std::vector<uint64_t> bits(n, 0);
  for (const LineDifference& d : result.lines) bits[static_cast<std::size_t>(d.line)] = d.bits();
  std::vector<uint64_t> sorted = bits;
  std::sort(sorted.begin(), sorted.end());
  const double median = n % 2 == 0 ? (static_cast<double>(sorted[n / 2 - 1]) + static_cast<double>(sorted[n / 2])) / 2
                                   : static_cast<double>(sorted[n / 2]);
  result.scatteredBits = 0;
  for (LineDifference& d : result.lines) {
    d.standsOut = standsOutOf(d.bits(), median);
    if (!namedLine(d)) result.scatteredBits += d.bits();
  }

  const uint64_t words = a.size() / shape.wordBytes();
  const uint64_t step = std::max<uint64_t>(1, words >> 16);
  std::vector<uint64_t> onesA(n, 0), onesB(n, 0);
  uint64_t sampled = 0;
  for (uint64_t i = 0; i < words; i += step, ++sampled) {
    const unsigned x = wordValue(a.data(), i, shape), y = wordValue(b.data(), i, shape);
    for (std::size_t line = 0; line < n; ++line) {
      onesA[line] += (x >> line) & 1u;
      onesB[line] += (y >> line) & 1u;
    }
  }
  double chance = 0, differing = 0;
  for (std::size_t line = 0; line < n; ++line) {
    const double pa = static_cast<double>(onesA[line]) / static_cast<double>(sampled);
    const double pb = static_cast<double>(onesB[line]) / static_cast<double>(sampled);
    chance += static_cast<double>(words) * (pa * (1 - pb) + pb * (1 - pa));
    differing += static_cast<double>(bits[line]);
  }
  result.ofChance = chance > 0 ? differing / chance : 1.0;
  if (result.ofChance >= unrelatedOfChance && result.differingWords * 4 >= words) result.relation = Relation::unrelated;
}

// Whether toggling line `line` changes nothing wherever line `other` is
// `value`: a sample of such pairs first, then every one of them.
bool togglesNothingWhere(std::span<const uint8_t> image, WordShape shape, uint64_t words, int line, int other,
                         int value) {
  const std::size_t wb = shape.wordBytes();
  const uint64_t bit = uint64_t{1} << line, otherBit = uint64_t{1} << other;
  const auto equalAcross = [&](uint64_t x) {
    x = (x & ~bit & ~otherBit) | (value ? otherBit : 0);
    const uint64_t y = x | bit;
    return std::memcmp(image.data() + x * wb, image.data() + y * wb, wb) == 0;
  };
  uint64_t seed = 0x9e3779b97f4a7c15u;
  for (int k = 0; k < 4096; ++k) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    if (!equalAcross((seed >> 17) % words)) return false;
  }
  for (uint64_t x = 0; x < words; ++x)
    if ((x & bit) == 0 && ((x & otherBit) != 0) == (value != 0) && !equalAcross(x)) return false;
  return true;
}

// Whether the words where line is 0 and other is `value` vary: fill there would toggle nothing for any
// line, shorted or not. At least one in 64 of 4096 sampled words must
// differ from the first of them.
bool variesWhere(std::span<const uint8_t> image, WordShape shape, uint64_t words, int line, int other, int value) {
  const std::size_t wb = shape.wordBytes();
  const uint64_t bit = uint64_t{1} << line, otherBit = uint64_t{1} << other;
  const auto place = [&](uint64_t x) { return (x & ~bit & ~otherBit) | (value ? otherBit : 0); };
  const uint8_t* first = image.data() + place(0) * wb;
  uint64_t seed = 0x2545f4914f6cdd1du, varied = 0;
  for (int k = 0; k < 4096; ++k) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    varied += std::memcmp(image.data() + place((seed >> 17) % words) * wb, first, wb) != 0;
  }
  return varied >= 64;
}

void findAddressFaults(std::span<const uint8_t> image, WordShape shape, DumpFindings& f) {
  std::vector<const AddressLineChanges*> used;
  for (const AddressLineChanges& a : f.addressLines)
    if (a.differingWords != 0) used.push_back(&a);
  for (const AddressLineChanges* a : used) {
    if (static_cast<double>(a->differingWords) >= nearMirrorShare * static_cast<double>(f.words)) continue;
    const bool alone = std::all_of(used.begin(), used.end(), [&](const AddressLineChanges* o) {
      return o == a || o->differingWords >= nearMirrorFactor * a->differingWords;
    });
    if (alone && used.size() >= 2) f.nearMirrors.push_back({a->line, a->differingWords, -1});
  }
  // Only a whole chip's worth of words has both sides of every pair, and
  // a few words cannot show a short.
  if (f.words < 256 || !std::has_single_bit(f.words)) return;
  for (std::size_t h = used.size(); h-- > 1;)
    for (std::size_t l = h; l-- > 0;) {
      const int high = used[h]->line, low = used[l]->line;
      for (const int value : {0, 1})
        if (togglesNothingWhere(image, shape, f.words, high, low, value) &&
            togglesNothingWhere(image, shape, f.words, low, high, value) &&
            variesWhere(image, shape, f.words, high, low, value) && variesWhere(image, shape, f.words, low, high, value))
          f.shortedAddressLines.push_back({high, low, value == 1});
    }
}

// Whether b can be a under another wiring: a wiring of the address lines
// keeps the histogram of word values, one of the data lines the histogram
// of the number of ones in a word (inverted lines turn k ones into n - k).
// Both within one in a hundred words, as a worn read would differ.
void rewiring(std::span<const uint8_t> a, std::span<const uint8_t> b, WordShape shape, Comparison& result) {
  const std::size_t wb = shape.wordBytes();
  const uint64_t words = a.size() / wb, limit = toleratedWords(words);
  std::vector<int64_t> values(shape.dataLines == 16 ? 65536 : 256, 0);
  std::vector<int64_t> ones(static_cast<std::size_t>(shape.dataLines) + 1, 0);
  for (uint64_t i = 0; i < words; ++i) {
    const unsigned x = wordValue(a.data(), i, shape), y = wordValue(b.data(), i, shape);
    ++values[x];
    --values[y];
    ++ones[static_cast<std::size_t>(std::popcount(x))];
    --ones[static_cast<std::size_t>(std::popcount(y))];
  }
  const auto apart = [](const std::vector<int64_t>& h) {
    uint64_t sum = 0;
    for (const int64_t v : h) sum += static_cast<uint64_t>(v < 0 ? -v : v);
    return sum / 2;  // a word in the wrong place counts once
  };
  if (apart(values) <= limit) {
    result.relation = Relation::rewired;
    // Two chips of one word swapped, each byte a's neighbour: no wiring of
    // the lines, an XOR of the lowest address line.
    uint64_t swapped = 0;
    for (uint64_t i = 0; i + 1 < words && swapped <= limit; i += 2)
      swapped += std::memcmp(a.data() + i * wb, b.data() + (i + 1) * wb, wb) != 0;
    result.needsXor = swapped <= limit;
    return;
  }
  if (apart(ones) <= limit) {
    result.relation = Relation::rewired;
    result.dataLinesToo = true;
    return;
  }
  // Every data line inverted: a's k ones are b's n - k.
  std::vector<int64_t> inverted(ones.size(), 0);
  for (uint64_t i = 0; i < words; ++i) {
    ++inverted[static_cast<std::size_t>(std::popcount(wordValue(a.data(), i, shape)))];
    --inverted[static_cast<std::size_t>(shape.dataLines - std::popcount(wordValue(b.data(), i, shape)))];
  }
  if (apart(inverted) <= limit) {
    result.relation = Relation::rewired;
    result.dataLinesToo = true;
    result.needsXor = true;
  }
}

}  // namespace

DumpFindings analyseDump(std::span<const uint8_t> image, WordShape shape) {
  DumpFindings f;
  const uint8_t* p = image.data();
  f.size = image.size();
  f.words = f.size / shape.wordBytes();

  // Every count comes from the tiled passes, each thread's share summed.
  const int lines = addressLinesFor(f.words);
  std::vector<Counts> counts;
  if (shape.dataLines == 16)
    countTiled<uint16_t>(p, f.size, shape, lines, counts);
  else
    countTiled<uint8_t>(p, f.size, shape, lines, counts);
  std::array<uint64_t, 256> bytes{};
  for (const Counts& c : counts)
    for (unsigned v = 0; v < 256; ++v) bytes[v] += c.bytes[v];
  uint64_t sum = 0, text = 0;
  for (unsigned v = 0; v < 256; ++v) {
    sum += bytes[v] * v;
    if (isText(v)) text += bytes[v];
  }
  f.sum16 = static_cast<uint16_t>(sum & 0xffff);
  f.textFraction = f.size == 0 ? 0.0 : static_cast<double>(text) / static_cast<double>(f.size);

  // The data lines are read off the set of word values present.
  std::vector<unsigned> present;
  if (shape.dataLines == 16) {
    for (unsigned v = 0; v < 65536; ++v)
      if (std::any_of(counts.begin(), counts.end(), [&](const Counts& c) { return bool(c.seen[v]); })) present.push_back(v);
  } else {
    for (unsigned v = 0; v < 256; ++v)
      if (bytes[v] != 0) present.push_back(v);
  }
  f.blank = present.size() == 1;
  if (!present.empty()) {
    const unsigned all = shape.dataLines == 16 ? 0xffffu : 0xffu;
    unsigned ones = 0, zeros = all;  // lines ever 1, lines ever 0 (as ones)
    for (const unsigned v : present) {
      ones |= v;
      zeros &= v;
    }
    const unsigned varying = ones & ~zeros & all;
    for (int line = 0; line < shape.dataLines; ++line)
      if (!(varying & (1u << line))) f.stuck.push_back({line, static_cast<int>((ones >> line) & 1u)});
    for (int high = shape.dataLines - 1; high > 0; --high) {
      if (!(varying & (1u << high))) continue;
      for (int low = high - 1; low >= 0; --low) {
        if (!(varying & (1u << low))) continue;
        bool equal = true, opposite = true;
        for (const unsigned v : present) {
          const bool same = ((v >> high) & 1u) == ((v >> low) & 1u);
          equal = equal && same;
          opposite = opposite && !same;
          if (!equal && !opposite) break;
        }
        if (equal || opposite) f.tied.push_back({high, low, opposite});
      }
    }
  }

  for (int line = 0; line < lines; ++line) {
    uint64_t pairs = 0;
    for (const Counts& c : counts) pairs += c.pairs[static_cast<std::size_t>(line)];
    // Both words of a differing pair change when the line is toggled.
    f.addressLines.push_back({line, 2 * pairs});
    if (pairs == 0) f.unusedAddressLines.push_back(line);
  }

  if (!f.blank) findAddressFaults(image, shape, f);

  for (Counts& c : counts) f.fill.insert(f.fill.end(), c.fill.begin(), c.fill.end());
  std::stable_sort(f.fill.begin(), f.fill.end(), [](const FillRun& x, const FillRun& y) { return x.length > y.length; });
  if (f.fill.size() > maxFillRuns) f.fill.resize(maxFillRuns);
  return f;
}

const char* relationName(Relation relation) {
  switch (relation) {
    case Relation::identical: return "identical";
    case Relation::differs: return "differs";
    case Relation::half: return "half";
    case Relation::quarter: return "quarter";
    case Relation::even: return "even";
    case Relation::odd: return "odd";
    case Relation::inverted: return "inverted";
    case Relation::bitReversed: return "bit_reversed";
    case Relation::repeated: return "repeated";
    case Relation::rewired: return "rewired";
    case Relation::unrelated: return "unrelated";
  }
  return "unrelated";
}

Comparison compareDumps(std::span<const uint8_t> a, std::span<const uint8_t> b, WordShape shape, bool tolerant) {
  Comparison result;
  if (a.size() == b.size()) {
    if (std::memcmp(a.data(), b.data(), a.size()) == 0) {
      result.relation = Relation::identical;
      return result;
    }
    std::array<uint8_t, 256> inverse{};
    for (unsigned v = 0; v < 256; ++v) inverse[v] = static_cast<uint8_t>(~v);
    // D7 carries D0 and so on: the data map that reverses a byte's bits.
    const ByteTable reversed = dataLineTable(std::array{0, 1, 2, 3, 4, 5, 6, 7});
    const uint64_t limit = tolerant ? toleratedWords(a.size() / shape.wordBytes()) : 0;
    for (const auto& [relation, map] : {std::pair{Relation::inverted, inverse}, std::pair{Relation::bitReversed, reversed}})
      // Bytes such as 00 and ff are their own inverse reversed: the map must fit better than none.
      if (const uint64_t mismatched = mappedMismatch(a, b, shape.wordBytes(), map, limit);
          mismatched <= limit && wordsMismatch(a, b, shape.wordBytes(), 0, 1, mismatched) > mismatched) {
        result.relation = relation;
        result.differingWords = mismatched;
        return result;
      }
    result.relation = Relation::differs;
    countDifferences(a, b, shape, result);
    judgeDifferences(a, b, shape, result);
    if (!tolerant && result.relation == Relation::unrelated) result.relation = Relation::differs;
    // Another wiring moves many words, more than a worn read changes.
    const uint64_t words = a.size() / shape.wordBytes();
    // Nor does another wiring make a line lose or gain ones one way. And a
    // wiring is of a whole chip, 2^n words, the only size the solve takes:
    // builds of one program for other boards, a few per cent longer or
    // shorter, have histograms as alike as a rewired chip's.
    const bool lineFault = std::any_of(result.lines.begin(), result.lines.end(), namedLine);
    if (tolerant && !lineFault && std::has_single_bit(words) && result.differingWords > 2 * toleratedWords(words))
      rewiring(a, b, shape, result);
    return result;
  }
  if (!b.empty() && partOf(a, b, shape, tolerant, result)) return result;
  if (!a.empty() && partOf(b, a, shape, tolerant, result)) {
    result.swapped = true;
    return result;
  }
  return result;
}

bool runsOneWay(const LineDifference& d) {
  const uint64_t more = std::max(d.onesOnlyInA, d.onesOnlyInB), fewer = std::min(d.onesOnlyInA, d.onesOnlyInB);
  return more >= 4 && fewer * 16 <= more && d.aloneInWord * 4 >= more + fewer;
}

bool standsOutOf(uint64_t bits, double median) {
  const double b = static_cast<double>(bits);
  return bits >= 8 && b > 4 * median + 6 * std::sqrt(median);
}

bool namedLine(const LineDifference& d) { return d.standsOut && runsOneWay(d); }

namespace {

// The bits each dump lost in the vote, and from their rates the chance that
// the majority of a bit is wrong: the number of wrong reads of a bit is the
// sum of one trial for each dump, a tie wrong half the time.
void judgeMerge(const std::vector<std::span<const uint8_t>>& dumps, MergeResult& result) {
  const std::size_t size = result.image.size(), n = dumps.size();
  std::vector<double> wrong{1.0};  // by the number of wrong reads
  for (const std::span<const uint8_t>& dump : dumps) {
    uint64_t lost = 0;
    for (std::size_t i = 0; i < size; ++i) lost += static_cast<uint64_t>(std::popcount(static_cast<unsigned>(dump[i] ^ result.image[i])));
    result.bitsLost.push_back(lost);
    const double p = size == 0 ? 0.0 : static_cast<double>(lost) / (8.0 * static_cast<double>(size));
    std::vector<double> next(wrong.size() + 1, 0.0);
    for (std::size_t k = 0; k < wrong.size(); ++k) {
      next[k] += wrong[k] * (1 - p);
      next[k + 1] += wrong[k] * p;
    }
    wrong = std::move(next);
  }
  double majorityWrong = 0;
  for (std::size_t k = 0; k <= n; ++k) {
    if (2 * k > n) majorityWrong += wrong[k];
    else if (2 * k == n) majorityWrong += wrong[k] / 2;
  }
  result.estimatedBitsWrong = static_cast<uint64_t>(std::llround(majorityWrong * 8.0 * static_cast<double>(size)));
}

}  // namespace

MergeResult mergeByMajority(const std::vector<std::span<const uint8_t>>& dumps, WordShape shape) {
  MergeResult result = mergeBits(dumps, shape);
  judgeMerge(dumps, result);
  return result;
}

namespace {

MergeResult mergeBits(const std::vector<std::span<const uint8_t>>& dumps, WordShape shape) {
  MergeResult result;
  if (dumps.empty()) return result;
  const std::size_t size = dumps.front().size();
  const std::size_t n = dumps.size();
  result.image.resize(size);
  uint8_t* out = result.image.data();
  uint64_t lastTiedWord = 0;
  const auto noteTie = [&](std::size_t at, unsigned bits) {
    result.bitsWithoutMajority += static_cast<uint64_t>(__builtin_popcount(bits));
    const uint64_t word = at / shape.wordBytes();
    if (result.wordsWithoutMajority != 0 && word == lastTiedWord) return;
    lastTiedWord = word;
    ++result.wordsWithoutMajority;
    if (result.tiedWords.size() < maxListedTies) result.tiedWords.push_back(word);
  };
  if (n == 3) {
    const uint8_t *a = dumps[0].data(), *b = dumps[1].data(), *c = dumps[2].data();
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>((a[i] & b[i]) | (a[i] & c[i]) | (b[i] & c[i]));
    return result;
  }
  for (std::size_t i = 0; i < size; ++i) {
    std::array<unsigned, 8> ones{};
    for (const std::span<const uint8_t>& dump : dumps) {
      const unsigned v = dump[i];
      for (int bit = 0; bit < 8; ++bit) ones[bit] += (v >> bit) & 1u;
    }
    unsigned value = 0, ties = 0;
    for (int bit = 0; bit < 8; ++bit) {
      if (2 * ones[bit] > n) value |= 1u << bit;
      else if (2 * ones[bit] == n) ties |= 1u << bit;
    }
    value |= ties & dumps.front()[i];
    out[i] = static_cast<uint8_t>(value);
    if (ties != 0) noteTie(i, ties);
  }
  return result;
}

}  // namespace
