#pragma once
// Files that exist only for the length of a conversion: the intermediates a
// run creates, the new target written beside the old one, and while several
// targets are replaced together the old files' second names and the
// journal. Whatever way the program leaves (a runtime error, Ctrl-C, a
// terminating or crash signal), none of them may stay behind, and no old
// file that a commit cut short had replaced stays replaced.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Host names (as given to the system), as many as a run makes; each is
// registered and forgotten on the thread that owns the cleanup (the others
// start with the signals blocked: files/thread_signals.h), so that a signal
// handler can read the list.
void registerRunFile(std::string_view hostName);
void forgetRunFile(std::string_view hostName);
// Puts back the old files of a commit of several files that is under way
// (replaceTogether), then unlinks every registered file and forgets them.
// Async-signal-safe: the signal handlers and the exit paths call it.
void removeRunFilesNow() noexcept;

// Replacing a file whole: the new content goes into a hidden file beside the
// old one (same directory, so that a rename moves it into place) and takes
// the old file's name only once it is complete.

// Where a host name finally leads, every symbolic link on the way followed as
// cp does; the end need not exist yet. Links are followed only as the kernel
// follows them with fs.protected_symlinks: a link in a sticky, world-writable
// directory (/tmp) only when it belongs to the follower or to the directory's
// owner, so that another user's planted link cannot aim a run at a file that
// user could not write. 0 with the end in resolved, or EACCES for such a link
// and ELOOP past 40 links, as the kernel counts.
int resolveLinks(const std::string& host, std::string& resolved);
// Creates ".BASE.zelkor-PID-XXXXXX" beside host and registers it as a run
// file in one step, so that no signal can come between the two. PID is this
// process's: a file left by a writer killed outright can be told from the
// file of a run still going on. The descriptor, or -1 with errno set.
int createRunFileBeside(const std::string& host, std::string& created);
// Removes the files in host's directory that createRunFileBeside made (for
// any name there) in processes that no longer run (SIGKILL, a crash), if
// they are ours to remove; returns the names removed. Call it after
// recoverStaleCommitsBeside, whose journals may still need some of them.
std::vector<std::string> removeStaleRunFilesBeside(const std::string& host);

// Several new files put in the places of their targets together: at every
// instant until the end either every old file or every new one counts. Each
// old file is first given a second name beside itself (a hard link, or a
// rename just before its place is taken where the file system has no links),
// then a journal of the commit goes beside the targets (one in each of their
// directories), then the new files are renamed into place. One byte of the
// first journal, written once the last new file is in, is the moment of the
// commit: a signal before it puts every old file back (removeRunFilesNow),
// one after it only removes the second names and the journals. A run killed
// outright leaves the journal, by which the next run puts the old files back
// or finishes the commit (recoverStaleCommitsBeside).
struct Replacement {
  std::string target;     // the file replaced, its links already followed
  std::string temporary;  // the complete, closed new file: a run file beside it
};
struct CommitOutcome {
  int error = 0;             // 0: every new file is in its place
  std::size_t failed = 0;    // else the replacement whose step failed,
  const char* step = "";     // "backup", "journal" or "rename",
  bool anyRenamed = false;   // and whether a target had changed before
  // After a failure, targets that hold their new file because the old one
  // could not be put back: the index and the name the old file is kept
  // under (left in place, no longer a run file).
  std::vector<std::pair<std::size_t, std::string>> notPutBack;
};
CommitOutcome replaceTogether(const std::vector<Replacement>& replacements);

// What commits of processes that no longer run (SIGKILL, a crash) left in
// host's directory (and, through their journals, beside their other
// targets): their old files put back and the new files of targets that had
// none removed, or, where the commit had been made, only their second names
// removed; their journals gone either way. A target changed by someone else
// since is left as it is, its old file kept as TARGET.zelkor-old.
struct Recovery {
  std::vector<std::string> putBack;  // targets given their old file again
  std::vector<std::string> removed;  // new files of targets that had none
  std::vector<std::pair<std::string, std::string>> kept;  // target, where its old file stays
};
Recovery recoverStaleCommitsBeside(const std::string& host);
// Whether a rename over the existing file host (st is its stat) would be
// refused: in a sticky directory only the file's owner, the directory's
// owner or root may replace it. EPERM then, else 0.
int replacementRefused(const std::string& host, const struct stat& st);
// Gives the new file fd the owner and group of the file old it replaces, as
// far as the system allows (root: both; anyone: a group he is in). Whether
// each is now the old file's.
struct OwnershipKept {
  bool owner = true;
  bool group = true;
};
OwnershipKept keepOwnerAndGroup(int fd, const struct stat& old);
// The permission bits a newly made file gets: 0666 less the umask.
mode_t newFileMode();
