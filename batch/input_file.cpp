#include "batch/input_file.h"

#include <sys/mman.h>

#include <algorithm>
#include <optional>

#include "batch/output_file.h"

namespace {

// Until a command says otherwise, the largest image of all: 2^30 words of two bytes.
uint64_t inputLimit = uint64_t{1} << 31;

// A stream grows by this much at a time inside memory reserved up to its
// limit: what is touched is what was read, and nothing is copied to grow.
constexpr std::size_t streamStep = std::size_t{1} << 20;

// Reads into bytes from have on until it is full or the input ends.
std::size_t fill(InputFile& file, std::vector<uint8_t>& bytes, std::size_t have) {
  while (have < bytes.size()) {
    const std::size_t got = file.read(bytes.data() + have, bytes.size() - have);
    if (got == 0) break;
    have += got;
  }
  return have;
}

}  // namespace

std::string InputTooLarge::has() const {
  if (size) return "has " + std::to_string(*size) + (*size == 1 ? " byte" : " bytes");
  return "has more; it was not read to its end";
}

uint64_t commandInputLimit() { return inputLimit; }
void setCommandInputLimit(uint64_t bytes) { inputLimit = bytes; }

std::vector<uint8_t> readWholeInput(InputFile& file, uint64_t limit) {
  const std::optional<uint64_t> size = file.size();
  if (size && *size > limit) throw InputTooLarge{file.name(), limit, size};
  // One byte past the size shows a file that grew while it was read.
  std::vector<uint8_t> bytes = largeBuffer(static_cast<std::size_t>(size.value_or(0)) + 1);
  std::size_t have = fill(file, bytes, 0);
  if (have == bytes.size()) {
    // A stream, or a file that grew: the memory is reserved once, up to
    // the limit and a byte, and touched only as far as the input reaches.
    const std::size_t most = static_cast<std::size_t>(limit) + 1;
    bytes.reserve(most);
    while (have == bytes.size() && have < most) {
      bytes.resize(std::min(most, have + streamStep));
      have = fill(file, bytes, have);
    }
    if (have > limit) throw InputTooLarge{file.name(), limit, std::nullopt};
  }
  bytes.resize(have);
  return bytes;
}

std::vector<uint8_t> readWholeInput(const std::string& path, uint64_t limit, std::string& name) {
  InputFile file(path);
  name = file.name();
  return readWholeInput(file, limit);
}

std::vector<uint8_t> largeBuffer(std::size_t size) {
  std::vector<uint8_t> buffer;
  buffer.reserve(size);
  // Only untouched memory can be advised; the zero-filling below is the
  // first touch. The advice covers the buffer's pages whole; the kernel
  // then backs every 2 MiB-aligned stretch of them with one huge page.
  if (size >= (std::size_t{4} << 20)) {
    constexpr uintptr_t page = 4096;
    const auto start = reinterpret_cast<uintptr_t>(buffer.data());
    const uintptr_t first = start & ~(page - 1);
    const uintptr_t end = (start + size + page - 1) & ~(page - 1);
    madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
  }
  buffer.resize(size);
  return buffer;
}
