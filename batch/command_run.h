#pragma once
// What the batch commands share around their work: the wrong-usage error,
// the one-line messages on standard error, and the exit statuses that the
// failures turn into.

#include <functional>
#include <string>
#include <string_view>

// A wrong use of a command: status 2, the message says what to do.
struct UsageError {
  std::string message;
};

// "zelkor COMMAND: line" on standard error.
void sayAs(std::string_view command, const std::string& line);

// Runs a command's body: a UsageError gives status 2, a file that cannot be
// read or written, a lack of memory (memoryNote says what holds it) or any
// other failure status 1, each with its line. Caught here so that the
// temporary files go on the way out.
int runCommand(std::string_view command, const std::function<int()>& body, std::string_view memoryNote);
