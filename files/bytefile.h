#pragma once
// Byte files with one-byte records, on POSIX, in the manner the program's
// stages and dialogs expect of them: bind a name, open for reading, create
// (or empty) for writing, read and write one byte, test for the end, measure,
// close, erase.
//
// Names are code page 866 bytes as the keyboard delivered them. The host sees
// the name up to its first zero byte, converted to UTF-8. A name that is empty
// there stands for standard input when opened and standard output when
// created; closing such a file leaves the stream open.
//
// Two kinds of call: the "try" operations return 0 or a DOS error number and
// leave the file closed on failure; every other operation ends the program
// with "Runtime error N at SSSS:OOOO." on failure, naming the caller's place.
// Reads and writes go through a buffer; what was written before a failure, or
// before the program ends for any reason, reaches the file.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "files/runtime_error.h"

struct ByteFile {
  std::string name;          // as bound, code page 866 bytes
  int fd = -1;               // -1 while closed
  bool standardStream = false;
  bool writing = false;
  bool createdByProbe = false;  // set by tryProbeWritable when it made the file
  std::vector<uint8_t> buffer;
  std::size_t bufferPos = 0;    // next byte to read, or bytes pending to write
  std::size_t bufferLen = 0;    // bytes held for reading
  bool hostEnd = false;         // the host reported end of input
  ByteFile() = default;
  ByteFile(const ByteFile&) = delete;
  ByteFile& operator=(const ByteFile&) = delete;
  ~ByteFile();
};

// The host's name for a program name: up to the first zero byte, in UTF-8.
std::string hostFileName(std::string_view name);

void assignFile(ByteFile& f, std::string_view name);

// Tested operations. Existing files are opened for reading only.
int tryOpenForReading(ByteFile& f);
// Proves that the bound name can be written without changing an existing file:
// opens it for writing without emptying it, or creates it when it does not
// exist (then createdByProbe is set). Refuses directories. An empty name
// passes as standard output unless that is the terminal.
int tryProbeWritable(ByteFile& f);

// Checked operations.
enum class CreateMode { followLinks, noFollow };
void openForReading(ByteFile& f, CodePlace place);
void createForWriting(ByteFile& f, CodePlace place, CreateMode mode = CreateMode::followLinks);
bool atEnd(ByteFile& f, CodePlace place);
uint8_t readByte(ByteFile& f, CodePlace place);
void writeByte(ByteFile& f, uint8_t value, CodePlace place);
int32_t fileSize(ByteFile& f, CodePlace place);
void closeFile(ByteFile& f, CodePlace place);
// Erases the file of the bound name; an empty host name erases nothing.
void eraseFile(ByteFile& f, CodePlace place);

// True when the two names denote the same file: same device and inode where
// both exist, the same host name (lexically normalised) otherwise. Empty names
// (the standard streams) are never the same as each other.
bool sameFile(std::string_view a, std::string_view b);

// Pushes pending output of every open file to the host. Runs at exit too.
void flushAllFiles();
