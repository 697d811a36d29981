// How long a conversion takes against the floor of moving the same bytes
// through the byte files once, and against an address stage that fetches
// every byte by reading its input again from the start.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release && cmake --build build-bench -j --target zelkor_bench
//   build-bench/zelkor_bench
//
// The files lie in the system's temporary directory (TMPDIR, else /tmp). The
// re-reading stage runs up to 16 KiB only; its N^2 line gives the factor for
// larger images.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "console/console.h"
#include "console/headless.h"
#include "files/bytefile.h"
#include "interactive/bitstring.h"
#include "interactive/program_state.h"
#include "interactive/run.h"

namespace {

namespace fs = std::filesystem;

constexpr CodePlace benchPlace{0x00FF, 0x0000};

// Every benchmark works in a directory of its own under the system's temp.
struct BenchDir {
  fs::path previous = fs::current_path();
  fs::path path;
  BenchDir() {
    std::string pattern = (fs::temp_directory_path() / "zelkor-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    path = pattern;
    fs::current_path(path);
  }
  ~BenchDir() {
    fs::current_path(previous);
    fs::remove_all(path);
  }
};

void writeImage(const char* name, std::size_t length) {
  std::mt19937 random(7);
  std::string bytes(length, '\0');
  for (char& b : bytes) b = static_cast<char>(random() & 0xFF);
  std::ofstream(name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(length));
}

int addressLines(std::size_t length) { return static_cast<int>(std::log2(static_cast<double>(length))); }

// A state ready for a run of all three stages: 6-bit rounding, the bits of
// every byte reversed, the address lines reversed.
void prepareRun(std::size_t length) {
  resetProgramState();
  setInitialState();
  state.rounding4Bit = false;
  state.rounding6Bit = true;
  state.sourceName = "src";
  state.targetName = "dst";
  for (int k = 1; k <= 8; ++k) state.dataMap[k] = static_cast<uint8_t>(k - 1);
  state.dataMapReady = true;
  const int n = addressLines(length);
  state.addressBits = static_cast<uint8_t>(n);
  state.sourceSize = static_cast<int32_t>(length);
  for (int k = 1; k <= n; ++k) state.addressMap[k] = static_cast<uint8_t>(k - 1);
  state.addressMapReady = true;
}

// The whole run: all three stages, or the address stage alone.
void conversion(benchmark::State& bench, bool allStages) {
  const auto length = static_cast<std::size_t>(bench.range(0));
  BenchDir dir;
  headlessReset();
  writeImage("src", length);
  prepareRun(length);
  state.roundingOn = state.dataPermOn = allStages;
  for (auto _ : bench) runConversion();
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations() * length));
}

// The same, each run after the 50 ms pause of the menu loop's key poll, as
// the program meets it: caches and processor clock have gone cold by then.
void conversionAfterMenuPause(benchmark::State& bench) {
  const auto length = static_cast<std::size_t>(bench.range(0));
  BenchDir dir;
  headlessReset();
  writeImage("src", length);
  prepareRun(length);
  for (auto _ : bench) {
    bench.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bench.ResumeTiming();
    runConversion();
  }
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations() * length));
}

void straightCopy(benchmark::State& bench) {
  const auto length = static_cast<std::size_t>(bench.range(0));
  BenchDir dir;
  writeImage("src", length);
  ByteFile in, out;
  for (auto _ : bench) {
    assignFile(in, "src");
    openForReading(in, benchPlace);
    assignFile(out, "dst");
    createForWriting(out, benchPlace);
    while (!atEnd(in, benchPlace)) writeByte(out, readByte(in, benchPlace), benchPlace);
    closeFile(in, benchPlace);
    closeFile(out, benchPlace);
  }
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations() * length));
}

// The address stage as it was first described: p(j) worked out on the
// digits for every byte, and the input opened again and read from its start
// up to byte p(j) for every byte.
void rereadingAddressStage(benchmark::State& bench) {
  const auto length = static_cast<std::size_t>(bench.range(0));
  BenchDir dir;
  headlessReset();
  writeImage("src", length);
  prepareRun(length);
  const int n = state.addressBits;
  std::vector<int> positions;
  for (int k = 1; k <= n; ++k) positions.push_back(n - state.addressMap[k]);
  ByteFile in, out;
  for (auto _ : bench) {
    assignFile(in, "src");
    openForReading(in, benchPlace);
    assignFile(out, "dst");
    createForWriting(out, benchPlace);
    closeFile(in, benchPlace);
    for (uint32_t j = 0; j < length; ++j) {
      moveCursor(33, 18);
      writeNumber(static_cast<int32_t>(std::floor(static_cast<double>(j) / length * 100 + 0.5)));
      writeChar('%');
      moveCursor(51, 18);
      writeNumber(static_cast<int32_t>(j));
      const BitString s = toBitString(static_cast<uint16_t>(j), n, "yes");
      BitString t;
      for (const int q : positions) t.push_back(s[static_cast<std::size_t>(q) - 1]);
      const uint16_t p = fromBitString(t);
      openForReading(in, benchPlace);
      uint8_t byte = 0;
      for (uint32_t i = 0; i <= p; ++i) byte = readByte(in, benchPlace);
      closeFile(in, benchPlace);
      writeByte(out, byte, benchPlace);
    }
    closeFile(out, benchPlace);
  }
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations() * length));
  bench.SetComplexityN(bench.range(0));
}

}  // namespace

BENCHMARK_CAPTURE(conversion, threeStages, true)->RangeMultiplier(2)->Range(2 << 10, 64 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(conversion, addressStageAlone, false)->RangeMultiplier(2)->Range(2 << 10, 64 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(conversionAfterMenuPause)->Arg(64 << 10)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(straightCopy)->RangeMultiplier(2)->Range(2 << 10, 64 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(rereadingAddressStage)->RangeMultiplier(2)->Range(2 << 10, 16 << 10)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oNSquared);

BENCHMARK_MAIN();
