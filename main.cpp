#include <cstdio>
#include <cstring>

#include "batch/commands.h"
#include "batch/help.h"
#include "console/terminal.h"
#include "interactive/menu.h"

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
    std::fputs(topLevelHelpText(), stdout);
    return 0;
  }
  if (std::strcmp(command, "--version") == 0) {
    std::fputs(versionText(), stdout);
    return 0;
  }
  if (std::strcmp(command, "convert") == 0) return convertCommand(argc - 1, argv + 1);
  if (std::strcmp(command, "solve") == 0) return solveCommand(argc - 1, argv + 1);
  if (std::strcmp(command, "split") == 0) return splitCommand(argc - 1, argv + 1);
  if (std::strcmp(command, "join") == 0) return joinCommand(argc - 1, argv + 1);
  std::fprintf(stderr, "zelkor: unknown command \"%s\"; the commands are convert, solve, split and join (see zelkor --help)\n",
               command);
  return 2;
}
