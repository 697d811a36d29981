/*
 * Gives the tests a fresh place to run in, whole-file reads and writes, screen comparisons and
 * code run in a forked child. TempDir resets the shared console and program state at both ends of
 * its life. Code that may end the process goes through runInChild, which hands back the exit
 * status and stderr; runCommandInChild builds on it and adds stdout by way of a file. Child bodies
 * report failure through require, since a gtest failure recorded in the child would not reach the
 * parent.
 */
#include "tests/support.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "console/headless.h"
#include "interactive/main_screen.h"
#include "interactive/message_line.h"
#include "interactive/program_state.h"

namespace fs = std::filesystem;

TempDir::TempDir() {
  previous = fs::current_path().string();
  std::string pattern = (fs::temp_directory_path() / "zelkor-test-XXXXXX").string();
  // mkdtemp replaces the X's in pattern itself and creates the directory for its owner only.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path = pattern;
  // Readable by everyone, so that a test may run code as an unprivileged user here.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::current_path(path);
  headlessReset();
  resetProgramState();
  clearMessage();
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Step out before the directory is removed; errors go to ignored because a destructor must not
  // throw.
  fs::current_path(previous, ignored);
  fs::remove_all(path, ignored);
  resetProgramState();
  headlessReset();
}

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

bool fileExists(const std::string& path) {
  std::error_code ignored;
  // symlink_status does not follow links, so a dangling link counts as existing.
  return fs::exists(fs::symlink_status(path, ignored));
}

std::string countingBytes(std::size_t length) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i & 0xFF);
  return bytes;
}

ChildResult runInChild(const std::function<void()>& body, bool unprivileged) {
  // Output still buffered here would be copied by fork and could be written twice.
  std::fflush(nullptr);
  int errPipe[2];
  if (pipe(errPipe) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(errPipe[0]);
    dup2(errPipe[1], STDERR_FILENO);
    close(errPipe[1]);
    if (unprivileged && geteuid() == 0) {
      // The user id goes last: once root is given up, the groups can no longer be changed.
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(120);
    }
    headlessTrapExit(false);
    try {
      body();
    } catch (...) {
      // An exception must not unwind into the child's copy of the test runner, which would go on
      // running tests.
      _exit(121);
    }
    std::fflush(nullptr);
    std::exit(0);
  }
  // While the parent holds a write end, read would never see the end of the pipe. The pipe is
  // drained before waitpid because a child blocked on a full pipe would never exit.
  close(errPipe[1]);
  ChildResult result;
  char chunk[512];
  ssize_t got;
  while ((got = read(errPipe[0], chunk, sizeof chunk)) > 0) result.errText.append(chunk, got);
  close(errPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by signal 11 gives 139.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::vector<Cell> screenSnapshot() {
  std::vector<Cell> cells(screenBuffer().cells.begin(), screenBuffer().cells.end());
  for (Cell& cell : cells)
    if (cell.ch == ' ') cell.fg = 0;
  return cells;
}

void expectMainScreenShown(const char* who) {
  const std::vector<Cell> left = screenSnapshot();
  drawMainScreen();
  EXPECT_TRUE(left == screenSnapshot()) << who << " did not repaint the main screen";
}

void require(bool condition, int status) {
  if (!condition) std::_Exit(status);
}

void occupyStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) < 0) open("/dev/null", O_RDWR);
}

void standardInputFromPipe(std::string_view bytes) {
  occupyStandardDescriptors();
  int ends[2];
  require(pipe(ends) == 0, 50);
  // Nobody is reading yet, so bytes must fit in the pipe's buffer or this write blocks.
  require(write(ends[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), 51);
  close(ends[1]);
  dup2(ends[0], STDIN_FILENO);
  close(ends[0]);
}

CommandResult runCommandInChild(const std::string& dir, BatchCommand command, const char* name,
                                std::vector<std::string> args) {
  args.insert(args.begin(), name);
  const std::string outPath = dir + "/stdout.txt";
  const ChildResult child = runInChild([&] {
    require(std::freopen(outPath.c_str(), "w", stdout) != nullptr, 99);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int status = command(static_cast<int>(args.size()), argv.data());
    // _exit does not flush stdio, so stdout is flushed first. Leaving here also keeps runInChild's
    // exit(0) from replacing the command's status.
    std::fflush(stdout);
    _exit(status);
  });
  return {child.status, readFile(outPath), child.errText};
}
