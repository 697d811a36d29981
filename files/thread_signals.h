#pragma once
// Threads that never take a signal. The cleanup of the run's files (and the
// console's handlers) must run on the thread that owns them: a handler taken
// on a helper thread would race the owner's registration of a file, or roll
// back a commit while the owner goes on renaming. A new thread inherits the
// mask of the thread that starts it, so the helpers are started with the
// asynchronous signals blocked; the faults a thread causes itself (SIGSEGV
// and the like) stay deliverable, or a crash there could not be reported.

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

// Blocks the asynchronous signals on this thread for its lifetime; every
// thread started meanwhile keeps them blocked for good.
class SignalsBlockedForNewThreads {
 public:
  SignalsBlockedForNewThreads() {
    sigset_t quiet;
    sigfillset(&quiet);
    for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&quiet, sig);
    pthread_sigmask(SIG_BLOCK, &quiet, &previous);
  }
  ~SignalsBlockedForNewThreads() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
  SignalsBlockedForNewThreads(const SignalsBlockedForNewThreads&) = delete;
  SignalsBlockedForNewThreads& operator=(const SignalsBlockedForNewThreads&) = delete;

 private:
  sigset_t previous;
};

// std::thread(f) with the asynchronous signals blocked in the new thread.
template <class Function>
std::thread threadWithoutSignals(Function&& f) {
  const SignalsBlockedForNewThreads quiet;
  return std::thread(std::forward<Function>(f));
}
