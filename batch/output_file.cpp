// Files of the batch mode on POSIX.

#include "batch/output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "batch/command_run.h"
#include "files/run_files.h"

namespace {

std::string reason(int error) { return std::strerror(error); }

// The temporary file is one of the run's files (files/run_files): a signal
// removes it on its way out.
void onTerminatingSignal(int sig) {
  removeRunFilesNow();
  // These two would leave a core dump behind as well; the status tells the same.
  if (sig == SIGQUIT || sig == SIGXCPU) _exit(128 + sig);
  signal(sig, SIG_DFL);
  raise(sig);
}

void writeAll(int fd, const uint8_t* bytes, std::size_t count, const std::string& shown) {
  while (count > 0) {
    const ssize_t done = ::write(fd, bytes, count);
    if (done < 0) {
      if (errno == EINTR) continue;
      throw FileError("cannot write " + shown + ": " + reason(errno));
    }
    bytes += done;
    count -= static_cast<std::size_t>(done);
  }
}

}  // namespace

std::string escapedName(const std::string& name) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string shown;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    // C1 controls arrive as two bytes of UTF-8 (U+0080 to U+009F); some
    // terminals act on them as they do on ESC [.
    const bool c1 = byte == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(name[i + 1]) <= 0x9f;
    if (byte < 0x20 || byte == 0x7f || c1) {
      const unsigned value = c1 ? static_cast<unsigned char>(name[++i]) : byte;
      shown += c1 ? "\\u00" : "\\x";
      shown += hex[value >> 4];
      shown += hex[value & 15];
    } else {
      shown += name[i];
    }
  }
  return shown;
}

std::string inputDisplayName(const std::string& path) { return path == "-" ? "standard input" : escapedName(path); }
std::string outputDisplayName(const std::string& path) { return path == "-" ? "standard output" : escapedName(path); }

InputFile::InputFile(const std::string& path) : displayName(inputDisplayName(path)) {
  if (path == "-") {
    fd = STDIN_FILENO;
  } else {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw FileError("cannot read " + displayName + ": " + reason(errno));
    ownFd = true;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) throw FileError("cannot read " + displayName + ": " + reason(errno));
  if (S_ISDIR(st.st_mode)) throw FileError("cannot read " + displayName + ": " + reason(EISDIR));
  id = identityOfStat(st);
  if (S_ISREG(st.st_mode)) measured = static_cast<uint64_t>(st.st_size);
}

InputFile::~InputFile() {
  if (ownFd) close(fd);
}

std::size_t InputFile::read(uint8_t* buffer, std::size_t room) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer, room);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw FileError("cannot read " + displayName + ": " + reason(errno));
  }
}

OutputFile::OutputFile(const std::string& path) : displayName(outputDisplayName(path)) {
  if (path == "-") {
    fd = STDOUT_FILENO;
    struct stat st {};
    if (fstat(fd, &st) != 0) throw FileError("cannot write " + displayName + ": " + reason(errno));
    return;
  }
  if (const int error = resolveLinks(path, finalPath); error != 0) {
    if (error == EACCES)
      throw FileError("cannot write " + displayName +
                      ": a link in a sticky world-writable directory that belongs to neither you nor the "
                      "directory's owner is not followed (as the kernel would not): " + reason(error));
    throw FileError("cannot write " + displayName + ": " + reason(error));
  }
  struct stat st {};
  const bool exists = stat(finalPath.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) throw FileError("cannot write " + displayName + ": " + reason(errno));
  if (exists && S_ISDIR(st.st_mode)) throw FileError("cannot write " + displayName + ": " + reason(EISDIR));
  if (exists && !S_ISREG(st.st_mode)) {
    // A device or a FIFO takes the bytes as they come; there is nothing to
    // put in its place.
    fd = open(finalPath.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw FileError("cannot write " + displayName + ": " + reason(errno));
    ownFd = true;
    return;
  }
  // A file the user may not write is not replaced behind his back.
  if (exists && access(finalPath.c_str(), W_OK) != 0)
    throw FileError("cannot write " + displayName + ": " + reason(errno));
  // The rename at the end would be refused: say so before any work is done.
  if (exists && replacementRefused(finalPath, st) != 0)
    throw FileError("cannot replace " + displayName +
                    ": the directory is sticky and the file belongs to another user: " + reason(EPERM));

  // What a writer killed outright (SIGKILL, a power cut) left of this target.
  for (const std::string& stale : removeStaleRunFilesBeside(finalPath))
    sayNote("removed " + escapedName(stale) + ", left by an earlier run that did not finish");

  fd = createRunFileBeside(finalPath, temporaryPath);
  if (fd < 0) throw FileError("cannot write " + displayName + ": " + reason(errno));
  ownFd = true;
  if (exists) {
    const OwnershipKept kept = keepOwnerAndGroup(fd, st);
    if (!kept.owner || !kept.group) {
      struct stat now {};
      fstat(fd, &now);
      std::string change;
      if (!kept.owner) change = "owner " + std::to_string(st.st_uid) + " to " + std::to_string(now.st_uid);
      if (!kept.group)
        change += (change.empty() ? "group " : ", group ") + std::to_string(st.st_gid) + " to " +
                  std::to_string(now.st_gid);
      sayNote("warning: " + displayName + " changes " + change + " (only root can keep them)");
    }
    fchmod(fd, st.st_mode & 07777);
  } else {
    fchmod(fd, newFileMode());
  }
}

OutputFile::~OutputFile() { abandon(); }

void OutputFile::write(const uint8_t* bytes, std::size_t count) { writeAll(fd, bytes, count, displayName); }

void OutputFile::commit() {
  if (temporaryPath.empty()) {
    if (ownFd && close(fd) != 0) {
      ownFd = false;
      throw FileError("cannot write " + displayName + ": " + reason(errno));
    }
    ownFd = false;
    return;
  }
  const int closed = close(fd);
  ownFd = false;
  if (closed != 0) {
    const int error = errno;
    abandon();
    throw FileError("cannot write " + displayName + ": " + reason(error));
  }
  if (rename(temporaryPath.c_str(), finalPath.c_str()) != 0) {
    const int error = errno;
    abandon();
    throw FileError("cannot replace " + displayName + ": " + reason(error));
  }
  forgetRunFile(temporaryPath);
  temporaryPath.clear();
}

void OutputFile::finishWriting() {
  if (!ownFd) return;
  const int closed = close(fd);
  ownFd = false;
  if (closed != 0) {
    const int error = errno;
    abandon();
    throw FileError("cannot write " + displayName + ": " + reason(error));
  }
}

void OutputFile::commitTogether(std::span<OutputFile* const> files) {
  // Every file is complete on disk before any takes its place: a full disk
  // shows at a close, and then nothing has been replaced yet.
  try {
    for (OutputFile* file : files) file->finishWriting();
  } catch (...) {
    for (OutputFile* file : files) file->abandon();
    throw;
  }
  // A rename in one directory fails only in odd cases (an I/O error, a
  // file system gone read-only); each old file is kept under a second name
  // until all the new ones are in, so that it can be put back.
  struct Placed {
    OutputFile* file;
    bool hadOld;
    std::string keptOld;  // empty: there was no old file, or it could not be kept
  };
  std::vector<Placed> placed;
  const auto undo = [&] {
    for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
      if (!it->keptOld.empty()) {
        rename(it->keptOld.c_str(), it->file->finalPath.c_str());
      } else if (!it->hadOld) {
        unlink(it->file->finalPath.c_str());
      }
    }
    for (OutputFile* file : files) file->abandon();
  };
  for (OutputFile* file : files) {
    if (file->temporaryPath.empty()) continue;  // written directly: nothing to put in place
    struct stat st {};
    Placed entry{file, stat(file->finalPath.c_str(), &st) == 0, {}};
    if (entry.hadOld) {
      std::string kept;
      const int keptFd = createRunFileBeside(file->finalPath, kept);
      if (keptFd >= 0) {
        close(keptFd);
        // The name is ours; the old file's second name takes it.
        if (unlink(kept.c_str()) == 0 && link(file->finalPath.c_str(), kept.c_str()) == 0) entry.keptOld = kept;
        forgetRunFile(kept);
      }
    }
    if (rename(file->temporaryPath.c_str(), file->finalPath.c_str()) != 0) {
      const int error = errno;
      if (!entry.keptOld.empty()) unlink(entry.keptOld.c_str());
      undo();
      throw FileError("cannot replace " + file->displayName + ": " + reason(error) +
                      (placed.empty() ? "" : "; the other targets were left as they were"));
    }
    placed.push_back(std::move(entry));
  }
  for (Placed& entry : placed) {
    if (!entry.keptOld.empty()) unlink(entry.keptOld.c_str());
    forgetRunFile(entry.file->temporaryPath);
    entry.file->temporaryPath.clear();
  }
}

void OutputFile::abandon() {
  if (ownFd) {
    close(fd);
    ownFd = false;
  }
  if (!temporaryPath.empty()) {
    unlink(temporaryPath.c_str());
    forgetRunFile(temporaryPath);
    temporaryPath.clear();
  }
}

void installCleanupSignals() {
  struct sigaction action {};
  action.sa_handler = onTerminatingSignal;
  sigemptyset(&action.sa_mask);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU}) {
    // A signal the caller chose to ignore (nohup, a background job) stays ignored.
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &action, nullptr);
  }
  // A closed pipe and the file size limit show as failed writes (EPIPE,
  // EFBIG), reported with the file's name.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}
