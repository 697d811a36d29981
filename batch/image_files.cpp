#include "batch/image_files.h"

#include <sys/mman.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <stdexcept>

#include "batch/command_run.h"
#include "batch/output_file.h"

namespace {

// The largest image is 2^30 words of two bytes.
constexpr uint64_t largestImage = uint64_t{1} << 31;

std::vector<uint8_t> readAll(InputFile& file, uint64_t limit) {
  // A regular file is read straight into a buffer of its size; a stream, or
  // a file that grew meanwhile, in growing steps, and one without end is
  // given up past the limit.
  if (file.size().value_or(0) > limit) throw InputTooLarge{file.name(), limit};
  std::vector<uint8_t> bytes = largeBuffer(static_cast<std::size_t>(file.size().value_or(0)) + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == bytes.size()) bytes.resize(have + std::max<std::size_t>(have / 2, std::size_t{1} << 16));
    const std::size_t got = file.read(bytes.data() + have, bytes.size() - have);
    if (got == 0) break;
    have += got;
    if (have > limit) throw InputTooLarge{file.name(), limit};
  }
  bytes.resize(have);
  return bytes;
}

std::optional<ImageFormat> namedFormat(const std::string& text, const char* option) {
  if (text.empty()) return std::nullopt;
  if (const auto format = formatNamed(text)) return format;
  throw UsageError{std::string(option) + " must be binary, ihex or srec, not \"" + text + "\""};
}

}  // namespace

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

bool parseAddressText(const std::string& text, uint64_t& value, bool sizeSuffixes) {
  std::string digits = text;
  uint64_t unit = 1;
  if (sizeSuffixes && !digits.empty()) {
    const char last = digits.back();
    if (last == 'K' || last == 'k') unit = 1024;
    if (last == 'M' || last == 'm') unit = 1024 * 1024;
    if (unit != 1) digits.pop_back();
  }
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits = digits.substr(2);
  }
  if (digits.empty() || digits.size() > 16) return false;
  uint64_t number = 0;
  for (const char c : digits) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return false;
    if (number > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) return false;
    number = number * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  if (number > UINT64_MAX / unit) return false;
  value = number * unit;
  return true;
}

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
  if (image.format == ImageFormat::binary) {
    image.bytes = readAll(file, largestImage);
    return image;
  }
  // A text file goes into the image as it is read: memory follows the
  // image, and a stream that is not the format stops at its first line.
  const auto where = [&](std::size_t line) { return image.name + ":" + std::to_string(line) + ": "; };
  try {
    TextImageReader reader(image.format, options.layout);
    std::vector<char> piece(std::size_t{1} << 16);
    while (const std::size_t got = file.read(reinterpret_cast<uint8_t*>(piece.data()), piece.size()))
      reader.read(std::string_view(piece.data(), got));
    image.bytes = reader.finish();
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
  const uint64_t offset = options.layout.offset.value_or(0);
  const TextSink sink = [&](std::string_view piece) {
    target.write(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
  };
  try {
    if (format == ImageFormat::intelHex)
      writeIntelHex(image, offset, sink);
    else
      writeSRecords(image, offset, sink);
  } catch (const std::invalid_argument& e) {
    throw UsageError{"cannot write " + target.name() + ": " + e.what() + "; give a lower --offset"};
  }
}
