#pragma once
// Which member of the sets a dump is, and how it was read: its hash and the
// hashes of what the usual faults of a reading make of it (inverted lines,
// swapped bytes, one chip of an interleaved pair, half of a larger part, a
// header in front) looked up in the sets' hash tables; then, for sets with
// content, the members whose invariants fit confirmed with the solver as
// another wiring, or a worn read, of the dump.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/engine.h"
#include "identify/sets.h"
#include "solver/dump_analysis.h"

// What was done to the dump before its hash matched a member.
enum class Transform {
  none,
  inverted,
  bitReversed,
  byteSwap16,
  byteSwap32,
  nibbleSwap,
  highNibbles,  // the upper four bits of each byte, as a byte of its own (a 4-bit part)
  lowNibbles,
  header16,     // the first 16 bytes left out
  header512,
  oneCopy,      // the dump holds copies of one image, the first kept
};
const char* transformCode(Transform transform);  // "inverted", "byte-swap-16", ... for JSON

enum class FindingKind {
  hash,     // the dump, after transform, is the member
  piece,    // one piece of the dump (split, piece) is the member
  pieces,   // every piece of the dump is a member: members in piece order
  partOf,   // the dump is piece (split, piece) of the member
  rewired,  // another wiring of the member: settings turn the dump into it
  worn,     // the member with differingBytes bytes read differently
};

struct Finding {
  FindingKind kind = FindingKind::hash;
  Transform transform = Transform::none;
  uint64_t copies = 0;  // oneCopy
  Split split = Split::halves;
  int piece = 0;
  std::vector<const Member*> members;
  ConversionSettings settings;   // rewired
  uint64_t differingBytes = 0;   // worn, or rewired from a worn read
  bool otherWirings = false;     // rewired: other maps fit as well (lines alike)
};

struct Nearest {
  const Member* member = nullptr;
  uint64_t distance = 0;  // invariantDistance
  Comparison comparison;  // compareDumps(member, dump)
};

struct IdentifyOptions {
  bool worn = false;  // look for worn reads too (--max-mismatch)
  uint64_t maxMismatch = 0;
  bool autoMismatch = false;  // up to one byte in 32 of the dump
  std::size_t candidates = 8;  // the nearest members tried with the solver
};

struct Identification {
  std::vector<Finding> findings;  // empty: no match
  std::optional<Nearest> nearest;  // no match: the member with content of its size nearest it
  std::size_t contentMembers = 0;  // members the content search could compare
  std::vector<SetProblem> problems;  // members whose content could not be read again
};

// Where the members are looked up: tables built in memory from a catalog,
// or the tables of an index file. Members found stay valid as long as the
// source.
class MemberSource {
 public:
  virtual ~MemberSource() = default;
  // In the order of the sets.
  virtual std::vector<const Member*> byCrc(uint64_t size, uint32_t crc) const = 0;
  // Members whose DAT gives no CRC32, by their SHA-1.
  virtual bool anyWithoutCrc() const = 0;
  virtual std::vector<const Member*> bySha(uint64_t size, const std::string& sha1) const = 0;
  struct PieceMatch {
    const Member* member;
    PieceHash piece;
  };
  virtual bool anyPieces() const = 0;
  virtual std::vector<PieceMatch> piecesByCrc(uint64_t size, uint32_t crc) const = 0;
  // With their invariants.
  virtual std::vector<const Member*> withContentOfSize(uint64_t size) const = 0;
  virtual std::size_t memberCount() const = 0;
  virtual std::size_t contentCount() const = 0;
};

// The members of the catalog (which must outlive it), in hash tables.
std::unique_ptr<MemberSource> catalogSource(const Catalog& catalog);

class SetLookup {
 public:
  explicit SetLookup(const Catalog& catalog) : source(catalogSource(catalog)) {}
  explicit SetLookup(std::unique_ptr<MemberSource> members) : source(std::move(members)) {}
  Identification identify(std::span<const uint8_t> dump, const IdentifyOptions& options) const;
  std::size_t memberCount() const { return source->memberCount(); }

 private:
  std::unique_ptr<MemberSource> source;
  std::vector<const Member*> find(std::span<const uint8_t> image) const;
  void findByContent(std::span<const uint8_t> dump, const IdentifyOptions& options, Identification& out) const;
};

// The bytes of the dump that transform makes (copies for oneCopy); nothing
// when it does not apply to the dump.
std::optional<std::vector<uint8_t>> transformed(std::span<const uint8_t> dump, Transform transform,
                                                uint64_t* copies = nullptr);
