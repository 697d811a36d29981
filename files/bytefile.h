#pragma once
// Byte files with one-byte records, on POSIX, in the manner the program's
// stages and dialogs expect of them: bind a name, open for reading, create
// (or empty) for writing, read and write one byte, test for the end, measure,
// close, erase.
//
// Names are code page 866 bytes as the keyboard delivered them. The host sees
// the name up to its first zero byte, converted to UTF-8. A name that is empty
// there stands for standard input when opened and standard output when
// created; closing such a file leaves the stream open. When that stream is a
// terminal it is never used: standard input then reads as empty (the user's
// keys belong to the console), and standard output cannot be created.
//
// Two kinds of call: the "try" operations return 0 or a DOS error number and
// leave the file closed on failure; every other operation ends the program
// with "Runtime error N at SSSS:OOOO." on failure, naming the caller's place.
// Reads and writes go through a buffer; what was written before a failure, or
// before the program ends for any reason, reaches the file.
//
// Existing files are opened for reading only, so a read-only image is a
// usable source.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "files/fault.h"

struct ByteFile {
  std::string name;          // as bound, code page 866 bytes
  int fd = -1;               // -1 while closed
  bool standardStream = false;
  bool writing = false;
  bool createdByProbe = false;  // set by tryProbeWritable when it made the file
  std::vector<uint8_t> buffer;
  std::size_t bufferPos = 0;    // next byte to read, or bytes pending to write
  std::size_t bufferLen = 0;    // bytes held for reading; 0 while writing
  std::size_t writeLimit = 0;   // room for pending output; 0 unless writing
  bool hostEnd = false;         // the host reported end of input
  bool regular = false;         // a regular file: reads and writes never wait
  uint64_t written = 0;         // bytes handed to the host since the file was made
  // A target written beside the file it replaces: the new file's host name
  // and the name it takes once the whole conversion has succeeded.
  std::string replacement;
  std::string replaces;
  ByteFile() = default;
  ByteFile(const ByteFile&) = delete;
  ByteFile& operator=(const ByteFile&) = delete;
  // An open file is flushed as well as possible and closed, without a message.
  ~ByteFile();
};

// The host's name for a program name: up to the first zero byte, in UTF-8.
std::string hostFileName(std::string_view name);

// Binds a name; a file still open is closed first, its output flushed as far
// as the host takes it.
void assignFile(ByteFile& f, std::string_view name);

// Tested operations. An open file is closed first. Existing files are opened
// for reading only; a directory is refused.
int tryOpenForReading(ByteFile& f);
// Proves that the bound name can be written without changing an existing file:
// opens it for writing without emptying it, or creates it when it does not
// exist (then createdByProbe is set). Refuses directories. An empty name
// passes as standard output unless that is the terminal.
int tryProbeWritable(ByteFile& f);

// Checked operations.
//   followLinks  create or empty the file the name leads to
//   noFollow     the same, but a name that is a symbolic link is refused
//   exclusive    the file must not exist yet (no link followed); it is one of
//                the run's own files and is removed on every way out until
//                it is erased
//   replaceWhole a new file beside the one the name leads to (through any
//                links, as cp would), which takes its place only through
//                commitReplacement; until then the old file stays as it was.
//                Standard output, devices and FIFOs are written directly.
// Outputs never wait to be opened: a FIFO without a reader is refused, and so
// is a terminal (binary data would wreck it).
enum class CreateMode { followLinks, noFollow, exclusive, replaceWhole };
void openForReading(ByteFile& f, CodePlace place);
// noFollow refuses a name that is a symbolic link instead of writing where it points.
void createForWriting(ByteFile& f, CodePlace place, CreateMode mode = CreateMode::followLinks);
// atEnd, readByte and writeByte are below, inline.
// Regular files: their size (a file open for writing is flushed first).
// Pipes, devices and a terminal standard input: 0, and nothing is consumed.
int32_t fileSize(ByteFile& f, CodePlace place);
void closeFile(ByteFile& f, CodePlace place);
// Moves a closed replaceWhole file into the place of the file it replaces,
// keeping the old file's permission bits. Does nothing for a file written
// directly.
void commitReplacement(ByteFile& f, CodePlace place);
// Removes a replaceWhole file that will not be committed (the file is closed
// first, its output dropped).
void abandonReplacement(ByteFile& f);
// Erases the file of the bound name; an empty host name erases nothing.
void eraseFile(ByteFile& f, CodePlace place);

// The size of the regular file a name leads to, or -1 for anything else
// (missing, a pipe, a device, standard input that is not a regular file).
int64_t regularFileSize(std::string_view name);
// True when the name stands for standard input while that is a terminal: the
// empty host name, or one such as /dev/stdin that leads to the same device.
bool readsTerminalInput(std::string_view name);
// True when something (a file, a link, even a dangling one) has this name.
bool nameTaken(std::string_view name);

// True when the two names denote the same file: same device and inode where
// both exist, the same host name (lexically normalised) otherwise. Empty names
// (the standard streams) are never the same as each other.
bool sameFile(std::string_view a, std::string_view b);

// Called while a read or a write waits on its file (at least every 50 ms)
// and whenever a buffer is refilled or flushed, so that long or stalled file
// work still answers Ctrl-C and signals. It may end the program. The console
// backend sets it; without one, nothing is called.
using FileServiceHook = void (*)();
void setFileServiceHook(FileServiceHook hook);

// Test seam: the k-th (from 1) host operation of the kind from now on fails
// with the given errno instead of being made; k = 0 cancels. The buffer size
// can be made small so that a short file takes several reads and writes.
enum class FileOperation { read, write, create, rename };
void injectFileFault(FileOperation operation, int k, int hostErrno);
// How many operations of the kind have been asked of the host so far.
uint64_t fileOperationCount(FileOperation operation);
void setFileBufferSize(std::size_t bytes);  // 0: the normal size

// Pushes pending output of every open file to the host, ignoring failures
// (the callers are on their way out). Registered with atexit on the first open.
void flushAllFiles();

// The slow halves of atEnd, readByte and writeByte: refill or flush the buffer, or
// report why the file cannot be read or written.
bool atEndRefill(ByteFile& f, CodePlace place);
uint8_t readByteRefill(ByteFile& f, CodePlace place);
void writeByteFlush(ByteFile& f, uint8_t value, CodePlace place);

// The stages move every byte through these, so the common case is a buffer
// index check and nothing more. (A file open for writing, or closed, holds
// no bytes to read and always takes the slow half.)
inline bool atEnd(ByteFile& f, CodePlace place) {
  if (f.bufferPos < f.bufferLen) return false;
  return atEndRefill(f, place);
}

inline uint8_t readByte(ByteFile& f, CodePlace place) {
  if (f.bufferPos < f.bufferLen) return f.buffer[f.bufferPos++];
  return readByteRefill(f, place);
}

inline void writeByte(ByteFile& f, uint8_t value, CodePlace place) {
  if (f.bufferPos < f.writeLimit) {
    f.buffer[f.bufferPos++] = value;
    return;
  }
  writeByteFlush(f, value, place);
}
