#pragma once
// Images for the blind solver's tests: bytes drawn from a model's own pair
// statistics, and the project's prose kept still in tests/data.

#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "solver/blind.h"
#include "tests/support.h"

// Both stages on, as the blind solver's candidates are.
inline ConversionSettings maps(std::vector<int> data, std::vector<int> address, uint8_t dataXor = 0,
                               uint32_t addressXor = 0) {
  ConversionSettings s;
  s.dataStage = s.addressStage = true;
  s.dataMap = std::move(data);
  s.addressMap = std::move(address);
  s.dataXor = dataXor;
  s.addressXor = addressXor;
  return s;
}

inline const BlindModel& modelNamed(const std::string& name) {
  for (const BlindModel& m : blindModels())
    if (m.name == name) return m;
  throw std::runtime_error("no model " + name);
}

// Bytes drawn from a model's pair statistics, then 0xFF from fillFrom on.
inline std::vector<uint8_t> drawnImage(const std::string& model, std::size_t size, std::size_t fillFrom,
                                       std::mt19937_64& rng) {
  const BlindModel& m = modelNamed(model);
  std::vector<uint8_t> image(size, 0xFF);
  unsigned previous = 0;
  for (std::size_t k = 0; k < fillFrom; ++k) {
    std::vector<double> weights(256);
    for (std::size_t b = 0; b < 256; ++b) weights[b] = std::exp2(-m.next[previous * 256 + b]);
    std::discrete_distribution<unsigned> pick(weights.begin(), weights.end());
    previous = pick(rng);
    image[k] = static_cast<uint8_t>(previous);
  }
  return image;
}

// The first size bytes of the project's own prose, kept still so that edits
// elsewhere do not move the tests.
inline std::vector<uint8_t> proseBytes(std::size_t size) {
  const std::string text = readFile(std::string(ZELKOR_SOURCE_DIR) + "/tests/data/prose.txt");
  return std::vector<uint8_t>(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(size));
}
