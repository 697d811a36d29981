// zelkor convert as a whole (arguments, files, the engine, the atomic
// replace) against a straight read-and-write copy of the same file, in the
// same run: 6-bit rounding, a data map and every address line reversed, the
// worst order for the caches.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release && cmake --build build-bench -j --target zelkor_bench_batch
//   build-bench/zelkor_bench_batch --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// The files lie in the system's temporary directory (TMPDIR, else /tmp).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "batch/commands.h"

namespace {

namespace fs = std::filesystem;

struct BenchDir {
  fs::path path;
  BenchDir() {
    std::string pattern = (fs::temp_directory_path() / "zelkor-bench-batch-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    path = pattern;
  }
  ~BenchDir() { fs::remove_all(path); }
  std::string operator/(const char* name) const { return (path / name).string(); }
};

void writeImage(const std::string& name, std::size_t length) {
  std::mt19937 random(7);
  std::vector<uint8_t> bytes(length);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || write(fd, bytes.data(), length) != static_cast<ssize_t>(length)) std::abort();
  close(fd);
}

int lines(std::size_t length) {
  int n = 0;
  while ((std::size_t{1} << n) < length) ++n;
  return n;
}

// A copy as a program would do it: blocks read and written until the end.
void straightCopy(benchmark::State& bench) {
  const auto length = static_cast<std::size_t>(bench.range(0));
  BenchDir dir;
  writeImage(dir / "src", length);
  std::vector<uint8_t> buffer(std::size_t{1} << 18);
  for (auto _ : bench) {
    const int in = open((dir / "src").c_str(), O_RDONLY);
    const int out = open((dir / "dst").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) std::abort();
    for (ssize_t got; (got = read(in, buffer.data(), buffer.size())) > 0;)
      if (write(out, buffer.data(), static_cast<std::size_t>(got)) != got) std::abort();
    close(in);
    if (close(out) != 0) std::abort();
  }
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations() * length));
}

void convertRun(benchmark::State& bench, bool summary) {
  const auto length = static_cast<std::size_t>(bench.range(0));
  BenchDir dir;
  writeImage(dir / "src", length);
  std::string addressMap;
  for (int line = 0; line < lines(length); ++line) {
    if (line > 0) addressMap += ',';
    addressMap += std::to_string(line);
  }
  std::vector<std::string> args{"convert", "--round", "6", "--data-map", "0,6,5,4,3,2,1,7",
                                "--address-map", addressMap, dir / "src", dir / "dst"};
  if (!summary) args.insert(args.begin() + 1, "-q");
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

void convertQuiet(benchmark::State& bench) { convertRun(bench, false); }
void convertWithSummary(benchmark::State& bench) { convertRun(bench, true); }

}  // namespace

BENCHMARK(straightCopy)->Arg(64 << 10)->Arg(16 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(convertQuiet)->Arg(64 << 10)->Arg(16 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(convertWithSummary)->Arg(64 << 10)->Arg(16 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
