#pragma once
// The blind solver: ranks wirings of a scrambled image by how much the result
// looks like real machine code of one CPU, or text, without a reference.
// Pure functions over an image in memory; the command reads the file and
// talks to the user.
//
// A model is the statistics of byte pairs of real code: P(b) and P(next b |
// byte a), built from images of Debian packages (solver/models/). The score
// of a wiring is the log-likelihood of the converted image under the model,
// which falls apart into parts that each depend on few lines:
// - the byte histogram does not depend on the address map, so the 40,320 data
//   maps are ranked by it first;
// - with the data map fixed, output line A0 decides which bytes become
//   neighbours at the even addresses, A1 with A0 those across every second
//   boundary, and so on upward: a beam search over partial wirings adds the
//   pairs each line makes, from A0 up, so the complete score is exact.
// The top lines make few pairs. There the targets of calls weigh in, for
// the CPUs whose calls the image resolves: a real target mostly follows a
// return. The best wirings are then improved by exchanging two lines at a
// time. Where the content still cannot order some lines, the report says
// which, instead of guessing silently.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "solver/solve.h"

// One model: costs in bits, -log2 P.
struct BlindModel {
  std::string name;            // z80, 6502, 68000, x86, 8051, text
  std::vector<float> single;   // 256: -log2 P(b)
  std::vector<float> next;     // 65536, [a * 256 + b]: -log2 P(b | a)
  // Of code made of words (32-bit instructions, or a chip's lane of them):
  // -log2 P(b | a), a the byte `stride` before b, the same place in the
  // word before. The lines above the word's own move whole words, whose
  // order the pairs of `next` see only where two words meet. It weighs in
  // with `strideWeight` when wirings are ranked under this model, never
  // when models are compared: the others have no such table. Empty: none.
  int stride = 0;
  float strideWeight = 0;
  std::vector<float> strided{};  // 65536, [a * 256 + b]
};

// The built-in models, parsed once from the data embedded at build time.
const std::vector<BlindModel>& blindModels();
// A model from the text of a .model file; nothing for text of another form.
std::optional<BlindModel> parseBlindModel(std::string_view text);

struct BlindRequest {
  std::span<const uint8_t> scrambled;
  std::string cpu = "auto";            // a model's name, or auto: the one that fits best
  std::vector<KnownByte> known;        // bytes of the good image, hard constraints
  std::optional<uint8_t> byteSum;      // the 8-bit sum of all bytes of the good image
  int limit = 10;                      // candidates listed at most
  int beamWidth = 64;                  // partial wirings kept at each address line
  bool xorKeys = false;                // the wiring may also invert lines: candidates may carry keys
  const std::vector<BlindModel>* models = nullptr;  // the built-in ones when null
  // With auto: every model searched whole, rather than only those a narrow
  // search first finds within reach (the benchmark's and tests' yardstick).
  bool searchEveryModel = false;
  // Threads the independent pieces are shared among: 0, one a core up to a
  // cap; 1, all on the calling thread. The answer does not depend on it.
  int threads = 0;
};

enum class BlindFailure {
  none,
  // the request itself is wrong
  badSize,          // 2^n bytes, n from 8 to 20
  unknownCpu,
  knownOutside,
  knownConflict,
  // the request is fine, the answer is no
  allFill,          // one value everywhere: every wiring gives the same image
  looksRandom,      // no model fits better than random bytes, or neighbours are no more alike than any two bytes
  constraintsUnmet, // no data map gives the byte sum, or no wiring the known bytes
};

struct BlindCandidate {
  ConversionSettings settings;  // dataStage and addressStage on, both maps set; keys with xorKeys
  double score = 0;             // bits a byte saved against random bytes under the model
};

struct ModelFit {
  std::string name;
  double bitsPerByte = 0;  // of its best candidate
  // The same over the bytes that are not fill (the image's commonest value,
  // after a byte that is not fill either): fill makes any model look good,
  // so only the rest tells whether the image is code of this CPU.
  double contentBitsPerByte = 0;
};

// What the content tells: solved, every line fixed or in a group whose
// orderings are listed; ambiguous, some lines left open; noModel, the best
// model does not explain the image as it explains code of its CPU (code of
// another CPU, graphics, tables), so no line is called fixed; random, nothing
// looks like any model.
enum class BlindVerdict { solved, ambiguous, noModel, random };

// "solved", "ambiguous", "no_model", "random": as --json and the benchmark name them.
const char* blindVerdictName(BlindVerdict verdict);

struct BlindReport {
  BlindFailure failure = BlindFailure::none;
  int addressBits = 0;
  BlindVerdict verdict = BlindVerdict::random;
  std::string model;                 // the one used
  bool calibrated = true;            // false: the model's margins are not calibrated, so no line is called fixed
  std::vector<ModelFit> fits;        // every model tried, best first
  double neighbourBits = 0;          // bits a byte the first candidate's neighbours save over bytes drawn apart
  std::vector<BlindCandidate> candidates;  // best first, different images each
  // Judged on the first candidate by exchanging two lines at a time: lines
  // whose exchange gives the same image, lines whose exchange costs less than
  // `confidenceBits` (the content cannot order them), and the rest (fixed).
  std::vector<std::vector<int>> dataLinesAlike, dataLinesUnordered;
  std::vector<std::vector<int>> addressLinesAlike, addressLinesUnordered;
  std::vector<int> dataLinesFixed, addressLinesFixed;
  // Of each line of the first candidate, the bits its cheapest exchange with
  // another line costs, of those that change the image (infinity: none): what
  // the confidence is measured against.
  std::vector<double> dataLineMargins, addressLineMargins;
  // With xorKeys: the lines whose inversion the content cannot decide on the
  // first candidate (flipping it costs under `confidenceBits`, or gives the
  // same image), numbered as the keys' bits: output Dk, source address Am.
  std::vector<int> dataInversionsUnsure, addressInversionsUnsure;
  uint64_t orderings = 1;            // wirings the unordered groups allow, saturated
  double confidenceBits = 0;
  // Whether exchanges among the top three address lines had to cost more
  // (24 or 48 bits: decidingPairs): no call targets were counted.
  bool topLinesNeedMore = false;
  uint64_t dataMapsTried = 0;        // data maps (with xorKeys: maps and data keys) that pass the constraints, told apart on this image
};

BlindReport solveBlind(const BlindRequest& request);

// The entropy in bits of the histogram of the bytes other than the commonest.
double contentEntropy(const std::array<uint32_t, 256>& count);
// Whether the first of fits explains the image as code of its CPU explains
// it (leads every other model of code by a bit a byte on the content) and
// the content uses the values code does: the test behind "no_model", shared
// by the blind solver and check --cpu.
// The model of code nearest the first of fits on the content, which the fit
// tests compare it with: any but text, unless the first is text; null when
// there is none.
const ModelFit* nearestRival(std::span<const ModelFit> fits);
bool modelFits(std::span<const ModelFit> fits, double entropy);
// What modelFits asks of the best model's content: the lead over the next
// model of code, and for a model measured on held-out code of its CPU the
// range of bits a byte that code cost, the allowances added.
struct FitNeeds {
  double leastLead = 0;
  bool measured = false;
  double lowestBits = 0, highestBits = 0;
};
FitNeeds fitNeeds(std::string_view model);
// Whether the first of fits may be named as what an image that is not
// scrambled holds (check --cpu): modelFits, or a lead over every other model
// of code that no image of another kind reached on the calibration sets.
bool modelNamed(std::span<const ModelFit> fits, double entropy);

// The content bits a byte of an image under a model (ModelFit).
double contentBits(std::span<const uint8_t> image, const BlindModel& model);

// The cost in bits of an image under a model: its first byte alone, then
// every byte after its predecessor.
double imageBits(std::span<const uint8_t> image, const BlindModel& model);
// The bits the model's stride table saves an image beyond its byte
// histogram (negative where the words' order is the model's), weighted: what
// ranks wirings under one model besides imageBits; 0 for a model without.
double strideBits(std::span<const uint8_t> image, const BlindModel& model);
