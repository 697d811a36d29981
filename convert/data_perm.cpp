// Reordering the eight bits of every byte by the data-line map.

#include <array>
#include <cstdint>
#include <vector>

#include "app/program_state.h"
#include "convert/bitstring.h"
#include "convert/chain.h"
#include "convert/digits.h"
#include "convert/stages.h"
#include "files/bytefile.h"

namespace {

constexpr CodePlace openInputPlace{0x0005, 0x0047};
constexpr CodePlace createOutputPlace{0x0005, 0x006E};
constexpr CodePlace endPlace{0x0005, 0x0098};
constexpr CodePlace readPlace{0x0005, 0x00B6};
constexpr CodePlace writePlace{0x0005, 0x0141};
constexpr CodePlace closeInputPlace{0x0005, 0x0168};
constexpr CodePlace closeOutputPlace{0x0005, 0x017F};

}  // namespace

void dataPermStage() {
  // Entry k (line D(8-k)) takes input bit dataMap[k], which stands at digit
  // 8 - dataMap[k] of a byte's eight digits.
  std::vector<int> positions;
  for (int k = 1; k <= 8; ++k) positions.push_back(8 - state.dataMap[k]);
  // Each byte value is reordered on its digits once; the stream looks it up.
  std::array<uint8_t, 256> table{};
  for (int b = 0; b < 256; ++b)
    table[b] = static_cast<uint8_t>(fromBitString(pickDigits(toBitString(static_cast<uint16_t>(b), 8, "yes"), positions)));

  assignFile(state.inFile, dataPermInputName());
  openForReading(state.inFile, openInputPlace);
  const StageOutput output = dataPermOutput();
  assignFile(state.outFile, output.name);
  createForWriting(state.outFile, createOutputPlace, output.mode);

  while (!atEnd(state.inFile, endPlace)) {
    state.ioBuffer[1] = readByte(state.inFile, readPlace);
    state.ioBuffer[1] = table[state.ioBuffer[1]];
    writeByte(state.outFile, state.ioBuffer[1], writePlace);
  }

  closeFile(state.inFile, closeInputPlace);
  closeFile(state.outFile, closeOutputPlace);
}
