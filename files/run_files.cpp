#include "files/run_files.h"

#include <unistd.h>

#include <array>
#include <csignal>
#include <cstring>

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

}  // namespace

void registerRunFile(std::string_view hostName) {
  if (hostName.empty() || hostName.size() >= maxNameLength) return;
  SignalsHeld held;
  for (Slot& slot : slots) {
    if (slot.used) continue;
    std::memcpy(slot.name, hostName.data(), hostName.size());
    slot.name[hostName.size()] = '\0';
    slot.used = 1;
    return;
  }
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
