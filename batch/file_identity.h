#pragma once
// Which file a name on the command line stands for: the one answer that the
// check of a run's files, the source's guard against being its own target
// and the refusal to replace a file without -f all ask.

#include <sys/types.h>

#include <string>

// What a file is for the run: read from ("-": standard input) or written
// ("-": standard output).
// updates: a file the command keeps up to date from run to run (identify's
// index), written like a target but never refused for existing.
enum class FileUse { reads, writes, updates };

// Links are followed; a standard stream is what it is open on.
struct FileIdentity {
  bool exists = false;
  bool regular = false;
  bool characterDevice = false;  // /dev/null, /dev/zero: holds nothing to lose
  dev_t device = 0;
  ino_t inode = 0;
  std::string plannedPath;  // when it does not exist: where a writer would make it
};

struct stat;
FileIdentity identityOfStat(const struct stat& st);
FileIdentity identityOf(const std::string& name, FileUse use);
// The file a target name stands for.
inline FileIdentity outputIdentity(const std::string& path) { return identityOf(path, FileUse::writes); }
// One file behind two names: the same inode of a file that exists (never a
// character device), or the same place for two that do not yet.
bool sameFile(const FileIdentity& a, const FileIdentity& b);
