// The judgement below must agree with the one the blind solver makes of its
// best wiring (modelFits and contentEntropy in blind.cpp): an image that
// check --cpu calls code of a CPU is one the blind solver would solve with
// that model, and the other way round.

#include "solver/cpu_identify.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "solver/counting.h"

namespace {

// The entropy of the histogram of the bytes other than the commonest one:
// real code of any CPU carries 3.9 bits or more, a picture of a few colours
// under 3.
double contentEntropy(std::span<const uint8_t> image) {
  const std::array<uint32_t, 256> count = counting::byteCounts(image);
  const std::size_t fill = static_cast<std::size_t>(std::max_element(count.begin(), count.end()) - count.begin());
  double total = 0, bits = 0;
  for (std::size_t v = 0; v < 256; ++v)
    if (v != fill) total += count[v];
  for (std::size_t v = 0; v < 256; ++v)
    if (v != fill && count[v] != 0) bits -= count[v] / total * std::log2(count[v] / total);
  return bits;
}

// The best model leads every other model of code by a bit a byte on the
// content, or by 0.3 bits and a tenth of the whole cost where fill is most
// of the image; text is compared with the models of code only when it leads.
bool leads(const std::vector<CpuScore>& scores) {
  const CpuScore& best = scores.front();
  double content = 1e9, whole = 1e9;
  for (std::size_t k = 1; k < scores.size(); ++k)
    if (scores[k].name != "text" || best.name == "text") {
      content = std::min(content, scores[k].contentBitsPerByte);
      whole = std::min(whole, scores[k].bitsPerByte);
    }
  if (whole == 1e9) return true;
  const double ahead = content - best.contentBitsPerByte;
  return ahead >= 1.0 || (ahead >= 0.3 && whole - best.bitsPerByte >= 0.1 * whole);
}

}  // namespace

CpuIdentity identifyCpu(std::span<const uint8_t> image, const std::vector<BlindModel>* models) {
  CpuIdentity id;
  if (models == nullptr) models = &blindModels();
  if (image.empty() || models->empty()) {
    id.whyNot = "no_better_than_random";
    return id;
  }
  for (const BlindModel& m : *models)
    id.scores.push_back({m.name, contentBits(image, m), imageBits(image, m) / static_cast<double>(image.size())});
  std::stable_sort(id.scores.begin(), id.scores.end(), [](const CpuScore& a, const CpuScore& b) {
    return a.contentBitsPerByte < b.contentBitsPerByte;
  });
  // No model of real content costs 8 bits a byte or more: random bytes do.
  if (contentEntropy(image) < 3.0)
    id.whyNot = "few_values";
  else if (id.scores.front().bitsPerByte >= 8.0 || id.scores.front().contentBitsPerByte >= 8.0)
    id.whyNot = "no_better_than_random";
  else if (!leads(id.scores))
    id.whyNot = "no_lead";
  id.fits = id.whyNot.empty();
  return id;
}
