#pragma once
// Start-up of the terminal console that the program runs on.

// Takes over the controlling terminal (/dev/tty, never standard input or
// output, which carry data) for the 80 x 25 screen and its keyboard. Every way
// out gives the terminal back as it was found: quitProgram, SIGTERM and SIGHUP
// (status 128 + signal) and a crash. When the terminal cannot be used it says
// so on standard error, naming TERM, and ends the process with status 125.
void startConsole();
