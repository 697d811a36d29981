#include "files/run_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Enough for split and join to many chips; the table is static so that a
// signal handler can read it, and its pages are touched only as used.
constexpr std::size_t maxRunFiles = 64;
constexpr std::size_t maxNameLength = 4096;

struct Slot {
  volatile sig_atomic_t used = 0;
  char name[maxNameLength];
};
std::array<Slot, maxRunFiles> slots;

// Changes to the table happen with the terminating signals held back, so a
// handler never sees a half-written name.
struct SignalsHeld {
  sigset_t previous;
  SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
};

// False when the table is full.
bool registerRunFileHeld(std::string_view hostName) {
  for (Slot& slot : slots) {
    if (slot.used) continue;
    std::memcpy(slot.name, hostName.data(), hostName.size());
    slot.name[hostName.size()] = '\0';
    slot.used = 1;
    return true;
  }
  return false;
}

}  // namespace

void registerRunFile(std::string_view hostName) {
  if (hostName.empty() || hostName.size() >= maxNameLength) return;
  SignalsHeld held;
  registerRunFileHeld(hostName);
}

void forgetRunFile(std::string_view hostName) {
  SignalsHeld held;
  for (Slot& slot : slots)
    if (slot.used && hostName == slot.name) slot.used = 0;
}

void removeRunFilesNow() noexcept {
  for (Slot& slot : slots) {
    if (!slot.used) continue;
    ::unlink(slot.name);
    slot.used = 0;
  }
}

namespace {

// The directory part of a host name, "." for a bare name.
std::string directoryOf(const std::string& host) {
  const auto slash = host.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : host.substr(0, slash);
}

bool inStickyWorldWritable(const struct stat& dir) { return (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH); }

// ".BASE.zelkor-" and the part of the base name that fits.
std::string runFilePrefix(const std::string& host) {
  const auto slash = host.find_last_of('/');
  std::string base = slash == std::string::npos ? host : host.substr(slash + 1);
  // Room for the dot, the process id and the suffix within a name's 255 bytes.
  if (base.size() > 200) base.resize(200);
  return "." + base + ".zelkor-";
}

}  // namespace

int resolveLinks(const std::string& host, std::string& resolved) {
  std::string at = host;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      resolved = at;
      return 0;
    }
    if (hops == 40) return ELOOP;
    struct stat dir {};
    if (::stat(directoryOf(at).c_str(), &dir) == 0 && inStickyWorldWritable(dir) && st.st_uid != ::geteuid() &&
        st.st_uid != dir.st_uid)
      return EACCES;
    std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    const ssize_t n = ::readlink(at.c_str(), target.data(), target.size() - 1);
    if (n < 0) {
      resolved = at;
      return 0;
    }
    std::string next(target.data(), static_cast<std::size_t>(n));
    if (next.empty() || next[0] != '/') {
      const auto slash = at.find_last_of('/');
      if (slash != std::string::npos) next = at.substr(0, slash + 1) + next;
    }
    at = next;
  }
}

int createRunFileBeside(const std::string& host, std::string& created) {
  const auto slash = host.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : host.substr(0, slash + 1);
  std::string pattern = dir + runFilePrefix(host) + std::to_string(::getpid()) + "-XXXXXX";
  if (pattern.size() >= maxNameLength) {
    errno = ENAMETOOLONG;
    return -1;
  }
  SignalsHeld held;
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  // A file that no signal could take away again is not made at all.
  if (!registerRunFileHeld(pattern)) {
    ::close(fd);
    ::unlink(pattern.c_str());
    errno = EMFILE;
    return -1;
  }
  created = pattern;
  return fd;
}

std::vector<std::string> removeStaleRunFilesBeside(const std::string& host) {
  std::vector<std::string> removed;
  const std::string dirName = directoryOf(host);
  const std::string prefix = runFilePrefix(host);
  DIR* dir = ::opendir(dirName.c_str());
  if (dir == nullptr) return removed;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    // PID-XXXXXX: digits, a dash, six letters or digits (mkostemp's).
    const std::string rest = name.substr(prefix.size());
    const auto dash = rest.find('-');
    if (dash == 0 || dash == std::string::npos || dash > 10 || rest.size() != dash + 7) continue;
    bool shaped = true;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      const char c = rest[i];
      if (i < dash ? !std::isdigit(static_cast<unsigned char>(c))
                   : i > dash && !std::isalnum(static_cast<unsigned char>(c)))
        shaped = false;
    }
    if (!shaped) continue;
    const long pid = std::strtol(rest.c_str(), nullptr, 10);
    if (pid <= 0 || pid == ::getpid()) continue;
    // EPERM: the process runs, under another user.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    const std::string path = host.substr(0, host.find_last_of('/') + 1) + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Another user's file is not ours to judge.
    if (st.st_uid != ::geteuid()) continue;
    if (::unlink(path.c_str()) == 0) removed.push_back(path);
  }
  ::closedir(dir);
  return removed;
}

int replacementRefused(const std::string& host, const struct stat& st) {
  struct stat dir {};
  if (::stat(directoryOf(host).c_str(), &dir) != 0 || !(dir.st_mode & S_ISVTX)) return 0;
  const uid_t me = ::geteuid();
  if (me == 0 || me == st.st_uid || me == dir.st_uid) return 0;
  return EPERM;
}

OwnershipKept keepOwnerAndGroup(int fd, const struct stat& old) {
  if (::fchown(fd, old.st_uid, old.st_gid) != 0 && ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
    // Neither: the new file stays the user's, which the caller reports.
  }
  struct stat now {};
  if (::fstat(fd, &now) != 0) return {false, false};
  return {now.st_uid == old.st_uid, now.st_gid == old.st_gid};
}

mode_t newFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}
