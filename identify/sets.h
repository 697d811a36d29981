#pragma once
// The sets that dumps are looked up in: folders of images, zip archives,
// DATs (XML lists of names, sizes and hashes, without content), and Intel
// HEX / S-record files. What is kept of each member is small: its hashes,
// the hashes of its pieces, and the invariants that an unknown wiring keeps,
// so that a set of many thousands of members fits in memory; the content is
// read again only to confirm a candidate.
//
// Nothing here prints: problems with a set (a damaged zip, a DAT that is not
// well-formed) are collected with the file they are in and the reason.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/formats.h"

// How a dump or member is cut into pieces: its halves, quarters, or the
// 2- and 4-way interleaves of bytes (width 1) or 16-bit words (width 2).
enum class Split { halves, quarters, interleave2w1, interleave2w2, interleave4w1, interleave4w2 };
inline constexpr std::array<Split, 6> allSplits{Split::halves,        Split::quarters,      Split::interleave2w1,
                                                Split::interleave2w2, Split::interleave4w1, Split::interleave4w2};
int pieceCount(Split split);
// Whether the split applies to an image of the size (whole pieces of whole words).
bool splitFits(Split split, std::size_t size);
std::vector<uint8_t> cutPiece(std::span<const uint8_t> image, Split split, int piece);
const char* splitCode(Split split);  // "halves", "interleave2w1", ... for the index and JSON

// What a wiring of the address lines, of the data lines, and inverted lines
// keep of an image. The byte histogram is kept by any address permutation,
// the histogram of bits set per byte by any data permutation (and so by
// both); the counts of the byte histogram sorted are kept by any data map
// with any XOR keys too.
struct Invariants {
  std::array<uint32_t, 256> histogram{};
  std::array<uint32_t, 9> popcounts{};
  std::array<uint32_t, 256> sortedCounts() const;
};
Invariants invariantsOf(std::span<const uint8_t> image);
// How far two images of one size are from being one wiring of the other:
// the bytes that would have to change in the sorted histogram (0 when one
// can be a rewiring of the other, with or without XOR keys).
uint64_t invariantDistance(const Invariants& a, const Invariants& b);

struct PieceHash {
  Split split;
  int piece;
  uint64_t size;
  uint32_t crc;
  std::string sha1;
};

struct Member {
  std::string name;   // as findings show it: "pacman.zip/pacman.6e", "arcade.xml/pacman/pacman.6e"
  std::string file;   // the file on disk that holds it
  std::string entry;  // its entry in the zip archive file, else empty
  ImageFormat format = ImageFormat::binary;  // of a file of its own
  uint64_t size = 0;
  uint32_t crc = 0;
  bool crcKnown = true;  // a DAT may give the SHA-1 alone
  std::string sha1;  // lower-case hexadecimal; empty when the DAT gives none
  bool hasContent = false;  // false for a DAT's entries
  std::shared_ptr<const Invariants> invariants;  // with content (a DAT's many entries go without)
  std::vector<PieceHash> pieces;  // with content: the hashes of its halves, quarters, interleaves
};

// One file of a set as it was read: the index keeps it by path, size and
// modification time.
struct SetFile {
  std::string path;  // absolute
  uint64_t size = 0;
  int64_t mtime = 0;  // nanoseconds since the epoch
  std::vector<Member> members;
};

struct SetProblem {
  std::string where;   // the file, and ":line" for XML
  std::string reason;
};

// Every file of the sets given, each read at most once.
struct Catalog {
  std::vector<SetFile> files;
  std::vector<SetProblem> problems;
};

// The files a set path stands for: itself, or for a folder every regular file
// under it (sorted, so that findings come in one order). A path that cannot
// be read is a problem.
struct FoundFile {
  std::string path;  // absolute
  std::string shown;  // its name in members' names: the folder's name and the path under it, or the file's name
  uint64_t size = 0;
  int64_t mtime = 0;
};
std::vector<FoundFile> listSetFiles(const std::string& setPath, std::vector<SetProblem>& problems);

// The largest image a set member may be: hashing one and its pieces holds
// it about three times. A larger file or zip entry is a problem, left out.
inline constexpr uint64_t largestMember = uint64_t{256} << 20;

// Reads one file: a zip archive (by its name), a DAT (.xml, or .dat that
// starts as XML), Intel HEX / S-records (by the extension), else an image.
// False, with its problems added, when it could not be read whole; the
// members read before a damaged entry are kept.
bool readSetFile(const FoundFile& found, SetFile& out, std::vector<SetProblem>& problems);

// A member of an image file or a zip archive from its bytes.
Member memberOf(std::string name, std::span<const uint8_t> bytes);

// The content of a member with content, read again from its file; nothing,
// with the reason, when it cannot be.
std::optional<std::vector<uint8_t>> readMemberContent(const Member& member, std::string& reason);

// The whole of a file, or nothing with the reason.
std::optional<std::vector<uint8_t>> readWholeFile(const std::string& path, std::string& reason);
