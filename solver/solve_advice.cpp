#include "solver/solve_advice.h"

#include <array>
#include <bit>
#include <cstring>

namespace {

// The share of words a cause may leave unexplained: a worn or misread copy.
bool nearlyAll(uint64_t differing, uint64_t words) { return differing * 100 <= words; }

uint64_t differingWords(std::span<const uint8_t> a, std::span<const uint8_t> b, std::size_t wordBytes) {
  uint64_t n = 0;
  for (std::size_t i = 0; i + wordBytes <= a.size(); i += wordBytes)
    n += std::memcmp(a.data() + i, b.data() + i, wordBytes) != 0;
  return n;
}

// How far two histograms are apart: the values that would have to change.
template <std::size_t N>
uint64_t histogramDistance(const std::array<uint64_t, N>& a, const std::array<uint64_t, N>& b) {
  uint64_t d = 0;
  for (std::size_t v = 0; v < N; ++v) d += a[v] > b[v] ? a[v] - b[v] : b[v] - a[v];
  return d / 2;
}

std::array<uint64_t, 256> byteHistogram(std::span<const uint8_t> image, bool inverted) {
  std::array<uint64_t, 256> h{};
  for (const uint8_t b : image) ++h[inverted ? 0xFFu ^ b : b];
  return h;
}

// Words by their number of ones: a data map keeps it, an inversion turns k into lines - k.
std::array<uint64_t, 17> onesHistogram(std::span<const uint8_t> image, int dataLines, bool inverted) {
  std::array<uint64_t, 17> h{};
  const std::size_t wb = dataLines == 16 ? 2 : 1;
  for (std::size_t i = 0; i + wb <= image.size(); i += wb) {
    int ones = std::popcount(image[i]) + (wb == 2 ? std::popcount(image[i + 1]) : 0);
    ++h[static_cast<std::size_t>(inverted ? dataLines - ones : ones)];
  }
  return h;
}

// The larger image as its first part repeated: the words that break it.
uint64_t breaksRepetition(std::span<const uint8_t> whole, std::size_t part) {
  uint64_t n = 0;
  for (std::size_t i = part; i < whole.size(); ++i) n += whole[i] != whole[i % part];
  return n;
}

std::string sizeText(uint64_t bytes) { return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes"); }

}  // namespace

SolveAdvice adviseFailedSolve(std::span<const uint8_t> scrambled, std::span<const uint8_t> reference, int dataLines,
                              bool xorKeys) {
  SolveAdvice advice;
  const std::size_t wb = dataLines == 16 ? 2 : 1;
  if (scrambled.empty() || reference.empty()) return advice;
  if (scrambled.size() != reference.size()) {
    const bool scrambledLarger = scrambled.size() > reference.size();
    const std::span<const uint8_t> whole = scrambledLarger ? scrambled : reference;
    const std::size_t part = (scrambledLarger ? reference : scrambled).size();
    if (whole.size() % part != 0 || !std::has_single_bit(whole.size() / part) || part % wb != 0) return advice;
    const uint64_t breaks = breaksRepetition(whole, part);
    if (!nearlyAll(breaks, (whole.size() - part) / wb)) return advice;
    advice.kind = SolveAdvice::Kind::repeated;
    advice.scrambledRepeated = scrambledLarger;
    advice.partBytes = part;
    advice.times = whole.size() / part;
    advice.differingWords = breaks;
    const std::span<const uint8_t> other = scrambledLarger ? reference : scrambled;
    advice.partIsOther = nearlyAll(differingWords(whole.first(part), other, wb), part / wb);
    return advice;
  }
  if (xorKeys) return advice;
  const uint64_t words = scrambled.size() / wb;
  // Bytes of each pair exchanged: the two chips of a 16-bit board read in
  // each other's place. With 16 data lines that is a data map, which the
  // solve finds itself.
  if (dataLines == 8 && scrambled.size() % 2 == 0) {
    uint64_t n = 0;
    for (std::size_t i = 0; i < scrambled.size(); ++i) n += scrambled[i] != reference[i ^ 1];
    if (nearlyAll(n, words) && n < differingWords(scrambled, reference, wb)) {
      advice.kind = SolveAdvice::Kind::chipsSwapped;
      advice.exact = true;
      advice.differingWords = n;
      return advice;
    }
  }
  // Inverted, wired otherwise or not: the histograms fit once the dump is inverted, and not before.
  // Counted in place: a dump may be as large as the solve takes, 2^30 words.
  uint64_t exactly = 0;
  for (std::size_t i = 0; i + wb <= scrambled.size(); i += wb) {
    bool differs = false;
    for (std::size_t k = 0; k < wb; ++k) differs = differs || static_cast<uint8_t>(~scrambled[i + k]) != reference[i + k];
    exactly += differs;
  }
  const bool bytesFit = dataLines == 8 && nearlyAll(histogramDistance(byteHistogram(scrambled, true), byteHistogram(reference, false)), words) &&
                        histogramDistance(byteHistogram(scrambled, false), byteHistogram(reference, false)) >
                            histogramDistance(byteHistogram(scrambled, true), byteHistogram(reference, false));
  const uint64_t flipped = histogramDistance(onesHistogram(scrambled, dataLines, true), onesHistogram(reference, dataLines, false));
  const uint64_t straight = histogramDistance(onesHistogram(scrambled, dataLines, false), onesHistogram(reference, dataLines, false));
  if (nearlyAll(exactly, words) || bytesFit || (nearlyAll(flipped, words) && flipped < straight)) {
    advice.kind = SolveAdvice::Kind::inverted;
    advice.exact = nearlyAll(exactly, words);
    advice.differingWords = advice.exact ? exactly : 0;
  }
  return advice;
}

std::string adviceText(const SolveAdvice& advice, const std::string& scrambledName, const std::string& referenceName,
                       const std::string& scrambledFile, const std::string& referenceFile) {
  // The repetition is counted in bytes, the others in words.
  const std::string unit = advice.kind == SolveAdvice::Kind::repeated ? " bytes" : " words";
  const std::string butFor =
      advice.differingWords == 0 ? "" : ", but for " + std::to_string(advice.differingWords) + unit + " (worn or misread)";
  switch (advice.kind) {
    case SolveAdvice::Kind::none:
      return "";
    case SolveAdvice::Kind::chipsSwapped:
      return scrambledName + " is " + referenceName + " with the bytes of every pair exchanged" + butFor +
             ": the two chips of a 16-bit board read in each other's place, or A0 inverted\n  next: zelkor solve --xor " +
             scrambledFile + " " + referenceFile + " (it finds --address-xor 0x1)";
    case SolveAdvice::Kind::inverted:
      return scrambledName + (advice.exact ? " is " + referenceName + " with every bit inverted" + butFor
                                           : " fits " + referenceName + " once every bit is inverted, wired otherwise besides") +
             ": inverted data lines or an inverting buffer\n  next: zelkor solve --xor " + scrambledFile + " " +
             referenceFile;
    case SolveAdvice::Kind::repeated: {
      const std::string& wholeName = advice.scrambledRepeated ? scrambledName : referenceName;
      const std::string& wholeFile = advice.scrambledRepeated ? scrambledFile : referenceFile;
      const std::string part = std::to_string(advice.partBytes);
      // A name beside the dump that a user hardly holds already: the command writes it.
      const std::string partFile = wholeFile + ".first" + part;
      if (advice.partIsOther)
        return wholeName + " is " + (advice.scrambledRepeated ? referenceName : scrambledName) + " repeated " +
               std::to_string(advice.times) + " times" + butFor +
               ": a smaller chip read in a larger socket, wired straight; there is nothing to solve";
      const std::string said = wholeName + " is its first " + sizeText(advice.partBytes) + " repeated " +
                               std::to_string(advice.times) + " times" + butFor + ": a smaller chip read in a larger socket";
      if (wholeFile == "-") return said + "; save the part and solve that";
      return said + "\n  next: head -c " + part + " " + wholeFile + " >" + partFile + " && zelkor solve " +
             (advice.scrambledRepeated ? partFile + " " + referenceFile : scrambledFile + " " + partFile);
    }
  }
  return "";
}
