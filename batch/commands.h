#pragma once
// The batch mode's commands: one table, each row run by runCommandRow.

#include <span>
#include <string>

#include "batch/command_run.h"

// Every command, solve --blind as a row of its own after solve.
std::span<const CommandRow> commandTable();
// "convert, split, join, solve and check", for the messages.
std::string commandNames();
// The row for the arguments after "zelkor" (argv[0] a command's name), or
// nullptr for a name that is none.
const CommandRow* findCommand(int argc, char** argv);
// Runs the command argv[0] names: its status; 2 for an unknown one.
int runBatchCommand(int argc, char** argv);

// The parsing of each command, for its row.
CommandPlan planConvert(int argc, char** argv);
CommandPlan planSolve(int argc, char** argv);
CommandPlan planBlindSolve(int argc, char** argv);
CommandPlan planSplit(int argc, char** argv);
CommandPlan planJoin(int argc, char** argv);
CommandPlan planCheck(int argc, char** argv);

// The commands by name, for the tests that drive one of them.
int convertCommand(int argc, char** argv);
int solveCommand(int argc, char** argv);
int checkCommand(int argc, char** argv);
int splitCommand(int argc, char** argv);
int joinCommand(int argc, char** argv);
// The workbench (view/view_command.cpp): a full-screen face of its own, run
// through its row like every command.
CommandPlan planView(int argc, char** argv);
const char* viewHelp();
int viewCommand(int argc, char** argv);
// zelkor identify (batch/identify_command.cpp).
CommandPlan planIdentify(int argc, char** argv);
int identifyCommand(int argc, char** argv);
