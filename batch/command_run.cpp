#include "batch/command_run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "batch/help.h"
#include "batch/input_file.h"
#include "batch/output_file.h"

namespace {

std::string runningCommand;

void say(std::string_view command, const std::string& line) {
  // Appended piece by piece: g++ 12 warns falsely on "literal" + string.
  std::string text = "zelkor";
  if (!command.empty()) {
    text.push_back(' ');
    text.append(command);
  }
  text.append(": ");
  text.append(line);
  text.push_back('\n');
  std::fputs(text.c_str(), stderr);
}

// Pushes out what standard output holds; the reason when that fails.
// The reason standard output failed, if it did: a write that failed while
// the text was being put (a long text fills the buffer) keeps its errno.
std::string standardOutputFault(int earlierErrno = 0) {
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return {};
  if (errno == 0) errno = earlierErrno;
  return errno != 0 ? std::strerror(errno) : "write error";
}

// Set once a failed write to standard output has been reported, so that
// the last flush does not report it a second time.
bool standardOutputReported = false;

// Puts text on standard output; the fault, as standardOutputFault.
std::string putStandardOutput(const char* text) {
  errno = 0;
  const int failed = std::fputs(text, stdout) == EOF ? errno : 0;
  return standardOutputFault(failed);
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
                       " bytes, the largest input this command takes" +
                       (e.size ? " (it has " + std::to_string(*e.size) + ")" : "; it was not read to its end"));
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
    if (!standardOutputReported) sayAs(command, "cannot write standard output: " + fault);
    status = 1;
  }
  // A summary or a message that did not reach standard error cannot be
  // reported there either; the status still tells.
  if (std::ferror(stderr)) status = 1;
  return status;
}

int runCommandRow(const CommandRow& row, int argc, char** argv) {
  installCleanupSignals();
  if (helpAsked(argc, argv)) return writeHelp(row.name, row.help());
  return runCommand(
      row.name,
      [&] {
        CommandPlan plan = row.parse(argc, argv);
        checkFileRoles(plan.files);
        refuseExistingTargets(plan.files, plan.force);
        setCommandInputLimit(plan.inputLimit != 0 && plan.inputLimit < row.inputLimit ? plan.inputLimit
                                                                                        : row.inputLimit);
        return plan.work();
      },
      row.memoryNote);
}

void writeStandardOutput(const std::string& text) {
  if (const std::string fault = putStandardOutput(text.c_str()); !fault.empty()) {
    standardOutputReported = true;
    throw FileError("cannot write standard output: " + fault);
  }
}

int writeHelp(std::string_view command, const char* text) {
  if (const std::string fault = putStandardOutput(text); !fault.empty()) {
    say(command, "cannot write standard output: " + fault);
    return 1;
  }
  return 0;
}
