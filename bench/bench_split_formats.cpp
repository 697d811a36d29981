// zelkor split and join of 16 MiB against a straight copy of the same bytes,
// and 1 MiB of Intel HEX written and read by zelkor convert against srec_cat
// (Debian's srecord) doing the same, in the same run. The zelkor commands are
// called in-process (options, files, the work, the replace by rename);
// srec_cat runs as its own process, which adds its start (about 1 ms here)
// to its figures.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release && cmake --build build-bench -j --target zelkor_bench_split_formats
//   build-bench/zelkor_bench_split_formats --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
//   ZELKOR_BENCH_LARGE=1 build-bench/zelkor_bench_split_formats --benchmark_filter='/1073741824'
//       --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true   (one line)
//
// The files lie in the system's temporary directory (TMPDIR, else /tmp).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "batch/commands.h"
#include "bench/bench_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;


// The summary goes where a script would send it, not onto the report.
struct QuietError {
  int saved = dup(STDERR_FILENO);
  QuietError() {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    close(null);
  }
  ~QuietError() {
    dup2(saved, STDERR_FILENO);
    close(saved);
  }
};

void runZelkor(std::vector<std::string> args) {
  // Every repetition replaces the targets of the last.
  args.insert(args.begin() + 1, "-f");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  const int argc = static_cast<int>(argv.size());
  int status = 1;
  if (args[0] == "split") status = splitCommand(argc, argv.data());
  if (args[0] == "join") status = joinCommand(argc, argv.data());
  if (args[0] == "convert") status = convertCommand(argc, argv.data());
  if (status != 0) std::abort();
}

void runProgram(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) std::abort();
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

// A copy as a program would do it: blocks read and written until the end.
void straightCopy(benchmark::State& bench) {
  const auto length = static_cast<std::size_t>(bench.range(0));
  BenchDir dir("split");
  writeImage(dir / "src", length);
  std::vector<uint8_t> buffer(std::size_t{1} << 18);
  for (auto _ : bench) copyFile(dir / "src", dir / "dst", buffer);
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations() * length));
}

// The even and odd bytes of a 16-bit board; state.range(1): 1 with the summary.
void splitEvenOdd(benchmark::State& bench) {
  const auto length = static_cast<std::size_t>(bench.range(0));
  BenchDir dir("split");
  writeImage(dir / "src", length);
  QuietError quiet;
  std::vector<std::string> args{"split", "--interleave", "1", dir / "src", dir / "even", dir / "odd"};
  if (bench.range(1) == 0) args.insert(args.begin() + 1, "-q");
  for (auto _ : bench) runZelkor(args);
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations() * length));
}

void joinEvenOdd(benchmark::State& bench) {
  const auto length = static_cast<std::size_t>(bench.range(0));
  BenchDir dir("split");
  writeImage(dir / "even", length / 2);
  writeImage(dir / "odd", length / 2);
  QuietError quiet;
  std::vector<std::string> args{"join", "--interleave", "1", dir / "even", dir / "odd", dir / "dst"};
  if (bench.range(1) == 0) args.insert(args.begin() + 1, "-q");
  for (auto _ : bench) runZelkor(args);
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations() * length));
}

// Binary to Intel HEX and back, 16 data bytes a record on both sides.
void hexWriteZelkor(benchmark::State& bench) {
  BenchDir dir("split");
  writeImage(dir / "src.bin", static_cast<std::size_t>(bench.range(0)));
  QuietError quiet;
  for (auto _ : bench) runZelkor({"convert", "-q", dir / "src.bin", dir / "out.hex"});
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations() * bench.range(0)));
}

void hexWriteSrecCat(benchmark::State& bench) {
  BenchDir dir("split");
  writeImage(dir / "src.bin", static_cast<std::size_t>(bench.range(0)));
  for (auto _ : bench)
    runProgram({"srec_cat", dir / "src.bin", "-binary", "-o", dir / "out.hex", "-intel", "-Line_Length", "43"});
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations() * bench.range(0)));
}

void hexReadZelkor(benchmark::State& bench) {
  BenchDir dir("split");
  writeImage(dir / "src.bin", static_cast<std::size_t>(bench.range(0)));
  runProgram({"srec_cat", dir / "src.bin", "-binary", "-o", dir / "in.hex", "-intel", "-Line_Length", "43"});
  QuietError quiet;
  for (auto _ : bench) runZelkor({"convert", "-q", dir / "in.hex", dir / "out.bin"});
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations() * bench.range(0)));
}

void hexReadSrecCat(benchmark::State& bench) {
  BenchDir dir("split");
  writeImage(dir / "src.bin", static_cast<std::size_t>(bench.range(0)));
  runProgram({"srec_cat", dir / "src.bin", "-binary", "-o", dir / "in.hex", "-intel", "-Line_Length", "43"});
  for (auto _ : bench) runProgram({"srec_cat", dir / "in.hex", "-intel", "-o", dir / "out.bin", "-binary"});
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations() * bench.range(0)));
}



// ZELKOR_BENCH_LARGE=1: the copy and the split of 1 GiB too (the files on disk need 3 GiB).
bool large() {
  const char* large = std::getenv("ZELKOR_BENCH_LARGE");
  return large != nullptr && std::string(large) == "1";
}

}  // namespace

BENCHMARK(straightCopy)->Arg(16 << 20)->Apply([](benchmark::internal::Benchmark* b) {
  if (large()) b->Arg(1 << 30);
})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(splitEvenOdd)->Args({16 << 20, 0})->Args({16 << 20, 1})->Apply([](benchmark::internal::Benchmark* b) {
  if (large()) b->Args({1 << 30, 0})->Args({1 << 30, 1});
})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(joinEvenOdd)->Args({16 << 20, 0})->Args({16 << 20, 1})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(hexWriteZelkor)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(hexWriteSrecCat)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(hexReadZelkor)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(hexReadSrecCat)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
