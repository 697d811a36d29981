// Reading the sets: folders walked with std::filesystem, zip archives with
// libzip (its own checks of the central directory and each entry's CRC),
// Intel HEX and S-records with the engine's readers.

#include "identify/sets.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "engine/hashes.h"
#include "identify/dat.h"
#include "identify/zip_library.h"

namespace fs = std::filesystem;

// memberOf loops piece from 0 up to this count, so a new split needs its case here as well as in
// wordWidth, splitCode and allSplits.
int pieceCount(Split split) {
  switch (split) {
    case Split::halves:
    case Split::interleave2w1:
    case Split::interleave2w2:
      return 2;
    case Split::quarters:
    case Split::interleave4w1:
    case Split::interleave4w2:
      return 4;
  }
  // Reached only by a value outside the enumeration.
  return 2;
}

namespace {
// In bytes. Halves and quarters get 1, so splitFits asks nothing more of them than a size their
// piece count divides.
std::size_t wordWidth(Split split) {
  return split == Split::interleave2w2 || split == Split::interleave4w2 ? 2 : 1;
}
bool isInterleave(Split split) { return split != Split::halves && split != Split::quarters; }
}  // namespace

// An interleave of words needs more than equal pieces: 12 bytes can be quartered (unit 4), but
// interleave4w2 has a unit of 4 * 2 = 8 and is refused. The lower bound keeps out the empty image,
// whose remainder is 0 for every unit.
bool splitFits(Split split, std::size_t size) {
  const std::size_t unit = static_cast<std::size_t>(pieceCount(split)) * wordWidth(split);
  return size >= unit && size % unit == 0;
}

// The split must fit the image (splitFits) and piece must lie in 0 to pieceCount - 1. With bytes
// left over, the interleave loop would write past the end of out, which is sized by whole pieces.
std::vector<uint8_t> cutPiece(std::span<const uint8_t> image, Split split, int piece) {
  const std::size_t pieces = static_cast<std::size_t>(pieceCount(split));
  const std::size_t part = image.size() / pieces;
  std::vector<uint8_t> out(part);
  if (!isInterleave(split)) {
    std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(part * static_cast<std::size_t>(piece)), part,
                out.begin());
    return out;
  }
  // One word is taken from each stride. For 8 bytes, interleave2w2 and piece 1, width is 2 and
  // stride 4, so from is 2 and then 6, and the piece holds bytes 2, 3, 6 and 7.
  const std::size_t width = wordWidth(split);
  const std::size_t stride = pieces * width;
  std::size_t at = 0;
  for (std::size_t from = static_cast<std::size_t>(piece) * width; from < image.size(); from += stride)
    for (std::size_t b = 0; b < width; ++b) out[at++] = image[from + b];
  return out;
}

const char* splitCode(Split split) {
  switch (split) {
    case Split::halves: return "halves";
    case Split::quarters: return "quarters";
    case Split::interleave2w1: return "interleave2w1";
    case Split::interleave2w2: return "interleave2w2";
    case Split::interleave4w1: return "interleave4w1";
    case Split::interleave4w2: return "interleave4w2";
  }
  return "";
}

// Sorts a copy, so the histogram stays indexed by byte value. Sorting drops which value had which
// count, and that is all a one-to-one data map changes.
std::array<uint32_t, 256> Invariants::sortedCounts() const {
  std::array<uint32_t, 256> sorted = histogram;
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

Invariants invariantsOf(std::span<const uint8_t> image) {
  Invariants inv;
  for (const uint8_t b : image) ++inv.histogram[b];
  // The set bits are counted once per byte value, not once per byte of the image: if 0x0F occurs
  // 10 times, popcounts[4] grows by 10.
  for (int v = 0; v < 256; ++v) inv.popcounts[static_cast<std::size_t>(std::popcount(static_cast<unsigned>(v)))] +=
      inv.histogram[static_cast<std::size_t>(v)];
  return inv;
}

// Counts of {3, 5} against {4, 4} differ by 1 + 1 = 2, which is one changed byte. For images of
// one size the sum is even; the + 1 rounds up when the sizes differ.
uint64_t invariantDistance(const Invariants& a, const Invariants& b) {
  const auto sa = a.sortedCounts();
  const auto sb = b.sortedCounts();
  uint64_t sum = 0;
  // The counts are unsigned, so the smaller is taken from the larger; the other way round would
  // wrap to a huge number.
  for (std::size_t k = 0; k < sa.size(); ++k) sum += sa[k] > sb[k] ? sa[k] - sb[k] : sb[k] - sa[k];
  // Each changed byte moves one count down and another up.
  return (sum + 1) / 2;
}

namespace {

struct Hashed {
  uint32_t crc;
  std::string sha1;
};

Hashed hashOf(std::span<const uint8_t> bytes) {
  ImageHashes h;
  h.add(bytes.data(), bytes.size());
  Hashed out;
  // The engine gives the CRC as hexadecimal text; members keep it as a number.
  out.crc = static_cast<uint32_t>(std::stoul(h.crc32Hex(), nullptr, 16));
  out.sha1 = h.sha1Hex();
  return out;
}

// The dot is kept, so "SET.ZIP" gives ".zip", and a name without an extension gives an empty
// string.
std::string lowerExtension(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  // Through unsigned char, because tolower is undefined for the negative values a plain char can
  // have.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}


// Looks at the first 64 bytes at most, for a '<' after an optional UTF-8 byte order mark and white
// space. A file that cannot be opened gives no bytes and so false.
bool startsAsXml(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[64] = {};
  in.read(head, sizeof head);
  const std::streamsize got = in.gcount();
  std::streamsize at = 0;
  if (got >= 3 && static_cast<unsigned char>(head[0]) == 0xEF && static_cast<unsigned char>(head[1]) == 0xBB &&
      static_cast<unsigned char>(head[2]) == 0xBF)
    at = 3;
  while (at < got && std::isspace(static_cast<unsigned char>(head[at]))) ++at;
  return at < got && head[at] == '<';
}

// Adds a member for each entry that can be read and goes on after a bad one. The result is false
// as soon as one entry was refused or damaged, though the others are in out.
bool readZip(const FoundFile& found, SetFile& out, std::vector<SetProblem>& problems) {
  std::string missing;
  const ZipLibrary* z = zipLibrary(missing);
  if (z == nullptr) {
    problems.push_back({found.path, missing});
    return false;
  }
  int error = 0;
  // ZIP_CHECKCONS makes libzip check the archive's structure more strictly and refuse it here if
  // that is inconsistent.
  zip_t* archive = z->open(found.path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) {
    zip_error_t reason;
    z->errorInitWithCode(&reason, error);
    // The message is copied into a std::string before errorFini releases what the reason holds.
    problems.push_back({found.path, std::string("not a readable zip archive: ") + z->errorStrerror(&reason)});
    z->errorFini(&reason);
    return false;
  }
  const std::string& zipName = found.shown;
  bool whole = true;
  const zip_int64_t entries = z->getNumEntries(archive, 0);
  for (zip_int64_t k = 0; k < entries; ++k) {
    zip_stat_t st;
    z->statInit(&st);
    if (z->statIndex(archive, static_cast<zip_uint64_t>(k), 0, &st) != 0) {
      problems.push_back({found.path, std::string("entry ") + std::to_string(k) + ": " + z->strerror(archive)});
      whole = false;
      continue;
    }
    const std::string entry = st.name != nullptr ? st.name : "";
    // Folders, and empty entries that no dump is.
    if (entry.empty() || entry.back() == '/' || ((st.valid & ZIP_STAT_SIZE) != 0 && st.size == 0)) continue;
    // The valid bits tell which fields of st libzip filled in; a field without its bit says
    // nothing.
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE) {
      problems.push_back({found.path + "/" + entry, "encrypted; the set's other members are used"});
      whole = false;
      continue;
    }
    // Checked before the buffer is sized from st.size, so that an entry claiming a huge size costs
    // no memory.
    if (st.size > largestMember) {
      problems.push_back({found.path + "/" + entry, "larger than 256 MiB, the largest member a set may have; left out"});
      whole = false;
      continue;
    }
    zip_file_t* file = z->fopenIndex(archive, static_cast<zip_uint64_t>(k), 0);
    std::vector<uint8_t> bytes;
    bool ok = file != nullptr;
    if (ok) {
      bytes.resize(static_cast<std::size_t>(st.size));
      zip_int64_t got = 0;
      // One read may return fewer bytes than asked for, so it is repeated until the buffer is
      // full; 0 (the end) or a negative result (an error) stops it early.
      while (static_cast<std::size_t>(got) < bytes.size()) {
        const zip_int64_t n = z->fread(file, bytes.data() + got, bytes.size() - static_cast<std::size_t>(got));
        if (n <= 0) break;
        got += n;
      }
      // Reading past the end is where libzip checks the entry's CRC.
      uint8_t extra;
      // The extra read must give exactly 0: a negative result is a failed check, and 1 means the
      // entry is longer than its stated size.
      if (static_cast<std::size_t>(got) != bytes.size() || z->fread(file, &extra, 1) != 0) ok = false;
      if (!ok) problems.push_back({found.path + "/" + entry, std::string("damaged: ") + z->fileStrerror(file)});
      z->fclose(file);
    } else {
      problems.push_back({found.path + "/" + entry, std::string("cannot be read: ") + z->strerror(archive)});
    }
    if (!ok) {
      whole = false;
      continue;
    }
    // The name is the one shown in findings; file and entry, set below, are what readMemberContent
    // uses to find the bytes again.
    Member m = memberOf(zipName + "/" + entry, bytes);
    m.file = found.path;
    m.entry = entry;
    out.members.push_back(std::move(m));
  }
  // Closes the archive without writing anything; it also ends the life of the strings libzip
  // returned, which were copied before.
  z->discard(archive);
  return whole;
}

}  // namespace

// The bytes are hashed whole and then once more for each piece of each split that fits. An image
// of 6 bytes gets four pieces, two halves and two of interleave2w1, as 6 is a multiple of neither
// 4 nor 8. The caller fills in file, entry and format.
Member memberOf(std::string name, std::span<const uint8_t> bytes) {
  Member m;
  m.name = std::move(name);
  m.size = bytes.size();
  const Hashed h = hashOf(bytes);
  m.crc = h.crc;
  m.sha1 = h.sha1;
  m.hasContent = true;
  // Shared and constant, so copies of a Member point to one set of histograms.
  m.invariants = std::make_shared<const Invariants>(invariantsOf(bytes));
  for (const Split split : allSplits) {
    if (!splitFits(split, bytes.size())) continue;
    for (int piece = 0; piece < pieceCount(split); ++piece) {
      const std::vector<uint8_t> part = cutPiece(bytes, split, piece);
      const Hashed ph = hashOf(part);
      m.pieces.push_back({split, piece, part.size(), ph.crc, ph.sha1});
    }
  }
  return m;
}

// An empty file gives an empty vector, not nullopt; nullopt stands for a failure, with the reason
// set.
std::optional<std::vector<uint8_t>> readWholeFile(const std::string& path, std::string& reason) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    reason = std::strerror(errno);
    return std::nullopt;
  }
  std::vector<uint8_t> bytes;
  uint8_t buffer[1 << 16];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, f);
    bytes.insert(bytes.end(), buffer, buffer + n);
    // A short read means the end or an error, and ferror below tells them apart. A file of exactly
    // 65536 bytes takes a second read, which returns 0.
    if (n < sizeof buffer) break;
  }
  const bool failed = std::ferror(f) != 0;
  // Kept before fclose, which may change errno.
  const int saved = errno;
  std::fclose(f);
  if (failed) {
    reason = std::strerror(saved);
    return std::nullopt;
  }
  return bytes;
}

namespace {

// line is written only when a text format is malformed. A file that cannot be read leaves it
// alone, so a caller that starts it at 0 can tell the two apart.
std::optional<std::vector<uint8_t>> readImage(const std::string& path, ImageFormat format, std::string& reason,
                                              std::size_t* line = nullptr) {
  std::optional<std::vector<uint8_t>> bytes = readWholeFile(path, reason);
  if (!bytes || format == ImageFormat::binary) return bytes;
  // A view into bytes, which must live until the reader returns.
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  try {
    return format == ImageFormat::intelHex ? readIntelHex(text, ImageLayout{}) : readSRecords(text, ImageLayout{});
  } catch (const FormatError& e) {
    reason = e.what();
    if (line != nullptr) *line = e.line;
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::vector<uint8_t>> readMemberContent(const Member& member, std::string& reason) {
  if (!member.hasContent) {
    reason = "a DAT holds no content";
    return std::nullopt;
  }
  // An empty entry marks a file of its own, decoded in the format it was first read with.
  if (member.entry.empty()) return readImage(member.file, member.format, reason);
  const ZipLibrary* z = zipLibrary(reason);
  if (z == nullptr) return std::nullopt;
  int error = 0;
  zip_t* archive = z->open(member.file.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) {
    reason = "the zip archive cannot be opened again";
    return std::nullopt;
  }
  zip_stat_t st;
  z->statInit(&st);
  std::optional<std::vector<uint8_t>> out;
  zip_file_t* file = nullptr;
  // The stat comes first because its size sets the length of the buffer.
  if (z->stat(archive, member.entry.c_str(), 0, &st) == 0 && (file = z->fopen(archive, member.entry.c_str(), 0))) {
    std::vector<uint8_t> bytes(static_cast<std::size_t>(st.size));
    if (z->fread(file, bytes.data(), bytes.size()) == static_cast<zip_int64_t>(bytes.size())) out = std::move(bytes);
    z->fclose(file);
  }
  // Asked for before discard, since the text belongs to the archive.
  if (!out) reason = std::string("the entry cannot be read again: ") + z->strerror(archive);
  z->discard(archive);
  return out;
}

std::vector<FoundFile> listSetFiles(const std::string& setPath, std::vector<SetProblem>& problems) {
  std::vector<FoundFile> found;
  // Takes the size and time with stat, which follows symbolic links. Anything but a regular file
  // is passed over without a problem.
  auto add = [&](const fs::path& p, const std::string& shown) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) {
      problems.push_back({p.string(), std::strerror(errno)});
      return;
    }
    if (!S_ISREG(st.st_mode)) return;
    found.push_back({p.string(), shown, static_cast<uint64_t>(st.st_size),
                     static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
  };
  std::error_code ec;
  const fs::path root = fs::absolute(setPath, ec).lexically_normal();
  const fs::file_status status = fs::status(root, ec);
  if (ec) {
    problems.push_back({setPath, ec.message()});
    return found;
  }
  if (!fs::is_directory(status)) {
    if (!fs::is_regular_file(status)) {
      problems.push_back({setPath, "neither a folder nor a file"});
      return found;
    }
    add(root, root.filename().string());
    return found;
  }
  std::vector<fs::path> paths;
  // Folders that may not be opened are skipped without a problem being added.
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) {
    problems.push_back({setPath, ec.message()});
    return found;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) {
      problems.push_back({it->path().string(), ec.message()});
      break;
    }
    if (it->is_regular_file(ec)) paths.push_back(it->path());
  }
  // A directory iterator gives its entries in no set order.
  std::sort(paths.begin(), paths.end());
  // A path given with a slash at its end has an empty filename, so the name is taken from its
  // parent path: "/sets/arcade/" gives "arcade", and a file under it is shown as "arcade/x.bin".
  const std::string folder = root.filename().empty() ? root.parent_path().filename().string() : root.filename().string();
  for (const fs::path& p : paths) add(p, (fs::path(folder) / p.lexically_relative(root)).string());
  return found;
}

// The extension decides, in the order zip, DAT, text format, plain image; an unknown extension is
// read as binary. out is overwritten, so it may be used again for another file.
bool readSetFile(const FoundFile& found, SetFile& out, std::vector<SetProblem>& problems) {
  out.path = found.path;
  out.size = found.size;
  out.mtime = found.mtime;
  out.members.clear();
  const std::string ext = lowerExtension(found.path);
  if (ext == ".zip") return readZip(found, out, problems);
  // A .dat can also be a plain image, so its first bytes are looked at; an .xml is taken at its
  // word.
  if (ext == ".xml" || (ext == ".dat" && startsAsXml(found.path))) return readDat(found.path, found.shown, out, problems);
  const ImageFormat format = formatOfExtension(found.path).value_or(ImageFormat::binary);
  // For Intel HEX and S-records found.size is the length of the text, not of the image, so the
  // limit is not applied to them here.
  if (format == ImageFormat::binary && found.size > largestMember) {
    problems.push_back({found.path, "larger than 256 MiB, the largest member a set may have; left out"});
    return false;
  }
  std::string reason;
  std::size_t line = 0;
  const std::optional<std::vector<uint8_t>> bytes = readImage(found.path, format, reason, &line);
  if (!bytes) {
    std::string where = found.path;
    if (line != 0) where.append(":").append(std::to_string(line));
    problems.push_back({std::move(where), reason});
    return false;
  }
  // An empty image is no problem but makes no member either.
  if (bytes->empty()) return true;
  Member m = memberOf(found.shown, *bytes);
  m.file = found.path;
  m.format = format;
  out.members.push_back(std::move(m));
  return true;
}
