// The driver of the blind solver: the request checked, the data maps the
// image allows, a beam for each model, the model that fits best, the call
// evidence, the exchanges and the candidates (blind_parts.h names the pieces).

#include "solver/blind.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <unordered_set>

#include "solver/blind_parts.h"

namespace blind_parts {

// The models' narrow searches, the beam's wirings judged with calls and the
// exchanges tried on one wiring are each many pieces of like cost.
int threadsOf(const BlindRequest& request) {
  return request.threads > 0 ? request.threads : parallel::usableCores();
}

}  // namespace blind_parts

namespace {

using namespace blind_parts;

// Bits a byte that neighbours must save over bytes drawn apart for the image
// to count as structured. The search finds some saving in any image, about
// 8.5 / sqrt(size) bits a byte in random ones of few values (measured from
// 256 bytes to 8 KiB); real code and text save 0.6 to 4.7.
double minNeighbourBits(std::size_t size) { return 0.1 + 16.0 / std::sqrt(static_cast<double>(size)); }

// What else is wrong with a request of a size that fits; the models it asks
// for in tried.
BlindFailure requestFault(const BlindRequest& request, const std::vector<BlindModel>& models,
                          std::vector<const BlindModel*>& tried) {
  const std::span<const uint8_t> in = request.scrambled;
  for (const BlindModel& m : models)
    if (request.cpu == "auto" || request.cpu == m.name) tried.push_back(&m);
  if (tried.empty()) return BlindFailure::unknownCpu;
  for (std::size_t a = 0; a < request.known.size(); ++a) {
    if (request.known[a].address >= in.size()) return BlindFailure::knownOutside;
    for (std::size_t b = 0; b < a; ++b)
      if (request.known[a].address == request.known[b].address && request.known[a].value != request.known[b].value)
        return BlindFailure::knownConflict;
  }
  return BlindFailure::none;
}

// Random bytes may fit a model byte by byte, through their histogram;
// what they lack is neighbours more alike than two bytes drawn apart.
double neighbourBits(const Content& content, const DataMapPool& pool, const State& top, const BlindModel& model,
                     int n) {
  const std::span<const uint8_t> in = content.in;
  const Table& t = pool.tables[static_cast<std::size_t>(top.map)];
  std::array<double, 256> share{};
  for (int v : content.present)
    share[t[static_cast<std::size_t>(v)]] += content.count[static_cast<std::size_t>(v)] / static_cast<double>(in.size());
  double drawnApart = 0;
  for (std::size_t a = 0; a < 256; ++a)
    for (std::size_t b = 0; b < 256; ++b)
      if (share[a] > 0 && share[b] > 0) drawnApart += share[a] * share[b] * model.next[a * 256 + b];
  const std::vector<uint8_t> out = convert(in, t, top.sigma, n, top.key);
  const double neighbours = (imageBits(out, model) - model.single[out[0]]) / static_cast<double>(in.size() - 1);
  return drawnApart - neighbours;
}

}  // namespace

// Code of any CPU uses many values: its bytes other than fill carry 3.9
// bits a byte or more of entropy by their histogram alone in real ROMs (text
// 4.6; code drawn from the Z80 model 3.4), a picture of a few colours under 3
// (a table of 32-bit words of small numbers came out at 3.3, and passes).
double contentEntropy(const std::array<uint32_t, 256>& count) {
  const std::size_t fill = static_cast<std::size_t>(std::max_element(count.begin(), count.end()) - count.begin());
  double total = 0, bits = 0;
  for (std::size_t v = 0; v < 256; ++v)
    if (v != fill) total += count[v];
  for (std::size_t v = 0; v < 256; ++v)
    if (v != fill && count[v] != 0) bits -= count[v] / total * std::log2(count[v] / total);
  return bits;
}

namespace {

// How held-out code of a model's CPU looked under it on the calibration set
// (build_models.py corpus DIR calib, three wirings an image, the first
// candidate's fit: the bench's columns `bits` and `ahead`, doc/benchmarks.md):
// the content bits a byte of every such image the model was chosen for, and
// the least lead over every other model of code of those whose lines the
// model fixed. Alpha firmware (7.6 bits, 1.05 ahead of the next model) fell
// inside the x86 model's bits, a mostly-00 piece of PowerPC firmware and a
// locale table (1.0 and 1.1 ahead) inside what the Z80 model was allowed
// before: only the lead tells them apart.
struct HeldOutFit {
  std::string_view model;
  double lowestBits, highestBits, leastLead;
};
constexpr HeldOutFit heldOutFits[] = {
    {"x86", 5.85, 8.31, 2.78},    // vgabios (4 images), the first 4 KiB of 4 iPXE ROMs (their lead 0.76: none fixed)
    {"68000", 6.06, 6.06, 1.60},  // 32 KiB of libgomp's code
    {"text", 3.59, 5.35, 1.20},   // 4 documents of hatari
    // zlib's, curl's and zstd's examples compiled by sdcc (12 images of
    // 8 KiB) and the OpenULINK firmware, ten wirings an image: 2170 lines at
    // 12 bits or more on the 11 that fit, none wrong. The least lead is a
    // piece of curl's; the highest bits curl's first piece's, which fits no
    // better than the firmware (0.2 and 0.8 to 1.1 ahead: no line fixed).
    // Left out: the 6502 model (too few lines: 51 at 12 bits or more on its
    // 5 images, cc65's zlib and crasm's hand-written programs).
    {"8051", 4.85, 8.29, 1.40},
    // The same examples compiled for the Z80 and linked where the image
    // holds them, ten wirings an image: 2180 lines at 12 bits or more on the
    // 11 that fit, none wrong. Linked, because the calls the solver follows
    // are absolute: in the objects as the compiler leaves them they point
    // nowhere, and a wrong order of curl's pieces that sent more of them
    // after a return had A7 to A10 called fixed wrongly at up to 28 bits.
    // curl's first piece, mostly strings (8.31 bits, 0.34 to 0.52 ahead),
    // fits as none of the others and is left out: its wrong A8 at 15.4 bits.
    {"z80", 6.27, 7.31, 1.64},
    // build_cross.py corpus DIR calib: 12 images (4-16 KiB) of gnulib and
    // other packages' examples compiled for the CPU, 36 runs each
    {"thumb", 5.03, 6.92, 1.91},
    // avr: the 12 images and 10 of the same C linked (build_cross.py's
    // AVR_LINKED_EVAL): 944 lines at 12 bits or more where it fit, none
    // wrong (1191 in all runs). 7.84: 8 KiB of the linked code (its lead
    // 0.96: none fixed); the least lead is of the unlinked, the linked
    // fitting from 1.69 on.
    {"avr", 5.02, 7.84, 1.89},
    {"riscv", 5.42, 6.71, 2.20},
    {"sh", 6.07, 6.62, 2.37},
    // The same set once the relative branches weigh the order of the blocks
    // (calls of unlinked code point nowhere, its branches do): 723 and 678
    // lines at 12 bits or more, none wrong; before the branches they had
    // wrong lines up to 21.5 and 14.5 bits.
    {"powerpc", 4.53, 5.37, 1.69},
    {"mipsel", 4.29, 6.04, 2.25},
};
// Left out on purpose: models whose calibration showed wrong lines at 12
// bits or more with the branches too (sparc up to 26.5, mips 14.0, arm 506,
// hc08 12.5, the lanes of mips and powerpc-odd) or too few lines to show
// 99.5 % (h8300, stm8, sm83, the other lanes: under 310 each). A margin set
// just above the worst wrong line of a few images is not earned: mipsel's,
// set so before the branches, was passed by a wrong line on other images.
// The allowances around what was measured: a wiring moves an image's lead by
// up to 0.5 bits (vgabios 2.78 to 3.04; libgomp 1.60 to 2.09 on an earlier
// sample of A0's pairs), its bits by under 0.1; the lead is the finer test,
// so it gets the smaller allowance.
constexpr double bitsAllowance = 0.5, leadAllowance = 0.25;
// Models without a row here fix no line (calibratedModel); to be named as
// what the image is, rather than no model, they need the lead 68000's
// held-out code needed (the least of the models of code when it was set;
// the 8051's, measured since on compiled C alone, is not lent to models
// measured on nothing).
constexpr double unmeasuredLead = 1.60 - leadAllowance;

}  // namespace

// Whether the best model explains the image as it explained held-out code of
// its own CPU (above): code of other CPUs, graphics and tables on the
// calibration set came out at most 0.71 ahead of the next model, but for a
// table of few values (2.22 ahead under the Z80 model), which the entropy
// turns away. Text stands apart from the models of code, so only those of
// code are compared.
const ModelFit* nearestRival(std::span<const ModelFit> fits) {
  const ModelFit* rival = nullptr;
  for (std::size_t k = 1; k < fits.size(); ++k)
    if ((fits[k].name != "text" || fits.front().name == "text") &&
        (rival == nullptr || fits[k].contentBitsPerByte < rival->contentBitsPerByte))
      rival = &fits[k];
  return rival;
}

bool modelFits(std::span<const ModelFit> fits, double entropy) {
  if (entropy < 3.0) return false;
  const ModelFit& best = fits.front();
  const ModelFit* rival = nearestRival(fits);
  if (rival == nullptr) return true;  // one model asked for: nothing to compare with
  const FitNeeds needs = fitNeeds(best.name);
  return rival->contentBitsPerByte - best.contentBitsPerByte >= needs.leastLead &&
         (!needs.measured ||
          (best.contentBitsPerByte >= needs.lowestBits && best.contentBitsPerByte <= needs.highestBits));
}

FitNeeds fitNeeds(std::string_view model) {
  for (const HeldOutFit& h : heldOutFits)
    if (h.model == model)
      return {h.leastLead - leadAllowance, true, h.lowestBits - bitsAllowance, h.highestBits + bitsAllowance};
  return {unmeasuredLead};
}

// Naming the CPU of an image as it is asks less than fixing a wiring: on the
// calibration sets, read as they are, no image of another CPU, graphics or
// table led the next model of code by more than 0.76 bits a byte (a table of
// few values, which the entropy turns away; 0.49 otherwise), while held-out
// x86 code led by 1.06 only where it cost over 8 bits a byte. So any model
// leading by the unmeasured models' lead is named; the held-out ranges of
// the measured ones only add what they allow beyond that (text's smaller
// lead). Not for the blind solver: its best wiring under a wrong model
// lifts that model's lead.
bool modelNamed(std::span<const ModelFit> fits, double entropy) {
  if (modelFits(fits, entropy)) return true;
  if (entropy < 3.0) return false;
  return nearestRival(fits)->contentBitsPerByte - fits.front().contentBitsPerByte >= unmeasuredLead;
}

namespace {

// The searches of the models side by side: each model's final wirings and
// their fit, and the pool as the searches one after another would leave it.
struct Searched {
  std::vector<State> finals;
  std::optional<ModelFit> fit;  // of the first of finals
};
std::vector<Searched> searchedSideBySide(const Content& content, DataMapPool& pool, const BlindRequest& request, int n,
                                         const std::vector<const BlindModel*>& models, int width, int levelWidth,
                                         int entries) {
  const std::span<const uint8_t> in = content.in;
  std::vector<Searched> searched(models.size());
  std::vector<PoolAdditions> added(models.size());
  eachIndex(models.size(), threadsOf(request), [&](std::size_t k) {
    const BlindModel& m = *models[k];
    Searched& s = searched[k];
    s.finals = searchModel(content, m, pool, added[k], request, n, width, levelWidth, entries);
    if (s.finals.empty()) return;
    const State& top = s.finals.front();
    s.fit = ModelFit{m.name, top.bits / static_cast<double>(in.size()),
                     contentBits(convert(in, tableAt(pool, added[k], top.map), top.sigma, n, top.key), m)};
  });
  for (std::size_t k = 0; k < models.size(); ++k) joinPool(pool, added[k], searched[k].finals);
  return searched;
}

// Each model's fit by a narrow beam, best first.
std::vector<std::pair<const BlindModel*, ModelFit>> screenedModels(const Content& content, DataMapPool& pool,
                                                                   const BlindRequest& request, int n,
                                                                   const std::vector<const BlindModel*>& tried) {
  std::vector<std::pair<const BlindModel*, ModelFit>> fits;
  const std::vector<Searched> searched =
      searchedSideBySide(content, pool, request, n, tried, screenWidth, screenLevelWidth, screenEntries);
  for (std::size_t k = 0; k < tried.size(); ++k)
    if (searched[k].fit) fits.emplace_back(tried[k], *searched[k].fit);
  std::stable_sort(fits.begin(), fits.end(),
                   [](const auto& a, const auto& b) { return a.second.bitsPerByte < b.second.bitsPerByte; });
  return fits;
}

// Only a model whose held-out code was measured (heldOutFits) calls a line
// fixed: the 99.5 % a fixed line promises was read off that code alone. The
// others name the CPU and rank the wirings and leave every line open: a
// guessed lead let the Z80 model fix ten lines, all wrong, of the first 4 KiB
// of a PowerPC firmware mostly 00, and the models of build_cross.py fixed
// wrong lines of 32-bit code at a 12-bit margin (a pair table does not see
// where a byte sits in its word).
bool calibratedModel(std::string_view name) {
  return std::any_of(std::begin(heldOutFits), std::end(heldOutFits),
                     [&](const HeldOutFit& h) { return h.model == name; });
}

// The beam's wirings judged whole, the call targets too, best first. A form
// of call counts (and joins the objective) where some wiring of the beam
// makes its targets follow returns clearly more often than chance.
std::vector<Wiring> judgedWithCalls(const DataMapPool& pool, const std::vector<State>& finals, Objective& objective) {
  std::vector<const CallForm*> forms;
  for (const CallForm& f : callForms())
    if (f.cpu == objective.model->name) forms.push_back(&f);
  std::vector<Wiring> wirings;
  for (const State& st : finals)
    wirings.push_back({pool.maps[static_cast<std::size_t>(st.map)], st.sigma, st.rank(),
                       pool.dataKeys[static_cast<std::size_t>(st.map)], st.key});
  // of each wiring, by form
  std::vector<std::vector<Objective::Targets>> targets(forms.empty() ? 0 : finals.size());
  eachIndex(targets.size(), objective.threads, [&](std::size_t k) {
    const State& st = finals[k];
    const std::vector<uint8_t> out = convert(objective.in, pool.tables[static_cast<std::size_t>(st.map)], st.sigma,
                                             objective.n, st.key);
    for (const CallForm* f : forms) targets[k].push_back(Objective::callTargets(out, *f));
  });
  for (std::size_t f = 0; f < forms.size(); ++f) {
    bool telling = false;
    for (const auto& t : targets) telling = telling || t[f].telling();
    if (!telling) continue;
    objective.calls.push_back(forms[f]);
    for (std::size_t k = 0; k < wirings.size(); ++k) wirings[k].bits -= targets[k][f].evidence();
  }
  std::stable_sort(wirings.begin(), wirings.end(), [](const Wiring& a, const Wiring& b) { return a.bits < b.bits; });
  return wirings;
}

// The candidates, in an order that does not follow the limit, so that a
// smaller limit lists a prefix of a larger one: the best wirings improved by
// exchanges (the beam's own costs are already those of the whole image); the
// first of them judged line by line, and where a group it leaves unordered
// or an inversion it leaves undecided has a better wiring, that one taken
// and judged again; then the first candidate, every wiring the judgement
// leaves open around it, best first, and the rest of the search's wirings,
// best first: one for each image, each keeping the constraints, the first
// `limit` of them.
std::vector<Wiring> rankedWirings(std::vector<Wiring> wirings, const Objective& objective, const BlindRequest& request,
                                  BlindReport& report) {
  // Each exchange tried costs a conversion of the whole image: beyond 64 KiB
  // fewer of the best wirings are improved, the first always.
  const std::size_t climbing =
      std::clamp<std::size_t>(static_cast<std::size_t>(climbed) * 65536 / objective.in.size(), 1, static_cast<std::size_t>(climbed));
  for (std::size_t k = 0; k < wirings.size() && k < climbing; ++k) climb(objective, request, wirings[k]);
  std::stable_sort(wirings.begin(), wirings.end(), [](const Wiring& a, const Wiring& b) { return a.bits < b.bits; });
  const bool constrained = !request.known.empty() || request.byteSum.has_value();
  const auto keeps = [&](const Wiring& w) {
    return !constrained || givesConstraints(w.image(objective.in, objective.n), request);
  };
  const auto first = std::find_if(wirings.begin(), wirings.end(), keeps);
  if (first == wirings.end()) return {};
  Wiring best = *first;
  std::vector<Wiring> open;
  for (int round = 0;; ++round) {
    judgeLines(objective, best, request.xorKeys, report);
    open = openWirings(objective, request, best, report);
    if (round == climbPasses || open.empty() || open.front().bits >= best.bits - 1e-6) break;
    best = open.front();
    climb(objective, request, best);
  }
  std::unordered_set<uint64_t> images{hashOf(best.image(objective.in, objective.n))};
  std::vector<Wiring> listed{best};
  const std::size_t limit = static_cast<std::size_t>(request.limit);
  for (const std::vector<Wiring>* part : {&open, &wirings})
    for (const Wiring& w : *part) {
      if (listed.size() >= limit) return listed;
      const std::vector<uint8_t> out = w.image(objective.in, objective.n);
      if (givesConstraints(out, request) && images.insert(hashOf(out)).second) listed.push_back(w);
    }
  return listed;
}

BlindCandidate candidateOf(const Wiring& w, std::size_t bytes, int n) {
  BlindCandidate c;
  c.settings.dataStage = true;
  c.settings.addressStage = true;
  c.settings.dataMap = dataList(w.d, dataLines);
  c.settings.addressMap = addressList(w.sigma, n);
  c.settings.dataXor = w.dataKey;
  c.settings.addressXor = w.addressKey;
  c.score = 8.0 - w.bits / static_cast<double>(bytes);
  return c;
}

}  // namespace

const char* blindVerdictName(BlindVerdict verdict) {
  switch (verdict) {
    case BlindVerdict::solved: return "solved";
    case BlindVerdict::ambiguous: return "ambiguous";
    case BlindVerdict::noModel: return "no_model";
    case BlindVerdict::random: return "random";
  }
  return "random";
}

BlindReport solveBlind(const BlindRequest& request) {
  BlindReport report;
  const std::span<const uint8_t> in = request.scrambled;
  const std::optional<int> bits = addressBitsOf(in.size(), dataLines);
  if (!bits || *bits < minAddressBits || *bits > maxAddressBits) {
    report.failure = BlindFailure::badSize;
    return report;
  }
  const int n = *bits;
  report.addressBits = n;
  std::vector<const BlindModel*> tried;
  report.failure = requestFault(request, request.models != nullptr ? *request.models : blindModels(), tried);
  if (report.failure != BlindFailure::none) return report;

  const Content content = contentOf(in, request, n);
  if (content.present.size() == 1) {
    report.failure = BlindFailure::allFill;
    return report;
  }
  DataMapPool pool = dataMapPool(content, request);
  report.dataMapsTried = pool.tried;
  if (report.dataMapsTried == 0) {
    report.failure = BlindFailure::constraintsUnmet;
    return report;
  }

  const std::vector<std::pair<const BlindModel*, ModelFit>> screened =
      request.searchEveryModel || tried.size() <= searchedModels ? std::vector<std::pair<const BlindModel*, ModelFit>>{}
                                                                   : screenedModels(content, pool, request, n, tried);
  std::vector<const BlindModel*> searched = tried;
  if (!screened.empty()) {
    searched.clear();
    for (const auto& [m, fit] : screened)
      if (searched.size() < searchedModels || fit.bitsPerByte <= screened.front().second.bitsPerByte + screenSlack)
        searched.push_back(m);
  }
  std::vector<std::pair<const BlindModel*, std::vector<State>>> results;
  std::vector<Searched> whole = searchedSideBySide(content, pool, request, n, searched, request.beamWidth, topWidth, unigramKeep);
  for (std::size_t k = 0; k < searched.size(); ++k) {
    results.emplace_back(searched[k], std::move(whole[k].finals));
    if (whole[k].fit) report.fits.push_back(*whole[k].fit);
  }
  // The models not searched whole keep their narrow search's fit: no better
  // than their best wiring, and far behind the best model's.
  for (const auto& [m, fit] : screened)
    if (std::none_of(results.begin(), results.end(), [&](const auto& r) { return r.first == m; }))
      report.fits.push_back(fit);
  std::sort(report.fits.begin(), report.fits.end(),
            [](const ModelFit& a, const ModelFit& b) { return a.bitsPerByte < b.bitsPerByte; });
  if (report.fits.empty()) {
    report.failure = BlindFailure::constraintsUnmet;
    return report;
  }
  report.model = report.fits.front().name;
  if (report.fits.front().bitsPerByte >= 8.0) {
    report.failure = BlindFailure::looksRandom;
    return report;
  }
  const auto& [model, finals] = *std::find_if(results.begin(), results.end(),
                                              [&](const auto& r) { return r.first->name == report.model; });
  report.neighbourBits = neighbourBits(content, pool, finals.front(), *model, n);
  if (report.neighbourBits < minNeighbourBits(in.size())) {
    report.failure = BlindFailure::looksRandom;
    return report;
  }

  Objective objective{in, n, model, {}, threadsOf(request)};
  const std::vector<Wiring> listed = rankedWirings(judgedWithCalls(pool, finals, objective), objective, request, report);
  if (listed.empty()) {
    report.failure = BlindFailure::constraintsUnmet;
    return report;
  }
  for (const Wiring& w : listed) report.candidates.push_back(candidateOf(w, in.size(), n));
  // A CPU named is no reason to trust a model the image does not fit: the
  // fit test was measured against every other model, so they get the narrow
  // search here too, and follow the named one in the fits (which stays the
  // model, whatever fits better).
  if (request.cpu != "auto") {
    std::vector<const BlindModel*> others;
    for (const BlindModel& m : request.models != nullptr ? *request.models : blindModels())
      if (std::find(tried.begin(), tried.end(), &m) == tried.end()) others.push_back(&m);
    if (!others.empty())
      for (const auto& [m, fit] : screenedModels(content, pool, request, n, others)) report.fits.push_back(fit);
  }
  report.calibrated = calibratedModel(report.model);  // whatever the verdict: --json says it of the model
  if (!modelFits(report.fits, contentEntropy(content.count))) {
    report.verdict = BlindVerdict::noModel;
    report.dataLinesFixed.clear();
    report.addressLinesFixed.clear();
  } else if (!report.calibrated) {
    report.verdict = BlindVerdict::ambiguous;
    report.dataLinesFixed.clear();
    report.addressLinesFixed.clear();
  } else {
    const bool open = !report.dataLinesUnordered.empty() || !report.addressLinesUnordered.empty() ||
                      !report.dataInversionsUnsure.empty() || !report.addressInversionsUnsure.empty();
    report.verdict = open ? BlindVerdict::ambiguous : BlindVerdict::solved;
  }
  return report;
}
