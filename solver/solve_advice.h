#pragma once
// Why a solve against a reference found nothing, where a cause other than a
// wiring of lines explains it: the two chips of a pair read in each other's
// place, the dump inverted, or one image the other repeated (a smaller chip
// in a larger socket). Pure functions on the images; the solve is not run
// again.

#include <cstdint>
#include <span>
#include <string>

struct SolveAdvice {
  enum class Kind { none, chipsSwapped, inverted, repeated };
  Kind kind = Kind::none;
  bool exact = false;           // chipsSwapped, inverted: no other wiring besides
  uint64_t differingWords = 0;  // words the cause does not explain (worn or misread)
  bool scrambledRepeated = true;  // repeated: the dump is the larger one, else the reference
  uint64_t partBytes = 0;         // repeated: the size of the part repeated
  uint64_t times = 0;             // repeated: how often
  bool partIsOther = false;       // repeated: the part is the other image itself, but for a word in a hundred
};

// A cause is named when it holds for all but one word in a hundred; xorKeys
// says whether the solve already had XOR keys (then a swap or an inversion
// would have been found, and is not named).
SolveAdvice adviseFailedSolve(std::span<const uint8_t> scrambled, std::span<const uint8_t> reference, int dataLines,
                              bool xorKeys);

// The advice as one line and the command that follows from it, indented on a
// second; names as messages show them, files as given on the command line.
// Empty for Kind::none.
std::string adviceText(const SolveAdvice& advice, const std::string& scrambledName, const std::string& referenceName,
                       const std::string& scrambledFile, const std::string& referenceFile);
