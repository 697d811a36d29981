#pragma once
// The batch mode's files: the source read in blocks, the target replaced
// whole. A regular target (or a name not yet taken) is written beside itself
// under a hidden temporary name and renamed into place only when complete;
// a link is followed first, so the file it names is replaced, not the link;
// the permission bits of a file replaced are kept. Standard output, devices
// and FIFOs are written directly. A temporary file is removed on every way
// out: an error, the object's end without commit, and SIGINT, SIGTERM or
// SIGHUP once installCleanupSignals has run.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch/file_identity.h"

// A file that cannot be read or written; what() names it with the system's reason.
struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A name as messages and summaries show it: control characters (ESC and the
// like, C1 controls in UTF-8) as \xNN or \u00NN, so that no
// name can move the cursor or recolour the user's terminal.
std::string escapedName(const std::string& name);
// "standard input" / "standard output" for "-", else the escaped path.
std::string inputDisplayName(const std::string& path);
std::string outputDisplayName(const std::string& path);

class InputFile {
 public:
  // "-" is standard input. Throws FileError.
  explicit InputFile(const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  // Up to room bytes; 0 at the end. Throws FileError.
  std::size_t read(uint8_t* buffer, std::size_t room);
  const std::string& name() const { return displayName; }
  // The size of a regular file, measured at the open.
  std::optional<uint64_t> size() const { return measured; }
  const FileIdentity& identity() const { return id; }

 private:
  int fd = -1;
  bool ownFd = false;
  std::string displayName;
  std::optional<uint64_t> measured;
  FileIdentity id;
};

class OutputFile {
 public:
  // "-" is standard output. Throws FileError.
  explicit OutputFile(const std::string& path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  void write(const uint8_t* bytes, std::size_t count);
  // Puts a complete result in place. Throws FileError.
  void commit();
  // Drops the temporary file, if any; the target stays as it was.
  void abandon();
  const std::string& name() const { return displayName; }

  // Closes a complete file before it takes its place, so that a run with
  // many targets need not hold them all open; on failure the temporary file
  // goes. Throws FileError.
  void finish();

  // Puts several complete results in place together (files/run_files'
  // replaceTogether): when one of them cannot be, none is (those already
  // renamed get their old files back) and no temporary file stays; at every
  // instant a signal leaves every old file or every new one. Outputs
  // written directly (standard output, devices, FIFOs) have their bytes
  // already and only close here. Throws FileError, saying what became of
  // the other targets.
  static void commitTogether(std::span<OutputFile* const> files);

 private:
  // While any output is open, the directories already searched for what
  // ended runs left; a split to thousands of targets reads its directory
  // once, not once a target. Nothing new can be left there meanwhile, as
  // the processes that leave it have ended; the note goes with the last
  // output, so that a later command (or test) in a directory that reuses an
  // inode looks again.
  struct LookedIn {
    LookedIn();
    ~LookedIn();
    LookedIn(const LookedIn&) = delete;
    LookedIn& operator=(const LookedIn&) = delete;
    // Whether dir was searched already; notes it if not.
    static bool before(const std::string& dir);
  };
  LookedIn lookedIn;
  int fd = -1;
  bool ownFd = false;
  std::string displayName;
  std::string finalPath;      // after its links
  std::string temporaryPath;  // empty when written directly
};

// Removes the temporary files of unfinished OutputFiles on SIGINT, SIGTERM,
// SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF and SIGXCPU,
// then ends the process with status 128 + N (by the same signal, but for the
// two whose default is a core dump). SIGPIPE and SIGXFSZ are ignored, so a
// closed pipe or the file size limit shows as a write error.
void installCleanupSignals();
