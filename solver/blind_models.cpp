// The byte-pair models of the blind solver: parsed from the .model files
// embedded at build time (solver/models/), and the cost of an image under one.

#include <algorithm>
#include <array>
#include <string>

#include "solver/blind.h"
#include "solver/counting.h"
#include "solver/models/embedded.h"

namespace {

// A cost is a character of the alphabet, in quarters of a bit.
constexpr std::string_view alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+/";
constexpr float quarterBits = 4.0f;

}  // namespace

std::optional<BlindModel> parseBlindModel(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  constexpr std::string_view head = "zelkor-model 1 ", uni = "unigram ";
  if (lines.size() < 258 || lines[0].substr(0, head.size()) != head || lines[1].substr(0, uni.size()) != uni)
    return std::nullopt;
  auto costs = [](std::string_view row, std::vector<float>& out) {
    if (row.size() != 256) return false;
    for (char c : row) {
      const std::size_t q = alphabet.find(c);
      if (q == std::string_view::npos) return false;
      out.push_back(static_cast<float>(q) / quarterBits);
    }
    return true;
  };
  BlindModel m;
  m.name = std::string(lines[0].substr(head.size()));
  if (!costs(lines[1].substr(uni.size()), m.single)) return std::nullopt;
  for (std::size_t a = 0; a < 256; ++a)
    if (!costs(lines[2 + a], m.next)) return std::nullopt;
  return m;
}

const std::vector<BlindModel>& blindModels() {
  static const std::vector<BlindModel> models = [] {
    std::vector<BlindModel> all;
    for (std::size_t k = 0; k < embeddedModelFileCount; ++k) {
      const EmbeddedModelFile& f = embeddedModelFiles[k];
      if (std::optional<BlindModel> m = parseBlindModel({reinterpret_cast<const char*>(f.bytes), f.size}))
        all.push_back(std::move(*m));
    }
    return all;
  }();
  return models;
}

double imageBits(std::span<const uint8_t> image, const BlindModel& model) {
  if (image.empty()) return 0;
  double bits = model.single[image[0]];
  for (std::size_t j = 1; j < image.size(); ++j) bits += model.next[std::size_t{image[j - 1]} * 256 + image[j]];
  return bits;
}

double contentBits(std::span<const uint8_t> image, const BlindModel& model) {
  const std::array<uint32_t, 256> count = counting::byteCounts(image);
  const uint8_t fill = static_cast<uint8_t>(std::max_element(count.begin(), count.end()) - count.begin());
  double bits = 0;
  std::size_t bytes = 0;
  for (std::size_t j = 1; j < image.size(); ++j)
    if (image[j] != fill && image[j - 1] != fill) {
      bits += model.next[std::size_t{image[j - 1]} * 256 + image[j]];
      ++bytes;
    }
  return bytes == 0 ? 8.0 : bits / static_cast<double>(bytes);
}
