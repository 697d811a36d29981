#include "batch/command_run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "batch/output_file.h"

namespace {

std::string runningCommand;

void say(std::string_view command, const std::string& line) {
  const std::string text = "zelkor" + (command.empty() ? std::string() : " " + std::string(command)) + ": " + line + "\n";
  std::fputs(text.c_str(), stderr);
}

// Pushes out what standard output holds; the reason when that fails.
std::string standardOutputFault() {
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return {};
  return errno != 0 ? std::strerror(errno) : "write error";
}

}  // namespace

void sayAs(std::string_view command, const std::string& line) { say(command, line); }

void sayNote(const std::string& line) { say(runningCommand, line); }

int runCommand(std::string_view command, const std::function<int()>& body, std::string_view memoryNote) {
  runningCommand = command;
  installCleanupSignals();
  int status = 1;
  try {
    status = body();
  } catch (const UsageError& e) {
    sayAs(command, e.message);
    status = 2;
  } catch (const InputTooLarge& e) {
    sayAs(command, e.name + " is longer than " + std::to_string(e.limit) +
                       " bytes, the largest input this command takes; it was not read to its end");
    status = 2;
  } catch (const FileError& e) {
    sayAs(command, e.what());
    status = 1;
  } catch (const std::bad_alloc&) {
    sayAs(command, "not enough memory (" + std::string(memoryNote) + ")");
    status = 1;
  } catch (const std::exception& e) {
    sayAs(command, std::string("stopped: ") + e.what());
    status = 1;
  }
  if (const std::string fault = standardOutputFault(); !fault.empty()) {
    sayAs(command, "cannot write standard output: " + fault);
    status = 1;
  }
  // A summary or a message that did not reach standard error cannot be
  // reported there either; the status still tells.
  if (std::ferror(stderr)) status = 1;
  return status;
}

void writeStandardOutput(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  if (const std::string fault = standardOutputFault(); !fault.empty())
    throw FileError("cannot write standard output: " + fault);
}

int writeHelp(std::string_view command, const char* text) {
  std::fputs(text, stdout);
  if (const std::string fault = standardOutputFault(); !fault.empty()) {
    say(command, "cannot write standard output: " + fault);
    return 1;
  }
  return 0;
}
