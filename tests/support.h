#pragma once
// Helpers shared by the unit tests.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "console/screen.h"

// A fresh temporary directory that becomes the current directory for the
// lifetime of the object; the old current directory and the state of the
// headless console and of the program come back afterwards.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;      // absolute
  std::string previous;  // the current directory before
  std::string operator/(std::string_view name) const { return path + "/" + std::string(name); }
};

void writeFile(const std::string& path, std::string_view bytes);
std::string readFile(const std::string& path);
bool fileExists(const std::string& path);
// Bytes 0, 1, 2, ... (mod 256) of the given length; a handy source image.
std::string countingBytes(std::size_t length);

struct ChildResult {
  int status = -1;       // exit status, or 128 + signal
  std::string errText;   // what the child wrote to stderr
};
// Runs body in a forked child with real exits (quitProgram ends the process);
// the child ends with status 0 if body returns. When unprivileged is true the
// child first drops to user and group nobody (65534), so permission bits
// count even when the tests run as root.
ChildResult runInChild(const std::function<void()>& body, bool unprivileged = false);

// A batch command run in a child: its exit status, standard output (kept in
// dir) and standard error. args follow the command's name.
struct CommandResult {
  int status = -1;
  std::string out, err;
};
using BatchCommand = int (*)(int argc, char** argv);
CommandResult runCommandInChild(const std::string& dir, BatchCommand command, const char* name,
                                std::vector<std::string> args);

// What the screen shows: every cell, with the foreground of blanks set to 0,
// since it is invisible (a cleared screen's blanks keep whatever was set before).
std::vector<Cell> screenSnapshot();
// Expects that the screen is the main screen: painting it again changes nothing.
// who names what should have repainted it, for the failure message.
void expectMainScreenShown(const char* who);

// For child bodies: a failed expectation ends the child with status.
void require(bool condition, int status);
// The tests may run with no standard input at all; a closed descriptor 0
// would be handed out again by pipe() or open(). Fills 0 to 2 with /dev/null.
void occupyStandardDescriptors();
// For child bodies: standard input becomes a pipe that holds bytes and then ends.
void standardInputFromPipe(std::string_view bytes);
