#pragma once
// The full-screen workbench on ncursesw: what a session was started with,
// and the loop that shows it until the user leaves.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"

struct ViewSession {
  std::vector<uint8_t> dump;
  std::string dumpPath;       // as given, for the convert command line
  std::string dumpName;       // as messages show it
  std::optional<std::vector<uint8_t>> reference;
  std::string referencePath;
  std::string referenceName;
  ConversionSettings settings;  // forward, a data map always, an address map when the size allows one
  std::string cpu = "auto";
  std::string readOptions;      // "--from ihex" and the like, for the convert command line
};

// Runs the screen; the exit status (0 after q, 130 after Ctrl-C, 128 + N
// after a terminating signal N, which is raised again once the terminal is
// given back).
int runWorkbench(ViewSession& session);
