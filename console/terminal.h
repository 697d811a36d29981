#pragma once
// Start-up of the terminal console that the program runs on.

// Takes over the controlling terminal (/dev/tty, never standard input or
// output, which carry data) for the 80 x 25 screen and its keyboard. Every way
// out gives the terminal back as it was found and removes the files of a run
// (files/run_files.h): quitProgram, a terminating signal (SIGTERM, SIGHUP,
// SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU: status
// 128 + signal) and a crash. SIGPIPE and SIGXFSZ are ignored, so that the
// write they would stop fails instead. Long file work is serviced through the
// files layer's hook, so Ctrl-C and signals act while a stage runs or waits.
// When the terminal cannot be used (none, or one that cannot place the
// cursor) it says why on standard error, naming TERM, and ends the process
// with status 125.
void startConsole();
