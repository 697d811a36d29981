#pragma once
// Which CPU's code an image that is not scrambled holds: every model of the
// blind solver scored on the image as it is, by the cost of its bytes that
// are not fill (contentBits), and whether the best leads the others by as
// much as only code of its CPU did (modelNamed). Any number of models is taken.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "solver/blind.h"

struct CpuScore {
  std::string name;
  double contentBitsPerByte = 0;  // contentBits(): the bytes that are not fill
  double bitsPerByte = 0;         // imageBits() over the whole image
};

struct CpuIdentity {
  std::vector<CpuScore> scores;  // every model, fewest content bits first
  bool fits = false;             // the best model explains the image
  // Why not, when it does not: "no_better_than_random", "few_values" or "no_lead".
  std::string whyNot;
};

// The built-in models when models is null. An empty image fits nothing.
CpuIdentity identifyCpu(std::span<const uint8_t> image, const std::vector<BlindModel>* models = nullptr);
