/*
 * Defines the one global state and two ways to set it: a full wipe, and the menu's starting
 * values, which leave names, maps and sizes alone.
 */
#include "interactive/program_state.h"

#include <new>

ProgramState state;

void resetProgramState() {
  // Destroyed and rebuilt in place, so references to the file objects stay usable.
  state.inFile.~ByteFile();
  new (&state.inFile) ByteFile();
  state.outFile.~ByteFile();
  new (&state.outFile) ByteFile();
  state.ioBuffer = {};
  state.addressBits = 0;
  state.menuItem = 0;
  state.paramItem = 0;
  state.roundingOn = state.dataPermOn = state.addressPermOn = false;
  state.rounding4Bit = state.rounding6Bit = false;
  state.addressMapReady = state.dataMapReady = false;
  state.sourceSize = 0;
  state.sourceChosen = false;
  state.sourceName.clear();
  state.targetName.clear();
  state.addressMap = {};
  state.dataMap = {};
}

void setInitialState() {
  state.menuItem = 1;
  state.paramItem = 1;
  state.sourceChosen = false;
  state.roundingOn = true;
  state.dataPermOn = true;
  state.addressPermOn = true;
  // Exactly one mode starts on, as switchItem keeps it.
  state.rounding4Bit = true;
  state.rounding6Bit = false;
  state.addressMapReady = false;
  state.dataMapReady = false;
}
