// The models of the CPUs the cross compilers target, and of the even and odd
// bytes of code split over two 8-bit chips, each on 4 KiB of code of another
// package compiled for its CPU (tests/data/cpu/, named in
// solver/models/SOURCES.md; no model learnt from that code): scrambled here
// by a random wiring and solved with the model. Where the model is strong the
// good image is listed.
// Where it is weak, a byte-pair model of 32-bit instructions that
// prefers a wrong order of the words, only the data map is asked for. None
// of these models was calibrated on code kept apart from its training, so
// none may call a line fixed, however sure its margins look.

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/wiring.h"
#include "solver/blind.h"
#include "tests/oracle.h"
#include "tests/support.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Row {
  const char* cpu;
  bool strong;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.cpu; }

class CpuModel : public testing::TestWithParam<Row> {};

TEST_P(CpuModel, RecoversItsHeldOutCodeOrClaimsNothingWrong) {
  const Row row = GetParam();
  const std::string text = readFile(std::string(ZELKOR_SOURCE_DIR) + "/tests/data/cpu/" + row.cpu + ".bin");
  const Bytes good(text.begin(), text.end());
  ASSERT_EQ(good.size(), 4096u) << "tests/data/cpu/" << row.cpu << ".bin";
  std::mt19937_64 rng(27);
  ConversionSettings truth;
  truth.dataStage = truth.addressStage = true;
  truth.dataMap.resize(8);
  std::iota(truth.dataMap.begin(), truth.dataMap.end(), 0);
  std::shuffle(truth.dataMap.begin(), truth.dataMap.end(), rng);
  truth.addressMap.resize(12);
  std::iota(truth.addressMap.begin(), truth.addressMap.end(), 0);
  std::shuffle(truth.addressMap.begin(), truth.addressMap.end(), rng);
  const Bytes scrambled = oracle::scramble(good, truth);

  BlindRequest request;
  request.scrambled = scrambled;
  request.cpu = row.cpu;
  const BlindReport report = solveBlind(request);
  ASSERT_EQ(report.failure, BlindFailure::none);
  EXPECT_EQ(report.model, row.cpu);
  EXPECT_FALSE(report.calibrated);
  EXPECT_TRUE(report.dataLinesFixed.empty() && report.addressLinesFixed.empty())
      << "verdict " << blindVerdictName(report.verdict);
  EXPECT_NE(report.verdict, BlindVerdict::solved);
  int rank = 0;
  for (std::size_t r = 0; r < report.candidates.size() && rank == 0; ++r)
    if (convertImage(scrambled, report.candidates[r].settings) == good) rank = static_cast<int>(r) + 1;
  const ConversionSettings& first = report.candidates.front().settings;
  if (!row.strong) {
    const ByteTable want = dataLineTable(truth.dataMap), got = dataLineTable(first.dataMap);
    EXPECT_TRUE(std::all_of(scrambled.begin(), scrambled.end(), [&](uint8_t b) { return want[b] == got[b]; }));
    return;
  }
  EXPECT_GT(rank, 0) << "verdict " << blindVerdictName(report.verdict);
}

INSTANTIATE_TEST_SUITE_P(HeldOut, CpuModel,
                         testing::Values(Row{"arm", false}, Row{"thumb", true}, Row{"mips", false}, Row{"mipsel", false},
                                         Row{"powerpc", true}, Row{"sh", true}, Row{"sparc", false}, Row{"riscv", true},
                                         Row{"avr", true}, Row{"h8300", true}, Row{"hc08", true}, Row{"stm8", true},
                                         Row{"sm83", true}, Row{"68000-even", true}, Row{"68000-odd", true},
                                         Row{"mips-even", false}, Row{"mips-odd", false}, Row{"powerpc-even", false},
                                         Row{"powerpc-odd", false}, Row{"arm-even", true}, Row{"arm-odd", false}),
                         [](const testing::TestParamInfo<Row>& info) {
                           std::string name = info.param.cpu;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
