// The byte-pair models of the blind solver: parsed from the .model files
// embedded at build time (solver/models/), and the cost of an image under one.

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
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
  constexpr std::string_view head = "zelkor-model 1 ", uni = "unigram ", stride = "stride ";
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
  // An optional section: "stride S W" (bytes apart, weight), 256 rows.
  while (lines.size() > 258 && lines.back().empty()) lines.pop_back();
  if (lines.size() == 258) return m;
  if (lines.size() != 2 * 258 - 1 || lines[258].substr(0, stride.size()) != stride) return std::nullopt;
  // from_chars, not a stream: the interactive program sets the user's locale.
  const std::string_view strideText = lines[258].substr(stride.size());
  const char* const end = strideText.data() + strideText.size();
  int s = 0;
  float w = 0;
  const auto [afterStride, e1] = std::from_chars(strideText.data(), end, s);
  if (e1 != std::errc{} || afterStride == end || *afterStride != ' ') return std::nullopt;
  const auto [afterWeight, e2] = std::from_chars(afterStride + 1, end, w);
  if (e2 != std::errc{} || afterWeight != end || s < 2 || s > 8 || !std::has_single_bit(static_cast<unsigned>(s)) ||
      !(w > 0 && w <= 4))
    return std::nullopt;
  m.stride = s;
  m.strideWeight = w;
  for (std::size_t a = 0; a < 256; ++a)
    if (!costs(lines[259 + a], m.strided)) return std::nullopt;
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

double strideBits(std::span<const uint8_t> image, const BlindModel& model) {
  const std::size_t s = static_cast<std::size_t>(model.stride);
  if (s == 0) return 0;
  double bits = 0;
  for (std::size_t j = s; j < image.size(); ++j)
    bits += model.strided[std::size_t{image[j - s]} * 256 + image[j]] - model.single[image[j]];
  return model.strideWeight * bits;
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
