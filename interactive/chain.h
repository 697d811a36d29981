#pragma once
// The chaining of the stages: which file each one reads and writes for the
// three stage switches. The last stage that runs always writes the target;
// "vr1" carries the rounded data on, "vr2" the data-line stage's output.

#include <string>
#include <string_view>

#include "files/bytefile.h"
#include "interactive/program_state.h"

inline constexpr std::string_view roundedFileName = "vr1";
inline constexpr std::string_view permutedFileName = "vr2";

struct StageOutput {
  std::string name;
  // The files a run makes on its own must not exist before (a link of that
  // name, or somebody's own "vr1", is never written through); the target is
  // written beside the file it replaces and takes its place only once the
  // whole run has succeeded.
  CreateMode mode;
};

inline StageOutput intermediateOutput(std::string_view name) { return {std::string(name), CreateMode::exclusive}; }
inline StageOutput targetOutput() { return {state.targetName, CreateMode::replaceWhole}; }

inline StageOutput roundingOutput() {
  return state.dataPermOn || state.addressPermOn ? intermediateOutput(roundedFileName) : targetOutput();
}
inline std::string dataPermInputName() {
  return state.roundingOn ? std::string(roundedFileName) : state.sourceName;
}
inline StageOutput dataPermOutput() {
  return state.addressPermOn ? intermediateOutput(permutedFileName) : targetOutput();
}
inline std::string addressPermInputName() {
  if (state.dataPermOn) return std::string(permutedFileName);
  if (state.roundingOn) return std::string(roundedFileName);
  return state.sourceName;
}

// What a whole run writes besides the target.
inline bool runWritesRoundedFile() { return state.roundingOn && (state.dataPermOn || state.addressPermOn); }
inline bool runWritesPermutedFile() { return state.dataPermOn && state.addressPermOn; }
