#pragma once
// zelkor convert's command line: the options as CLI11 leaves them, read
// before anything else (the runner checks the files from them), and the
// invocation they and the settings file give once the run starts; the
// sentences for what the engine refuses.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "batch/command_run.h"
#include "batch/image_files.h"
#include "batch/options.h"
#include "engine/engine.h"

// Where a map came from, for the messages about it.
struct MapOrigin {
  std::string name;  // "--data-map" or "board.toml:3: data"
};

struct Invocation {
  ConversionSettings settings;
  MapOrigin dataOrigin{"--data-map"};
  MapOrigin addressOrigin{"--address-map"};
  MapOrigin dataXorOrigin{"--data-xor"};
  MapOrigin addressXorOrigin{"--address-xor"};
  std::string saveMaps;
  bool quiet = false;
  ImageFileOptions images;
  std::optional<uint64_t> padTo;
  bool mirror = false;
};

// The command line as CLI11 leaves it: texts, read by resolveArguments
// once the runner has checked the files.
struct ArgumentTexts {
  std::string round, dataMap, addressMap, maps, saveMaps, dataXor, addressXor, padTo;
  bool inverse = false, quiet = false, mirror = false, padToGiven = false, roundGiven = false;
  bool dataMapGiven = false, addressMapGiven = false, dataXorGiven = false, addressXorGiven = false;
  WordShapeTexts shape;
  ImageOptionTexts images;
  std::vector<std::string> files;
};

// Parses the arguments and lists the run's files in plan; throws UsageError.
ArgumentTexts readArgumentTexts(int argc, char** argv, CommandPlan& plan);
// The texts and the settings file turned into one invocation; throws
// UsageError, or FileError for a settings file that cannot be read.
Invocation resolveArguments(const ArgumentTexts& a);
// The sentence for a refusal of the engine; size is the image's, sourceName as shown.
std::string refusalMessage(Refusal refusal, const Invocation& run, uint64_t size, const std::string& sourceName);
