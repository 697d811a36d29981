#include "batch/image_files.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <stdexcept>

#include "batch/command_run.h"
#include "batch/input_file.h"
#include "batch/options.h"
#include "batch/output_file.h"

namespace {

// A text file spells each byte with two digits and a few more for its record.
uint64_t inputLimit(ImageFormat format) {
  const uint64_t image = commandInputLimit();
  return format == ImageFormat::binary ? image : 4 * image;
}

std::optional<ImageFormat> namedFormat(const std::string& text, const char* option) {
  if (text.empty()) return std::nullopt;
  if (const auto format = formatNamed(text)) return format;
  throw UsageError{std::string(option) + " must be binary, ihex or srec, not \"" + text + "\""};
}

}  // namespace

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
    if (!parseAddressText(offset, value) || value >= (uint64_t{1} << 32))
      throw UsageError{"--offset must be an address below 4 GiB (e.g. 0x8000), not \"" + offset + "\""};
    options.layout.offset = value;
  }
  if (!fill.empty()) {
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
  std::vector<uint8_t> bytes = readWholeInput(file, inputLimit(format));
  if (image.format == ImageFormat::binary) {
    image.bytes = std::move(bytes);
    return image;
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  try {
    image.bytes = image.format == ImageFormat::intelHex ? readIntelHex(text, options.layout)
                                                        : readSRecords(text, options.layout);
  } catch (const FormatError& e) {
    throw FileError(image.name + ":" + std::to_string(e.line) + ": " + e.what() + " (reading it as " +
                    formatName(image.format) + ")");
  }
  return image;
}

void writeImageFile(OutputFile& target, std::span<const uint8_t> image, ImageFormat format,
                    const ImageFileOptions& options) {
  if (format == ImageFormat::binary) {
    target.write(image.data(), image.size());
    return;
  }
  const uint64_t offset = options.layout.offset.value_or(0);
  std::string text;
  try {
    text = format == ImageFormat::intelHex ? writeIntelHex(image, offset) : writeSRecords(image, offset);
  } catch (const std::invalid_argument& e) {
    throw UsageError{"cannot write " + target.name() + ": " + e.what() + "; give a lower --offset"};
  }
  target.write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}
