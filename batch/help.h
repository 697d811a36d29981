#pragma once
// The texts of the command line's help, and the version.

const char* topLevelHelpText();
const char* convertHelpText();
const char* versionText();
