#pragma once
// No two of the files a run reads or writes may be one file: a settings file
// saved over the source, a target that is the reference, standard input read
// as both the settings and the image. Every command lists its files before
// it opens any of them, and a collision is wrong usage (status 2) naming
// both roles, found before anything is read or written.
//
// A command calls it once its arguments are parsed, e.g.
//
//   checkFileRoles({{"source file", source, FileUse::reads},
//                   {"--maps file", maps, FileUse::reads},
//                   {"target file", target, FileUse::writes}});
//
// listing only the files the run uses ("-": standard input for a file it
// reads, standard output for one it writes), and requireFileName for each
// option that names a file, so that `--maps ""` is refused rather than
// ignored.

#include <string>
#include <vector>

#include "batch/file_identity.h"

struct FileRole {
  std::string role;  // as messages name it: "source file", "REFERENCE image"
  std::string name;  // as given on the command line
  FileUse use;
};

// Throws UsageError when two roles name the same file: by device and inode
// where the file exists (links and hard links seen through, the standard
// streams by what they are open on), by where it would be made otherwise.
// Standard input can serve one role only; standard output too. Character
// devices (/dev/null, /dev/zero) hold nothing to lose and never collide.
void checkFileRoles(const std::vector<FileRole>& roles);

// Throws UsageError naming the first file written that exists as a regular
// file, unless force (-f): a dump read from a dying chip may be the only one.
// Standard output, devices and FIFOs take the bytes as they come and are
// never refused.
void refuseExistingTargets(const std::vector<FileRole>& roles, bool force);

// Throws UsageError when an option that was given (count > 0) names no file.
void requireFileName(const char* option, std::size_t count, const std::string& name);
