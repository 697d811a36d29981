#pragma once
// The command-line faces of zelkor. Each takes the arguments after its
// command name (argv[0] is the command's own name) and returns the exit status.

int convertCommand(int argc, char** argv);
int solveCommand(int argc, char** argv);
int checkCommand(int argc, char** argv);
int splitCommand(int argc, char** argv);
int joinCommand(int argc, char** argv);
// The workbench (view/view_command.cpp): a full-screen face of its own.
int viewCommand(int argc, char** argv);
