#include "batch/command_run.h"

#include <cstdio>
#include <exception>
#include <new>

#include "batch/output_file.h"

void sayAs(std::string_view command, const std::string& line) {
  const std::string text = "zelkor " + std::string(command) + ": " + line + "\n";
  std::fputs(text.c_str(), stderr);
}

int runCommand(std::string_view command, const std::function<int()>& body, std::string_view memoryNote) {
  try {
    return body();
  } catch (const UsageError& e) {
    sayAs(command, e.message);
    return 2;
  } catch (const FileError& e) {
    sayAs(command, e.what());
    return 1;
  } catch (const std::bad_alloc&) {
    sayAs(command, "not enough memory (" + std::string(memoryNote) + ")");
    return 1;
  } catch (const std::exception& e) {
    sayAs(command, std::string("stopped: ") + e.what());
    return 1;
  }
}
