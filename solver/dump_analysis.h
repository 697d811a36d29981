#pragma once
// What can be told about a dump from its bytes alone, about two dumps from
// each other, and the merge of repeated reads: pure functions on images in
// memory. A word is a byte with 8 data lines, two bytes in the given order
// with 16; addresses and "words" count such words.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

struct WordShape {
  int dataLines = 8;  // 8 or 16
  bool bigEndian = false;
  std::size_t wordBytes() const { return dataLines == 16 ? 2 : 1; }
};

struct StuckLine {
  int line = 0;
  int value = 0;
};

// Two data lines equal in every word, or opposite in every word; high > low.
struct TiedLines {
  int high = 0;
  int low = 0;
  bool inverted = false;
};

struct AddressLineChanges {
  int line = 0;
  uint64_t differingWords = 0;  // words whose partner across the line differs
};

// An address line whose toggle changes few words while every other line
// changes many: open, and reading whichever level the noise gives it.
struct NearMirror {
  int line = 0;
  uint64_t differingWords = 0;
  int reads = -1;  // the level it reads, where the content shows it; -1 not known
};
inline constexpr double nearMirrorShare = 0.02;  // of the words, at most
inline constexpr uint64_t nearMirrorFactor = 6;  // every other line changes at least so many times as many

// Two address lines shorted: toggling either changes nothing wherever the
// other is 0 (a wired-AND) or 1 (a wired-OR).
struct ShortedAddressLines {
  int high = 0;
  int low = 0;
  bool wiredOr = false;
};

struct FillRun {
  uint8_t value = 0;  // 0x00 or 0xff
  uint64_t start = 0;
  uint64_t length = 0;
};

struct DumpFindings {
  uint64_t size = 0;   // bytes
  uint64_t words = 0;
  uint16_t sum16 = 0;  // the sum of all bytes, modulo 2^16
  bool blank = false;                  // every word one value: an erased chip, or no chip
  std::vector<StuckLine> stuck;        // by line, lowest first (every line, when blank)
  std::vector<TiedLines> tied;         // lines that are not stuck
  std::vector<AddressLineChanges> addressLines;  // A0 up to the highest line the size needs
  std::vector<int> unusedAddressLines;
  std::vector<NearMirror> nearMirrors;
  std::vector<ShortedAddressLines> shortedAddressLines;
  std::vector<FillRun> fill;           // largest first, at most maxFillRuns
  double textFraction = 0;
};

inline constexpr uint64_t minFillRun = 256;
inline constexpr std::size_t maxFillRuns = 16;

// The image must hold whole words (an even length with 16 data lines).
DumpFindings analyseDump(std::span<const uint8_t> image, WordShape shape);

enum class Relation { identical, differs, half, quarter, even, odd, inverted, bitReversed, repeated, rewired, unrelated };
const char* relationName(Relation relation);

struct LineDifference {
  int line = 0;
  uint64_t onesOnlyInA = 0;
  uint64_t onesOnlyInB = 0;
  uint64_t aloneInWord = 0;  // differing words in which no other line differs
  bool standsOut = false;    // above the background of the pair's other lines (standsOutOf)
  uint64_t bits() const { return onesOnlyInA + onesOnlyInB; }
};

// How b stands to a. For half, quarter, even, odd and repeated, b is the part and a the
// whole: compare() swaps its two images when the first one is the part, and
// says so in swapped.
struct Comparison {
  Relation relation = Relation::unrelated;
  bool swapped = false;
  int part = 0;                      // half or quarter: which one, from 0
  int times = 0;                     // repeated: a is b so many times over
  // rewired: b holds a's words in another order (equal byte histograms), or
  // with its data lines wired otherwise too (equal histograms of the ones
  // in a word); needsXor when that takes an inversion or a swap of bytes.
  bool dataLinesToo = false;
  bool needsXor = false;
  // differs, unrelated of one size, and the words a relation does not fit
  // (at most one in a hundred of the part's words: a worn copy)
  uint64_t differingWords = 0;
  std::vector<LineDifference> lines;  // differs: the lines that differ, lowest first
  uint64_t scatteredBits = 0;        // differing bits on lines that are not named (namedLine)
  // Differing bits against those two unrelated images with the same share of
  // ones on each line would have: about 1 for different content.
  double ofChance = 0;
};

// Reads of one size whose differing bits reach this share of chance, in at
// least a quarter of the words, are of different content.
inline constexpr double unrelatedOfChance = 0.5;

// Exact relations only, unless tolerant: then a relation also holds with up
// to one in a hundred words differing, a dump may be another repeated, and
// dumps of one size that differ as much as different content would are
// unrelated rather than differing.
Comparison compareDumps(std::span<const uint8_t> a, std::span<const uint8_t> b, WordShape shape, bool tolerant = false);

// Whether the differences on a line run (nearly) one way, so that the dump
// with the missing ones reads it stuck or weak: at most one in sixteen goes
// the other way, and in at least a quarter of its words it is the only line
// that differs. Dumps of different content (one erased where the other has
// code) differ one way too, but on several lines of each word at once.
bool runsOneWay(const LineDifference& difference);

// Read errors flip bits on every line at similar rates; a line fault puts
// its bits on one line. A line stands out when its differing bits number at
// least 8 and exceed 4 m + 6 sqrt(m), m being the median over all data lines
// of the pair (lines without a difference count 0): a count that background
// noise of the median's rate reaches with no real chance, while a line that
// reads wrong in a few per cent of its words clears it.
bool standsOutOf(uint64_t bits, double median);

// A line the report names as at fault: it stands out and runs one way.
bool namedLine(const LineDifference& difference);

struct MergeResult {
  std::vector<uint8_t> image;
  uint64_t bitsWithoutMajority = 0;
  uint64_t wordsWithoutMajority = 0;  // words with at least one such bit
  std::vector<uint64_t> tiedWords;  // word addresses with a tie, the first maxListedTies
  std::vector<uint64_t> bitsLost;   // by dump: its bits the vote went against
  // The bits of the merge likely still wrong, were each dump's bits flipped
  // independently at the rate it lost them: about 3 p^2 of them for three
  // reads at rate p. An estimate, not a count.
  uint64_t estimatedBitsWrong = 0;
};
inline constexpr std::size_t maxListedTies = 64;

// The bit-by-bit majority of dumps of one size; a tie keeps the first dump's bit.
MergeResult mergeByMajority(const std::vector<std::span<const uint8_t>>& dumps, WordShape shape);
