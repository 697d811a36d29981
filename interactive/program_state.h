#pragma once
// The one record of the run. Entries of the maps and of ioBuffer are numbered
// from 1, as everywhere in the program's descriptions; index 0 is unused.

#include <array>
#include <cstdint>
#include <string>

#include "files/bytefile.h"

// Names and texts are code page 866 byte strings of at most this many bytes.
inline constexpr std::size_t maxStringLength = 255;

struct ProgramState {
  std::array<uint8_t, 3> ioBuffer{};  // [1] every byte moved, [2] the second of a 4-bit pair
  ByteFile inFile;
  ByteFile outFile;
  uint8_t addressBits = 0;  // 0, or 11..16 from the source's size
  uint8_t menuItem = 0;     // 1..7
  uint8_t paramItem = 0;    // 1..4
  bool roundingOn = false;
  bool dataPermOn = false;
  bool addressPermOn = false;
  bool rounding4Bit = false;
  bool rounding6Bit = false;
  bool addressMapReady = false;
  bool dataMapReady = false;
  int32_t sourceSize = 0;
  bool sourceChosen = false;
  std::string sourceName;
  std::string targetName;
  // Entry k (1..n) belongs to address line A(n-k) and holds the line of the
  // output address whose bit goes there in the source address.
  std::array<uint8_t, 17> addressMap{};
  // Entry k (1..8) belongs to output data line D(8-k) and holds the input bit
  // carried to it.
  std::array<uint8_t, 9> dataMap{};
};

extern ProgramState state;

// Every field back to zero, as at start-up (files closed). For tests.
void resetProgramState();
// The values the main menu loop sets before it first draws the screen.
void setInitialState();
