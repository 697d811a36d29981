// zelkor check on 16 MiB dumps: the analysis of one dump and the comparison
// of two as pure functions, and the command as a whole (reading, analysis,
// checksums, comparison, the findings written to /dev/null) on one and on
// two files. One thread.
// Then the program as a process beside its peers in the same run, random and
// code-like dumps of 64 KiB and 16 MiB (ZELKOR_BENCH_LARGE=1: 256 MiB and
// 1 GiB too): `zelkor check` of one dump and of two (a second read with a
// weak line), `cmp` of the dump and an identical copy (both read to the end)
// and `cp` of the dump. Large images take the threads the program uses.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release && cmake --build build-bench -j --target zelkor_bench_check zelkor
//   taskset -c 1 build-bench/zelkor_bench_check --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//       --benchmark_filter='^(analyse|compare|command)'     (one line)
//   build-bench/zelkor_bench_check --benchmark_filter=process --benchmark_repetitions=5
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true   (one line)
//
// The files lie in the system's temporary directory (TMPDIR, else /tmp).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
std::vector<uint8_t> codeDump(unsigned seed, std::size_t size = dumpSize) {
  std::mt19937 random(seed);
  const uint8_t opcodes[] = {0x3e, 0xcd, 0xc9, 0x21, 0x11, 0x7e, 0x23, 0xfe, 0x20, 0x28, 0xc3, 0x77};
  std::vector<uint8_t> bytes;
  bytes.reserve(size);
  while (bytes.size() < size / 8 * 7) {
    bytes.push_back(opcodes[random() % sizeof opcodes]);
    if (random() % 2) bytes.push_back(static_cast<uint8_t>(random()));
  }
  bytes.resize(size, 0xff);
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

enum class Work { checkOne, checkTwo, cmpCopy, cpCopy };

void process(benchmark::State& bench, Work work, bool code) {
  const auto size = static_cast<std::size_t>(bench.range(0));
  BenchDir dir("check");
  {
    std::vector<uint8_t> a = code ? codeDump(1, size) : std::vector<uint8_t>(size);
    if (!code) {
      std::mt19937_64 random(5);
      for (std::size_t i = 0; i < size; i += 8) {
        const uint64_t v = random();
        std::memcpy(a.data() + i, &v, std::min<std::size_t>(8, size - i));
      }
    }
    save(dir / "a.bin", a);
    save(dir / "copy.bin", a);
    save(dir / "b.bin", weakRead(std::move(a)));
  }
  const std::string zelkor = besideThisProgram("zelkor");
  std::vector<std::string> args;
  switch (work) {
    case Work::checkOne: args = {zelkor, "check", dir / "a.bin"}; break;
    case Work::checkTwo: args = {zelkor, "check", dir / "a.bin", dir / "b.bin"}; break;
    case Work::cmpCopy: args = {"cmp", dir / "a.bin", dir / "copy.bin"}; break;
    case Work::cpCopy: args = {"cp", dir / "a.bin", dir / "out.bin"}; break;
  }
  for (auto _ : bench) runProcess(args);
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations()) * static_cast<int64_t>(size));
}

void processSizes(benchmark::internal::Benchmark* b) {
  b->Arg(64 << 10)->Arg(16 << 20);
  const char* large = std::getenv("ZELKOR_BENCH_LARGE");
  if (large != nullptr && std::string(large) == "1") b->Arg(256 << 20)->Arg(1 << 30);
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK_CAPTURE(process, checkOneRandom, Work::checkOne, false)->Apply(processSizes);
BENCHMARK_CAPTURE(process, checkTwoRandom, Work::checkTwo, false)->Apply(processSizes);
BENCHMARK_CAPTURE(process, cmpRandom, Work::cmpCopy, false)->Apply(processSizes);
BENCHMARK_CAPTURE(process, cpRandom, Work::cpCopy, false)->Apply(processSizes);
BENCHMARK_CAPTURE(process, checkOneCode, Work::checkOne, true)->Apply(processSizes);
BENCHMARK_CAPTURE(process, checkTwoCode, Work::checkTwo, true)->Apply(processSizes);
BENCHMARK_CAPTURE(process, cmpCode, Work::cmpCopy, true)->Apply(processSizes);
BENCHMARK_CAPTURE(process, cpCode, Work::cpCopy, true)->Apply(processSizes);
BENCHMARK(analyse)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(compare)->Unit(benchmark::kMillisecond);
BENCHMARK(command)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
