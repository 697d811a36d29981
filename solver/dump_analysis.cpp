#include "solver/dump_analysis.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/wiring.h"

namespace {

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

template <typename W>
uint64_t changesAcross(const uint8_t* p, uint64_t words, uint64_t stride) {
  uint64_t pairs = 0;
  for (uint64_t base = 0; base + stride < words; base += 2 * stride) {
    const uint64_t end = std::min(stride, words - base - stride);
    const uint8_t* low = p + base * sizeof(W);
    const uint8_t* high = low + stride * sizeof(W);
    uint64_t differing = 0;
    for (uint64_t j = 0; j < end; ++j) differing += rawWord<W>(low, j) != rawWord<W>(high, j);
    pairs += differing;
  }
  // Both words of a differing pair change when the line is toggled.
  return 2 * pairs;
}

int addressLinesFor(uint64_t words) {
  int lines = 0;
  while (lines < 64 && (uint64_t{1} << lines) < words) ++lines;
  return lines;
}

bool isText(unsigned byte) { return (byte >= 0x20 && byte <= 0x7e) || byte == '\r' || byte == '\n' || byte == '\t'; }

std::vector<FillRun> fillRuns(std::span<const uint8_t> image) {
  std::vector<FillRun> runs;
  const uint8_t* p = image.data();
  const uint64_t size = image.size();
  uint64_t i = 0;
  while (i < size) {
    const uint8_t value = p[i];
    if (value != 0x00 && value != 0xff) {
      ++i;
      continue;
    }
    uint64_t end = i + 1;
    while (end < size && p[end] == value) ++end;
    if (end - i >= minFillRun) runs.push_back({value, i, end - i});
    i = end;
  }
  std::stable_sort(runs.begin(), runs.end(), [](const FillRun& x, const FillRun& y) { return x.length > y.length; });
  if (runs.size() > maxFillRuns) runs.resize(maxFillRuns);
  return runs;
}

bool allOf(std::span<const uint8_t> a, std::span<const uint8_t> b, const std::array<uint8_t, 256>& map) {
  for (std::size_t i = 0; i < a.size(); ++i)
    if (b[i] != map[a[i]]) return false;
  return true;
}

// b against the words of a from word first on, every step-th one.
bool wordsMatch(std::span<const uint8_t> a, std::span<const uint8_t> b, std::size_t wordBytes, uint64_t first,
                uint64_t step) {
  const uint64_t words = b.size() / wordBytes;
  if (step == 1) return std::memcmp(a.data() + first * wordBytes, b.data(), b.size()) == 0;
  for (uint64_t k = 0; k < words; ++k)
    if (std::memcmp(a.data() + (first + k * step) * wordBytes, b.data() + k * wordBytes, wordBytes) != 0)
      return false;
  return true;
}

// b as a half, quarter, or the even or odd words of a; a holds factor times b.
bool partOf(std::span<const uint8_t> a, std::span<const uint8_t> b, WordShape shape, Comparison& result) {
  const std::size_t wb = shape.wordBytes();
  const uint64_t partWords = b.size() / wb;
  if (a.size() == 2 * b.size()) {
    for (int part = 0; part < 2; ++part)
      if (wordsMatch(a, b, wb, static_cast<uint64_t>(part) * partWords, 1)) {
        result.relation = Relation::half;
        result.part = part;
        return true;
      }
    for (int parity = 0; parity < 2; ++parity)
      if (wordsMatch(a, b, wb, static_cast<uint64_t>(parity), 2)) {
        result.relation = parity == 0 ? Relation::even : Relation::odd;
        return true;
      }
  }
  if (a.size() == 4 * b.size()) {
    for (int part = 0; part < 4; ++part)
      if (wordsMatch(a, b, wb, static_cast<uint64_t>(part) * partWords, 1)) {
        result.relation = Relation::quarter;
        result.part = part;
        return true;
      }
  }
  return false;
}

void countDifferences(std::span<const uint8_t> a, std::span<const uint8_t> b, WordShape shape, Comparison& result) {
  const uint64_t words = a.size() / shape.wordBytes();
  const std::size_t values = shape.dataLines == 16 ? 65536 : 256;
  // How often each pattern of ones-only-in-a and ones-only-in-b occurs;
  // the lines' counts come from the patterns afterwards.
  std::vector<uint64_t> onlyA(values), onlyB(values);
  std::array<uint64_t, 17> alone{};  // by the one line that differs; 16: none or several
  const auto single = [](unsigned x) { return x != 0 && (x & (x - 1)) == 0 ? __builtin_ctz(x) : 16; };
  uint64_t differing = 0;
  if (shape.dataLines == 16) {
    for (uint64_t i = 0; i < words; ++i) {
      const unsigned x = wordValue(a.data(), i, shape), y = wordValue(b.data(), i, shape);
      differing += x != y;
      ++alone[static_cast<std::size_t>(single(x ^ y))];
      ++onlyA[x & ~y & 0xffff];
      ++onlyB[y & ~x & 0xffff];
    }
  } else {
    for (uint64_t i = 0; i < words; ++i) {
      const unsigned x = a[i], y = b[i];
      differing += x != y;
      ++alone[static_cast<std::size_t>(single(x ^ y))];
      ++onlyA[x & ~y & 0xff];
      ++onlyB[y & ~x & 0xff];
    }
  }
  result.differingWords = differing;
  for (int line = 0; line < shape.dataLines; ++line) {
    LineDifference d{line, 0, 0, alone[static_cast<std::size_t>(line)]};
    for (std::size_t v = 0; v < values; ++v) {
      if (v & (std::size_t{1} << line)) {
        d.onesOnlyInA += onlyA[v];
        d.onesOnlyInB += onlyB[v];
      }
    }
    if (d.onesOnlyInA != 0 || d.onesOnlyInB != 0) result.lines.push_back(d);
  }
}

}  // namespace

DumpFindings analyseDump(std::span<const uint8_t> image, WordShape shape) {
  DumpFindings f;
  const uint8_t* p = image.data();
  f.size = image.size();
  f.words = f.size / shape.wordBytes();

  std::array<uint64_t, 256> bytes{};
  for (const uint8_t b : image) ++bytes[b];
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
    std::vector<bool> seen(65536);
    for (uint64_t i = 0; i < f.words; ++i) seen[wordValue(p, i, shape)] = true;
    for (unsigned v = 0; v < 65536; ++v)
      if (seen[v]) present.push_back(v);
  } else {
    for (unsigned v = 0; v < 256; ++v)
      if (bytes[v] != 0) present.push_back(v);
  }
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

  const int lines = addressLinesFor(f.words);
  for (int line = 0; line < lines; ++line) {
    const uint64_t stride = uint64_t{1} << line;
    const uint64_t changes =
        shape.dataLines == 16 ? changesAcross<uint16_t>(p, f.words, stride) : changesAcross<uint8_t>(p, f.words, stride);
    f.addressLines.push_back({line, changes});
    if (changes == 0) f.unusedAddressLines.push_back(line);
  }

  f.fill = fillRuns(image);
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
    case Relation::unrelated: return "unrelated";
  }
  return "unrelated";
}

Comparison compareDumps(std::span<const uint8_t> a, std::span<const uint8_t> b, WordShape shape) {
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
    if (allOf(a, b, inverse)) {
      result.relation = Relation::inverted;
      return result;
    }
    if (allOf(a, b, reversed)) {
      result.relation = Relation::bitReversed;
      return result;
    }
    result.relation = Relation::differs;
    countDifferences(a, b, shape, result);
    return result;
  }
  if (!b.empty() && partOf(a, b, shape, result)) return result;
  if (!a.empty() && partOf(b, a, shape, result)) {
    result.swapped = true;
    return result;
  }
  return result;
}

bool runsOneWay(const LineDifference& d) {
  const uint64_t more = std::max(d.onesOnlyInA, d.onesOnlyInB), fewer = std::min(d.onesOnlyInA, d.onesOnlyInB);
  return more >= 4 && fewer * 16 <= more && d.aloneInWord * 4 >= more + fewer;
}

MergeResult mergeByMajority(const std::vector<std::span<const uint8_t>>& dumps, WordShape shape) {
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
