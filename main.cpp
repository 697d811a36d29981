#include <cstring>

#include "batch/command_run.h"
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
    return writeHelp("", topLevelHelpText());
  }
  if (std::strcmp(command, "--version") == 0) {
    return writeHelp("", versionText());
  }
  return runBatchCommand(argc - 1, argv + 1);
}
