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
// The lines of corpus.txt: image name, CPU, then anything (the family and
// where the bytes come from); an image of a CPU no model is for counts as
// "none". Options:
//   --margins FILE   every line of the first candidate written there with its
//                    margin (the bits of its cheapest exchange) and whether
//                    the truth wires it so: what the confidence of a fixed
//                    line is calibrated on
//   --copies K       K more models for each built-in one, its byte values
//                    permuted at random: as many models as auto will have to
//                    choose from, each unlike the others as the CPUs' are
//   --every-model    auto searches every model whole (the yardstick)
//   --check-choice   each run solved both ways too: how often the cheap
//                    choice of the model gives the whole search's answer
//   --threads N      the solver's threads (default: one a core, up to its cap;
//                    1: the figures of one core)
//   --check-threads  each run solved on one thread too: whether every
//                    candidate, score, fit and verdict is the same
//
//   zelkor_bench_blind [OPTIONS] CORPUS_DIR [PAIRS_PER_IMAGE [SEED]]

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
  std::string name, cpu, family;
  std::vector<uint8_t> image;
};

struct Tally {
  int cases = 0, images = 0, wronglyFixed = 0, noModel = 0, fixed = 0;
  double dataFirst = 0, pairListed = 0, pairFirst = 0, cpuRight = 0;  // summed per image, each a share of its wirings
  double seconds = 0, worst = 0;
};

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  std::FILE* margins = nullptr;
  int copies = 0;
  bool everyModel = false, checkChoice = false, checkThreads = false;
  int threads = 0;
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    if (a == "--margins" && k + 1 < argc) margins = std::fopen(argv[++k], "w");
    else if (a == "--copies" && k + 1 < argc) copies = std::atoi(argv[++k]);
    else if (a == "--every-model") everyModel = true;
    else if (a == "--check-choice") checkChoice = true;
    else if (a == "--threads" && k + 1 < argc) threads = std::atoi(argv[++k]);
    else if (a == "--check-threads") checkThreads = true;
    else positional.push_back(a);
  }
  if (positional.empty()) {
    std::fprintf(stderr, "usage: %s [--margins FILE] [--copies K] [--every-model] [--check-choice] [--threads N] [--check-threads] CORPUS_DIR "
                 "[PAIRS_PER_IMAGE [SEED]]\n", argv[0]);
    return 2;
  }
  const std::string dir = positional[0];
  const int pairs = positional.size() > 1 ? std::atoi(positional[1].c_str()) : 5;
  std::mt19937_64 rng(positional.size() > 2 ? std::stoull(positional[2]) : 20261224);
  std::vector<BlindModel> models = blindModels();
  std::mt19937_64 permuting(7);
  for (int copy = 1; copy <= copies; ++copy)
    for (const BlindModel& m : blindModels()) {
      std::vector<int> value(256);
      std::iota(value.begin(), value.end(), 0);
      std::shuffle(value.begin(), value.end(), permuting);
      BlindModel p{m.name + "~" + std::to_string(copy), m.single, m.next};
      for (std::size_t a = 0; a < 256; ++a) {
        p.single[static_cast<std::size_t>(value[a])] = m.single[a];
        for (std::size_t b = 0; b < 256; ++b)
          p.next[static_cast<std::size_t>(value[a]) * 256 + static_cast<std::size_t>(value[b])] = m.next[a * 256 + b];
      }
      models.push_back(std::move(p));
    }
  int choiceRuns = 0, choiceSame = 0, threadRuns = 0, threadSame = 0;
  struct PerImage {
    std::string family, cpu;
    int runs = 0, first = 0, listed = 0, wronglyFixed = 0;
    std::map<std::string, int> verdicts;
    double seconds = 0;
  };
  std::map<std::string, PerImage> perImage;
  std::vector<Case> corpus;
  std::ifstream listing(dir + "/corpus.txt");
  for (std::string line; std::getline(listing, line);) {
    std::istringstream words(line);
    Case c;
    words >> c.name >> c.cpu >> c.family;
    if (std::none_of(blindModels().begin(), blindModels().end(), [&](const BlindModel& m) { return m.name == c.cpu; }))
      c.cpu = "none";
    c.image = readFile(dir + "/" + c.name);
    if (!c.image.empty()) corpus.push_back(std::move(c));
  }
  if (corpus.empty()) {
    std::fprintf(stderr, "no images listed in %s/corpus.txt\n", dir.c_str());
    return 1;
  }

  std::map<std::string, Tally> tally;
  // What the confidence costs: the lines it lets the report call fixed.
  std::size_t linesFixed = 0, solvedRuns = 0;
  std::printf("%-44s %6s %-6s %5s %5s %6s %8s %10s %3s %-9s %5s %5s %5s\n", "image", "bytes", "model", "data1", "rank", "cpu",
              "seconds", "behind", "bad", "verdict", "bits", "ahead", "whole");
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
      request.models = &models;
      request.searchEveryModel = everyModel;
      request.threads = threads;
      const auto start = std::chrono::steady_clock::now();
      const BlindReport report = solveBlind(request);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (checkThreads) {
        BlindRequest serial = request;
        serial.threads = 1;
        const BlindReport one = solveBlind(serial);
        bool same = one.failure == report.failure && one.model == report.model && one.verdict == report.verdict &&
                    one.candidates.size() == report.candidates.size() && one.fits.size() == report.fits.size() &&
                    one.addressLinesFixed == report.addressLinesFixed && one.dataLinesFixed == report.dataLinesFixed &&
                    one.addressLineMargins == report.addressLineMargins;
        for (std::size_t k = 0; same && k < one.candidates.size(); ++k) {
          const ConversionSettings &a = one.candidates[k].settings, &b = report.candidates[k].settings;
          same = a.dataMap == b.dataMap && a.addressMap == b.addressMap && a.dataXor == b.dataXor &&
                 a.addressXor == b.addressXor && one.candidates[k].score == report.candidates[k].score;
        }
        for (std::size_t k = 0; same && k < one.fits.size(); ++k)
          same = one.fits[k].name == report.fits[k].name && one.fits[k].bitsPerByte == report.fits[k].bitsPerByte &&
                 one.fits[k].contentBitsPerByte == report.fits[k].contentBitsPerByte;
        ++threadRuns;
        threadSame += same;
        if (!same) std::printf("threads differ: %s\n", c.name.c_str());
      }
      if (checkChoice) {
        request.searchEveryModel = !everyModel;
        const BlindReport other = solveBlind(request);
        const bool same = other.model == report.model && other.verdict == report.verdict &&
                          other.candidates.size() == report.candidates.size() &&
                          (other.candidates.empty() ||
                           convertImage(scrambled, other.candidates.front().settings) ==
                               convertImage(scrambled, report.candidates.front().settings));
        ++choiceRuns;
        choiceSame += same;
        if (!same)
          std::printf("choice differs: %s: %s %s against %s %s\n", c.name.c_str(), report.model.c_str(),
                      blindVerdictName(report.verdict), other.model.c_str(), blindVerdictName(other.verdict));
      }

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
            behind = imageBits(c.image, m) + strideBits(c.image, m) -
                     (8.0 - report.candidates.front().score) * static_cast<double>(c.image.size());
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
      if (margins != nullptr && report.failure == BlindFailure::none && c.cpu != "none") {
        const ConversionSettings& first = report.candidates.front().settings;
        const auto at = [](const std::vector<int>& list, int line) {
          return std::find(list.begin(), list.end(), line) - list.begin();
        };
        for (std::size_t line = 0; line < report.addressLineMargins.size(); ++line) {
          const bool right = rank == 1 || at(first.addressMap, static_cast<int>(line)) == at(truth.addressMap, static_cast<int>(line));
          std::fprintf(margins, "%s %s %s %d A%zu %.3f %d %d\n", c.cpu.c_str(), c.family.c_str(), c.name.c_str(), k, line,
                       report.addressLineMargins[line], right ? 1 : 0, blindVerdictName(report.verdict)[0] == 'n' ? 0 : 1);
        }
        for (std::size_t line = 0; line < report.dataLineMargins.size(); ++line) {
          const std::size_t at8 = first.dataMap.size() - 1 - line;
          const bool right = rank == 1 || first.dataMap[at8] == truth.dataMap[at8];
          std::fprintf(margins, "%s %s %s %d D%zu %.3f %d %d\n", c.cpu.c_str(), c.family.c_str(), c.name.c_str(), k, line,
                       report.dataLineMargins[line], right ? 1 : 0, blindVerdictName(report.verdict)[0] == 'n' ? 0 : 1);
        }
      }
      PerImage& mine = perImage[c.name];
      mine.family = c.family;
      mine.cpu = c.cpu;
      ++mine.runs;
      mine.first += rank == 1;
      mine.listed += rank > 0;
      mine.wronglyFixed += wronglyFixed;
      mine.verdicts[blindVerdictName(report.verdict)]++;
      mine.seconds += seconds;
      const double share = 1.0 / pairs;
      for (const std::string& key : keys) {
        Tally& t = tally[key];
        ++t.cases;
        t.dataFirst += dataFirst * share;
        t.pairListed += (rank > 0) * share;
        t.pairFirst += (rank == 1) * share;
        t.cpuRight += (report.model == c.cpu) * share;
        t.wronglyFixed += wronglyFixed;
        if (report.failure == BlindFailure::none)
          t.fixed += static_cast<int>(report.addressLinesFixed.size() + report.dataLinesFixed.size());
        t.noModel += report.verdict == BlindVerdict::noModel || report.verdict == BlindVerdict::random;
        t.seconds += seconds;
        t.worst = std::max(t.worst, seconds);
      }
      // What the test of a fit reads: the best model's content bits a byte and
      // its lead over the next model of code, on those bytes and whole.
      double content = 0, contentLead = 0, wholeLead = 0;
      if (!report.fits.empty()) {
        const ModelFit& best = report.fits.front();
        content = best.contentBitsPerByte;
        contentLead = wholeLead = 99;
        for (std::size_t k = 1; k < report.fits.size(); ++k)
          if (report.fits[k].name != "text" || best.name == "text") {
            contentLead = std::min(contentLead, report.fits[k].contentBitsPerByte - best.contentBitsPerByte);
            wholeLead = std::min(wholeLead, report.fits[k].bitsPerByte - best.bitsPerByte);
          }
      }
      if (report.failure == BlindFailure::none) {
        linesFixed += report.addressLinesFixed.size() + report.dataLinesFixed.size();
        if (report.verdict == BlindVerdict::solved) ++solvedRuns;
      }
      std::printf("%-44s %6zu %-6s %5s %5d %6s %8.3f %10.1f %3d %-9s %5.2f %5.2f %5.2f\n", c.name.c_str(), c.image.size(),
                  report.model.c_str(), dataFirst ? "yes" : "no", rank, report.model == c.cpu ? "right" : "wrong", seconds, behind,
                  wronglyFixed, blindVerdictName(report.verdict), content, contentLead, wholeLead);
      std::fflush(stdout);
    }
  }
  std::printf("\n| CPU | images | runs | true data map first | true image first | true image listed | auto right | "
              "lines fixed | lines called fixed, wrongly | verdict no_model or random | mean s | worst s |\n");
  std::printf("| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |\n");
  for (const auto& [cpu, t] : tally) {
    auto pct = [&](double x) { return 100.0 * x / t.images; };
    if (cpu == "none")
      std::printf("| none (no model) | %d | %d | | | | | %d | %d | %d of %d | %.2f | %.2f |\n", t.images, t.cases, t.fixed,
                  t.wronglyFixed, t.noModel, t.cases, t.seconds / t.cases, t.worst);
    else
      std::printf("| %s | %d | %d | %.0f %% | %.0f %% | %.0f %% | %.0f %% | %d | %d | %d of %d | %.2f | %.2f |\n",
                  cpu.c_str(), t.images, t.cases, pct(t.dataFirst), pct(t.pairFirst), pct(t.pairListed), pct(t.cpuRight),
                  t.fixed, t.wronglyFixed, t.noModel, t.cases, t.seconds / t.cases, t.worst);
  }
  std::printf("\n| image | family | CPU | runs | true image first | listed | lines fixed wrongly | verdicts | mean s |\n");
  std::printf("| --- | --- | --- | --- | --- | --- | --- | --- | --- |\n");
  for (const auto& [name, m] : perImage) {
    std::string verdicts;
    for (const auto& [v, count] : m.verdicts) verdicts += (verdicts.empty() ? "" : ", ") + v + " " + std::to_string(count);
    if (m.cpu == "none")
      std::printf("| %s | %s | none | %d | | | %d | %s | %.2f |\n", name.c_str(), m.family.c_str(), m.runs, m.wronglyFixed,
                  verdicts.c_str(), m.seconds / m.runs);
    else
      std::printf("| %s | %s | %s | %d | %d | %d | %d | %s | %.2f |\n", name.c_str(), m.family.c_str(), m.cpu.c_str(), m.runs,
                  m.first, m.listed, m.wronglyFixed, verdicts.c_str(), m.seconds / m.runs);
  }
  if (checkChoice) std::printf("\nthe same model, verdict and first image both ways: %d of %d runs\n", choiceSame, choiceRuns);
  if (checkThreads) std::printf("\nthe same report on one thread: %d of %d runs\n", threadSame, threadRuns);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("\nlines called fixed in all runs, right or wrong: %zu; runs solved (no line left open): %zu\n", linesFixed,
              solvedRuns);
  std::printf("\npeak resident memory of the whole run: %.1f MiB\n", usage.ru_maxrss / 1024.0);
  return 0;
}
