#pragma once
// Images in the files programmers read and write, for every batch command:
// raw binary, Intel HEX or S-records, the format from --from/--to, else the
// name's extension, else binary (a standard stream is binary unless named).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/formats.h"

namespace CLI {
class App;
}
class OutputFile;

// What --from, --to, --offset and --fill say.
struct ImageFileOptions {
  std::optional<ImageFormat> from;
  std::optional<ImageFormat> to;
  ImageLayout layout;
};

// The options' texts as CLI11 fills them in, turned into ImageFileOptions.
struct ImageOptionTexts {
  std::string from, to, offset, fill;
  // Adds --from and --offset/--fill always, --to when the command writes images.
  void addTo(CLI::App& app, bool writes);
  // Throws UsageError for a value that is no format, address or byte.
  ImageFileOptions resolve() const;
};

ImageFormat inputFormatOf(const std::string& path, const ImageFileOptions& options);
ImageFormat outputFormatOf(const std::string& path, const ImageFileOptions& options);

struct LoadedImage {
  std::vector<uint8_t> bytes;
  std::string name;  // as the messages show it
  ImageFormat format = ImageFormat::binary;
};

// The whole image of a file ("-" standard input). Throws FileError for a file
// that cannot be read, and for a text file that is not well formed, then
// naming the file and the line ("dump.hex:12: bad checksum ..."); a text
// file's warnings go to standard error the same way.
LoadedImage readImageFile(const std::string& path, const ImageFileOptions& options);
// The same from a file already open, in the format given.
class InputFile;
LoadedImage readImageFile(InputFile& file, ImageFormat format, const ImageFileOptions& options);
// The image in the format into the target (not committed). An image that
// does not fit the format's addresses at the offset is wrong usage.
void writeImageFile(OutputFile& target, std::span<const uint8_t> image, ImageFormat format,
                    const ImageFileOptions& options);

// A zero-filled buffer; a large one on huge pages where the system gives
// them on request (Linux's transparent huge pages in "madvise" mode), which
// makes its first touch about ten times cheaper than on 4 KiB pages.
std::vector<uint8_t> largeBuffer(std::size_t size);

// A whole decimal number or 0x and hexadecimal digits, with a K or M suffix
// when sizeSuffixes (K = 1024 bytes).
bool parseAddressText(const std::string& text, uint64_t& value, bool sizeSuffixes = false);
