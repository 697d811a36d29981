#include "files/bytefile.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "files/cp866.h"
#include "files/run_files.h"

namespace {

constexpr std::size_t normalBufferSize = 64 * 1024;
std::size_t bufferSize = normalBufferSize;

// How long a read or write waits on a pipe or device before the service hook
// gets a turn.
constexpr int serviceIntervalMs = 50;

// Every open file, so that pending output reaches the host on any way out.
// The program never has more than a handful open; a full table is reported
// like the host's own "too many open files".
constexpr std::size_t maxOpenFiles = 16;
std::array<ByteFile*, maxOpenFiles> openFiles{};
bool flushAtExitRegistered = false;
FileServiceHook serviceHook = nullptr;
// Set once the program is on its way out: the last flushes must not call
// back into a console that may be ending the program itself.
bool leaving = false;

void serviceFiles() {
  if (serviceHook != nullptr && !leaving) serviceHook();
}

struct Fault {
  int countdown = 0;
  int hostErrno = 0;
};
std::array<Fault, 4> faults{};
std::array<uint64_t, 4> operationCounts{};

// True (with errno set) when an injected fault stands in for this operation.
bool injectedFault(FileOperation operation) {
  ++operationCounts[static_cast<std::size_t>(operation)];
  Fault& fault = faults[static_cast<std::size_t>(operation)];
  if (fault.countdown == 0 || --fault.countdown != 0) return false;
  errno = fault.hostErrno;
  return true;
}

// Waits until fd is ready for events, giving the service hook a turn every
// interval; the hook may end the program.
void waitReady(int fd, short events) {
  for (;;) {
    serviceFiles();
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, serviceIntervalMs);
    if (n > 0) return;
    if (n < 0 && errno != EINTR) return;  // let the read or write report it
  }
}

bool registerOpenFile(ByteFile& f) {
  if (!flushAtExitRegistered) {
    std::atexit(flushAllFiles);
    flushAtExitRegistered = true;
  }
  for (ByteFile*& slot : openFiles) {
    if (slot == nullptr) {
      slot = &f;
      return true;
    }
  }
  return false;
}

void unregisterOpenFile(ByteFile& f) {
  for (ByteFile*& slot : openFiles)
    if (slot == &f) slot = nullptr;
}

// A missing file is 2, a missing directory on the way to it 3: the host says
// ENOENT for both, so look at the directory part.
int openError(int hostErrno, const std::string& host) {
  if (hostErrno != ENOENT) return dosErrorFromErrno(hostErrno);
  const auto slash = host.find_last_of('/');
  if (slash == std::string::npos) return errFileNotFound;
  const std::string dir = slash == 0 ? "/" : host.substr(0, slash);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return errPathNotFound;
  return errFileNotFound;
}

// Opens without waiting: a FIFO with no writer (or, for writing, no reader)
// would otherwise hang the program inside a dialog. Blocking I/O comes back
// once the file is open.
int openNoWait(const std::string& host, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(host.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  }
  return fd;
}

bool isRegular(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool isDirectory(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

bool validDescriptor(int fd) { return ::fcntl(fd, F_GETFL) >= 0; }

// Takes a freshly opened descriptor into f; closes it again when the table of
// open files is full.
int adoptDescriptor(ByteFile& f, int fd, bool standard, bool writing) {
  if (!registerOpenFile(f)) {
    if (!standard) ::close(fd);
    return errTooManyOpenFiles;
  }
  f.fd = fd;
  f.standardStream = standard;
  f.writing = writing;
  f.createdByProbe = false;
  if (f.buffer.size() != bufferSize) f.buffer.resize(bufferSize);
  f.bufferPos = 0;
  f.bufferLen = 0;
  f.writeLimit = writing ? bufferSize : 0;
  f.hostEnd = false;
  f.regular = isRegular(fd);
  f.written = 0;
  return 0;
}

// Writes everything pending; false with errno set when the host refused.
// A pipe whose reader has gone answers EPIPE instead of killing the process,
// so the failure ends the program through the usual message.
bool flushPending(ByteFile& f) {
  if (!f.writing || f.bufferPos == 0) return true;
  sigset_t pipeOnly, previous;
  // A file over the size limit answers EFBIG instead of a SIGXFSZ that would
  // end the process as well.
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigaddset(&pipeOnly, SIGXFSZ);
  sigset_t pendingBefore;
  sigpending(&pendingBefore);
  const bool pipeWasPending = sigismember(&pendingBefore, SIGPIPE) == 1;
  const bool sizeWasPending = sigismember(&pendingBefore, SIGXFSZ) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);

  bool ok = true;
  int savedErrno = 0;
  std::size_t done = 0;
  while (done < f.bufferPos) {
    if (!f.regular) waitReady(f.fd, POLLOUT);
    const ssize_t n = injectedFault(FileOperation::write) ? -1
                                                          : ::write(f.fd, f.buffer.data() + done, f.bufferPos - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      f.written += static_cast<uint64_t>(n);
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      serviceFiles();
    } else {
      ok = false;
      savedErrno = n == 0 ? EIO : errno;
      break;
    }
  }
  // Output that failed is dropped, so that no later flush tries it again.
  f.bufferPos = 0;

  // Take back the signals the failed write raised; they have been answered.
  const timespec now{0, 0};
  if (!ok && savedErrno == EPIPE && !pipeWasPending) {
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, SIGPIPE);
    sigtimedwait(&one, nullptr, &now);
  }
  if (!ok && savedErrno == EFBIG && !sizeWasPending) {
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, SIGXFSZ);
    sigtimedwait(&one, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = savedErrno;
  return ok;
}

// Flushes and releases f; 0 or the DOS number of what failed.
int closeDescriptor(ByteFile& f) {
  int code = 0;
  if (f.writing && !flushPending(f)) code = errWriteFailed;
  if (!f.standardStream && ::close(f.fd) != 0 && errno != EINTR && code == 0)
    code = f.writing ? errWriteFailed : dosErrorFromErrno(errno);
  unregisterOpenFile(f);
  f.fd = -1;
  f.standardStream = false;
  f.writing = false;
  f.bufferPos = f.bufferLen = f.writeLimit = 0;
  f.hostEnd = false;
  return code;
}

// Reads the next piece of input into the buffer; false at the end.
bool fillBuffer(ByteFile& f, CodePlace place) {
  f.bufferPos = 0;
  f.bufferLen = 0;
  if (f.hostEnd) return false;
  serviceFiles();
  for (;;) {
    if (!f.regular) waitReady(f.fd, POLLIN);
    const ssize_t n = injectedFault(FileOperation::read) ? -1 : ::read(f.fd, f.buffer.data(), f.buffer.size());
    if (n > 0) {
      f.bufferLen = static_cast<std::size_t>(n);
      return true;
    }
    if (n == 0) {
      f.hostEnd = true;
      return false;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
      serviceFiles();
      continue;
    }
    runtimeError(dosErrorFromErrno(errno), place);
  }
}

void requireOpen(ByteFile& f, CodePlace place) {
  if (f.fd < 0) runtimeError(errFileNotOpen, place);
}

}  // namespace

ByteFile::~ByteFile() {
  if (!replacement.empty())
    abandonReplacement(*this);
  else if (fd >= 0)
    closeDescriptor(*this);
}

std::string hostFileName(std::string_view name) {
  return cp866ToUtf8(name.substr(0, name.find('\0')), /*glyphs=*/false);
}

void assignFile(ByteFile& f, std::string_view name) {
  if (!f.replacement.empty()) abandonReplacement(f);
  if (f.fd >= 0) closeDescriptor(f);
  f.name = std::string(name);
  f.createdByProbe = false;
}

int tryOpenForReading(ByteFile& f) {
  if (f.fd >= 0) closeDescriptor(f);
  const std::string host = hostFileName(f.name);
  if (host.empty()) {
    const int code = adoptDescriptor(f, STDIN_FILENO, true, false);
    // The terminal's keys belong to the console, and a closed standard input
    // has nothing to give: both read as an empty input.
    if (code == 0 && (::isatty(STDIN_FILENO) || !validDescriptor(STDIN_FILENO))) f.hostEnd = true;
    return code;
  }
  const int fd = openNoWait(host, O_RDONLY);
  if (fd < 0) return openError(errno, host);
  if (isDirectory(fd)) {
    ::close(fd);
    return errAccessDenied;
  }
  return adoptDescriptor(f, fd, false, false);
}

namespace {

// Standard output as the file of an empty name, unless it is the terminal the
// program draws on (binary data would wreck the screen) or not open at all.
int adoptStandardOutput(ByteFile& f) {
  if (!validDescriptor(STDOUT_FILENO)) return errInvalidHandle;
  if (::isatty(STDOUT_FILENO)) return errAccessDenied;
  return adoptDescriptor(f, STDOUT_FILENO, true, true);
}

}  // namespace

namespace {

// Whether a new file can be made beside host, where host (through its links)
// finally leads.
bool directoryTakesNewFiles(const std::string& host) {
  std::string dir = "/";
  char* real = ::realpath(host.c_str(), nullptr);
  if (real != nullptr) {
    const std::string path = real;
    std::free(real);
    const auto slash = path.find_last_of('/');
    if (slash != 0 && slash != std::string::npos) dir = path.substr(0, slash);
  }
  return ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

}  // namespace

int tryProbeWritable(ByteFile& f) {
  if (f.fd >= 0) closeDescriptor(f);
  f.createdByProbe = false;
  const std::string host = hostFileName(f.name);
  if (host.empty()) return adoptStandardOutput(f);

  bool created = false;
  int fd = openNoWait(host, O_WRONLY);
  if (fd < 0 && errno == ENOENT) {
    fd = openNoWait(host, O_WRONLY | O_CREAT | O_EXCL, 0666);
    created = fd >= 0;
  }
  if (fd < 0) return openError(errno, host);
  // A terminal would take the image as keystrokes and escape sequences.
  if (isDirectory(fd) || ::isatty(fd)) {
    ::close(fd);
    return errAccessDenied;
  }
  // An existing file is replaced by a new one made beside it, so its
  // directory must take new files too.
  if (!created && isRegular(fd) && !directoryTakesNewFiles(host)) {
    ::close(fd);
    return errAccessDenied;
  }
  const int code = adoptDescriptor(f, fd, false, true);
  if (code != 0) {
    if (created) ::unlink(host.c_str());
    return code;
  }
  f.createdByProbe = created;
  return 0;
}

void openForReading(ByteFile& f, CodePlace place) {
  const int code = tryOpenForReading(f);
  if (code != 0) runtimeError(code, place);
}

namespace {

// The new file beside host, made and registered as one of the run's files.
int createReplacement(const std::string& host, std::string& replacement) {
  if (injectedFault(FileOperation::create)) return -1;
  return createRunFileBeside(host, replacement);
}

// Outputs that can only be written in place: opened without waiting (a FIFO
// needs its reader already), never a terminal.
int openInPlace(const std::string& host, int flags) {
  if (injectedFault(FileOperation::create)) return -1;
  const int fd = openNoWait(host, flags | O_WRONLY, 0666);
  if (fd >= 0 && ::isatty(fd)) {
    ::close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

void createReplacing(ByteFile& f, const std::string& host, CodePlace place) {
  struct stat st {};
  const bool exists = ::stat(host.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) runtimeError(errAccessDenied, place);
  // Devices, FIFOs and the like cannot be replaced (nor can what a name such
  // as /dev/stdout leads to when that is a pipe): they are written in place.
  if (exists && !S_ISREG(st.st_mode)) {
    const int fd = openInPlace(host, O_TRUNC);
    if (fd < 0) runtimeError(openError(errno, host), place);
    const int code = adoptDescriptor(f, fd, false, true);
    if (code != 0) runtimeError(code, place);
    return;
  }
  std::string resolved;
  if (const int error = resolveLinks(host, resolved); error != 0) runtimeError(dosErrorFromErrno(error), place);
  if (exists) {
    // The old file must be one we may write, as if it were written in place:
    // a read-only target is not replaced behind its owner's back.
    const int probe = openNoWait(resolved, O_WRONLY);
    if (probe < 0) runtimeError(openError(errno, resolved), place);
    ::close(probe);
    // A rename the sticky directory would refuse is found before any stage runs.
    if (const int error = replacementRefused(resolved, st); error != 0) runtimeError(dosErrorFromErrno(error), place);
  }
  std::string replacement;
  const int fd = createReplacement(resolved, replacement);
  if (fd < 0) runtimeError(openError(errno, resolved), place);
  // The new file keeps the old one's owner and group where the system lets
  // it (root, or a group the user is in); the mode comes after, since a
  // change of owner clears the set-id bits.
  if (exists) keepOwnerAndGroup(fd, st);
  ::fchmod(fd, exists ? (st.st_mode & 07777) : newFileMode());
  const int code = adoptDescriptor(f, fd, false, true);
  if (code != 0) {
    ::close(fd);
    ::unlink(replacement.c_str());
    forgetRunFile(replacement);
    runtimeError(code, place);
  }
  f.replacement = replacement;
  f.replaces = resolved;
}

}  // namespace

void createForWriting(ByteFile& f, CodePlace place, CreateMode mode) {
  if (!f.replacement.empty()) abandonReplacement(f);
  if (f.fd >= 0) closeDescriptor(f);
  const std::string host = hostFileName(f.name);
  if (host.empty()) {
    const int code = adoptStandardOutput(f);
    if (code != 0) runtimeError(code, place);
    return;
  }
  if (mode == CreateMode::replaceWhole) {
    createReplacing(f, host, place);
    return;
  }
  int flags = O_CREAT;
  if (mode == CreateMode::exclusive)
    flags |= O_EXCL | O_NOFOLLOW;
  else
    flags |= O_TRUNC;
  if (mode == CreateMode::noFollow) flags |= O_NOFOLLOW;
  const int fd = openInPlace(host, flags);
  if (fd < 0) runtimeError(openError(errno, host), place);
  if (isDirectory(fd)) {
    ::close(fd);
    runtimeError(errAccessDenied, place);
  }
  if (mode == CreateMode::exclusive) registerRunFile(host);
  const int code = adoptDescriptor(f, fd, false, true);
  if (code != 0) runtimeError(code, place);
}

void commitReplacement(ByteFile& f, CodePlace place) {
  if (f.replacement.empty()) return;
  if (f.fd >= 0) closeFile(f, place);
  const int failed = injectedFault(FileOperation::rename) ? -1 : ::rename(f.replacement.c_str(), f.replaces.c_str());
  if (failed != 0) {
    const int code = dosErrorFromErrno(errno);
    abandonReplacement(f);
    runtimeError(code, place);
  }
  forgetRunFile(f.replacement);
  f.replacement.clear();
  f.replaces.clear();
}

void abandonReplacement(ByteFile& f) {
  if (f.fd >= 0) {
    f.bufferPos = 0;  // nothing of it is wanted any more
    closeDescriptor(f);
  }
  if (f.replacement.empty()) return;
  ::unlink(f.replacement.c_str());
  forgetRunFile(f.replacement);
  f.replacement.clear();
  f.replaces.clear();
}

bool atEndRefill(ByteFile& f, CodePlace place) {
  requireOpen(f, place);
  if (f.writing) return true;
  if (f.bufferPos < f.bufferLen) return false;
  return !fillBuffer(f, place);
}

uint8_t readByteRefill(ByteFile& f, CodePlace place) {
  requireOpen(f, place);
  if (f.writing) runtimeError(errNotOpenForInput, place);
  if (f.bufferPos >= f.bufferLen && !fillBuffer(f, place)) runtimeError(errReadPastEnd, place);
  return f.buffer[f.bufferPos++];
}

void writeByteFlush(ByteFile& f, uint8_t value, CodePlace place) {
  requireOpen(f, place);
  if (!f.writing) runtimeError(errNotOpenForOutput, place);
  if (f.bufferPos >= f.writeLimit && !flushPending(f)) runtimeError(errWriteFailed, place);
  f.buffer[f.bufferPos++] = value;
}

int32_t fileSize(ByteFile& f, CodePlace place) {
  requireOpen(f, place);
  if (f.writing && !flushPending(f)) runtimeError(errWriteFailed, place);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) {
    // A closed standard input reads as empty and measures so.
    if (f.standardStream && !f.writing && errno == EBADF) return 0;
    runtimeError(dosErrorFromErrno(errno), place);
  }
  if (!S_ISREG(st.st_mode)) return 0;
  return st.st_size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(st.st_size);
}

void closeFile(ByteFile& f, CodePlace place) {
  requireOpen(f, place);
  const int code = closeDescriptor(f);
  if (code != 0) runtimeError(code, place);
}

void eraseFile(ByteFile& f, CodePlace place) {
  const std::string host = hostFileName(f.name);
  if (host.empty()) return;
  if (::unlink(host.c_str()) != 0) runtimeError(openError(errno, host), place);
  forgetRunFile(host);
  f.createdByProbe = false;
}

int64_t regularFileSize(std::string_view name) {
  const std::string host = hostFileName(name);
  struct stat st {};
  const int got = host.empty() ? ::fstat(STDIN_FILENO, &st) : ::stat(host.c_str(), &st);
  if (got != 0 || !S_ISREG(st.st_mode)) return -1;
  // A terminal standard input reads as empty whatever it is.
  if (host.empty() && ::isatty(STDIN_FILENO)) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool readsTerminalInput(std::string_view name) {
  if (!::isatty(STDIN_FILENO)) return false;
  const std::string host = hostFileName(name);
  if (host.empty()) return true;
  struct stat named {}, input {};
  return ::stat(host.c_str(), &named) == 0 && ::fstat(STDIN_FILENO, &input) == 0 && S_ISCHR(named.st_mode) &&
         named.st_rdev == input.st_rdev;
}

bool nameTaken(std::string_view name) {
  const std::string host = hostFileName(name);
  struct stat st {};
  return !host.empty() && ::lstat(host.c_str(), &st) == 0;
}

bool sameFile(std::string_view a, std::string_view b) {
  const std::string hostA = hostFileName(a);
  const std::string hostB = hostFileName(b);
  if (hostA.empty() || hostB.empty()) return false;
  struct stat stA {}, stB {};
  const bool existsA = ::stat(hostA.c_str(), &stA) == 0;
  const bool existsB = ::stat(hostB.c_str(), &stB) == 0;
  if (existsA && existsB) return stA.st_dev == stB.st_dev && stA.st_ino == stB.st_ino;
  if (existsA != existsB) return false;
  // Neither exists yet: compare where they would be made.
  const auto normalised = [](const std::string& host, std::filesystem::path& out) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(host, ec);
    if (ec) return false;
    out = std::filesystem::weakly_canonical(absolute, ec).lexically_normal();
    return !ec;
  };
  std::filesystem::path pathA, pathB;
  if (!normalised(hostA, pathA) || !normalised(hostB, pathB)) return hostA == hostB;
  return pathA == pathB;
}

void setFileServiceHook(FileServiceHook hook) { serviceHook = hook; }

void injectFileFault(FileOperation operation, int k, int hostErrno) {
  faults[static_cast<std::size_t>(operation)] = {k, hostErrno};
}

uint64_t fileOperationCount(FileOperation operation) {
  return operationCounts[static_cast<std::size_t>(operation)];
}

void setFileBufferSize(std::size_t bytes) { bufferSize = bytes == 0 ? normalBufferSize : bytes; }

void flushAllFiles() {
  const bool wasLeaving = leaving;
  leaving = true;
  for (ByteFile* f : openFiles)
    if (f != nullptr) flushPending(*f);
  leaving = wasLeaving;
}
