#pragma once
// Images in the files programmers read and write, for every batch command:
// raw binary, Intel HEX or S-records, the format from --from/--to, else the
// name's extension, else binary (a standard stream is binary unless named).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "batch/input_file.h"
#include "batch/options.h"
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
