// zelkor identify at scale: the software lists of Debian's mame-data (their
// ROM entries read and indexed, then one dump looked up by hash in every
// transform), and a content set of 2,000 images cut from the firmware and
// ROM images of Debian packages installed here (seabios, qemu-system-data,
// the FX2 firmware; at most 1,500), made up to 2,000 with generated code-like images:
// indexed, then a rewired dump of one of them identified. The peak resident
// memory of the process so far is reported as a counter (run one benchmark
// alone, with --benchmark_filter, for its own). One thread.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release && cmake --build build-bench -j --target zelkor_bench_identify
//   taskset -c 1 build-bench/zelkor_bench_identify --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
//
// ZELKOR_MAME_HASH names the folder of the lists (default
// /usr/share/games/mame/hash); without it the list benchmarks are skipped.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/engine.h"
#include "identify/index.h"
#include "identify/lookup.h"

namespace {

namespace fs = std::filesystem;

std::string hashFolder() {
  const char* given = std::getenv("ZELKOR_MAME_HASH");
  return given != nullptr ? given : "/usr/share/games/mame/hash";
}

double peakMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_IndexSoftwareLists(benchmark::State& state) {
  if (!fs::is_directory(hashFolder())) {
    state.SkipWithError("no software lists: install mame-data or set ZELKOR_MAME_HASH");
    return;
  }
  BenchDir dir("identify");
  std::size_t members = 0;
  for (auto _ : state) {
    fs::remove(dir / "lists.idx");
    const IndexResult r = readSetsIndexed(dir / "lists.idx", {hashFolder()}, nullptr);
    members = r.source ? r.source->memberCount() : 0;
    benchmark::DoNotOptimize(members);
  }
  state.counters["members"] = static_cast<double>(members);
  state.counters["peak_MiB"] = peakMiB();
}
BENCHMARK(BM_IndexSoftwareLists)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ReadIndexOfSoftwareLists(benchmark::State& state) {
  if (!fs::is_directory(hashFolder())) {
    state.SkipWithError("no software lists: install mame-data or set ZELKOR_MAME_HASH");
    return;
  }
  BenchDir dir("identify");
  readSetsIndexed(dir / "lists.idx", {hashFolder()}, nullptr);
  for (auto _ : state) {
    const IndexResult r = readSetsIndexed(dir / "lists.idx", {}, nullptr);
    benchmark::DoNotOptimize(r.filesKept);
  }
  state.counters["peak_MiB"] = peakMiB();
}
BENCHMARK(BM_ReadIndexOfSoftwareLists)->Unit(benchmark::kMillisecond)->Iterations(1);

// One 64 KiB dump that is no member, looked up in every transform, timed.
void timeLookUp(benchmark::State& state, const SetLookup& lookup) {
  std::mt19937 random(5);
  std::vector<uint8_t> dump(64 * 1024);
  for (uint8_t& b : dump) b = static_cast<uint8_t>(random());
  for (auto _ : state) {
    const Identification found = lookup.identify(dump, IdentifyOptions{});
    benchmark::DoNotOptimize(found.findings.size());
  }
  state.counters["members"] = static_cast<double>(lookup.memberCount());
}

// One 64 KiB dump that matches nothing: every transform and piece hashed and
// looked up among the lists' entries (the content search has nothing to try).
void BM_LookUpByHashInSoftwareLists(benchmark::State& state) {
  if (!fs::is_directory(hashFolder())) {
    state.SkipWithError("no software lists: install mame-data or set ZELKOR_MAME_HASH");
    return;
  }
  const Catalog catalog = readSets({hashFolder()});
  const SetLookup lookup(catalog);
  timeLookUp(state, lookup);
}
BENCHMARK(BM_LookUpByHashInSoftwareLists)->Unit(benchmark::kMillisecond);

// The same through the index's tables, as zelkor identify --index looks up.
void BM_LookUpByHashInIndexOfSoftwareLists(benchmark::State& state) {
  if (!fs::is_directory(hashFolder())) {
    state.SkipWithError("no software lists: install mame-data or set ZELKOR_MAME_HASH");
    return;
  }
  BenchDir dir("identify");
  IndexResult indexed = readSetsIndexed(dir / "lists.idx", {hashFolder()}, nullptr);
  if (!indexed.source) {
    state.SkipWithError("the index could not be made");
    return;
  }
  const SetLookup lookup(std::move(indexed.source));
  timeLookUp(state, lookup);
}
BENCHMARK(BM_LookUpByHashInIndexOfSoftwareLists)->Unit(benchmark::kMillisecond);

// Images from the packages' files: power-of-two pieces of 4 to 32 KiB.
std::vector<std::vector<uint8_t>> realImages() {
  std::vector<std::vector<uint8_t>> images;
  const char* folders[] = {"/usr/share/seabios", "/usr/share/qemu", "/usr/share/sigrok-firmware",
                           "/usr/share/hdmi2usb-fx2-firmware"};
  for (const char* folder : folders) {
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file()) files.push_back(it->path());
    std::sort(files.begin(), files.end());
    for (const fs::path& p : files) {
      std::ifstream in(p, std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (std::size_t size = 4096; size <= 32768; size *= 2)
        for (std::size_t at = 0; at + size <= bytes.size() && images.size() < 1500; at += size) {
          std::vector<uint8_t> piece(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                     bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
          // Erased or zeroed stretches say nothing of a wiring.
          if (std::count(piece.begin(), piece.end(), piece.front()) < static_cast<std::ptrdiff_t>(size / 2))
            images.push_back(std::move(piece));
        }
    }
  }
  return images;
}

std::vector<uint8_t> generated(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  const uint8_t opcodes[] = {0x3e, 0xcd, 0xc9, 0x21, 0x11, 0x7e, 0x23, 0xfe, 0x20, 0x28, 0xc3, 0x77};
  std::vector<uint8_t> bytes;
  while (bytes.size() < size) {
    bytes.push_back(opcodes[random() % sizeof opcodes]);
    if (random() % 2) bytes.push_back(static_cast<uint8_t>(random()));
  }
  bytes.resize(size);
  return bytes;
}

struct ContentSet {
  BenchDir dir{"identify-content"};
  std::size_t real = 0;
  std::vector<uint8_t> rewiredDump;
  ContentSet() {
    std::vector<std::vector<uint8_t>> images = realImages();
    real = images.size();
    for (unsigned k = 0; images.size() < 2000; ++k) images.push_back(generated(std::size_t{4096} << (k % 4), k));
    fs::create_directories(dir.path / "set");
    for (std::size_t k = 0; k < images.size(); ++k) {
      std::ofstream out(dir.path / "set" / ("image" + std::to_string(k) + ".bin"), std::ios::binary);
      out.write(reinterpret_cast<const char*>(images[k].data()), static_cast<std::streamsize>(images[k].size()));
    }
    // The first real image of 32 KiB (else the last image) read through another wiring.
    std::size_t pick = images.size() - 1;
    for (std::size_t k = 0; k < real; ++k)
      if (images[k].size() == 32768) {
        pick = k;
        break;
      }
    ConversionSettings s;
    s.dataStage = s.addressStage = true;
    s.dataMap = {6, 7, 4, 5, 3, 1, 2, 0};
    const int bits = std::countr_zero(images[pick].size());
    for (int k = bits - 1; k >= 0; --k) s.addressMap.push_back(k);
    std::swap(s.addressMap[0], s.addressMap[3]);
    std::swap(s.addressMap[5], s.addressMap[static_cast<std::size_t>(bits - 1)]);
    rewiredDump = convertImage(images[pick], s);
  }
};

ContentSet& contentSet() {
  static ContentSet set;
  return set;
}

void BM_IndexContentSet(benchmark::State& state) {
  ContentSet& set = contentSet();
  for (auto _ : state) {
    fs::remove(set.dir / "content.idx");
    const IndexResult r = readSetsIndexed(set.dir / "content.idx", {(set.dir.path / "set").string()}, nullptr);
    benchmark::DoNotOptimize(r.filesRead);
  }
  state.counters["images"] = 2000;
  state.counters["real_images"] = static_cast<double>(set.real);
  state.counters["peak_MiB"] = peakMiB();
}
BENCHMARK(BM_IndexContentSet)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_IdentifyRewiredInContentSet(benchmark::State& state) {
  ContentSet& set = contentSet();
  IndexResult indexed = readSetsIndexed(set.dir / "content.idx", {(set.dir.path / "set").string()}, nullptr);
  if (!indexed.source) {
    state.SkipWithError("the index could not be made");
    return;
  }
  const SetLookup lookup(std::move(indexed.source));
  std::size_t found = 0;
  for (auto _ : state) {
    const Identification id = lookup.identify(set.rewiredDump, IdentifyOptions{});
    found = id.findings.size();
    benchmark::DoNotOptimize(found);
  }
  if (found != 1) state.SkipWithError("the rewired dump was not identified");
  state.counters["peak_MiB"] = peakMiB();
}
BENCHMARK(BM_IdentifyRewiredInContentSet)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
