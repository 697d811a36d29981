#pragma once
// What the benchmarks of whole commands share: a scratch directory, random
// images written into it, and commands run as processes.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

struct BenchDir {
  std::filesystem::path path;
  explicit BenchDir(const char* kind) {
    std::string pattern = (std::filesystem::temp_directory_path() / ("zelkor-bench-" + std::string(kind) + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) std::abort();
    path = pattern;
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  ~BenchDir() { std::filesystem::remove_all(path); }
  std::string operator/(const char* name) const { return (path / name).string(); }
};

// length random bytes, the same ones every run.
inline void writeImage(const std::string& name, std::size_t length) {
  std::mt19937_64 random(7);
  std::vector<uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; i += 8) {
    const uint64_t v = random();
    std::memcpy(bytes.data() + i, &v, std::min<std::size_t>(8, length - i));
  }
  const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::abort();
  for (std::size_t at = 0; at < length;) {
    const ssize_t done = write(fd, bytes.data() + at, length - at);
    if (done <= 0) std::abort();
    at += static_cast<std::size_t>(done);
  }
  close(fd);
}

// A copy as a program would do it: blocks of buffer's size read and written
// until the end.
inline void copyFile(const std::string& from, const std::string& to, std::vector<uint8_t>& buffer) {
  const int in = open(from.c_str(), O_RDONLY);
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0) std::abort();
  for (ssize_t got; (got = read(in, buffer.data(), buffer.size())) > 0;)
    if (write(out, buffer.data(), static_cast<std::size_t>(got)) != got) std::abort();
  close(in);
  if (close(out) != 0) std::abort();
}

extern "C" char** environ;

// The command line run as a process to its end, its output to /dev/null;
// an exit status above 1 (cmp says 1 for files that differ) ends the
// benchmark.
inline void runProcess(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) > 1) std::abort();
}

// A program built beside the benchmark (the zelkor binary).
inline std::string besideThisProgram(const char* name) {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
}
