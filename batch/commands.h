#pragma once
// The command-line faces of zelkor. Each takes the arguments after its
// command name (argv[0] is the command's own name) and returns the exit status.

int convertCommand(int argc, char** argv);
int solveCommand(int argc, char** argv);
int checkCommand(int argc, char** argv);
int splitCommand(int argc, char** argv);
int joinCommand(int argc, char** argv);
int identifyCommand(int argc, char** argv);
