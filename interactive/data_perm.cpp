// Reordering the eight bits of every byte by the data-line map.

#include <array>
#include <cstdint>

#include "engine/engine.h"
#include "files/bytefile.h"
#include "interactive/chain.h"
#include "interactive/program_state.h"
#include "interactive/stages.h"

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
  // Entry k (line D(8-k)) takes input bit dataMap[k]. Each byte value is
  // reordered once, by the engine's table; the stream looks it up.
  const std::array<int, 8> map{state.dataMap[1], state.dataMap[2], state.dataMap[3], state.dataMap[4],
                               state.dataMap[5], state.dataMap[6], state.dataMap[7], state.dataMap[8]};
  const std::array<uint8_t, 256> table = dataLineTable(map);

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
