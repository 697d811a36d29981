#pragma once
// Files that exist only for the length of a conversion: the intermediates a
// run creates and the new target written beside the old one. Whatever way the
// program leaves (a runtime error, Ctrl-C, a terminating or crash signal),
// none of them may stay behind.

#include <string_view>

// Host names (as given to the system). At most a handful at a time; the
// names are kept in fixed storage so that a signal handler can read them.
void registerRunFile(std::string_view hostName);
void forgetRunFile(std::string_view hostName);
// Unlinks every registered file and forgets them. Async-signal-safe: the
// console's signal handlers and its exit path call it.
void removeRunFilesNow() noexcept;
