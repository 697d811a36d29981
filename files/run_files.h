#pragma once
// Files that exist only for the length of a conversion: the intermediates a
// run creates and the new target written beside the old one. Whatever way the
// program leaves (a runtime error, Ctrl-C, a terminating or crash signal),
// none of them may stay behind.

#include <sys/types.h>

#include <string>
#include <string_view>

// Host names (as given to the system). At most a handful at a time; the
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
// cp does; the end need not exist yet. A loop is left unresolved for the
// open or stat that follows to report.
std::string resolveLinks(std::string host);
// Creates ".BASE.zelkor-XXXXXX" beside host and registers it as a run file
// in one step, so that no signal can come between the two. The descriptor,
// or -1 with errno set.
int createRunFileBeside(const std::string& host, std::string& created);
// The permission bits a newly made file gets: 0666 less the umask.
mode_t newFileMode();
