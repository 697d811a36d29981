#pragma once
// zelkor solve --blind: the blind solver's face, reached from zelkor solve.

// True when the arguments after "solve" hold --blind (before any "--").
bool blindAsked(int argc, char** argv);
// The arguments after "solve", --blind among them; the exit status.
int blindSolveCommand(int argc, char** argv);
