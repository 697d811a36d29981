#include "files/fault.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "files/bytefile.h"
#include "files/run_files.h"

// Host errors in the DOS numbering the program reports. Every errno that an
// open or create, a read or a write can give is listed; a failed write is
// always 101 whatever the errno (the files layer says so at the write), so
// the table speaks for opens, creates, reads, measures, closes and erases.
//   ENOENT                                   2  file not found (the file layer
//                                               makes it 3 when the directory is missing)
//   ENOTDIR, ENAMETOOLONG                    3  path not found
//   EMFILE, ENFILE                           4  too many open files
//   EACCES, EPERM, EROFS, EISDIR, ELOOP,
//   ETXTBSY, EEXIST, EBUSY, ENXIO,
//   EOPNOTSUPP, EOVERFLOW, EWOULDBLOCK,
//   EXDEV, EMLINK, ENOTEMPTY                 5  access denied: the name exists but may
//                                               not be used so (ENXIO: a FIFO without reader)
//   EBADF, ESTALE                            6  invalid handle: the descriptor or the
//                                               file behind it is gone
//   ENOMEM                                   8  not enough memory
//   EINVAL, EFAULT                          12  invalid access
//   ENODEV                                  15  invalid drive: no such device
//   EIO, ECONNRESET, ENOTCONN, ETIMEDOUT    30  read fault: the device failed
//   ENOSPC, EDQUOT, EFBIG, EPIPE,
//   EDESTADDRREQ                           101  no room or no reader for what is written
//   anything else                            5  the system refused
int dosErrorFromErrno(int hostErrno) {
  switch (hostErrno) {
    case ENOENT:
      return errFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
      return errPathNotFound;
    case EMFILE:
    case ENFILE:
      return errTooManyOpenFiles;
    case EBADF:
    case ESTALE:
      return errInvalidHandle;
    case ENOMEM:
      return errNotEnoughMemory;
    case EINVAL:
    case EFAULT:
      return errInvalidAccess;
    case ENODEV:
      return errInvalidDrive;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EPIPE:
    case EDESTADDRREQ:
      return errWriteFailed;
    case EIO:
    case ECONNRESET:
    case ENOTCONN:
    case ETIMEDOUT:
      return errReadFault;
    default:
      return errAccessDenied;
  }
}

std::string runtimeErrorMessage(int code, CodePlace place) {
  char where[16];
  std::snprintf(where, sizeof where, "%04X:%04X", static_cast<unsigned>(place.segment),
                static_cast<unsigned>(place.offset));
  return std::string("Runtime error ") + std::to_string(code) + " at " + where + ".\r\n";
}

namespace {

[[noreturn]] void exitWithoutConsole(int status, std::string_view message) {
  removeRunFilesNow();
  if (::write(2, message.data(), message.size()) < 0) {
    // Nothing is left to report the failure to.
  }
  std::_Exit(status);
}

FatalExit fatalExit = exitWithoutConsole;

}  // namespace

void setFatalExit(FatalExit exit) { fatalExit = exit ? exit : exitWithoutConsole; }

void runtimeError(int code, CodePlace place) {
  // Files already written stay as they are; the exit removes the run's own
  // files (and a target still beside the file it was to replace).
  flushAllFiles();
  fatalExit(code, runtimeErrorMessage(code, place));
  std::_Exit(code);  // an exit that returned must not let the caller go on
}

namespace {

CommitStepHook commitStepHook = nullptr;

struct StepCount {
  const char* step;
  unsigned count;
};
StepCount stepCounts[] = {{"backup", 0}, {"link", 0}, {"journal", 0}, {"rename", 0}, {"committed", 0}};

}  // namespace

void setCommitStepHook(CommitStepHook hook) {
  commitStepHook = hook;
  for (StepCount& s : stepCounts) s.count = 0;
}

int commitStepFault(const char* step) {
  unsigned count = 0;
  for (StepCount& s : stepCounts)
    if (std::strcmp(s.step, step) == 0) count = ++s.count;
  if (commitStepHook != nullptr) return commitStepHook(step, count);
  static const char* const stopAt = std::getenv("ZELKOR_TEST_STOP_AT");
  if (stopAt == nullptr) return 0;
  const std::string wanted = std::string(step) + ":" + std::to_string(count);
  if (wanted == stopAt) ::raise(SIGSTOP);
  return 0;
}
