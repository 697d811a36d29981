// The workbench: one frame's worth of converted rows (what every change of
// the wiring costs before it is on the screen) at 64 KiB, 16 MiB and 1 GiB,
// and the difference count of 16 MiB that follows a change in the background.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release && cmake --build build-bench -j --target zelkor_bench_view
//   build-bench/zelkor_bench_view --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// The 1 GiB case needs 1 GiB of memory for the image.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "batch/image_files.h"
#include "bench/bench_support.h"
#include "engine/engine.h"
#include "view/converter.h"
#include "view/workbench.h"

namespace {

std::vector<uint8_t> image(std::size_t size) {
  std::vector<uint8_t> bytes(size);
  std::mt19937_64 random(3);
  for (std::size_t i = 0; i < size; i += 8) {
    const uint64_t v = random();
    for (std::size_t k = 0; k < 8 && i + k < size; ++k) bytes[i + k] = static_cast<uint8_t>(v >> (8 * k));
  }
  return bytes;
}

// A reversal of the address lines: the rows shown come from everywhere.
ConversionSettings reversed(std::size_t size) {
  ConversionSettings s;
  s.dataStage = true;
  s.dataMap = {0, 6, 5, 4, 3, 2, 1, 7};
  s.addressStage = true;
  const int n = *addressBitsOf(size, 8);
  for (int line = 0; line < n; ++line) s.addressMap.push_back(line);
  return s;
}

// A 132 x 43 screen: 36 rows of 24 bytes, with the overview strip's samples.
void BM_FrameAfterExchange(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::vector<uint8_t> bytes = image(size);
  ConversionSettings s = reversed(size);
  std::vector<uint8_t> rows(36 * 24);
  uint64_t top = size / 3;
  for (auto _ : state) {
    std::swap(s.addressMap[0], s.addressMap[1]);
    const Converter converter(bytes, s);
    converter.convert(top, rows.size(), rows.data());
    for (int strip = 0; strip < 36; ++strip)
      benchmark::DoNotOptimize(classOfRange(converter, size / 36 * static_cast<uint64_t>(strip), size / 36));
    benchmark::DoNotOptimize(rows.data());
    top = (top + 4096) % (size - rows.size());
  }
}
BENCHMARK(BM_FrameAfterExchange)->Arg(64 << 10)->Arg(16 << 20)->Arg(1 << 30)->Unit(benchmark::kMillisecond);

// Two lines exchanged, as a board's wiring often is: the reads stay close.
ConversionSettings twoExchanged(std::size_t size) {
  ConversionSettings s = reversed(size);
  std::reverse(s.addressMap.begin(), s.addressMap.end());
  std::swap(s.addressMap.front(), s.addressMap.back());
  return s;
}

// Arguments: threads, and 1 for the reversal, 0 for two lines exchanged.
void BM_DifferenceCount16MiB(benchmark::State& state) {
  const std::size_t size = std::size_t{16} << 20;
  const std::vector<uint8_t> bytes = image(size);
  const ConversionSettings s = state.range(1) != 0 ? reversed(size) : twoExchanged(size);
  const std::vector<uint8_t> reference = convertImage(bytes, s);
  const Converter converter(bytes, s);
  for (auto _ : state) benchmark::DoNotOptimize(countDifferences(converter, reference, nullptr, static_cast<unsigned>(state.range(0))));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_DifferenceCount16MiB)->Args({1, 1})->Args({4, 1})->Args({1, 0})->Args({4, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

// From the start to the first frame: the dump read whole from its file (as
// zelkor view reads it), the tables built and the rows of 80 x 24 converted.
void BM_StartToFirstFrame(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  BenchDir dir("view");
  const std::string name = dir / "dump.bin";
  writeImage(name, size);
  const ConversionSettings s = reversed(size);
  std::vector<uint8_t> rows(17 * 16);
  for (auto _ : state) {
    const LoadedImage dump = readImageFile(name, ImageFileOptions{});
    const Converter converter(dump.bytes, s);
    converter.convert(0, rows.size(), rows.data());
    benchmark::DoNotOptimize(rows.data());
  }
}
BENCHMARK(BM_StartToFirstFrame)->Arg(64 << 10)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
