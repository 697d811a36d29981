#pragma once
// Files that exist only for the length of a conversion: the intermediates a
// run creates and the new target written beside the old one. Whatever way the
// program leaves (a runtime error, Ctrl-C, a terminating or crash signal),
// none of them may stay behind.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

// Host names (as given to the system). At most 64 at a time; the
// names are kept in fixed storage so that a signal handler can read them.
void registerRunFile(std::string_view hostName);
void forgetRunFile(std::string_view hostName);
// Unlinks every registered file and forgets them. Async-signal-safe: the
// console's signal handlers and its exit path call it.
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
// file of a run still going on. The descriptor, or -1 with errno set (EMFILE
// when 64 run files exist already).
int createRunFileBeside(const std::string& host, std::string& created);
// Removes the files beside host that createRunFileBeside made for the same
// name in processes that no longer run (SIGKILL, a power cut), if they are
// ours to remove; returns the names removed.
std::vector<std::string> removeStaleRunFilesBeside(const std::string& host);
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
