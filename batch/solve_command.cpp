// Placeholder until the solver lands: the command exists and says so.

#include <cstdio>

#include "batch/commands.h"

int solveCommand(int, char**) {
  std::fputs("zelkor solve: not built yet\n", stderr);
  return 2;
}
