// Rounding of 8-bit samples to 4 bits (two results to a byte) or to 6 bits
// (in the upper six bits of the byte), halves up, saturating at the top.

#include <array>
#include <cstdint>

#include "engine/engine.h"
#include "files/bytefile.h"
#include "interactive/chain.h"
#include "interactive/program_state.h"
#include "interactive/stages.h"

namespace {

constexpr CodePlace openSourcePlace{0x0004, 0x0031};
constexpr CodePlace createOutputPlace{0x0004, 0x0058};
constexpr CodePlace pairEndPlace{0x0004, 0x0094};
constexpr CodePlace pairFirstReadPlace{0x0004, 0x00B2};
constexpr CodePlace pairSecondReadPlace{0x0004, 0x00CF};
constexpr CodePlace pairWritePlace{0x0004, 0x0163};
constexpr CodePlace byteEndPlace{0x0004, 0x0190};
constexpr CodePlace byteReadPlace{0x0004, 0x01AE};
constexpr CodePlace byteWritePlace{0x0004, 0x0232};
constexpr CodePlace closeInputPlace{0x0004, 0x0259};
constexpr CodePlace closeOutputPlace{0x0004, 0x0270};

}  // namespace

void roundingStage() {
  const bool fourBit = state.rounding4Bit;
  // Every byte's result is worked out once, by the engine's tables (the
  // batch mode rounds alike); the stream then only looks it up.
  const std::array<uint8_t, 256> table = fourBit ? nibbleTable() : sixBitTable();

  assignFile(state.inFile, state.sourceName);
  openForReading(state.inFile, openSourcePlace);
  const StageOutput output = roundingOutput();
  assignFile(state.outFile, output.name);
  createForWriting(state.outFile, createOutputPlace, output.mode);

  if (fourBit) {
    // The end is looked for only before the first byte of a pair: an odd
    // length ends in a read past the end.
    while (!atEnd(state.inFile, pairEndPlace)) {
      state.ioBuffer[1] = readByte(state.inFile, pairFirstReadPlace);
      state.ioBuffer[2] = readByte(state.inFile, pairSecondReadPlace);
      // The first byte's four digits followed by the second's.
      state.ioBuffer[1] = static_cast<uint8_t>(table[state.ioBuffer[1]] * 16 + table[state.ioBuffer[2]]);
      writeByte(state.outFile, state.ioBuffer[1], pairWritePlace);
    }
  } else {
    while (!atEnd(state.inFile, byteEndPlace)) {
      state.ioBuffer[1] = readByte(state.inFile, byteReadPlace);
      state.ioBuffer[1] = table[state.ioBuffer[1]];
      writeByte(state.outFile, state.ioBuffer[1], byteWritePlace);
    }
  }

  closeFile(state.inFile, closeInputPlace);
  closeFile(state.outFile, closeOutputPlace);
}
