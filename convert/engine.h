#pragma once
// The conversion engine shared by the interactive program and the batch
// mode: what a run is asked to do as one value, why a run is refused, the
// tables that map bytes and words, and the address permutation. It knows
// nothing of ProgramState, the console or the texts; each face turns its
// input into ConversionSettings, asks for a refusal, runs, and tells the
// user in its own words.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct ConversionSettings {
  int roundBits = 0;        // 0: no rounding stage; 4 or 6
  int dataLines = 8;        // width w of a data word: 8, or 16 (words of two bytes)
  bool bigEndian = false;   // byte order of a 16-bit word
  bool dataStage = false;
  std::vector<int> dataMap;     // w entries, D(w-1) first: the source bit carried to that line
  bool addressStage = false;
  std::vector<int> addressMap;  // n entries, A(n-1) first: bit m of the source address read for
                                // output address j is bit (entry for A(m)) of j
  bool inverse = false;         // undo: inverse maps, address stage first, then data
  std::string source;           // "-" in the batch mode is a standard stream
  std::string target;
};

// Why a run cannot go ahead; none when it can.
enum class Refusal {
  none,
  roundingWithInverse,
  roundingWithWideWords,     // rounding works on bytes
  fourBitWithAddress,        // 4-bit rounding halves the data under its addresses
  oddLengthFourBit,
  oddLengthWideWords,
  dataMapWrongLength,
  dataMapNotPermutation,     // an entry repeated or out of range
  addressMapWrongLength,
  addressMapNotPermutation,
  sizeNotPowerOfTwo,         // the address stage needs exactly 2^n words
  sameFile,                  // an output is the source or another output of the run
};

// Reports how far a stage has come; each face draws it in its own way.
struct ProgressSink {
  virtual ~ProgressSink() = default;
  virtual void stageStarted(int /*stage: 1 rounding, 2 data lines, 3 address lines*/, uint64_t /*totalBytes*/) {}
  virtual void advanced(uint64_t /*doneBytes*/) {}
};
