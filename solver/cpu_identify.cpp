// The judgement is the blind solver's fit test (modelFits), made of the
// image as it is instead of its best wiring, with the lower lead that
// naming alone asks (modelNamed).

#include "solver/cpu_identify.h"

#include <algorithm>

#include "solver/counting.h"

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
  std::vector<ModelFit> fits;
  for (const CpuScore& c : id.scores) fits.push_back({c.name, c.bitsPerByte, c.contentBitsPerByte});
  const double entropy = contentEntropy(counting::byteCounts(image));
  if (entropy < 3.0)
    id.whyNot = "few_values";
  // No model of real content costs 8 bits a byte or more: random bytes do.
  else if (id.scores.front().bitsPerByte >= 8.0 || id.scores.front().contentBitsPerByte >= 8.0)
    id.whyNot = "no_better_than_random";
  else if (!modelNamed(fits, entropy))
    id.whyNot = "no_lead";
  id.fits = id.whyNot.empty();
  return id;
}
