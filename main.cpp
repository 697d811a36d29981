#include <cstdio>
#include <cstring>

#include "batch/command_run.h"
#include "batch/commands.h"
#include "batch/help.h"
#include "console/terminal.h"
#include "interactive/menu.h"

namespace {
constexpr const char* commandNames = "convert, split, join, solve and check";
}  // namespace

// Without arguments the interactive program; otherwise a command of the batch
// mode, which never starts the console.
int main(int argc, char** argv) {
  if (argc <= 1) {
    startConsole();
    mainMenuLoop();
    return 0;
  }
  const char* command = argv[1];
  if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0) {
    return writeHelp("", topLevelHelpText());
  }
  if (std::strcmp(command, "--version") == 0) {
    return writeHelp("", versionText());
  }
  if (std::strcmp(command, "convert") == 0) return convertCommand(argc - 1, argv + 1);
  if (std::strcmp(command, "solve") == 0) return solveCommand(argc - 1, argv + 1);
  if (std::strcmp(command, "split") == 0) return splitCommand(argc - 1, argv + 1);
  if (std::strcmp(command, "join") == 0) return joinCommand(argc - 1, argv + 1);
  if (std::strcmp(command, "check") == 0) return checkCommand(argc - 1, argv + 1);
  if (std::strcmp(command, "identify") == 0) return identifyCommand(argc - 1, argv + 1);
  if (command[0] == '-') {
    std::fprintf(stderr, "zelkor: unknown option \"%s\"; give a command first: %s (see zelkor --help)\n", command,
                 commandNames);
    return 2;
  }
  std::fprintf(stderr, "zelkor: unknown command \"%s\"; the commands are %s (see zelkor --help)\n", command,
               commandNames);
  return 2;
}
