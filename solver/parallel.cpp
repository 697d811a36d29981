/*
 * Splits indexed work among threads that draw the next index from one atomic counter until it
 * reaches the count. A thread-local share carries the thread budget into each piece, so a nested
 * eachIndex divides that share instead of starting a full set again. The first exception caught
 * from the threads is kept under a lock and rethrown on the caller once the helpers are joined.
 */
#include "solver/parallel.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "files/thread_signals.h"

namespace parallel {

int usableCores() {
  unsigned cores = std::thread::hardware_concurrency();
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) cores = static_cast<unsigned>(CPU_COUNT(&allowed));
  // hardware_concurrency may return 0; the clamp makes that one.
  return static_cast<int>(std::clamp(cores, 1u, 8u));
}

namespace {
// Inside a piece of eachIndex: the threads that piece may share its own
// pieces among, its part of the caller's (0: not inside one).
thread_local int inPiece = 0;
}  // namespace

int threadsHere(int threads) { return std::max(1, inPiece > 0 ? std::min(threads, inPiece) : threads); }

void eachIndex(std::size_t count, int threads, const std::function<void(std::size_t)>& fn) {
  threads = threadsHere(threads);
  const std::size_t used = std::min(count, static_cast<std::size_t>(std::max(threads, 1)));
  // Eight threads over three pieces give each piece a share of 2; over eight or more, 1.
  const int share = std::max(1, threads / static_cast<int>(std::max<std::size_t>(used, 1)));
  const int outer = inPiece;
  if (used <= 1) {
    inPiece = share;
    for (std::size_t k = 0; k < count; ++k) fn(k);
    inPiece = outer;
    return;
  }
  std::atomic<std::size_t> next{0};
  std::mutex faultLock;
  std::exception_ptr fault;
  const auto work = [&] {
    inPiece = share;
    for (std::size_t k = next++; k < count; k = next++) {
      try {
        fn(k);
      } catch (...) {
        const std::lock_guard<std::mutex> hold(faultLock);
        if (!fault) fault = std::current_exception();
        // Ends the handing out of indices; pieces already running still finish.
        next = count;
      }
    }
  };
  std::vector<std::thread> helpers;
  try {
    while (helpers.size() + 1 < used) helpers.push_back(threadWithoutSignals(work));
  } catch (const std::system_error&) {
    // fewer threads, the same answer
  }
  work();
  inPiece = outer;
  // The helpers use this call's locals by reference, so they must end before it returns or throws.
  for (std::thread& helper : helpers) helper.join();
  if (fault) std::rethrow_exception(fault);
}

}  // namespace parallel
