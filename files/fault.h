#pragma once
// The fatal-error convention: "Runtime error N at SSSS:OOOO." and exit status N.

#include <cstdint>
#include <string>
#include <string_view>

// Where a failing operation stands in the program: each call site has its own
// fixed code, so the same fault always prints the same place.
struct CodePlace {
  uint16_t segment;
  uint16_t offset;
};

// DOS error numbers the program reports.
inline constexpr int errFileNotFound = 2;
inline constexpr int errPathNotFound = 3;
inline constexpr int errTooManyOpenFiles = 4;
inline constexpr int errAccessDenied = 5;
inline constexpr int errInvalidHandle = 6;
inline constexpr int errNotEnoughMemory = 8;
inline constexpr int errInvalidAccess = 12;
inline constexpr int errInvalidDrive = 15;
inline constexpr int errReadFault = 30;
inline constexpr int errReadPastEnd = 100;
inline constexpr int errWriteFailed = 101;
inline constexpr int errFileNotOpen = 103;
inline constexpr int errNotOpenForInput = 104;
inline constexpr int errNotOpenForOutput = 105;

// The DOS number for a host errno (the table is in fault.cpp).
int dosErrorFromErrno(int hostErrno);
// "Runtime error 2 at 0002:0014.\r\n": decimal number, upper-case hexadecimal
// place, and the line break the console and the shell both understand.
std::string runtimeErrorMessage(int code, CodePlace place);
// How the program ends on a fatal error: the console installs its own exit,
// which restores the screen; until then the message goes to standard error.
using FatalExit = void (*)(int status, std::string_view message);
void setFatalExit(FatalExit exit);
// Flushes open files, then ends the program through the installed exit.
[[noreturn]] void runtimeError(int code, CodePlace place);

// Test seam of the commit of several files together (files/run_files): each
// step calls commitStepFault before it acts. A hook set by a test may fail
// the step (a host errno, as if the system had refused it) or end the process
// there; without one, the environment variable ZELKOR_TEST_STOP_AT="STEP:N"
// stops the process (SIGSTOP) the N-th time STEP is reached, so that a test of
// the real program can send a signal or SIGKILL at exactly that point. The
// steps: "backup" (an old file given its second name), "link" (that name
// made a hard link; EPERM there stands for a file system without links),
// "journal", "rename" (a new file into its place) and "committed" (every new
// file in place, the old ones not yet gone). 0: go on.
int commitStepFault(const char* step);
using CommitStepHook = int (*)(const char* step, unsigned count);
void setCommitStepHook(CommitStepHook hook);
