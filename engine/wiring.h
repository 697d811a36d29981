#pragma once
// A wiring: how a board connects a chip's data and address lines, as the
// conversion applies it and as the solvers look for it. The engine, the
// solvers and check work from the definitions here; the tests' oracle
// (tests/oracle.*) writes the same definition out plainly to check them.
//
// The lists, as the command line, the settings files and ConversionSettings
// hold them:
// - a data map has w entries, D(w-1) first; the entry for Dt names the
//   source bit that output line Dt carries: output bit w-1-k is source bit
//   map[k];
// - an address map has n entries, A(n-1) first; the entry for Am names the
//   output address line that source address line Am follows: output word j
//   is read from source word p(j), and bit n-1-k of p(j) is bit map[k] of j;
// - the XOR keys invert lines after that: every output word is XORed with
//   the data key (bit k inverts output line Dk), and the source address read
//   for output address j is p(j) XOR the address key (bit m inverts source
//   line Am).
// So a data entry names a source line and an address entry an output line:
// both name where the value of their line is taken from, for data on the
// way out of the chip and for addresses on the way into it.
//
// Inside the solvers the same wirings are held by output line: d[t] is the
// source bit that output line t carries (the data list read backwards), and
// sigma[i] the source address line that output address line i drives, so
// p(2^i) = 2^sigma[i] (the address list inverted). dataList and addressList
// turn them into lists.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

using ByteTable = std::array<uint8_t, 256>;

// --- The lists ------------------------------------------------------------

// A w-line data map on a word of w bits (w up to 16): output bit w-1-k is
// input bit map[k]. Entries outside 0..w-1 carry nothing.
uint16_t mapDataWord(uint16_t word, std::span<const int> map);
// An 8-line data map as a table of bytes. Entries outside 0..7 carry nothing
// (the bit stays 0).
ByteTable dataLineTable(std::span<const int> map);

// The inverse of a permutation list in the same notation (D(w-1) or A(n-1)
// first): applying one and then the other restores every bit.
std::vector<int> inverseMap(std::span<const int> map);

// p(j) for an n-entry address map, n = map.size() <= 30: bit n-1-k of p(j)
// is bit map[k] of j. Entries outside 0..n-1 carry nothing.
uint32_t sourceAddress(uint32_t j, std::span<const int> map);

// p(j) as the union of p(2^i) over the bits i set in j: single[i] = p(2^i).
// Every address below 2^n is put together from the single lines.
struct AddressSource {
  std::vector<uint32_t> single;
  uint32_t operator()(uint32_t j) const {
    uint32_t p = 0;
    for (std::size_t i = 0; j != 0; ++i, j >>= 1)
      if (j & 1u) p |= single[i];
    return p;
  }
};
AddressSource addressSource(std::span<const int> map);

// The same union looked up in two tables, one for the low lowBits bits of j
// and one for the rest: for the many addresses of a whole image.
struct AddressTable {
  std::vector<uint32_t> low, high;
  int lowBits = 0;
  AddressTable(std::span<const uint32_t> single, int lowBits);
  uint32_t operator()(uint32_t j) const { return low[j & ((uint32_t{1} << lowBits) - 1)] | high[j >> lowBits]; }
};

// n for a source of `bytes` bytes with words of `dataLines` lines (8, or 16
// for two bytes), when the number of words is 2^n (n >= 0); nothing otherwise.
std::optional<int> addressBitsOf(uint64_t bytes, int dataLines);

// --- The solvers' form ----------------------------------------------------

// A word through d: output bit t is bit d[t] of v, for t below w.
inline uint32_t throughDataLines(uint32_t v, std::span<const int> d, int w) {
  uint32_t out = 0;
  for (int t = 0; t < w; ++t) out |= ((v >> d[static_cast<std::size_t>(t)]) & 1u) << t;
  return out;
}

// p(j) of sigma on n lines: the union of 2^sigma[i] over the bits i of j.
inline uint32_t sourceOfLines(std::span<const int> sigma, int n, uint32_t j) {
  uint32_t q = 0;
  for (int i = 0; i < n; ++i)
    if (j >> i & 1u) q |= 1u << sigma[static_cast<std::size_t>(i)];
  return q;
}
// The single lines of sigma, for AddressTable.
std::vector<uint32_t> singleLinesOf(std::span<const int> sigma, int n);

std::vector<int> dataList(std::span<const int> d, int w);
std::vector<int> addressList(std::span<const int> sigma, int n);
// d of a data list (at most 16 entries).
std::array<int, 16> dataLinesOf(std::span<const int> list);

// --- Counting wirings -----------------------------------------------------

// k!, saturated at the largest uint64_t.
uint64_t factorial(int k);

// Lines joined into sets by the pairs found alike (union-find).
class LineSets {
 public:
  explicit LineSets(int count);
  int find(int line) const;
  // The set of `line` joins the set of `into`, whose root stays the root.
  void join(int line, int into);
  // The sets of two lines or more, in order of their roots, each in
  // increasing order.
  std::vector<std::vector<int>> groups() const;

 private:
  std::vector<int> root_;
};
