// The blind solver on real images: each image of the corpus (made by
// solver/models/build_models.py corpus DIR from installed Debian packages,
// none of them used for the models) is scrambled by random pairs of maps and
// solved from its content alone. Counts, per CPU and overall, per image (each
// image once, its wirings averaged), how often the first candidate has the
// true data map (or one giving the same bytes), how often the true pair (or
// one giving the same image) is first and among the candidates, the lines
// called fixed that the truth wires otherwise, the verdicts, and the time
// and memory taken. Images listed with the CPU "none" (code of CPUs without
// a model, graphics, tables, compressed data) count only their verdicts and
// the lines called fixed, all of them wrong.
//
//   zelkor_bench_blind CORPUS_DIR [PAIRS_PER_IMAGE [SEED]]

#include <sys/resource.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "solver/blind.h"

namespace {

struct Case {
  std::string name, cpu;
  std::vector<uint8_t> image;
};

struct Tally {
  int cases = 0, images = 0, wronglyFixed = 0, noModel = 0;
  double dataFirst = 0, pairListed = 0, pairFirst = 0, cpuRight = 0;  // summed per image, each a share of its wirings
  double seconds = 0, worst = 0;
};

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR [PAIRS_PER_IMAGE [SEED]]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const int pairs = argc > 2 ? std::atoi(argv[2]) : 5;
  std::mt19937_64 rng(argc > 3 ? std::stoull(argv[3]) : 20261224);
  std::vector<Case> corpus;
  std::ifstream listing(dir + "/corpus.txt");
  for (std::string line; std::getline(listing, line);) {
    std::istringstream words(line);
    Case c;
    words >> c.name >> c.cpu;
    c.image = readFile(dir + "/" + c.name);
    if (!c.image.empty()) corpus.push_back(std::move(c));
  }
  if (corpus.empty()) {
    std::fprintf(stderr, "no images listed in %s/corpus.txt\n", dir.c_str());
    return 1;
  }

  std::map<std::string, Tally> tally;
  std::printf("%-44s %6s %-6s %5s %5s %6s %8s %10s %3s %s\n", "image", "bytes", "model", "data1", "rank", "cpu", "seconds",
              "behind", "bad", "verdict");
  for (const Case& c : corpus) {
    const std::vector<std::string> keys = c.cpu == "none" ? std::vector<std::string>{"none"}
                                                          : std::vector<std::string>{c.cpu, "all"};
    for (const std::string& key : keys) ++tally[key].images;
    const int n = std::countr_zero(c.image.size());
    for (int k = 0; k < pairs; ++k) {
      ConversionSettings truth;
      truth.dataStage = truth.addressStage = true;
      truth.dataMap.resize(8);
      std::iota(truth.dataMap.begin(), truth.dataMap.end(), 0);
      std::shuffle(truth.dataMap.begin(), truth.dataMap.end(), rng);
      truth.addressMap.resize(static_cast<std::size_t>(n));
      std::iota(truth.addressMap.begin(), truth.addressMap.end(), 0);
      std::shuffle(truth.addressMap.begin(), truth.addressMap.end(), rng);
      // The scrambled image is the one these maps turn into the good one.
      ConversionSettings undo = truth;
      undo.inverse = true;
      const std::vector<uint8_t> scrambled = convertImage(c.image, undo);

      BlindRequest request;
      request.scrambled = scrambled;
      const auto start = std::chrono::steady_clock::now();
      const BlindReport report = solveBlind(request);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

      bool dataFirst = false;
      int rank = 0;
      // Bits the true image costs beyond the first candidate: below 0 the search missed it.
      double behind = 0;
      if (report.failure == BlindFailure::none) {
        const ByteTable want = dataLineTable(truth.dataMap);
        const ByteTable got = dataLineTable(report.candidates.front().settings.dataMap);
        dataFirst = true;
        for (uint8_t b : scrambled) dataFirst = dataFirst && want[b] == got[b];
        for (std::size_t r = 0; r < report.candidates.size() && rank == 0; ++r)
          if (convertImage(scrambled, report.candidates[r].settings) == c.image) rank = static_cast<int>(r) + 1;
        for (const BlindModel& m : blindModels())
          if (m.name == report.model)
            behind = imageBits(c.image, m) - (8.0 - report.candidates.front().score) * static_cast<double>(c.image.size());
      }
      // Lines the report calls fixed that the first candidate wires otherwise
      // than the truth, where its image differs from the good one; on an
      // image no model is for, every line it calls fixed.
      int wronglyFixed = 0;
      if (report.failure == BlindFailure::none && c.cpu == "none")
        wronglyFixed = static_cast<int>(report.addressLinesFixed.size() + report.dataLinesFixed.size());
      else if (report.failure == BlindFailure::none && rank != 1) {
        auto wiredTo = [&](const std::vector<int>& list) {
          std::vector<int> sigma(list.size());
          for (std::size_t k = 0; k < list.size(); ++k) sigma[static_cast<std::size_t>(list[k])] = static_cast<int>(list.size() - 1 - k);
          return sigma;
        };
        const std::vector<int> got = wiredTo(report.candidates.front().settings.addressMap), want = wiredTo(truth.addressMap);
        for (int line : report.addressLinesFixed) wronglyFixed += got[static_cast<std::size_t>(line)] != want[static_cast<std::size_t>(line)];
        const std::vector<int>& gotData = report.candidates.front().settings.dataMap;
        for (int line : report.dataLinesFixed) {
          const std::size_t at = gotData.size() - 1 - static_cast<std::size_t>(line);
          wronglyFixed += gotData[at] != truth.dataMap[at];
        }
      }
      const double share = 1.0 / pairs;
      for (const std::string& key : keys) {
        Tally& t = tally[key];
        ++t.cases;
        t.dataFirst += dataFirst * share;
        t.pairListed += (rank > 0) * share;
        t.pairFirst += (rank == 1) * share;
        t.cpuRight += (report.model == c.cpu) * share;
        t.wronglyFixed += wronglyFixed;
        t.noModel += report.verdict == BlindVerdict::noModel || report.verdict == BlindVerdict::random;
        t.seconds += seconds;
        t.worst = std::max(t.worst, seconds);
      }
      std::printf("%-44s %6zu %-6s %5s %5d %6s %8.3f %10.1f %3d %s\n", c.name.c_str(), c.image.size(), report.model.c_str(),
                  dataFirst ? "yes" : "no", rank, report.model == c.cpu ? "right" : "wrong", seconds, behind, wronglyFixed,
                  blindVerdictName(report.verdict));
      std::fflush(stdout);
    }
  }
  std::printf("\n| CPU | images | runs | true data map first | true image first | true image listed | "
              "lines called fixed, wrongly | verdict no_model or random | mean s | worst s |\n");
  std::printf("| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |\n");
  for (const auto& [cpu, t] : tally) {
    auto pct = [&](double x) { return 100.0 * x / t.images; };
    if (cpu == "none")
      std::printf("| none (no model) | %d | %d | | | | %d | %d of %d | %.2f | %.2f |\n", t.images, t.cases, t.wronglyFixed,
                  t.noModel, t.cases, t.seconds / t.cases, t.worst);
    else
      std::printf("| %s | %d | %d | %.0f %% | %.0f %% | %.0f %% | %d | %d of %d | %.2f | %.2f |\n", cpu.c_str(), t.images,
                  t.cases, pct(t.dataFirst), pct(t.pairFirst), pct(t.pairListed), t.wronglyFixed, t.noModel, t.cases,
                  t.seconds / t.cases, t.worst);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("\npeak resident memory of the whole run: %.1f MiB\n", usage.ru_maxrss / 1024.0);
  return 0;
}
