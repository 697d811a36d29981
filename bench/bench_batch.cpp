// zelkor convert as a whole (arguments, files, the engine, the atomic
// replace) against two floors, in the same run on the same random image:
// a straight copy into a fresh file (blocks read and written, as cp does)
// and, for the address stage, a program that reads the image whole, copies
// it to a second buffer and writes it whole. The conversions: all three
// stages (6-bit rounding, a data map and every address line reversed, the
// worst order for the caches), the data map alone and the address map alone,
// each with -q and with the default summary (CRC32 and SHA-1 of both files),
// an address map with a key on low lines (inside the cache lines) beside the
// same map without, and an address map that swaps a few lines, as boards do.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release && cmake --build build-bench -j --target zelkor_bench_batch
//   build-bench/zelkor_bench_batch --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
//       --benchmark_enable_random_interleaving=true   (one line)
//
// ZELKOR_BENCH_LARGE=1 adds 256 MiB and 1 GiB images (4 GiB of memory and
// minutes of time; filter them, e.g. --benchmark_filter='/1073741824').
// The files lie in the system's temporary directory (TMPDIR, else /tmp).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <utility>
#include <string>
#include <vector>

#include "batch/commands.h"
#include "bench/bench_support.h"

namespace {

namespace fs = std::filesystem;


int lines(std::size_t length) {
  int n = 0;
  while ((std::size_t{1} << n) < length) ++n;
  return n;
}

// In calls of 256 KiB, as the engine makes them.
constexpr std::size_t callBytes = std::size_t{1} << 18;

void readAll(int fd, uint8_t* to, std::size_t length) {
  for (std::size_t at = 0; at < length;) {
    const ssize_t got = read(fd, to + at, std::min(callBytes, length - at));
    if (got <= 0) std::abort();
    at += static_cast<std::size_t>(got);
  }
}

void writeAll(int fd, const uint8_t* from, std::size_t length) {
  for (std::size_t at = 0; at < length;) {
    const ssize_t done = write(fd, from + at, std::min(callBytes, length - at));
    if (done <= 0) std::abort();
    at += static_cast<std::size_t>(done);
  }
}

// A copy as a program would do it: blocks read and written until the end.
void straightCopy(benchmark::State& bench) {
  const auto length = static_cast<std::size_t>(bench.range(0));
  BenchDir dir("batch");
  writeImage(dir / "src", length);
  std::vector<uint8_t> buffer(std::size_t{1} << 18);
  for (auto _ : bench) copyFile(dir / "src", dir / "dst", buffer);
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations() * length));
}

// Fresh memory as the engine takes it for a whole image: huge pages on large
// buffers where the system lends them, so that the floor does not pay for
// page faults that the engine avoids.
struct FreshBuffer {
  uint8_t* data = nullptr;
  explicit FreshBuffer(std::size_t bytes) {
    constexpr std::size_t hugePage = std::size_t{2} << 20;
    if (bytes >= hugePage) {
      const std::size_t rounded = (bytes + hugePage - 1) / hugePage * hugePage;
      data = static_cast<uint8_t*>(std::aligned_alloc(hugePage, rounded));
      if (data != nullptr) madvise(data, rounded, MADV_HUGEPAGE);
    } else {
      data = static_cast<uint8_t*>(std::malloc(bytes));
    }
    if (data == nullptr) std::abort();
  }
  FreshBuffer(const FreshBuffer&) = delete;
  FreshBuffer& operator=(const FreshBuffer&) = delete;
  ~FreshBuffer() { std::free(data); }
};

// The least an address stage can do: the image read whole into fresh
// memory, copied once into a second buffer in place of the permutation, and
// written whole into a fresh file.
void inMemoryFloor(benchmark::State& bench) {
  const auto length = static_cast<std::size_t>(bench.range(0));
  BenchDir dir("batch");
  writeImage(dir / "src", length);
  for (auto _ : bench) {
    const int in = open((dir / "src").c_str(), O_RDONLY);
    const int out = open((dir / "dst").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) std::abort();
    {
      const FreshBuffer image(length);
      readAll(in, image.data, length);
      const FreshBuffer result(length);
      std::memcpy(result.data, image.data, length);
      benchmark::DoNotOptimize(result.data);
      writeAll(out, result.data, length);
    }
    close(in);
    if (close(out) != 0) std::abort();
  }
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations() * length));
}

enum class Stages { all, dataMap, addressMap, addressMapLowKey, swappedLines };

// A map as boards make them: a few lines swapped (A0 with A1, A4 with A8,
// the top line with the third from the top), highest line first.
std::string swappedLinesMap(int n) {
  std::vector<int> lines;
  for (int line = n - 1; line >= 0; --line) lines.push_back(line);
  const auto swapLines = [&](int a, int b) { std::swap(lines[static_cast<std::size_t>(n - 1 - a)], lines[static_cast<std::size_t>(n - 1 - b)]); };
  swapLines(0, 1);
  swapLines(4, 8);
  swapLines(n - 1, n - 3);
  std::string text;
  for (const int line : lines) {
    if (!text.empty()) text.push_back(',');
    text.append(std::to_string(line));
  }
  return text;
}

void convertRun(benchmark::State& bench, Stages stages, bool summary) {
  const auto length = static_cast<std::size_t>(bench.range(0));
  BenchDir dir("batch");
  writeImage(dir / "src", length);
  std::string addressMap;
  for (int line = 0; line < lines(length); ++line) {
    if (line > 0) addressMap += ',';
    addressMap += std::to_string(line);
  }
  // Every repetition replaces the target of the last.
  std::vector<std::string> args{"convert", "-f"};
  if (!summary) args.push_back("-q");
  if (stages == Stages::all) args.insert(args.end(), {"--round", "6"});
  if (stages == Stages::all || stages == Stages::dataMap) args.insert(args.end(), {"--data-map", "0,6,5,4,3,2,1,7"});
  if (stages == Stages::all || stages == Stages::addressMap || stages == Stages::addressMapLowKey)
    args.insert(args.end(), {"--address-map", addressMap});
  // A key on lines inside the source's cache lines, beside one on the top line.
  if (stages == Stages::addressMapLowKey) args.insert(args.end(), {"--address-xor", "0x2b"});
  if (stages == Stages::swappedLines) args.insert(args.end(), {"--address-map", swappedLinesMap(lines(length))});
  args.insert(args.end(), {dir / "src", dir / "dst"});
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  // The summary goes where a script would send it, not onto the report.
  const int savedError = dup(STDERR_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDERR_FILENO);
  for (auto _ : bench)
    if (convertCommand(static_cast<int>(argv.size()), argv.data()) != 0) std::abort();
  dup2(savedError, STDERR_FILENO);
  close(savedError);
  close(null);
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations() * length));
}

void threeStagesQuiet(benchmark::State& bench) { convertRun(bench, Stages::all, false); }
void threeStagesWithSummary(benchmark::State& bench) { convertRun(bench, Stages::all, true); }
void dataMapQuiet(benchmark::State& bench) { convertRun(bench, Stages::dataMap, false); }
void dataMapWithSummary(benchmark::State& bench) { convertRun(bench, Stages::dataMap, true); }
void addressMapQuiet(benchmark::State& bench) { convertRun(bench, Stages::addressMap, false); }
void addressMapWithSummary(benchmark::State& bench) { convertRun(bench, Stages::addressMap, true); }
void addressMapLowKeyQuiet(benchmark::State& bench) { convertRun(bench, Stages::addressMapLowKey, false); }
void swappedLinesQuiet(benchmark::State& bench) { convertRun(bench, Stages::swappedLines, false); }
void swappedLinesWithSummary(benchmark::State& bench) { convertRun(bench, Stages::swappedLines, true); }

// Start-up: the program as a process, `zelkor --version` and a 64 KiB
// convert of the data map, beside /bin/true and cp of the same file.
enum class Started { version, convert, copy, nothing };

void started(benchmark::State& bench, Started what) {
  BenchDir dir("start");
  writeImage(dir / "src", 64 << 10);
  const std::string zelkor = besideThisProgram("zelkor");
  std::vector<std::string> args;
  switch (what) {
    case Started::version: args = {zelkor, "--version"}; break;
    case Started::convert: args = {zelkor, "convert", "-q", "--data-map", "0,6,5,4,3,2,1,7", dir / "src", dir / "dst"}; break;
    case Started::copy: args = {"cp", dir / "src", dir / "dst"}; break;
    case Started::nothing: args = {"/bin/true"}; break;
  }
  for (auto _ : bench) runProcess(args);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(64 << 10)->Arg(16 << 20);
  const char* large = std::getenv("ZELKOR_BENCH_LARGE");
  if (large != nullptr && std::string(large) == "1") b->Arg(256 << 20)->Arg(1 << 30);
  b->Unit(benchmark::kMicrosecond)->UseRealTime();
}

}  // namespace

BENCHMARK_CAPTURE(started, version, Started::version)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(started, convert64KiB, Started::convert)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(started, cp64KiB, Started::copy)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(started, binTrue, Started::nothing)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(straightCopy)->Apply(sizes);
BENCHMARK(inMemoryFloor)->Apply(sizes);
BENCHMARK(threeStagesQuiet)->Apply(sizes);
BENCHMARK(threeStagesWithSummary)->Apply(sizes);
BENCHMARK(dataMapQuiet)->Apply(sizes);
BENCHMARK(dataMapWithSummary)->Apply(sizes);
BENCHMARK(addressMapQuiet)->Apply(sizes);
BENCHMARK(addressMapWithSummary)->Apply(sizes);
BENCHMARK(addressMapLowKeyQuiet)->Apply(sizes);
BENCHMARK(swappedLinesQuiet)->Apply(sizes);
BENCHMARK(swappedLinesWithSummary)->Apply(sizes);

BENCHMARK_MAIN();
