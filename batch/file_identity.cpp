/*
 * Turns a name into something two names can be compared by: device and inode when the file is
 * found, otherwise the normalized path where it would be created. Named files and standard streams
 * both pass through identityOfStat, and sameFile compares the results.
 */
#include "batch/file_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "files/run_files.h"

FileIdentity identityOfStat(const struct stat& st) {
  FileIdentity id;
  id.exists = true;
  id.regular = S_ISREG(st.st_mode);
  id.characterDevice = S_ISCHR(st.st_mode);
  id.device = st.st_dev;
  id.inode = st.st_ino;
  return id;
}

FileIdentity identityOf(const std::string& name, FileUse use) {
  struct stat st {};
  if (name == "-") {
    // fstat asks what the descriptor is open on, so input redirected from a file matches that
    // file's own name.
    if (fstat(use == FileUse::reads ? STDIN_FILENO : STDOUT_FILENO, &st) == 0) return identityOfStat(st);
    return {};
  }
  if (stat(name.c_str(), &st) == 0) return identityOfStat(st);
  // Not made yet (or a dangling link): where the writer would make it.
  FileIdentity id;
  std::string resolved;
  if (resolveLinks(name, resolved) != 0) resolved = name;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(resolved, ec);
  const std::filesystem::path normal =
      ec ? std::filesystem::path(resolved) : std::filesystem::weakly_canonical(absolute, ec).lexically_normal();
  id.plannedPath = ec ? resolved : normal.string();
  return id;
}

bool sameFile(const FileIdentity& a, const FileIdentity& b) {
  if (a.exists && b.exists)
    return !a.characterDevice && !b.characterDevice && a.device == b.device && a.inode == b.inode;
  // An empty planned path, as a failed fstat leaves it, matches nothing, not even another empty
  // one.
  if (!a.exists && !b.exists) return !a.plannedPath.empty() && a.plannedPath == b.plannedPath;
  return false;
}
