// The solver on synthetic images scrambled by random maps, and on a real ROM
// repeated: against a full reference (64 KiB with 16 address lines, up to
// 16 MiB with 24) and from 32 known
// bytes of a 64 KiB image. Each run solves from scratch; the scrambled image
// is made by the engine's inverse conversion, outside the timing.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "engine/engine.h"
#include "solver/solve.h"

namespace {

std::vector<int> randomList(int lines, std::mt19937_64& rng) {
  std::vector<int> list(static_cast<std::size_t>(lines));
  std::iota(list.rbegin(), list.rend(), 0);
  std::shuffle(list.begin(), list.end(), rng);
  return list;
}

// Code-like: short instructions from a small set of opcodes, subroutines
// repeated, the last quarter 0xFF fill with vectors at the top.
std::vector<uint8_t> codeImage(std::size_t size, std::mt19937_64& rng) {
  std::vector<uint8_t> image(size, 0xFF);
  const uint8_t opcodes[] = {0x3E, 0xCD, 0xC9, 0x21, 0x77, 0x23, 0x10, 0xFE, 0x28, 0x18, 0xE5, 0xE1, 0x7E, 0xB7};
  const std::size_t codeEnd = size - size / 4;
  std::size_t at = 0;
  while (at < codeEnd) {
    if (at > 256 && rng() % 8 == 0) {
      const std::size_t length = std::min<std::size_t>(16 + rng() % 48, codeEnd - at);
      const std::size_t from = rng() % (at - length);
      std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(from), length, image.begin() + static_cast<std::ptrdiff_t>(at));
      at += length;
      continue;
    }
    image[at++] = opcodes[rng() % sizeof opcodes];
    const int operands = static_cast<int>(rng() % 3);
    for (int k = 0; k < operands && at < codeEnd; ++k) image[at++] = static_cast<uint8_t>(rng() % 64);
  }
  for (std::size_t k = size - 6; k < size; ++k) image[k] = static_cast<uint8_t>(rng());
  return image;
}

std::vector<uint8_t> randomImage(std::size_t size, std::mt19937_64& rng) {
  std::vector<uint8_t> image(size);
  for (uint8_t& b : image) b = static_cast<uint8_t>(rng());
  return image;
}

struct Case {
  std::vector<uint8_t> good, scrambled;
  ConversionSettings truth;
};

Case scrambledCase(std::vector<uint8_t> good, int addressBits, std::mt19937_64& rng) {
  Case c;
  c.truth.dataStage = true;
  c.truth.dataMap = randomList(8, rng);
  c.truth.addressStage = true;
  c.truth.addressMap = randomList(addressBits, rng);
  ConversionSettings back = c.truth;
  back.inverse = true;
  c.scrambled = convertImage(good, back);
  c.good = std::move(good);
  return c;
}

void expectFound(benchmark::State& state, const SolveReport& report) {
  if (report.solutions.empty()) state.SkipWithError("no solution found");
}

// The solve against c's good image, timed; bytes processed as size.
void timeReferenceSolve(benchmark::State& state, const Case& c, std::size_t size) {
  SolveRequest request = againstReference(c.scrambled, c.good);
  for (auto _ : state) {
    const SolveReport report = solveWiring(request);
    expectFound(state, report);
    benchmark::DoNotOptimize(report.solutions.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void solveReference(benchmark::State& state, bool codeLike) {
  const int n = static_cast<int>(state.range(0));
  std::mt19937_64 rng(42);
  const std::size_t size = std::size_t{1} << n;
  const Case c = scrambledCase(codeLike ? codeImage(size, rng) : randomImage(size, rng), n, rng);
  timeReferenceSolve(state, c, size);
}

void BM_SolveReferenceCode(benchmark::State& state) { solveReference(state, true); }

// A worn reference of 64 KiB: state.range(0) bits flipped at random places,
// and as many differing bytes allowed. Wrong lines survive until that many
// addresses differ, so the search grows with the budget.
void BM_SolveWornReference(benchmark::State& state) {
  const int worn = static_cast<int>(state.range(0));
  std::mt19937_64 rng(42);
  const Case c = scrambledCase(codeImage(65536, rng), 16, rng);
  std::vector<uint8_t> reference = c.good;
  for (int k = 0; k < worn; ++k) reference[rng() % reference.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
  SolveRequest request = againstReference(c.scrambled, reference);
  request.maxMismatch = static_cast<uint64_t>(worn);
  for (auto _ : state) {
    const SolveReport report = solveWiring(request);
    expectFound(state, report);
    benchmark::DoNotOptimize(report.solutions.data());
  }
}

// Another revision of a 64 KiB ROM: state.range(0) per mille of its bytes
// changed, in runs of 16 to 256 bytes (state.range(1) 1) or as single bit
// flips at random places (0); the budget is twice the bytes that differ, or
// found by the solver (state.range(2) 1: --max-mismatch auto).
void BM_SolveRevision(benchmark::State& state) {
  const int perMille = static_cast<int>(state.range(0));
  const bool runs = state.range(1) != 0;
  const bool autoBudget = state.range(2) != 0;
  std::mt19937_64 rng(1234);
  const Case c = scrambledCase(codeImage(65536, rng), 16, rng);
  std::vector<uint8_t> reference = c.good;
  const std::size_t target = reference.size() * static_cast<std::size_t>(perMille) / 1000;
  std::size_t changed = 0;
  while (changed < target) {
    if (runs) {
      const std::size_t length = 16 + rng() % 241;
      const std::size_t at = rng() % (reference.size() - length);
      for (std::size_t k = at; k < at + length; ++k) reference[k] = static_cast<uint8_t>(rng());
    } else {
      reference[rng() % reference.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    }
    changed = 0;
    for (std::size_t k = 0; k < reference.size(); ++k) changed += reference[k] != c.good[k];
  }
  SolveRequest request = againstReference(c.scrambled, reference);
  request.maxMismatch = 2 * changed;
  request.autoMismatch = autoBudget;
  for (auto _ : state) {
    const SolveReport report = solveWiring(request);
    bool truth = false;
    for (const Solution& s : report.solutions) truth = truth || (s.settings.dataMap == c.truth.dataMap && s.settings.addressMap == c.truth.addressMap);
    if (!truth) state.SkipWithError("the maps used are not among the solutions");
    benchmark::DoNotOptimize(report.solutions.data());
  }
  state.counters["differing"] = static_cast<double>(changed);
}
void BM_SolveReferenceRandom(benchmark::State& state) { solveReference(state, false); }

// Random 16-bit words, 64 KiB, against a reference with state.range(1) bits
// flipped, the dump's D5 forced to 0 (and D11 too, state.range(0) 2), solved
// with --max-mismatch auto: the data maps of each set of converted lines the
// stuck ones may carry are ranked by their histograms, hundreds of
// thousands of complete 16-line maps (bench/solve_stuck_line.py: the same
// case through the binary).
void BM_SolveStuckLine16(benchmark::State& state) {
  const int stuckLines = static_cast<int>(state.range(0));
  const int worn = static_cast<int>(state.range(1));
  std::mt19937_64 rng(16);
  Case c;
  c.good = randomImage(65536, rng);
  c.truth.dataLines = 16;
  c.truth.dataStage = true;
  c.truth.dataMap = randomList(16, rng);
  c.truth.addressStage = true;
  c.truth.addressMap = randomList(15, rng);
  ConversionSettings back = c.truth;
  back.inverse = true;
  c.scrambled = convertImage(c.good, back);
  std::vector<uint8_t> reference = c.good;
  for (int k = 0; k < worn; ++k) reference[rng() % reference.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
  // little-endian words: D5 and D11 are bits 5 and 3 of the low and high bytes
  for (std::size_t k = 0; k < c.scrambled.size(); k += 2) {
    c.scrambled[k] &= static_cast<uint8_t>(~(1u << 5));
    if (stuckLines > 1) c.scrambled[k + 1] &= static_cast<uint8_t>(~(1u << 3));
  }
  SolveRequest request = againstReference(c.scrambled, reference);
  request.dataLines = 16;
  request.autoMismatch = true;
  for (auto _ : state) {
    const SolveReport report = solveWiring(request);
    expectFound(state, report);
    benchmark::DoNotOptimize(report.solutions.data());
  }
}

// A real ROM (Debian's cbios package) repeated to 2^n bytes, as a dump of a
// small chip in a large socket reads: the lines above the ROM carry the same
// data, so they cannot be told apart, every solution listed fits and the
// lines alike are each read whole. Skipped when the package is missing.
void BM_SolveReferenceRealRepeated(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::ifstream in("/usr/share/cbios/cbios_main_msx1.rom", std::ios::binary);
  const std::vector<uint8_t> rom((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (rom.empty()) {
    state.SkipWithError("/usr/share/cbios/cbios_main_msx1.rom missing (apt-get install cbios)");
    return;
  }
  const std::size_t size = std::size_t{1} << n;
  std::vector<uint8_t> image(size);
  for (std::size_t k = 0; k < size; ++k) image[k] = rom[k % rom.size()];
  std::mt19937_64 rng(42);
  const Case c = scrambledCase(std::move(image), n, rng);
  timeReferenceSolve(state, c, size);
}

// 32 known bytes of a 64 KiB image: `runs` runs of 32 / runs bytes each at
// random addresses (1: one string; 32: single bytes), from the code only or
// from anywhere (fill included, which tells little).
void solveKnown(benchmark::State& state, bool codeLike, bool anywhere = false) {
  const int runs = static_cast<int>(state.range(0));
  const int n = 16;
  std::mt19937_64 rng(7);
  const std::size_t size = std::size_t{1} << n;
  const Case c = scrambledCase(codeLike ? codeImage(size, rng) : randomImage(size, rng), n, rng);
  SolveRequest request;
  request.scrambled = c.scrambled;
  const std::size_t length = 32 / static_cast<std::size_t>(runs);
  // Known bytes are what a user can read off a listing: code and text, not fill.
  const std::size_t codeEnd = codeLike && !anywhere ? size - size / 4 : size;
  for (int r = 0; r < runs; ++r) {
    const std::size_t at = rng() % (codeEnd - length);
    for (std::size_t k = 0; k < length; ++k) request.known.push_back({at + k, c.good[at + k]});
  }
  for (auto _ : state) {
    const SolveReport report = solveWiring(request);
    expectFound(state, report);
    benchmark::DoNotOptimize(report.solutions.data());
  }
}

void BM_SolveKnownCode(benchmark::State& state) { solveKnown(state, true); }
void BM_SolveKnownRandom(benchmark::State& state) { solveKnown(state, false); }
void BM_SolveKnownCodeAnywhere(benchmark::State& state) { solveKnown(state, true, true); }

}  // namespace

BENCHMARK(BM_SolveReferenceCode)->Arg(16)->Arg(24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SolveReferenceRandom)->Arg(16)->Arg(20)->Arg(22)->Arg(24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SolveReferenceRealRepeated)->Arg(20)->Arg(22)->Arg(24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SolveWornReference)->Arg(4)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SolveRevision)
    ->ArgsProduct({{10, 50, 100}, {1, 0}, {0, 1}})
    ->ArgNames({"permille", "runs", "auto"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SolveStuckLine16)
    ->ArgsProduct({{1, 2}, {0, 20}})
    ->ArgNames({"stuck", "worn"})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK(BM_SolveKnownCode)->Arg(1)->Arg(4)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SolveKnownRandom)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SolveKnownCodeAnywhere)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
