// Files of the batch mode on POSIX.

#include "batch/output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// The directory of a path, "." for a bare name.
std::string directoryOfPath(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A commit of several files that a run killed outright left half made is
// undone before anything else: the target itself may be one of those it had
// replaced.
void putBackWhatEndedRunsLeft(const std::string& finalPath) {
  const Recovery recovered = recoverStaleCommitsBeside(finalPath);
  const auto names = [](const std::vector<std::string>& list) {
    std::string text;
    for (const std::string& name : list) text += (text.empty() ? "" : ", ") + escapedName(name);
    return text;
  };
  if (!recovered.putBack.empty())
    sayNote("an earlier run that did not finish had replaced some of its targets; their old files are put back: " +
            names(recovered.putBack));
  if (!recovered.removed.empty())
    sayNote("removed what an earlier run that did not finish had written where there was no file: " +
            names(recovered.removed));
  for (const auto& [name, kept] : recovered.kept)
    sayNote("warning: " + escapedName(name) + " was replaced by an earlier run that did not finish and has " +
            "changed since; its old content is kept as " + escapedName(kept));
}

// The files a writer killed outright (SIGKILL, a crash) left beside its targets.
void removeWhatEndedRunsLeft(const std::string& finalPath) {
  const std::vector<std::string> stale = removeStaleRunFilesBeside(finalPath);
  if (stale.size() == 1) {
    sayNote("removed " + escapedName(stale[0]) + ", left by an earlier run that did not finish");
  } else if (!stale.empty()) {
    // A run killed with many targets leaves a file beside each: the first few tell enough.
    // Appended piece by piece: g++ 12 warns falsely on "literal" + string.
    std::string text = "removed " + std::to_string(stale.size()) + " files left by earlier runs that did not finish";
    for (std::size_t i = 0; i < std::min<std::size_t>(stale.size(), 3); ++i)
      text.append(i == 0 ? ": " : ", ").append(escapedName(stale[i]));
    if (stale.size() > 3) text.append(" and ").append(std::to_string(stale.size() - 3)).append(" more");
    sayNote(text);
  }
}

int openOutputs = 0;
std::vector<std::pair<dev_t, ino_t>> directoriesLookedIn;

}  // namespace

OutputFile::LookedIn::LookedIn() { ++openOutputs; }

OutputFile::LookedIn::~LookedIn() {
  if (--openOutputs == 0) directoriesLookedIn.clear();
}

bool OutputFile::LookedIn::before(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return false;
  const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
  if (std::find(directoriesLookedIn.begin(), directoriesLookedIn.end(), id) != directoriesLookedIn.end()) return true;
  directoriesLookedIn.push_back(id);
  return false;
}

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
  const bool searched = LookedIn::before(directoryOfPath(finalPath));
  if (!searched) putBackWhatEndedRunsLeft(finalPath);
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

  if (!searched) removeWhatEndedRunsLeft(finalPath);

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
  finish();
  if (rename(temporaryPath.c_str(), finalPath.c_str()) != 0) {
    const int error = errno;
    abandon();
    throw FileError("cannot replace " + displayName + ": " + reason(error));
  }
  forgetRunFile(temporaryPath);
  temporaryPath.clear();
}

void OutputFile::finish() {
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
    for (OutputFile* file : files) file->finish();
  } catch (...) {
    for (OutputFile* file : files) file->abandon();
    throw;
  }
  std::vector<Replacement> replacements;
  std::vector<OutputFile*> replaced;
  std::string direct;  // outputs that took their bytes as they came
  for (OutputFile* file : files) {
    if (file->temporaryPath.empty()) {
      direct += (direct.empty() ? "" : ", ") + file->displayName;
      continue;
    }
    replacements.push_back({file->finalPath, file->temporaryPath});
    replaced.push_back(file);
  }
  // One rename is together by itself.
  if (replaced.size() == 1) {
    try {
      replaced[0]->commit();
    } catch (const FileError& e) {
      for (OutputFile* file : files) file->abandon();
      if (direct.empty()) throw;
      throw FileError(std::string(e.what()) + " (written directly, so already whole: " + direct + ")");
    }
    return;
  }
  const CommitOutcome outcome = replaceTogether(replacements);
  if (outcome.error == 0) {
    for (OutputFile* file : replaced) {
      forgetRunFile(file->temporaryPath);
      file->temporaryPath.clear();
    }
    return;
  }
  for (OutputFile* file : files) file->abandon();
  const std::string failed = replaced[outcome.failed]->displayName;
  std::string message;
  if (std::string_view(outcome.step) == "backup")
    message = "cannot replace " + failed + ": its old file cannot be kept under a second name beside it: " +
              reason(outcome.error);
  else if (std::string_view(outcome.step) == "journal")
    message = "cannot replace the targets: the journal of their commit cannot be written beside " + failed + ": " +
              reason(outcome.error);
  else
    message = "cannot replace " + failed + ": " + reason(outcome.error);
  if (!outcome.notPutBack.empty()) {
    message += "; the old file of these could not be put back and is kept beside them:";
    for (const auto& [index, kept] : outcome.notPutBack)
      message += " " + replaced[index]->displayName + " as " + escapedName(kept);
  } else if (outcome.anyRenamed) {
    message += "; every target replaced meanwhile was given its old file back";
  } else {
    message += "; no target was replaced";
  }
  if (!direct.empty()) message += " (written directly, so already whole: " + direct + ")";
  throw FileError(message);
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
  // One cleanup at a time: a second signal waits until the first one's
  // handler has put every old file back and ends the process.
  sigfillset(&action.sa_mask);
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
