/*
 * Turns the texts of the image options into settings, and moves whole images between memory and
 * files in raw binary or one of two text formats. A command registers the options with addTo,
 * parses its arguments and then calls resolve, whose result steers both the choice of format and
 * the layout. Reading by path opens the file, picks the format and passes both to the overload for
 * an open file. A malformed text file ends as a FileError, a bad option or an image that does not
 * fit its addresses as a UsageError.
 */
#include "batch/image_files.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <stdexcept>

#include "batch/command_run.h"
#include "batch/input_file.h"
#include "batch/options.h"
#include "batch/output_file.h"

namespace {


// Empty text means the option was not given and yields no format, which leaves the choice to the
// file's name. The option's name is passed in only for the message.
std::optional<ImageFormat> namedFormat(const std::string& text, const char* option) {
  if (text.empty()) return std::nullopt;
  if (const auto format = formatNamed(text)) return format;
  throw UsageError{std::string(option) + " must be binary, ihex or srec, not \"" + text + "\""};
}

}  // namespace

// CLI11 keeps references to these fields and fills them while parsing, so this object must outlive
// the parse. Where --to is not offered, its text stays empty and resolve gives no output format.
void ImageOptionTexts::addTo(CLI::App& app, bool writes) {
  app.add_option("--from", from);
  if (writes) app.add_option("--to", to);
  app.add_option("--offset", offset);
  app.add_option("--fill", fill);
}

ImageFileOptions ImageOptionTexts::resolve() const {
  ImageFileOptions options;
  options.from = namedFormat(from, "--from");
  options.to = namedFormat(to, "--to");
  if (!offset.empty()) {
    uint64_t value = 0;
    // The bound is computed in 64 bits, as 1 << 32 does not fit in 32; 0xFFFFFFFF is the last
    // address accepted.
    if (!parseAddressText(offset, value) || value >= (uint64_t{1} << 32))
      throw UsageError{"--offset must be an address below 4 GiB (e.g. 0x8000), not \"" + offset + "\""};
    options.layout.offset = value;
  }
  if (!fill.empty()) {
    // The prefix is optional, so it is cut off here and put back for parseAddressText: "10"
    // becomes "0x10" and means 16, not ten. At most two digits pass, so the value fits a byte.
    std::string digits = fill;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits = digits.substr(2);
    uint64_t value = 0;
    if (digits.size() > 2 || !parseAddressText("0x" + digits, value))
      throw UsageError{"--fill must be one byte in hexadecimal (e.g. FF or 00), not \"" + fill + "\""};
    options.layout.fill = static_cast<uint8_t>(value);
  }
  return options;
}

ImageFormat inputFormatOf(const std::string& path, const ImageFileOptions& options) {
  if (options.from) return *options.from;
  if (path == "-") return ImageFormat::binary;
  return formatOfExtension(path).value_or(ImageFormat::binary);
}

ImageFormat outputFormatOf(const std::string& path, const ImageFileOptions& options) {
  if (options.to) return *options.to;
  if (path == "-") return ImageFormat::binary;
  return formatOfExtension(path).value_or(ImageFormat::binary);
}

LoadedImage readImageFile(const std::string& path, const ImageFileOptions& options) {
  InputFile file(path);
  return readImageFile(file, inputFormatOf(path, options), options);
}

LoadedImage readImageFile(InputFile& file, ImageFormat format, const ImageFileOptions& options) {
  LoadedImage image;
  image.format = format;
  image.name = file.name();
  // Raw bytes carry no addresses, so the offset and fill of the layout play no part here.
  if (image.format == ImageFormat::binary) {
    image.bytes = readWholeInput(file, commandInputLimit());
    return image;
  }
  // A text file goes into the image as it is read: memory follows the
  // image, and a stream that is not the format stops at its first line.
  const auto where = [&](std::size_t line) { return image.name + ":" + std::to_string(line) + ": "; };
  // Warnings are shown only once the whole file has been read and its size accepted; a file that
  // fails gives just its error.
  try {
    TextImageReader reader(image.format, options.layout);
    std::vector<char> piece(std::size_t{1} << 16);
    while (const std::size_t got = file.read(reinterpret_cast<uint8_t*>(piece.data()), piece.size()))
      reader.read(std::string_view(piece.data(), got));
    image.bytes = reader.finish();
    // The reader stops at its own 2 GiB; a command that takes less refuses
    // the image as it would refuse the same bytes raw.
    if (image.bytes.size() > commandInputLimit()) throw InputTooLarge{image.name, commandInputLimit(), image.bytes.size()};
    for (const FormatWarning& warning : reader.warnings()) sayNote(where(warning.line) + "warning: " + warning.text);
  } catch (const FormatError& e) {
    throw FileError(where(e.line) + e.what() + " (reading it as " + formatName(image.format) + ")");
  }
  return image;
}

void writeImageFile(OutputFile& target, std::span<const uint8_t> image, ImageFormat format,
                    const ImageFileOptions& options) {
  if (format == ImageFormat::binary) {
    target.write(image.data(), image.size());
    return;
  }
  // Without --offset the image's first byte gets address 0.
  const uint64_t offset = options.layout.offset.value_or(0);
  const TextSink sink = [&](std::string_view piece) {
    target.write(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
  };
  // The writers refuse an image that runs past the format's addresses, for example 64 KiB at
  // 0xFFFF8000, which would need more than 32 bits.
  try {
    if (format == ImageFormat::intelHex)
      writeIntelHex(image, offset, sink);
    else
      writeSRecords(image, offset, sink);
  } catch (const std::invalid_argument& e) {
    throw UsageError{"cannot write " + target.name() + ": " + e.what() + "; give a lower --offset"};
  }
}
