/*
 * Turns lists of line wiring into remapped words, addresses, lookup tables and other forms of the
 * same wiring. In a map, entry 0 names the input bit for the highest output bit. Each output bit
 * copies at most one input bit, so a result is the or of the results of its single set bits, and
 * the tables are built on that. Separate from this, LineSets merges lines into groups through
 * parent links.
 */
#include "engine/wiring.h"

#include <bit>

uint16_t mapDataWord(uint16_t word, std::span<const int> map) {
  const int w = static_cast<int>(map.size());
  unsigned out = 0;
  for (int k = 0; k < w; ++k) {
    const int line = map[static_cast<std::size_t>(k)];
    // An entry outside 0 to w-1 leaves its output bit 0. With the map 0, 1, 2 the word 1 becomes
    // 4.
    if (line >= 0 && line < w && ((word >> line) & 1u) != 0) out |= 1u << (w - 1 - k);
  }
  return static_cast<uint16_t>(out);
}

ByteTable dataLineTable(std::span<const int> map) {
  // A byte's result is the or of its set bits' results.
  std::array<uint8_t, 8> single{};
  for (int bit = 0; bit < 8; ++bit) single[bit] = static_cast<uint8_t>(mapDataWord(static_cast<uint16_t>(1u << bit), map));
  ByteTable table{};
  // b & (b - 1) clears the lowest set bit, so that entry is already filled: table[12] is table[8]
  // | single[2].
  for (int b = 1; b < 256; ++b) table[b] = static_cast<uint8_t>(table[b & (b - 1)] | single[std::countr_zero(static_cast<unsigned>(b))]);
  return table;
}

std::vector<int> inverseMap(std::span<const int> map) {
  // Entry k carries input bit map[k] to output bit w-1-k; the inverse
  // carries bit w-1-k back to bit map[k], which is its entry w-1-map[k].
  const int w = static_cast<int>(map.size());
  // An input bit that the map does not use stays -1, which mapDataWord reads as 0. The map 0, 3,
  // 2, 1 gives 2, 1, 0, 3.
  std::vector<int> inverse(map.size(), -1);
  for (int k = 0; k < w; ++k) {
    const int line = map[static_cast<std::size_t>(k)];
    if (line >= 0 && line < w) inverse[static_cast<std::size_t>(w - 1 - line)] = w - 1 - k;
  }
  return inverse;
}

uint32_t sourceAddress(uint32_t j, std::span<const int> map) {
  const int n = static_cast<int>(map.size());
  uint32_t p = 0;
  for (int k = 0; k < n; ++k) {
    const int line = map[static_cast<std::size_t>(k)];
    if (line >= 0 && line < n && ((j >> line) & 1u) != 0) p |= uint32_t{1} << (n - 1 - k);
  }
  return p;
}

AddressSource addressSource(std::span<const int> map) {
  AddressSource source;
  for (std::size_t i = 0; i < map.size(); ++i) source.single.push_back(sourceAddress(uint32_t{1} << i, map));
  return source;
}

// The source of address a is low[a mod 2^lowBits] | high[a >> lowBits]. For 20 lines and lowBits
// 10 that takes two tables of 1024 entries instead of one of 1048576. lowBits must lie between 0
// and n.
AddressTable::AddressTable(std::span<const uint32_t> single, int lowBits_) : lowBits(lowBits_) {
  const int n = static_cast<int>(single.size());
  low.assign(std::size_t{1} << lowBits, 0);
  high.assign(std::size_t{1} << (n - lowBits), 0);
  for (std::size_t j = 0; j < low.size(); ++j)
    for (int i = 0; i < lowBits; ++i)
      if (j >> i & 1u) low[j] |= single[static_cast<std::size_t>(i)];
  for (std::size_t j = 0; j < high.size(); ++j)
    for (int i = lowBits; i < n; ++i)
      if (j >> (i - lowBits) & 1u) high[j] |= single[static_cast<std::size_t>(i)];
}

std::optional<int> addressBitsOf(uint64_t bytes, int dataLines) {
  const uint64_t wordBytes = dataLines == 16 ? 2 : 1;
  // Zero has to be refused here, as it would pass the power-of-two test below.
  if (bytes == 0 || bytes % wordBytes != 0) return std::nullopt;
  const uint64_t words = bytes / wordBytes;
  if ((words & (words - 1)) != 0) return std::nullopt;
  int n = 0;
  while ((uint64_t{1} << n) < words) ++n;
  return n;
}

std::vector<uint32_t> singleLinesOf(std::span<const int> sigma, int n) {
  std::vector<uint32_t> single(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) single[static_cast<std::size_t>(i)] = uint32_t{1} << sigma[static_cast<std::size_t>(i)];
  return single;
}

std::vector<int> dataList(std::span<const int> d, int w) {
  std::vector<int> list(static_cast<std::size_t>(w));
  for (int k = 0; k < w; ++k) list[static_cast<std::size_t>(k)] = d[static_cast<std::size_t>(w - 1 - k)];
  return list;
}

std::vector<int> addressList(std::span<const int> sigma, int n) {
  std::vector<int> wiredTo(static_cast<std::size_t>(n));
  // sigma must be a permutation of 0 to n-1. It is inverted, then listed from the highest line: 2,
  // 0, 1 gives 0, 2, 1, with which sourceAddress agrees with singleLinesOf.
  for (int i = 0; i < n; ++i) wiredTo[static_cast<std::size_t>(sigma[static_cast<std::size_t>(i)])] = i;
  std::vector<int> list(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) list[static_cast<std::size_t>(k)] = wiredTo[static_cast<std::size_t>(n - 1 - k)];
  return list;
}

std::array<int, 16> dataLinesOf(std::span<const int> list) {
  std::array<int, 16> d{};
  const int w = static_cast<int>(list.size());
  // Undoes dataList; the list may hold at most 16 entries, and unused places stay 0.
  for (int k = 0; k < w; ++k) d[static_cast<std::size_t>(w - 1 - k)] = list[static_cast<std::size_t>(k)];
  return d;
}

uint64_t factorial(int k) {
  // Sticks at the largest value instead of wrapping, from 21! on; the division tests before the
  // product can overflow.
  uint64_t f = 1;
  for (uint64_t i = 2; i <= static_cast<uint64_t>(k < 0 ? 0 : k); ++i)
    f = f > std::numeric_limits<uint64_t>::max() / i ? std::numeric_limits<uint64_t>::max() : f * i;
  return f;
}

LineSets::LineSets(int count) : root_(static_cast<std::size_t>(count)) {
  for (int k = 0; k < count; ++k) root_[static_cast<std::size_t>(k)] = k;
}

int LineSets::find(int line) const {
  while (root_[static_cast<std::size_t>(line)] != line) line = root_[static_cast<std::size_t>(line)];
  return line;
}

// Linking root to root keeps the chains free of cycles, so that find ends.
void LineSets::join(int line, int into) { root_[static_cast<std::size_t>(find(line))] = find(into); }

std::vector<std::vector<int>> LineSets::groups() const {
  const int count = static_cast<int>(root_.size());
  std::vector<std::vector<int>> byRoot(root_.size());
  // Lines are visited in rising order, so each group is sorted; lines on their own are left out
  // below.
  for (int k = 0; k < count; ++k) byRoot[static_cast<std::size_t>(find(k))].push_back(k);
  std::vector<std::vector<int>> out;
  for (auto& members : byRoot)
    if (members.size() > 1) out.push_back(std::move(members));
  return out;
}
