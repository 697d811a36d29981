// zelkor check on 16 MiB dumps: the analysis of one dump and the comparison
// of two as pure functions, and the command as a whole (reading, analysis,
// checksums, comparison, the findings written to /dev/null) on one and on
// two files. One thread.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release && cmake --build build-bench -j --target zelkor_bench_check
//   taskset -c 1 build-bench/zelkor_bench_check --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// The files lie in the system's temporary directory (TMPDIR, else /tmp).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "batch/commands.h"
#include "bench/bench_support.h"
#include "solver/dump_analysis.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t dumpSize = std::size_t{16} << 20;

// Code-like: a few opcodes with random operands, an erased last eighth.
std::vector<uint8_t> codeDump(unsigned seed) {
  std::mt19937 random(seed);
  const uint8_t opcodes[] = {0x3e, 0xcd, 0xc9, 0x21, 0x11, 0x7e, 0x23, 0xfe, 0x20, 0x28, 0xc3, 0x77};
  std::vector<uint8_t> bytes;
  bytes.reserve(dumpSize);
  while (bytes.size() < dumpSize / 8 * 7) {
    bytes.push_back(opcodes[random() % sizeof opcodes]);
    if (random() % 2) bytes.push_back(static_cast<uint8_t>(random()));
  }
  bytes.resize(dumpSize, 0xff);
  return bytes;
}

// A second read of the same chip with D3 weak: a third of its ones lost.
std::vector<uint8_t> weakRead(std::vector<uint8_t> bytes) {
  std::mt19937 random(11);
  for (uint8_t& b : bytes)
    if ((b & 8) && random() % 3 == 0) b &= 0xf7;
  return bytes;
}


void save(const std::string& name, const std::vector<uint8_t>& bytes) {
  const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  close(fd);
}

void analyse(benchmark::State& bench) {
  const std::vector<uint8_t> dump = codeDump(1);
  const WordShape shape{static_cast<int>(bench.range(0)), false};
  for (auto _ : bench) benchmark::DoNotOptimize(analyseDump(dump, shape));
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations()) * static_cast<int64_t>(dump.size()));
}

void compare(benchmark::State& bench) {
  const std::vector<uint8_t> a = codeDump(1), b = weakRead(a);
  for (auto _ : bench) benchmark::DoNotOptimize(compareDumps(a, b, {}));
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations()) * static_cast<int64_t>(a.size()));
}

// The command in-process, its findings to /dev/null.
void command(benchmark::State& bench) {
  BenchDir dir("check");
  const std::vector<uint8_t> a = codeDump(1);
  save(dir / "a.bin", a);
  save(dir / "b.bin", weakRead(a));
  std::vector<std::string> args = {"check", dir / "a.bin"};
  if (bench.range(0) == 2) args.push_back(dir / "b.bin");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The findings go to /dev/null; the benchmark's own report, afterwards, to the old standard output.
  std::fflush(stdout);
  const int kept = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  if (kept < 0 || null < 0 || dup2(null, STDOUT_FILENO) < 0) std::abort();
  for (auto _ : bench)
    if (checkCommand(static_cast<int>(args.size()), argv.data()) != 0) std::abort();
  std::fflush(stdout);
  dup2(kept, STDOUT_FILENO);
  close(kept);
  close(null);
}

}  // namespace

BENCHMARK(analyse)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(compare)->Unit(benchmark::kMillisecond);
BENCHMARK(command)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
