// The wiring's definition: the solvers' form against the lists, the union
// tables against p(j), the address bits of a size, the line sets and factorial.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include "engine/wiring.h"
#include "tests/oracle.h"

namespace {

std::vector<int> shuffledLines(int lines, std::mt19937& random) {
  std::vector<int> order(static_cast<std::size_t>(lines));
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), random);
  return order;
}

// An address map that is not its own inverse, worked by hand: A2 follows
// output line 0, A1 line 2, A0 line 1, so output address 1 reads source 4,
// 2 reads 1 and 4 reads 2; output line 0 drives source line 2, line 1
// source line 0, line 2 source line 1.
TEST(Wiring, AnAddressEntryNamesTheOutputLineItsSourceLineFollows) {
  const std::vector<int> list{0, 2, 1};
  const std::vector<int> sigma{2, 0, 1};
  for (const auto& [j, p] : std::vector<std::pair<uint32_t, uint32_t>>{{1, 4}, {2, 1}, {4, 2}, {3, 5}, {7, 7}}) {
    EXPECT_EQ(sourceAddress(j, list), p) << "j " << j;
    EXPECT_EQ(sourceOfLines(sigma, 3, j), p) << "j " << j;
  }
  EXPECT_EQ(addressList(sigma, 3), list);
  // D7 carries source bit 0 and D0 source bit 7, the rest in place.
  const std::vector<int> data{0, 6, 5, 4, 3, 2, 1, 7};
  EXPECT_EQ(mapDataWord(0x01, data), 0x80);
  EXPECT_EQ(mapDataWord(0x80, data), 0x01);
  EXPECT_EQ(mapDataWord(0x42, data), 0x42);
}

TEST(Wiring, TheSolversFormNamesTheWiringOfTheLists) {
  std::mt19937 random(23);
  for (const int w : {8, 16}) {
    const std::vector<int> d = shuffledLines(w, random);
    const std::vector<int> list = dataList(d, w);
    const std::array<int, 16> back = dataLinesOf(list);
    EXPECT_TRUE(std::equal(d.begin(), d.end(), back.begin())) << "w " << w;
    for (int i = 0; i < 500; ++i) {
      const uint32_t v = static_cast<uint32_t>(random()) & ((1u << w) - 1);
      ASSERT_EQ(throughDataLines(v, d, w), oracle::throughList(v, list)) << "w " << w;
    }
  }
  for (const int n : {1, 2, 8, 11, 16, 20, 30}) {
    const std::vector<int> sigma = shuffledLines(n, random);
    const std::vector<int> list = addressList(sigma, n);
    const std::vector<uint32_t> single = singleLinesOf(sigma, n);
    std::vector<AddressTable> tables;
    for (const int lowBits : {0, n / 2, std::min(n, 10), n})
      if (lowBits <= 16 && n - lowBits <= 16) tables.emplace_back(single, lowBits);
    tables.emplace_back(addressSource(list).single, n / 2);
    for (int i = 0; i < 500; ++i) {
      const uint32_t j = static_cast<uint32_t>(random()) & static_cast<uint32_t>((uint64_t{1} << n) - 1);
      const uint32_t p = oracle::throughList(j, list);
      ASSERT_EQ(sourceOfLines(sigma, n, j), p) << "n " << n;
      ASSERT_EQ(sourceAddress(j, list), p) << "n " << n;
      for (const AddressTable& table : tables) ASSERT_EQ(table(j), p) << "n " << n << " low " << table.lowBits;
    }
  }
}

TEST(Wiring, AddressBitsOfASize) {
  const struct {
    uint64_t bytes;
    int dataLines;
    std::optional<int> n;
  } rows[] = {
      {0, 8, std::nullopt},  {1, 8, 0},         {2, 8, 1},          {3, 8, std::nullopt},
      {2048, 8, 11},         {6144, 8, std::nullopt}, {uint64_t{1} << 30, 8, 30}, {2, 16, 0},
      {3, 16, std::nullopt}, {2048, 16, 10},    {6, 16, std::nullopt},
  };
  for (const auto& row : rows)
    EXPECT_EQ(addressBitsOf(row.bytes, row.dataLines), row.n) << row.bytes << " bytes, " << row.dataLines << " lines";
}

// The sets come out in the order of their roots: a line joined into another
// takes that one's root, which is what the solvers' reports list by.
TEST(Wiring, LineSetsJoinLinkedLinesAndDropSingleOnes) {
  const struct {
    int count;
    std::vector<std::pair<int, int>> joins;  // (line, into)
    std::vector<std::vector<int>> groups;
  } rows[] = {
      {4, {}, {}},
      {6, {{1, 0}, {3, 2}, {2, 0}}, {{0, 1, 2, 3}}},
      {5, {{0, 4}, {2, 3}}, {{2, 3}, {0, 4}}},
      {5, {{4, 0}, {3, 2}}, {{0, 4}, {2, 3}}},
      {8, {{7, 6}, {6, 5}, {1, 1}}, {{5, 6, 7}}},
  };
  for (const auto& row : rows) {
    LineSets sets(row.count);
    for (const auto& [line, into] : row.joins) sets.join(line, into);
    EXPECT_EQ(sets.groups(), row.groups) << row.count << " lines, " << row.joins.size() << " joins";
  }
}

TEST(Wiring, FactorialSaturates) {
  EXPECT_EQ(factorial(0), 1u);
  EXPECT_EQ(factorial(1), 1u);
  EXPECT_EQ(factorial(5), 120u);
  EXPECT_EQ(factorial(20), 2432902008176640000u);
  EXPECT_EQ(factorial(21), std::numeric_limits<uint64_t>::max());
}

}  // namespace
