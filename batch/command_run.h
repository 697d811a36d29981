#pragma once
// What the batch commands share around their work: the wrong-usage error,
// the one-line messages on standard error, the exit statuses that the
// failures turn into, and the signals that must leave no file behind.

#include <functional>
#include <string>
#include <string_view>

// A wrong use of a command: status 2, the message says what to do.
struct UsageError {
  std::string message;
};

// "zelkor COMMAND: line" on standard error.
void sayAs(std::string_view command, const std::string& line);
// The same for the command that runCommand is running ("zelkor: line" outside one).
void sayNote(const std::string& line);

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
