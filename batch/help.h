#pragma once
// The texts of the command line's help, and the version.

const char* topLevelHelpText();
const char* convertHelpText();
const char* checkHelpText();
const char* splitHelpText();
const char* joinHelpText();
const char* solveHelpText();
const char* blindHelpText();
const char* identifyHelpText();
const char* versionText();
// True when the arguments after a command's name ask for its help (-h or
// --help before any "--").
bool helpAsked(int argc, char** argv);
