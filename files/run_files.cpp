#include "files/run_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t maxRunFiles = 8;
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

void registerRunFileHeld(std::string_view hostName) {
  for (Slot& slot : slots) {
    if (slot.used) continue;
    std::memcpy(slot.name, hostName.data(), hostName.size());
    slot.name[hostName.size()] = '\0';
    slot.used = 1;
    return;
  }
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

std::string resolveLinks(std::string host) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(host.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return host;
    std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    const ssize_t n = ::readlink(host.c_str(), target.data(), target.size() - 1);
    if (n < 0) return host;
    std::string next(target.data(), static_cast<std::size_t>(n));
    if (next.empty() || next[0] != '/') {
      const auto slash = host.find_last_of('/');
      if (slash != std::string::npos) next = host.substr(0, slash + 1) + next;
    }
    host = next;
  }
  return host;
}

int createRunFileBeside(const std::string& host, std::string& created) {
  const auto slash = host.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : host.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? host : host.substr(slash + 1);
  // Room for the dot and the suffix within a name's 255 bytes.
  if (base.size() > 200) base.resize(200);
  std::string pattern = dir + "." + base + ".zelkor-XXXXXX";
  if (pattern.size() >= maxNameLength) {
    errno = ENAMETOOLONG;
    return -1;
  }
  SignalsHeld held;
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  registerRunFileHeld(pattern);
  created = pattern;
  return fd;
}

mode_t newFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}
