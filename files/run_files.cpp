#include "files/run_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "files/fault.h"

namespace {

// The registered names: a list that only grows, its slots used again once
// free, so that a signal handler can walk it without a lock and nothing it
// may be reading is ever freed. Changed only on the thread that owns the
// cleanup, with the signals held (SignalsHeld). The index and the free
// slots are for that thread alone, so that a run with thousands of targets
// does not walk the list for each name; a handler never touches them.
struct Slot {
  Slot* next = nullptr;
  volatile sig_atomic_t used = 0;
  std::string name;
};
Slot* volatile firstSlot = nullptr;
std::unordered_map<std::string, Slot*> slotOfName;
std::vector<Slot*> freeSlots;

// Changes to what a handler reads happen with the signals held back, so a
// handler never sees a half-written name or a half-made step.
struct SignalsHeld {
  sigset_t previous;
  SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
};

void registerRunFileHeld(std::string_view hostName) {
  std::string name(hostName);
  const auto known = slotOfName.find(name);
  if (known != slotOfName.end() && known->second->used && known->second->name == name) return;
  Slot* slot = nullptr;
  if (freeSlots.empty()) {
    slot = new Slot;
    slot->next = firstSlot;
    firstSlot = slot;
  } else {
    slot = freeSlots.back();
    freeSlots.pop_back();
  }
  slot->name = name;
  slot->used = 1;
  slotOfName[std::move(name)] = slot;
}

void forgetRunFileIndexed(const std::string& name) {
  const auto known = slotOfName.find(name);
  if (known == slotOfName.end()) return;
  Slot* slot = known->second;
  slotOfName.erase(known);
  // A handler's roll-back may have let the slot go (and the name be given
  // to another) already.
  if (!slot->used || slot->name != name) return;
  slot->used = 0;
  freeSlots.push_back(slot);
}

bool sameName(const char* a, const char* b) noexcept {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}

// A commit of several files under way (replaceTogether), as a handler needs
// it: each target's names and how far it has come.
struct CommitEntry {
  std::string target, temporary, backup;  // backup empty: no old file
  bool linked = false;                    // the backup is a second link, the target untouched
  // 0 nothing changed, 1 the old file moved to the backup name, 2 the new
  // file in the target's place.
  volatile sig_atomic_t state = 0;
};
struct ActiveCommit {
  std::vector<CommitEntry> entries;
  std::vector<std::string> journals;
  volatile sig_atomic_t committed = 0;
};
ActiveCommit* volatile activeCommit = nullptr;

void forgetRunFileHeld(const char* hostName) noexcept {
  for (Slot* slot = firstSlot; slot != nullptr; slot = slot->next)
    if (slot->used && sameName(slot->name.c_str(), hostName)) slot->used = 0;
}

// Undoes the steps made, the last first. Async-signal-safe. A backup that
// cannot take its place again is forgotten, and so are the journals, so that
// no cleanup removes the only old copy and the next run can put it back;
// failed (may be null) gets the index of each such target.
void rollBack(const ActiveCommit& commit, std::vector<std::size_t>* failed) noexcept {
  bool anyFailed = false;
  for (std::size_t i = commit.entries.size(); i-- > 0;) {
    const CommitEntry& e = commit.entries[i];
    if (e.state == 0) continue;
    if (!e.backup.empty()) {
      if (::rename(e.backup.c_str(), e.target.c_str()) != 0) {
        forgetRunFileHeld(e.backup.c_str());
        anyFailed = true;
        if (failed != nullptr) failed->push_back(i);
      }
    } else if (e.state == 2) {
      ::unlink(e.target.c_str());
    }
  }
  if (anyFailed)
    for (const std::string& journal : commit.journals) forgetRunFileHeld(journal.c_str());
}

}  // namespace

void registerRunFile(std::string_view hostName) {
  if (hostName.empty()) return;
  SignalsHeld held;
  registerRunFileHeld(hostName);
}

void forgetRunFile(std::string_view hostName) {
  SignalsHeld held;
  forgetRunFileIndexed(std::string(hostName));
}

void removeRunFilesNow() noexcept {
  // The old files first: among the run files are their second names.
  if (const ActiveCommit* commit = activeCommit; commit != nullptr && !commit->committed) {
    activeCommit = nullptr;
    rollBack(*commit, nullptr);
  }
  for (Slot* slot = firstSlot; slot != nullptr; slot = slot->next) {
    if (!slot->used) continue;
    ::unlink(slot->name.c_str());
    slot->used = 0;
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

// Whether PID-XXXXXX (the end of a run file's name: a process id, a dash and
// mkostemp's six letters or digits) names a process that no longer runs.
bool leftByEndedRun(const std::string& rest) {
  const auto dash = rest.find('-');
  if (dash == 0 || dash == std::string::npos || dash > 10 || rest.size() != dash + 7) return false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const auto c = static_cast<unsigned char>(rest[i]);
    if (i < dash ? !std::isdigit(c) : i > dash && !std::isalnum(c)) return false;
  }
  const long pid = std::strtol(rest.c_str(), nullptr, 10);
  if (pid <= 0 || pid == ::getpid()) return false;
  // EPERM: the process runs, under another user.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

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
  SignalsHeld held;
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  try {
    registerRunFileHeld(pattern);
  } catch (...) {
    ::close(fd);
    ::unlink(pattern.c_str());
    throw;
  }
  created = pattern;
  return fd;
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

namespace {

// "DIR/" of a host name, "" for a bare name.
std::string directoryPrefix(const std::string& host) {
  const auto slash = host.find_last_of('/');
  return slash == std::string::npos ? std::string() : host.substr(0, slash + 1);
}

// The journal names the files as the next run, wherever it starts, finds them.
std::string absolutePath(const std::string& host) {
  if (!host.empty() && host[0] == '/') return host;
  std::vector<char> cwd(PATH_MAX + 1);
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return host;
  return std::string(cwd.data()) + "/" + host;
}

constexpr char journalPrefix[] = ".zelkor-journal-";
constexpr char journalHeader[] = "zelkor commit journal 1";
// The byte after the header: the commit's moment is this byte's change from
// renaming to committed in the first journal, one write that no kill can
// cut in half. From then on the new files count, and what is left of the
// old ones only has to go.
constexpr char renamingState = 'R';
constexpr char committedState = 'C';
constexpr off_t stateOffset = sizeof journalHeader;

// Which file a name holds. An inode number freed by a removal is soon given
// to the next new file, so the size and the time of the last change come
// along: a target the user wrote again after a run was killed must not pass
// for the run's own new file.
struct FileStamp {
  unsigned long long device = 0, inode = 0, size = 0, modified = 0;  // modified: ns since the epoch
};

FileStamp stampOf(const struct stat& st) {
  return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
          static_cast<unsigned long long>(st.st_size),
          static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
              static_cast<unsigned long long>(st.st_mtim.tv_nsec)};
}

bool holds(const struct stat& st, const FileStamp& file) {
  const FileStamp now = stampOf(st);
  return now.device == file.device && now.inode == file.inode && now.size == file.size &&
         now.modified == file.modified;
}

// One target as the journal tells it: enough to see, from the files alone,
// how far its replacement had come.
struct JournalEntry {
  std::string target, temporary, backup;  // backup empty: no old file
  FileStamp oldFile, newFile;
};

// Fields end in NUL bytes, which no name can hold.
std::string journalText(const std::vector<std::string>& journals, const std::vector<JournalEntry>& entries) {
  std::string text;
  const auto put = [&](const std::string& field) {
    text += field;
    text.push_back('\0');
  };
  put(journalHeader);
  put(std::string(1, renamingState));
  for (const std::string& journal : journals) {
    put("J");
    put(journal);
  }
  for (const JournalEntry& e : entries) {
    put("T");
    put(e.target);
    put(e.temporary);
    put(e.backup);
    for (const FileStamp& f : {e.oldFile, e.newFile})
      put(std::to_string(f.device) + " " + std::to_string(f.inode) + " " + std::to_string(f.size) + " " +
          std::to_string(f.modified));
  }
  put("E");
  return text;
}

bool parseJournal(const std::string& text, bool& committed, std::vector<std::string>& journals,
                  std::vector<JournalEntry>& entries) {
  std::vector<std::string> fields;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\0', at);
    if (end == std::string::npos) break;  // a journal cut short: its last field is not whole
    fields.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (fields.size() < 2 || fields[0] != journalHeader) return false;
  if (fields[1] != std::string(1, renamingState) && fields[1] != std::string(1, committedState)) return false;
  committed = fields[1][0] == committedState;
  const auto numbers = [](const std::string& field, FileStamp& f) {
    return std::sscanf(field.c_str(), "%llu %llu %llu %llu", &f.device, &f.inode, &f.size, &f.modified) == 4;
  };
  for (std::size_t i = 2; i < fields.size();) {
    if (fields[i] == "J" && i + 1 < fields.size()) {
      journals.push_back(fields[i + 1]);
      i += 2;
    } else if (fields[i] == "T" && i + 5 < fields.size()) {
      JournalEntry e{fields[i + 1], fields[i + 2], fields[i + 3], {}, {}};
      if (!numbers(fields[i + 4], e.oldFile) || !numbers(fields[i + 5], e.newFile))
        return false;
      entries.push_back(std::move(e));
      i += 6;
    } else {
      // "E", or a record the journal was cut short in: nothing had been renamed then.
      break;
    }
  }
  return !journals.empty();
}

bool writeWhole(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string readSmallFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Where an old file that cannot take its place again stays: a name the
// user sees and no cleanup takes for one of its own.
std::string keptName(const std::string& target) {
  for (int n = 1;; ++n) {
    // Appended piece by piece: g++ 12 warns falsely on "literal" + string.
    std::string name = target + ".zelkor-old";
    if (n > 1) name.append("-").append(std::to_string(n));
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0 && errno == ENOENT) return name;
  }
}

// One target of a commit that a process killed outright left unfinished,
// judged by which file each name holds now.
void putBackEntry(const JournalEntry& e, Recovery& done) {
  struct stat t {}, b {}, n {};
  const bool targetThere = ::lstat(e.target.c_str(), &t) == 0;
  const bool targetOld = targetThere && !e.backup.empty() && holds(t, e.oldFile);
  const bool targetNew = targetThere && holds(t, e.newFile);
  if (!e.backup.empty() && ::lstat(e.backup.c_str(), &b) == 0) {
    if (!holds(b, e.oldFile)) {
      ::unlink(e.backup.c_str());  // the name was only reserved
    } else if (targetOld) {
      ::unlink(e.backup.c_str());  // a second link; the target was never replaced
    } else if (!targetThere || targetNew) {
      if (::rename(e.backup.c_str(), e.target.c_str()) == 0) done.putBack.push_back(e.target);
      else done.kept.emplace_back(e.target, e.backup);
    } else {
      // Someone has written the target since: his file stays, and so does the old one.
      const std::string kept = keptName(e.target);
      done.kept.emplace_back(e.target, ::rename(e.backup.c_str(), kept.c_str()) == 0 ? kept : e.backup);
    }
  } else if (e.backup.empty() && targetNew) {
    if (::unlink(e.target.c_str()) == 0) done.removed.push_back(e.target);
  }
  if (::lstat(e.temporary.c_str(), &n) == 0 && holds(n, e.newFile)) ::unlink(e.temporary.c_str());
}

// One target of a commit that was made before its process was killed: the
// old file's second name and the reserved names go, the target stays.
void dropLeftovers(const JournalEntry& e) {
  struct stat b {}, t {}, n {};
  if (!e.backup.empty() && ::lstat(e.backup.c_str(), &b) == 0 &&
      !(::lstat(e.target.c_str(), &t) != 0 && holds(b, e.oldFile)))
    ::unlink(e.backup.c_str());
  if (::lstat(e.temporary.c_str(), &n) == 0 && holds(n, e.newFile)) ::unlink(e.temporary.c_str());
}

void recoverJournal(const std::string& path, Recovery& done, int depth) {
  std::vector<std::string> journals;
  std::vector<JournalEntry> entries;
  const std::string text = readSmallFile(path);
  bool committed = false;
  if (!parseJournal(text, committed, journals, entries)) {
    // Cut short before its first journal was named, the commit had not
    // begun; anything else under the name is not ours to judge.
    const std::string header(journalHeader, sizeof journalHeader);
    const std::size_t common = std::min(text.size(), header.size());
    if (text.compare(0, common, header, 0, common) == 0) ::unlink(path.c_str());
    return;
  }
  struct stat self {}, primary {};
  if (::lstat(path.c_str(), &self) != 0) return;
  const bool primaryThere = ::lstat(journals[0].c_str(), &primary) == 0;
  if (!primaryThere || primary.st_dev != self.st_dev || primary.st_ino != self.st_ino) {
    // A copy beside other targets. Without its first journal the commit had
    // been made, and the copy is only late in going.
    if (primaryThere && depth == 0) recoverJournal(journals[0], done, 1);
    else ::unlink(path.c_str());
    return;
  }
  // Undone the last first, told in the journal's order.
  const std::size_t firstPutBack = done.putBack.size(), firstRemoved = done.removed.size();
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (committed) dropLeftovers(*it);
    else putBackEntry(*it, done);
  }
  std::reverse(done.putBack.begin() + static_cast<std::ptrdiff_t>(firstPutBack), done.putBack.end());
  std::reverse(done.removed.begin() + static_cast<std::ptrdiff_t>(firstRemoved), done.removed.end());
  // The first journal last: until it goes, a run cut short here can begin again.
  for (std::size_t i = journals.size(); i-- > 0;) ::unlink(journals[i].c_str());
}

}  // namespace

Recovery recoverStaleCommitsBeside(const std::string& host) {
  Recovery done;
  const std::string dirName = directoryOf(host);
  std::vector<std::string> stale;
  if (DIR* dir = ::opendir(dirName.c_str())) {
    const std::string prefix = journalPrefix;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.compare(0, prefix.size(), prefix) != 0 || !leftByEndedRun(name.substr(prefix.size()))) continue;
      const std::string path = directoryPrefix(host) + name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
      stale.push_back(path);
    }
    ::closedir(dir);
  }
  for (const std::string& path : stale) recoverJournal(path, done, 0);
  return done;
}

CommitOutcome replaceTogether(const std::vector<Replacement>& replacements) {
  CommitOutcome outcome;
  if (replacements.empty()) return outcome;
  auto commit = std::make_unique<ActiveCommit>();
  commit->entries.resize(replacements.size());
  std::vector<JournalEntry> records(replacements.size());
  // Before the first rename nothing but this run's own files has changed.
  const auto dropOwnFiles = [&](bool keepJournals) {
    for (const CommitEntry& e : commit->entries)
      if (!e.backup.empty()) {
        bool failed = false;
        for (const auto& [index, kept] : outcome.notPutBack) failed = failed || kept == e.backup;
        if (failed) continue;
        ::unlink(e.backup.c_str());
        forgetRunFile(e.backup);
      }
    // The first journal last: until it goes, the next run can finish the work.
    for (auto it = commit->journals.rbegin(); it != commit->journals.rend(); ++it) {
      if (!keepJournals) ::unlink(it->c_str());
      forgetRunFile(*it);
    }
  };
  const auto failBefore = [&](std::size_t index, const char* step, int error) {
    dropOwnFiles(false);
    outcome.error = error;
    outcome.failed = index;
    outcome.step = step;
    return outcome;
  };

  for (std::size_t i = 0; i < replacements.size(); ++i) {
    CommitEntry& e = commit->entries[i];
    JournalEntry& j = records[i];
    e.target = replacements[i].target;
    e.temporary = replacements[i].temporary;
    j.target = absolutePath(e.target);
    j.temporary = absolutePath(e.temporary);
    struct stat made {}, old {};
    if (::stat(e.temporary.c_str(), &made) != 0) return failBefore(i, "rename", errno);
    j.newFile = stampOf(made);
    if (::lstat(e.target.c_str(), &old) != 0) continue;
    // A directory that took the name meanwhile is not moved aside for a file.
    if (S_ISDIR(old.st_mode)) return failBefore(i, "backup", EISDIR);
    if (const int error = commitStepFault("backup"); error != 0) return failBefore(i, "backup", error);
    const int fd = createRunFileBeside(e.target, e.backup);
    if (fd < 0) return failBefore(i, "backup", errno);
    ::close(fd);
    // A second link keeps the target in place throughout; where the file
    // system has none, the old file moves to this name just before the new
    // one takes its place.
    if (::unlink(e.backup.c_str()) != 0) return failBefore(i, "backup", errno);
    if (const int error = commitStepFault("link"); error != 0) {
      errno = error;
      e.linked = false;
    } else {
      e.linked = ::link(e.target.c_str(), e.backup.c_str()) == 0;
    }
    if (!e.linked && errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK)
      return failBefore(i, "backup", errno);
    j.backup = absolutePath(e.backup);
    j.oldFile = stampOf(old);
  }

  // One journal in each directory of a target, so that the next run on any
  // of them finds it; the first one's state byte is the moment of the commit.
  std::vector<std::string> directories;
  for (const Replacement& r : replacements)
    if (std::find(directories.begin(), directories.end(), directoryPrefix(r.target)) == directories.end())
      directories.push_back(directoryPrefix(r.target));
  std::vector<int> journalFds;
  const auto closeJournals = [&] {
    for (const int fd : journalFds) ::close(fd);
    journalFds.clear();
  };
  for (const std::string& dir : directories) {
    std::string path = dir + journalPrefix + std::to_string(::getpid()) + "-XXXXXX";
    int fd = -1;
    {
      SignalsHeld held;
      fd = ::mkostemp(path.data(), O_CLOEXEC);
      if (fd >= 0) {
        registerRunFileHeld(path);
        commit->journals.push_back(path);
      }
    }
    if (fd < 0) {
      const int error = errno;
      closeJournals();
      return failBefore(0, "journal", error);
    }
    journalFds.push_back(fd);
  }
  std::vector<std::string> absoluteJournals;
  for (const std::string& journal : commit->journals) absoluteJournals.push_back(absolutePath(journal));
  const std::string text = journalText(absoluteJournals, records);
  int journalError = commitStepFault("journal");
  for (const int fd : journalFds)
    if (journalError == 0 && !writeWhole(fd, text)) journalError = errno != 0 ? errno : EIO;
  for (std::size_t k = 1; k < journalFds.size(); ++k)
    if (::close(journalFds[k]) != 0 && journalError == 0) journalError = errno;
  journalFds.resize(1);
  if (journalError != 0) {
    closeJournals();
    return failBefore(0, "journal", journalError);
  }

  {
    SignalsHeld held;
    activeCommit = commit.get();
  }
  const auto failAfter = [&](std::size_t index, int error) {
    closeJournals();
    std::vector<std::size_t> notBack;
    notBack.reserve(commit->entries.size());  // the roll-back itself must not allocate
    {
      SignalsHeld held;
      activeCommit = nullptr;
      rollBack(*commit, &notBack);
    }
    for (const std::size_t k : notBack) outcome.notPutBack.emplace_back(k, commit->entries[k].backup);
    outcome.anyRenamed = std::any_of(commit->entries.begin(), commit->entries.end(),
                                     [](const CommitEntry& e) { return e.state != 0; });
    dropOwnFiles(!notBack.empty());
    outcome.error = error;
    outcome.failed = index;
    outcome.step = "rename";
    return outcome;
  };
  for (std::size_t i = 0; i < commit->entries.size(); ++i) {
    CommitEntry& e = commit->entries[i];
    if (!e.backup.empty() && !e.linked) {
      SignalsHeld held;
      if (::rename(e.target.c_str(), e.backup.c_str()) != 0) return failAfter(i, errno);
      e.state = 1;
    }
    // After the old file has moved aside, if it had to: the test seam then
    // reaches the one moment a target has no file at all.
    if (const int error = commitStepFault("rename"); error != 0) return failAfter(i, error);
    SignalsHeld held;
    if (::rename(e.temporary.c_str(), e.target.c_str()) != 0) return failAfter(i, errno);
    e.state = 2;
  }
  {
    SignalsHeld held;
    if (::pwrite(journalFds[0], &committedState, 1, stateOffset) != 1) {
      const int error = errno != 0 ? errno : EIO;
      return failAfter(commit->entries.size() - 1, error);
    }
    commit->committed = 1;
  }
  closeJournals();
  commitStepFault("committed");
  {
    SignalsHeld held;
    activeCommit = nullptr;
  }
  dropOwnFiles(false);
  return outcome;
}

std::vector<std::string> removeStaleRunFilesBeside(const std::string& host) {
  std::vector<std::string> removed;
  DIR* dir = ::opendir(directoryOf(host).c_str());
  if (dir == nullptr) return removed;
  // Every target's files, not only host's: a run killed while it wrote or
  // replaced several targets left files beside each, and the next run may
  // write only one of them. A journal in the directory is put back first
  // (recoverStaleCommitsBeside), so nothing left here is needed any more.
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    const std::size_t mark = name.rfind(".zelkor-");
    if (name[0] != '.' || mark == 0 || mark == std::string::npos) continue;
    if (!leftByEndedRun(name.substr(mark + 8))) continue;
    const std::string path = directoryPrefix(host) + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Another user's file is not ours to judge.
    if (st.st_uid != ::geteuid()) continue;
    if (::unlink(path.c_str()) == 0) removed.push_back(path);
  }
  ::closedir(dir);
  return removed;
}
