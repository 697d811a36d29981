#pragma once
// The one reader of whole inputs. A file with a size is read into a buffer
// of that size; a stream grows its buffer only up to the running command's
// limit, so that /dev/zero or an endless pipe costs no more memory than the
// largest input the command could use.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class InputFile;

// An input longer than the caller can hold: it was read only that far.
struct InputTooLarge {
  std::string name;  // as shown
  uint64_t limit;
  std::optional<uint64_t> size;  // a file's own size, when it has one
  // "has 2097152 bytes", or for a stream "has more; it was not read to its end".
  std::string has() const;
};

// The largest input the running command takes, in bytes; the runner sets it
// from the command's row before the command reads anything.
uint64_t commandInputLimit();
void setCommandInputLimit(uint64_t bytes);

// The whole of an input, at most limit bytes; a longer one throws
// InputTooLarge without being read to its end. Throws FileError.
std::vector<uint8_t> readWholeInput(InputFile& file, uint64_t limit);
// The same by name ("-": standard input); name gets its display name.
std::vector<uint8_t> readWholeInput(const std::string& path, uint64_t limit, std::string& name);

// A zero-filled buffer; a large one on huge pages where the system gives
// them on request (Linux's transparent huge pages in "madvise" mode), which
// makes its first touch about ten times cheaper than on 4 KiB pages.
std::vector<uint8_t> largeBuffer(std::size_t size);
