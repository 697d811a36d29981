// The hash tables are keyed by size and CRC32 (libdeflate's, a few GB/s),
// so that each transform of the dump costs one pass and one lookup; the
// SHA-1 is computed only when a CRC32 matches and the member has one.

#include "identify/lookup.h"

#include <algorithm>
#include <bit>
#include <numeric>

#include "engine/hashes.h"
#include "solver/solve.h"

namespace {

// Multiplying by an odd constant spreads the size over all 64 bits and the CRC is mixed into the
// low 32. Two different pairs can still share a key, so a lookup compares size and CRC again after
// it.
uint64_t key(uint64_t size, uint32_t crc) { return size * 0x9E3779B97F4A7C15ull ^ crc; }

// The hash comes back as hexadecimal text and is parsed in base 16, to give the number that the
// tables are keyed by.
uint32_t crcOf(std::span<const uint8_t> bytes) {
  ImageHashes h;
  h.addCrc(bytes.data(), bytes.size());
  return static_cast<uint32_t>(std::stoul(h.crc32Hex(), nullptr, 16));
}

std::string shaOf(std::span<const uint8_t> bytes) {
  ImageHashes h;
  h.addSha(bytes.data(), bytes.size());
  return h.sha1Hex();
}

// Swaps the halves of the byte, then the pairs of bits, then single bits: 0x01 becomes 0x10, then
// 0x40, then 0x80.
uint8_t reverseBits(uint8_t b) {
  b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// identify tries these in this order, so it is also the order of the hash findings. A transform
// missing here is never tried, even if transformed handles it.
constexpr Transform allTransforms[] = {Transform::none,       Transform::inverted,  Transform::bitReversed,
                                       Transform::byteSwap16, Transform::byteSwap32, Transform::nibbleSwap,
                                       Transform::highNibbles, Transform::lowNibbles, Transform::header16,
                                       Transform::header512,  Transform::oneCopy};

// The map that moves nothing counts down: for four lines it is 3, 2, 1, 0. An empty map passes
// too.
bool isIdentityMap(const std::vector<int>& map) {
  for (std::size_t k = 0; k < map.size(); ++k)
    if (map[k] != static_cast<int>(map.size() - 1 - k)) return false;
  return true;
}

}  // namespace

const char* transformCode(Transform transform) {
  switch (transform) {
    case Transform::none: return "none";
    case Transform::inverted: return "inverted";
    case Transform::bitReversed: return "bit-reversed";
    case Transform::byteSwap16: return "byte-swap-16";
    case Transform::byteSwap32: return "byte-swap-32";
    case Transform::nibbleSwap: return "nibble-swap";
    case Transform::highNibbles: return "high-nibbles";
    case Transform::lowNibbles: return "low-nibbles";
    case Transform::header16: return "header-16";
    case Transform::header512: return "header-512";
    case Transform::oneCopy: return "one-copy";
  }
  return "";
}

// Gives nullopt when the transform cannot apply to a dump of this size or content. copies may be
// null and is written only by oneCopy, so the caller sets its starting value.
std::optional<std::vector<uint8_t>> transformed(std::span<const uint8_t> dump, Transform transform,
                                                uint64_t* copies) {
  std::vector<uint8_t> out(dump.begin(), dump.end());
  switch (transform) {
    case Transform::none: return out;
    case Transform::inverted:
      for (uint8_t& b : out) b = static_cast<uint8_t>(~b);
      return out;
    case Transform::bitReversed:
      for (uint8_t& b : out) b = reverseBits(b);
      return out;
    case Transform::nibbleSwap:
      for (uint8_t& b : out) b = static_cast<uint8_t>(b << 4 | b >> 4);
      return out;
    case Transform::highNibbles:
      for (uint8_t& b : out) b = static_cast<uint8_t>(b >> 4);
      return out;
    case Transform::lowNibbles:
      for (uint8_t& b : out) b = static_cast<uint8_t>(b & 15);
      return out;
    case Transform::byteSwap16:
    case Transform::byteSwap32: {
      const std::size_t w = transform == Transform::byteSwap16 ? 2 : 4;
      // The first test is there for the empty dump, as 0 % w is 0. Six bytes can be swapped by 2
      // but not by 4.
      if (out.size() < w || out.size() % w != 0) return std::nullopt;
      // Reverses the bytes within each word: 01 02 03 04 becomes 02 01 04 03 with w = 2, and 04 03
      // 02 01 with w = 4.
      for (std::size_t at = 0; at < out.size(); at += w) std::reverse(out.begin() + static_cast<std::ptrdiff_t>(at),
                                                                      out.begin() + static_cast<std::ptrdiff_t>(at + w));
      return out;
    }
    case Transform::header16:
    case Transform::header512: {
      const std::size_t h = transform == Transform::header16 ? 16 : 512;
      // A dump of exactly h bytes is refused as well, since nothing would be left after the
      // header.
      if (dump.size() <= h) return std::nullopt;
      return std::vector<uint8_t>(dump.begin() + static_cast<std::ptrdiff_t>(h), dump.end());
    }
    case Transform::oneCopy: {
      // The shortest period that halves down from the whole: 2, 4, 8... copies.
      std::size_t period = dump.size();
      // Halves the period as long as its two halves are equal. ABABABAB goes from 8 to 4 to 2 and
      // stops there, as A differs from B, which makes 4 copies. A dump of one repeated byte can go
      // down to period 1, where the odd length ends the loop.
      while (period % 2 == 0 && period >= 2 &&
             std::equal(dump.begin(), dump.begin() + static_cast<std::ptrdiff_t>(period / 2),
                        dump.begin() + static_cast<std::ptrdiff_t>(period / 2),
                        dump.begin() + static_cast<std::ptrdiff_t>(period)))
        period /= 2;
      // Every copy must be the first one, not only those of the first period.
      if (period == dump.size()) return std::nullopt;
      for (std::size_t at = period; at < dump.size(); at += period)
        if (!std::equal(dump.begin(), dump.begin() + static_cast<std::ptrdiff_t>(period),
                        dump.begin() + static_cast<std::ptrdiff_t>(at)))
          return std::nullopt;
      if (copies != nullptr) *copies = dump.size() / period;
      return std::vector<uint8_t>(dump.begin(), dump.begin() + static_cast<std::ptrdiff_t>(period));
    }
  }
  return std::nullopt;
}

namespace {

// Answers lookups from tables that point into the catalog instead of copying its members. The
// catalog must therefore outlive this object, and its files and members must not be moved or
// changed meanwhile.
class CatalogSource : public MemberSource {
 public:
  explicit CatalogSource(const Catalog& catalog) {
    for (const SetFile& file : catalog.files)
      for (const Member& m : file.members) {
        // A member goes into exactly one of the two tables, by CRC if that is known and by SHA-1
        // otherwise, so a search through both cannot return it twice. members.size() is the
        // position it gets by the push_back below, which must come after.
        if (m.crcKnown)
          crcTable.emplace(key(m.size, m.crc), members.size());
        else
          shaTable.emplace(m.sha1, members.size());
        members.push_back(&m);
        if (m.hasContent) {
          withContent.push_back(&m);
          for (const PieceHash& p : m.pieces) pieceTable.emplace(key(p.size, p.crc), PieceMatch{&m, p});
        }
      }
  }
  // The key may collide, so size and CRC are compared with the member's own before it counts as
  // found.
  std::vector<const Member*> byCrc(uint64_t size, uint32_t crc) const override {
    std::vector<std::size_t> at;
    const auto [from, to] = crcTable.equal_range(key(size, crc));
    for (auto it = from; it != to; ++it)
      if (members[it->second]->size == size && members[it->second]->crc == crc) at.push_back(it->second);
    return inOrder(at);
  }
  // Lets find skip the SHA-1 of an image altogether when every member can be found by CRC.
  bool anyWithoutCrc() const override { return !shaTable.empty(); }
  // Finds only members without a known CRC, as the others are not in this table. The table is
  // keyed by the SHA-1 alone, so the size is compared here.
  std::vector<const Member*> bySha(uint64_t size, const std::string& sha1) const override {
    std::vector<std::size_t> at;
    const auto [from, to] = shaTable.equal_range(sha1);
    for (auto it = from; it != to; ++it)
      if (members[it->second]->size == size) at.push_back(it->second);
    return inOrder(at);
  }
  bool anyPieces() const override { return !pieceTable.empty(); }
  // The results come in the table's own order, not that of the sets; identify picks the lowest
  // piece itself.
  std::vector<PieceMatch> piecesByCrc(uint64_t size, uint32_t crc) const override {
    std::vector<PieceMatch> found;
    const auto [from, to] = pieceTable.equal_range(key(size, crc));
    for (auto it = from; it != to; ++it)
      if (it->second.piece.size == size && it->second.piece.crc == crc) found.push_back(it->second);
    return found;
  }
  // A plain scan, which keeps the order of the sets; findByContent asks for it once per dump.
  std::vector<const Member*> withContentOfSize(uint64_t size) const override {
    std::vector<const Member*> found;
    for (const Member* m : withContent)
      if (m->size == size) found.push_back(m);
    return found;
  }
  std::size_t memberCount() const override { return members.size(); }
  std::size_t contentCount() const override { return withContent.size(); }

 private:
  std::vector<const Member*> members;
  std::vector<const Member*> withContent;
  // Positions in members, so that what is found comes in the order of the sets.
  std::unordered_multimap<uint64_t, std::size_t> crcTable;
  std::unordered_multimap<std::string, std::size_t> shaTable;
  std::unordered_multimap<uint64_t, PieceMatch> pieceTable;

  // Sorts the caller's positions in place. A position is the member's rank in the sets, so the
  // result does not depend on the hash table's order.
  std::vector<const Member*> inOrder(std::vector<std::size_t>& at) const {
    std::sort(at.begin(), at.end());
    std::vector<const Member*> found;
    for (const std::size_t k : at) found.push_back(members[k]);
    return found;
  }
};

}  // namespace

// The source keeps pointers into the catalog, so the caller must keep it alive and unchanged while
// the source is in use.
std::unique_ptr<MemberSource> catalogSource(const Catalog& catalog) {
  return std::make_unique<CatalogSource>(catalog);
}

// A member with a SHA-1 must match in both hashes; one without is accepted on size and CRC alone.
// An empty image matches nothing.
std::vector<const Member*> SetLookup::find(std::span<const uint8_t> image) const {
  std::vector<const Member*> found;
  if (image.empty()) return found;
  const uint32_t crc = crcOf(image);
  // Stays empty until a member needs it, then is reused, so an image is hashed with SHA-1 at most
  // once here.
  std::string sha;
  for (const Member* m : source->byCrc(image.size(), crc)) {
    if (!m->sha1.empty() && sha.empty()) sha = shaOf(image);
    if (m->sha1.empty() || m->sha1 == sha) found.push_back(m);
  }
  if (source->anyWithoutCrc()) {
    if (sha.empty()) sha = shaOf(image);
    for (const Member* m : source->bySha(image.size(), sha)) found.push_back(m);
  }
  return found;
}

// Looks by hash first, in three steps: the whole dump under each transform, the dump cut into
// pieces, and the dump as a piece of a larger member. Findings of all three are gathered, and the
// contents are read only if there are none.
Identification SetLookup::identify(std::span<const uint8_t> dump, const IdentifyOptions& options) const {
  Identification out;
  for (const Transform t : allTransforms) {
    uint64_t copies = 0;
    const std::optional<std::vector<uint8_t>> image = transformed(dump, t, &copies);
    if (!image) continue;
    for (const Member* m : find(*image)) {
      Finding f;
      f.kind = FindingKind::hash;
      f.transform = t;
      f.copies = copies;
      f.members = {m};
      out.findings.push_back(std::move(f));
    }
  }
  for (const Split split : allSplits) {
    if (!splitFits(split, dump.size())) continue;
    const int n = pieceCount(split);
    std::vector<std::vector<const Member*>> matched(static_cast<std::size_t>(n));
    for (int p = 0; p < n; ++p) matched[static_cast<std::size_t>(p)] = find(cutPiece(dump, split, p));
    const bool every = std::all_of(matched.begin(), matched.end(), [](const auto& v) { return !v.empty(); });
    // Copies of one member are the repeated dump, found as one copy above.
    const bool copies = every && std::all_of(matched.begin(), matched.end(), [&](const auto& v) {
                          return v.front() == matched.front().front();
                        });
    // For a dump of two equal halves both pieces find the same member, which the oneCopy transform
    // has already reported, so the split would only say it again.
    if (copies && (split == Split::halves || split == Split::quarters)) continue;
    if (every) {
      Finding f;
      f.kind = FindingKind::pieces;
      f.split = split;
      // With every piece found, one finding names the first match of each, in piece order; further
      // matches of a piece are dropped.
      for (const auto& v : matched) f.members.push_back(v.front());
      out.findings.push_back(std::move(f));
      continue;
    }
    // Only some pieces were found, or none, so each match becomes a finding of its own with its
    // piece number.
    for (int p = 0; p < n; ++p)
      for (const Member* m : matched[static_cast<std::size_t>(p)]) {
        Finding f;
        f.kind = FindingKind::piece;
        f.split = split;
        f.piece = p;
        f.members = {m};
        out.findings.push_back(std::move(f));
      }
  }
  if (!dump.empty() && source->anyPieces()) {
    const uint32_t crc = crcOf(dump);
    std::string sha;
    for (const MemberSource::PieceMatch& match : source->piecesByCrc(dump.size(), crc)) {
      const PieceHash& p = match.piece;
      if (sha.empty()) sha = shaOf(dump);
      // Stricter than find: a piece with no SHA-1 recorded does not match, as the CRC alone is not
      // accepted here.
      if (p.sha1 != sha) continue;
      // A member with two equal halves holds the dump twice; the first is said.
      const auto said = std::find_if(out.findings.begin(), out.findings.end(), [&](const Finding& g) {
        return g.kind == FindingKind::partOf && g.members.front() == match.member && g.split == p.split;
      });
      if (said != out.findings.end()) {
        // Matches may come in any order, so the lowest piece number is kept: piece 1 seen before
        // piece 0 still ends as 0.
        said->piece = std::min(said->piece, p.piece);
        continue;
      }
      Finding f;
      f.kind = FindingKind::partOf;
      f.split = p.split;
      f.piece = p.piece;
      f.members = {match.member};
      out.findings.push_back(std::move(f));
    }
  }
  // The costly step, which reads member contents and may run the solver, so it is taken only when
  // no hash matched.
  if (out.findings.empty()) findByContent(dump, options, out);
  return out;
}

// Compares the dump with members of its own size, nearest first, and stops at the first that
// matches as worn or rewired. If none does, the nearest member is reported with a comparison.
void SetLookup::findByContent(std::span<const uint8_t> dump, const IdentifyOptions& options,
                              Identification& out) const {
  // Set before the empty dump returns, so the count is there for that case too.
  out.contentMembers = source->contentCount();
  if (dump.empty()) return;
  const Invariants mine = invariantsOf(dump);
  struct Candidate {
    const Member* member;
    uint64_t distance;
  };
  std::vector<Candidate> sameSize;
  for (const Member* m : source->withContentOfSize(dump.size()))
    if (m->invariants) sameSize.push_back({m, invariantDistance(mine, *m->invariants)});
  // A stable sort keeps members at equal distance in the order the source gave them.
  std::stable_sort(sameSize.begin(), sameSize.end(),
                   [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });
  // The number of differing bytes allowed. Automatic mode goes before worn and allows one byte in
  // 32, at least one: 2048 for 65536 bytes, and 1 for 16 bytes. With neither option it is 0.
  const uint64_t budget =
      options.autoMismatch ? std::max<uint64_t>(1, dump.size() / 32) : (options.worn ? options.maxMismatch : 0);
  // Address lines can be permuted only over a full power of two, so other sizes are compared byte
  // for byte but not given to the solver.
  const bool wiringFits = dump.size() >= 2 && std::has_single_bit(dump.size()) && dump.size() <= (uint64_t{1} << 30);
  std::size_t tried = 0;
  // The list is sorted, so the first candidate beyond the budget ends the loop: none after it is
  // nearer.
  for (const Candidate& c : sameSize) {
    // Without a budget only a rewiring of the very bytes can match, and its
    // sorted histogram is the member's.
    if (c.distance > budget || tried == options.candidates) break;
    // Counted before the content is read, so an unreadable member uses up one of the allowed
    // candidates too.
    ++tried;
    std::string reason;
    const std::optional<std::vector<uint8_t>> content = readMemberContent(*c.member, reason);
    // The file is read now, while its size was recorded earlier. A different size is a problem to
    // report, and it would also make the byte comparison below run out of range.
    if (!content || content->size() != dump.size()) {
      out.problems.push_back({c.member->file + (c.member->entry.empty() ? "" : "/" + c.member->entry),
                              content ? "changed since it was indexed" : reason});
      continue;
    }
    if (budget > 0) {
      uint64_t differ = 0;
      // Stops as soon as the budget is exceeded, so a poor match costs little; differ is then
      // budget + 1 and the candidate fails the test below.
      for (std::size_t k = 0; k < dump.size() && differ <= budget; ++k) differ += dump[k] != (*content)[k];
      if (differ <= budget) {
        Finding f;
        f.kind = FindingKind::worn;
        f.members = {c.member};
        f.differingBytes = differ;
        out.findings.push_back(std::move(f));
        return;
      }
    }
    if (!wiringFits) continue;
    SolveRequest request = againstReference(dump, *content);
    request.maxMismatch = budget;
    // Inverted lines change the count of bits set; only then are keys searched.
    request.xorKeys = mine.popcounts != c.member->invariants->popcounts;
    // Two solutions are enough to tell whether the wiring found is the only one, which is all
    // otherWirings says.
    request.limit = 2;
    const SolveReport report = solveWiring(request);
    if (report.solutions.empty()) continue;
    const Solution& s = report.solutions.front();
    Finding f;
    f.members = {c.member};
    f.differingBytes = s.differingBytes;
    f.settings = s.settings;
    f.otherWirings = report.solutions.size() > 1 || report.more;
    // A solution that moves no line and inverts none leaves only differing bytes, so it is
    // reported as worn and not as rewired.
    const bool plain = isIdentityMap(s.settings.dataMap) && isIdentityMap(s.settings.addressMap) &&
                       s.settings.dataXor == 0 && s.settings.addressXor == 0;
    f.kind = plain ? FindingKind::worn : FindingKind::rewired;
    out.findings.push_back(std::move(f));
    return;
  }
  // No match: the nearest member with content of the dump's size. One of
  // another size that held it as a part was found by hash already.
  if (sameSize.empty()) return;
  // The front of the sorted list, whether or not it was within the budget or tried above.
  const Member* nearest = sameSize.front().member;
  const uint64_t distance = sameSize.front().distance;
  if (nearest == nullptr) return;
  std::string reason;
  const std::optional<std::vector<uint8_t>> content = readMemberContent(*nearest, reason);
  if (!content) {
    out.problems.push_back({nearest->file, reason});
    return;
  }
  Nearest n;
  n.member = nearest;
  n.distance = distance;
  // The member's content is the first argument and the dump the second, so the comparison takes
  // the member as its starting side.
  n.comparison = compareDumps(*content, dump, WordShape{});
  out.nearest = std::move(n);
}
