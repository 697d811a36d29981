#pragma once
// The pieces of the blind solver (blind.h): the models (blind_models.cpp),
// the evidence of call targets (blind_calls.cpp), the data maps and the beam
// over address lines (blind_beam.cpp), the exchanges and what the report
// says of each line (blind_report.cpp), and the driver (blind.cpp).
//
// Wirings are held in the solvers' form of engine/wiring.h: d[t] the source
// bit output bit t carries, sigma[i] the source line output line i drives.
// With keys, the byte read for output j is in[p(j) ^ addressKey], through a
// table that already holds the data key (its values XORed with it).

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/wiring.h"
#include "solver/blind.h"
#include "solver/counting.h"
#include "solver/parallel.h"

namespace blind_parts {

using namespace counting;

inline constexpr int dataLines = 8;
inline constexpr int minAddressBits = 8, maxAddressBits = 20;
inline constexpr int unigramKeep = 128;  // data maps per model that enter the address search
inline constexpr int climbPasses = 4;
inline constexpr std::size_t pairSamples = 128;   // per source line, to rank data maps by pairs
inline constexpr std::size_t sampledMaps = 4096;  // the best by the histogram, ranked by sampled pairs too
inline constexpr int climbed = 4;                 // the best wirings improved by exchanges
inline constexpr int topWidth = 1024;             // partial wirings kept where a line makes few pairs
inline constexpr int levelZeroExact = 4;          // times the beam's width: children of A0 whose pairs are counted whole
inline constexpr double confidenceBits = 12.0;    // an exchange cheaper than this leaves lines unordered
// An exchange of two address lines changes the neighbours of the image only
// where a count carries into the lower of the two: 2^(n - lower) pairs. On
// the calibration sets every wrong exchange that models of neighbours
// preferred changed 8 pairs or fewer (among the top three lines), and on
// held-out RISC-V code two top lines were called fixed wrongly 19 and 23 bits
// ahead on 4 pairs, where right ones of other images were 12 to 30 ahead:
// below decidingPairs pairs, without call targets to weigh in, an exchange
// must cost confidenceBits for each part of decidingPairs it lacks (48 bits
// on 4 pairs, 24 on 8).
inline constexpr std::size_t decidingPairs = 16;
// Choosing the model: each gets a narrow beam from its few best data maps first, and the whole search
// goes to the best `searchedModels` of those and any other within
// `screenSlack` bits a byte of the best (a narrow beam costs a few percent
// of a whole one; with many models, searching each whole would dominate).
inline constexpr int screenWidth = 2, screenLevelWidth = 16, screenEntries = 8;
inline constexpr std::size_t searchedModels = 2;
inline constexpr double screenSlack = 0.25;

using DataMap = std::array<int, dataLines>;
using LineMap = std::array<int, maxAddressBits>;
using Table = std::array<uint8_t, 256>;

Table tableOf(const DataMap& d);
uint64_t hashOf(std::span<const uint8_t> bytes);
std::vector<uint8_t> convert(std::span<const uint8_t> in, const Table& t, const LineMap& sigma, int n,
                             uint32_t addressKey = 0);

// --- Threads (blind.cpp) ---------------------------------------------------

// The threads a request's pieces are shared among (BlindRequest::threads).
int threadsOf(const BlindRequest& request);
using parallel::eachIndex;
using parallel::threadsHere;

// --- Calls (blind_calls.cpp) ------------------------------------------------

// Calls and jumps of a CPU whose targets the image holds: the target of a
// real call is mostly the start of a routine, so the byte before it is often
// the end of another, a return. Only the whole wiring puts targets in place,
// so this weighs the top address lines that make few neighbour pairs.
struct CallForm {
  std::string_view cpu;
  std::vector<std::vector<uint8_t>> opcodes;  // each followed by the operand
  int operandBytes = 2;
  bool bigEndian = false;
  int relativeTo = -1;                        // -1: absolute; else the operand counts from j + this
  std::vector<uint8_t> ret;                   // the bytes of a return, ending just before the target
  // Of a byte CPU's one-byte branches, `marks` instead of ret: what ends the
  // instruction before a target, `before` bytes ahead of it (byteBranch).
  // Of a CPU of instruction words, of 4 bytes or SH's 2 (opcodes and ret
  // then unused): the call's word by mask and match, how its target is
  // read, and the words that mark a target: a return `before` words ahead
  // of it (2 after a delay slot), or a prologue at the target itself (0).
  // A call to itself is one the linker never filled in. The relative
  // branches of a routine are marked alike (a branch mostly lands after a
  // jump or a return, the end of another path) and, unlike calls, are filled
  // in by the assembler: they are what orders the blocks of unlinked code,
  // where they cross a block's edge.
  enum class Word { none, powerpc, arm, sparc, mips, powerpcBranch, armBranch, sparcBranch, mipsBranch, riscv, riscvBranch,
                    shBranch };
  Word word = Word::none;
  uint32_t callMask = 0, callMatch = 0;
  struct Mark {
    uint32_t mask, match;
    int before;
  };
  std::vector<Mark> marks{};
  // Of a word by its top 16 bits, of a 16-bit word or of RISC-V's
  // instructions by their first halfword: whether it may be a mark (or, of
  // the last two, a jump), a bit each.
  std::vector<uint64_t> filter{};
};
const std::vector<CallForm>& callForms();

struct Objective {
  std::span<const uint8_t> in;
  int n = 0;
  const BlindModel* model = nullptr;
  std::vector<const CallForm*> calls;
  int threads = 1;  // that the exchanges tried on a wiring are shared among (eachIndex)
  static constexpr double hitRate = 0.3;  // of real call targets preceded by a return, roughly

  // Bits of the converted image under the model, less the evidence of the
  // call targets that land just after a return: log2 of how much likelier a
  // real target is to follow a return than a place drawn at random.
  double cost(std::span<const uint8_t> out) const;
  struct Targets {
    std::size_t calls = 0, hits = 0;
    double chance = 0;  // of a place drawn at random to follow a return
    double evidence() const;
    // Whether the targets follow returns much more often than chance would
    // have it: else the operands are not addresses in this image (code
    // loaded elsewhere, or not linked), and counting them is noise.
    bool telling() const;
  };
  static Targets callTargets(std::span<const uint8_t> out, const CallForm& form);
};

// --- Data maps and the beam (blind_beam.cpp) -------------------------------

// What the image gives every data map: the counts of its values.
struct Content {
  std::span<const uint8_t> in;
  std::array<uint32_t, 256> count{};
  std::vector<int> present;                      // values that occur
  std::array<std::vector<uint32_t>, 256> where;  // source addresses of each value (with known bytes)
  // For each source line, pairs of bytes it would make neighbours as A0,
  // drawn at random places over the image (the same on every run).
  std::vector<std::vector<std::pair<uint8_t, uint8_t>>> samples;
};
Content contentOf(std::span<const uint8_t> in, const BlindRequest& request, int n);

// The data maps, one for each table they give on the values present (maps
// that differ only in bits equal in every byte give the same image), that
// keep the byte sum and can give every known value. With keys, every map
// enters here, and the constraints are checked for each pair of a map and
// a data key; pairs chosen for the search join the list at its end, with
// their key in the table.
struct DataMapPool {
  std::vector<DataMap> maps;
  std::vector<Table> tables;
  std::vector<uint8_t> dataKeys;               // of each entry
  std::unordered_map<uint64_t, int> entryOf;   // by the table on the values present
  std::vector<std::bitset<256>> keysAllowed;   // with keys: of each map
  std::size_t plainMaps = 0;                   // the entries before any keyed one
  std::vector<uint8_t> onPresent;              // of each plain entry, its table on the values present, in their order
  uint64_t tried = 0;                          // maps (with keys: maps and keys) that pass the constraints
};
DataMapPool dataMapPool(const Content& content, const BlindRequest& request);

struct State {
  int map = 0;       // index into the data maps tried
  LineMap sigma{};
  uint32_t used = 0; // source lines wired
  uint32_t key = 0;  // the wired source lines that are inverted
  double bits = 0;   // the cost of the pairs the wired lines make, and the histogram
  double words = 0;  // the stride table's weighted saving on the pairs of words they make (strideBits)
  // What ranks wirings under one model; bits alone compares models.
  double rank() const { return bits + words; }
};

// The keyed entries one search chose that its pool lacked. Searches side by
// side only read the pool and keep their additions apart; the additions join
// the pool afterwards in the order of the searches (joinPool), so that the
// entries, their numbers and the map and key standing for each table are
// those that one search after another would have left.
struct PoolAdditions {
  std::size_t base = 0;  // the pool's entries when the search began: the number of the first addition
  std::vector<DataMap> maps;
  std::vector<Table> tables;
  std::vector<uint8_t> dataKeys;
  std::vector<uint64_t> hashes;               // of each, as the pool's entryOf has them
  std::unordered_map<uint64_t, int> entryOf;  // numbered as the pool's entries, from base
};
const Table& tableAt(const DataMapPool& pool, const PoolAdditions& added, int entry);
// The additions made the pool's, and the states' entries numbered as the pool's.
void joinPool(DataMapPool& pool, const PoolAdditions& added, std::vector<State>& states);

// The beam of one model over the pool's entries: the best complete wirings,
// `width` of them kept at each line, `levelWidth` where a line makes few pairs.
// Keyed entries it needs that the pool lacks go to `added`, empty when it
// begins; the states number entries as tableAt does.
std::vector<State> searchModel(const Content& content, const BlindModel& model, const DataMapPool& pool,
                               PoolAdditions& added, const BlindRequest& request, int n, int width,
                               int levelWidth = topWidth, int entries = unigramKeep);

// --- Exchanges and the report (blind_report.cpp) ---------------------------

struct Wiring {
  DataMap d{};
  LineMap sigma{};
  double bits = 0;
  uint8_t dataKey = 0;
  uint32_t addressKey = 0;
  std::vector<uint8_t> image(std::span<const uint8_t> in, int n) const;
};

bool givesConstraints(std::span<const uint8_t> out, const BlindRequest& r);
// Exchanging two lines at a time while that lowers the cost (the beam may
// miss a wiring one exchange away), keeping the constraints.
void climb(const Objective& o, const BlindRequest& r, Wiring& w);
// What the content tells about each line, from exchanges on the first candidate.
void judgeLines(const Objective& objective, const Wiring& best, bool xorKeys, BlindReport& report);
// The wirings the report leaves open around the first candidate: every
// ordering of each unordered group (of at most maxListedGroup lines, more
// could never be listed whole), and the first candidate with each undecided
// inversion turned the other way; each scored whole, those that keep the
// constraints, best first.
inline constexpr int maxListedGroup = 5;
std::vector<Wiring> openWirings(const Objective& objective, const BlindRequest& request, const Wiring& best,
                                const BlindReport& report);

}  // namespace blind_parts
