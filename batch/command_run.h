#pragma once
// What the batch commands share around their work: the wrong-usage error,
// the one-line messages on standard error, the exit statuses that the
// failures turn into, and the signals that must leave no file behind.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "batch/file_roles.h"

// A wrong use of a command: status 2, the message says what to do.
struct UsageError {
  std::string message;
};

// "zelkor COMMAND: line" on standard error.
void sayAs(std::string_view command, const std::string& line);
// The same for the command that runCommand is running ("zelkor: line" outside one).
void sayNote(const std::string& line);

// What a command's parsing hands the runner before anything is read: every
// file the run reads or writes, whether -f was given, and the run itself.
struct CommandPlan {
  std::vector<FileRole> files;
  bool force = false;       // an existing regular file may be replaced
  uint64_t inputLimit = 0;  // when not 0: lower than the row's, for this run
  std::function<int()> work;
};

// A row of the command table. mode, when set, is the flag that chooses the
// row among those of one name ("--blind" for solve).
struct CommandRow {
  const char* name;
  const char* mode;
  const char* (*help)();
  // Parses the arguments (argv[0] the command's name); throws UsageError.
  CommandPlan (*parse)(int argc, char** argv);
  const char* memoryNote;  // what holds the memory when there is too little
  uint64_t inputLimit;     // the largest input the command can use, in bytes
};

// Runs a row, keeping every promise of the batch mode: the signals that
// leave no file behind are handled from the start; the help goes to
// standard output with its write errors; the files' roles are checked and an
// existing file is replaced only with -f, both before anything is read;
// inputs are read only up to the row's limit; each error kind becomes its
// status (runCommand).
int runCommandRow(const CommandRow& row, int argc, char** argv);

// Runs a command's body: a UsageError gives status 2, a file that cannot be
// read or written, a lack of memory (memoryNote says what holds it) or any
// other failure status 1, each with its line. Caught here so that the
// temporary files go on the way out. The terminating signals are handled
// from the start (installCleanupSignals), and what the body left in standard
// output must reach it: a failed write there (a full disk, a closed pipe)
// is status 1 too, as is one on standard error.
int runCommand(std::string_view command, const std::function<int()>& body, std::string_view memoryNote);

// Puts text on standard output now; throws FileError naming the reason when
// it cannot be written.
void writeStandardOutput(const std::string& text);

// Prints a help or version text on standard output: 0, or 1 with the
// reason when it cannot be written (zelkor convert --help >/dev/full).
// command is empty for zelkor's own texts.
int writeHelp(std::string_view command, const char* text);
