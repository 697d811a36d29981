#pragma once
// The chaining of the stages: which file each one reads and writes for the
// three stage switches. The last stage that runs always writes the target;
// "vr1" carries the rounded data on, "vr2" the data-line stage's output.

#include <string>
#include <string_view>

#include "app/program_state.h"
#include "files/bytefile.h"

inline constexpr std::string_view roundedFileName = "vr1";
inline constexpr std::string_view permutedFileName = "vr2";

struct StageOutput {
  std::string name;
  // The files a run makes on its own are created without following a link,
  // so that a link of that name cannot redirect the write.
  CreateMode mode;
};

inline StageOutput intermediateOutput(std::string_view name) { return {std::string(name), CreateMode::noFollow}; }
inline StageOutput targetOutput() { return {state.targetName, CreateMode::followLinks}; }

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
