// The conversion engine: byte and word tables, the address permutation in
// cache-sized tiles, and the run of a whole set of settings on memory or on
// a stream.

#include "engine/engine.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "files/thread_signals.h"

// --- Checking a run -------------------------------------------------------

MapFault mapFault(std::span<const int> map, int lines) {
  MapFault fault;
  std::vector<int> seen(static_cast<std::size_t>(std::max(lines, 0)), 0);
  for (const int line : map) {
    if (line < 0 || line >= lines) {
      if (fault.outOfRange < 0) fault.outOfRange = line;
      continue;
    }
    ++seen[static_cast<std::size_t>(line)];
  }
  if (fault.outOfRange >= 0) return fault;
  for (int line = 0; line < lines; ++line) {
    const int times = seen[static_cast<std::size_t>(line)];
    if (times > 1 && fault.repeated < 0) fault.repeated = line;
    if (times == 0 && fault.missing < 0) fault.missing = line;
  }
  return fault;
}

bool isPermutation(std::span<const int> map, int lines) {
  if (static_cast<int>(map.size()) != lines) return false;
  const MapFault fault = mapFault(map, lines);
  return fault.outOfRange < 0 && fault.repeated < 0 && fault.missing < 0;
}

Refusal settingsRefusal(const ConversionSettings& s) {
  if (s.roundBits != 0 && s.roundBits != 4 && s.roundBits != 6) return Refusal::badRoundBits;
  if (s.dataLines != 8 && s.dataLines != 16) return Refusal::badDataLines;
  if (s.roundBits != 0 && s.inverse) return Refusal::roundingWithInverse;
  if (s.roundBits != 0 && s.dataLines == 16) return Refusal::roundingWithWideWords;
  if (s.roundBits == 4 && runsAddressStage(s)) return Refusal::fourBitWithAddress;
  if (s.dataStage) {
    if (static_cast<int>(s.dataMap.size()) != s.dataLines) return Refusal::dataMapWrongLength;
    if (!isPermutation(s.dataMap, s.dataLines)) return Refusal::dataMapNotPermutation;
  }
  if ((uint64_t{s.dataXor} >> s.dataLines) != 0) return Refusal::dataXorTooWide;
  return Refusal::none;
}

bool runsDataStage(const ConversionSettings& s) { return s.dataStage || s.dataXor != 0; }
bool runsAddressStage(const ConversionSettings& s) { return s.addressStage || s.addressXor != 0; }

Refusal sizeRefusal(const ConversionSettings& s, uint64_t sourceBytes, const AddressLimits& limits) {
  if (s.dataLines == 16 && sourceBytes % 2 != 0) return Refusal::oddLengthWideWords;
  if (s.roundBits == 4 && sourceBytes % 2 != 0) return Refusal::oddLengthFourBit;
  if (runsAddressStage(s)) {
    const std::optional<int> n = addressBitsOf(sourceBytes, s.dataLines);
    if (!n) return Refusal::sizeNotPowerOfTwo;
    if (*n < limits.minBits || *n > limits.maxBits) return Refusal::sizeOutOfRange;
    if (s.addressStage) {
      if (static_cast<int>(s.addressMap.size()) != *n) return Refusal::addressMapWrongLength;
      if (!isPermutation(s.addressMap, *n)) return Refusal::addressMapNotPermutation;
    }
    if ((uint64_t{s.addressXor} >> *n) != 0) return Refusal::addressXorTooWide;
  }
  return Refusal::none;
}

Refusal refusalFor(const ConversionSettings& s, uint64_t sourceBytes, const AddressLimits& limits) {
  const Refusal early = settingsRefusal(s);
  return early != Refusal::none ? early : sizeRefusal(s, sourceBytes, limits);
}

// --- Byte and word tables -------------------------------------------------

ByteTable nibbleTable() {
  ByteTable table{};
  for (int b = 0; b < 256; ++b) table[b] = static_cast<uint8_t>(std::min(15, (b >> 4) + ((b >> 3) & 1)));
  return table;
}

ByteTable sixBitTable() {
  ByteTable table{};
  for (int b = 0; b < 256; ++b) table[b] = static_cast<uint8_t>(4 * std::min(63, (b >> 2) + ((b >> 1) & 1)));
  return table;
}

ByteTable identityTable() {
  ByteTable table{};
  for (int b = 0; b < 256; ++b) table[b] = static_cast<uint8_t>(b);
  return table;
}

ByteTable composeTables(const ByteTable& a, const ByteTable& b) {
  ByteTable table{};
  for (int v = 0; v < 256; ++v) table[v] = b[a[v]];
  return table;
}

namespace {

uint16_t swapBytes(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

}  // namespace

WordTables wordTables(std::span<const int> map, bool bigEndian) {
  // The word is a sum over its bits, so each stream byte's share is mapped
  // on its own and the shares are joined by an or.
  WordTables tables;
  for (int b = 0; b < 256; ++b) {
    const auto low = static_cast<uint16_t>(b);
    const auto high = static_cast<uint16_t>(b << 8);
    const uint16_t firstShare = mapDataWord(bigEndian ? high : low, map);
    const uint16_t secondShare = mapDataWord(bigEndian ? low : high, map);
    tables.first[b] = bigEndian ? swapBytes(firstShare) : firstShare;
    tables.second[b] = bigEndian ? swapBytes(secondShare) : secondShare;
  }
  return tables;
}

WordTables identityWordTables() {
  WordTables tables;
  for (int b = 0; b < 256; ++b) {
    tables.first[b] = static_cast<uint16_t>(b);
    tables.second[b] = static_cast<uint16_t>(b << 8);
  }
  return tables;
}

// --- The address permutation in tiles ---------------------------------------

namespace {

// A random gather over a large image misses the caches at every word when
// the map moves low output lines to high source lines (a reversal does). The
// image is therefore walked in tiles: a tile fixes every output line but a
// set V of at most tileBits lines, and V holds the low output lines (so that
// the writes fill whole cache lines) and the output lines that feed the low
// source lines (so that the reads use whole cache lines). The source lines
// that V reaches are then the low ones, which make runs of one cache line,
// and a set R of others, which choose a run: a tile reads 2^|R| whole runs.
// Those runs lie a power of two apart and would fight over the same cache
// sets, so each is copied once into a small buffer first; the words are then
// picked from there and written out a cache line at a time.
constexpr int lineBytes = 64;
constexpr int tileBits = 12;

struct Tiling {
  int lowBits = 0;                      // output lines 0..lowBits-1: one run of writes
  std::vector<uint32_t> highOutput;     // in-tile output offsets of the other lines of V
  std::vector<uint32_t> runSource;      // source offset of each run (a combination of R)
  std::vector<uint32_t> localLow;       // where the word of (h, l) stands in the buffer:
  std::vector<uint32_t> localHigh;      //   localHigh[h] | localLow[l]
  std::vector<int> outerLines;          // the output lines outside V, low first
  AddressSource source;
};

// The source line of each output line; the map must be a permutation.
std::vector<int> sourceLines(const AddressSource& source) {
  std::vector<int> lines;
  for (const uint32_t p : source.single) lines.push_back(std::countr_zero(p));
  return lines;
}

// Every combination of the given bits, as or-ed values, the first bit lowest.
std::vector<uint32_t> combinations(const std::vector<uint32_t>& bits) {
  std::vector<uint32_t> all{0};
  for (const uint32_t bit : bits) {
    const std::size_t size = all.size();
    for (std::size_t i = 0; i < size; ++i) all.push_back(all[i] | bit);
  }
  return all;
}

// keepOut: the number of top output lines kept out of the tiles, so that
// the tiles in order make the output in order (see orderedChunkBits).
Tiling tilingFor(std::span<const int> map, int wordBytes, int keepOut = 0) {
  const int n = static_cast<int>(map.size());
  Tiling tiling;
  tiling.source = addressSource(map);
  const std::vector<int> sourceOf = sourceLines(tiling.source);
  int lowBits = 0;
  while ((1 << (lowBits + 1)) * wordBytes <= lineBytes) ++lowBits;
  lowBits = std::min(lowBits, n);
  tiling.lowBits = lowBits;

  const int inner = keepOut > 0 && n - keepOut >= tileBits ? n - keepOut : n;  // lines a tile may hold
  std::vector<bool> inTile(static_cast<std::size_t>(n), false);
  for (int line = 0; line < inner; ++line)
    if (line < lowBits || sourceOf[static_cast<std::size_t>(line)] < lowBits) inTile[static_cast<std::size_t>(line)] = true;
  int count = static_cast<int>(std::count(inTile.begin(), inTile.end(), true));
  for (int line = 0; line < inner && count < std::min(n, tileBits); ++line)
    if (!inTile[static_cast<std::size_t>(line)]) {
      inTile[static_cast<std::size_t>(line)] = true;
      ++count;
    }

  // The buffer holds the runs one after the other: source line s below
  // lowBits is bit s of a word's place, the k-th line of R bit lowBits + k.
  std::vector<uint32_t> highBits, runBits, lowPlace, highPlace;
  for (int line = 0; line < n; ++line) {
    const std::size_t at = static_cast<std::size_t>(line);
    if (!inTile[at]) {
      tiling.outerLines.push_back(line);
      continue;
    }
    const int s = sourceOf[at];
    uint32_t place = 0;
    if (s < lowBits) {
      place = uint32_t{1} << s;
    } else {
      place = uint32_t{1} << (lowBits + static_cast<int>(runBits.size()));
      runBits.push_back(uint32_t{1} << s);
    }
    if (line < lowBits) {
      lowPlace.push_back(place);
    } else {
      highBits.push_back(uint32_t{1} << line);
      highPlace.push_back(place);
    }
  }
  tiling.highOutput = combinations(highBits);
  tiling.runSource = combinations(runBits);
  tiling.localLow = combinations(lowPlace);
  tiling.localHigh = combinations(highPlace);
  return tiling;
}

// How many threads share the tiles of an image of `words` words: one for a
// small image (a thread costs more than its share), else one a core, at most
// four (the memory's bandwidth is spent by then).
unsigned tileThreads(uint64_t words) {
  if (words < (uint64_t{1} << 20)) return 1;
  return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

// One thread's share of the tiles, with its own buffer; everything is
// allocated beforehand, so that a share, once started, cannot fail.
template <class Word, class Apply>
struct TileWorker {
  const Word* in;
  Word* out;              // where output word outShift stands
  uint64_t outShift = 0;
  const Tiling& tiling;
  Apply apply;
  std::size_t lowCount, highCount, runs;
  uint32_t xorHigh;
  std::vector<Word> buffer;
  std::vector<uint32_t> keyedLow;  // tiling.localLow with the key's share on those places
  uint32_t keyHigh = 0;            // the rest of the key's low bits, on the other places
  std::vector<uint32_t> outerOutput, outerSource;

  TileWorker(const Word* in, Word* out, const Tiling& tiling, uint32_t addressXor, Apply apply)
      : in(in), out(out), tiling(tiling), apply(apply), lowCount(std::size_t{1} << tiling.lowBits),
        highCount(tiling.highOutput.size()), runs(tiling.runSource.size()),
        // A key moves whole runs by its high bits and the words inside a run
        // by its low ones. The runs are copied as they stand: the low bits
        // move only where the words are picked from the buffer (a word's
        // place there is its offset in the run, beside the run's number).
        xorHigh(addressXor & ~static_cast<uint32_t>(lowCount - 1)), buffer(lowCount * runs) {
    const uint32_t xorLow = addressXor & static_cast<uint32_t>(lowCount - 1);
    // The places of the low output lines and the others take disjoint bits,
    // so each side's share of the key goes into its own list.
    uint32_t lowPlaces = 0;
    for (const uint32_t place : tiling.localLow) lowPlaces |= place;
    for (const uint32_t place : tiling.localLow) keyedLow.push_back(place ^ (xorLow & lowPlaces));
    keyHigh = xorLow & ~lowPlaces;
    // The base of tile t is the union of the outer lines set in t.
    for (const int line : tiling.outerLines) {
      outerOutput.push_back(uint32_t{1} << line);
      outerSource.push_back(tiling.source.single[static_cast<std::size_t>(line)]);
    }
  }

  void basesOf(uint64_t t, uint32_t& outBase, uint32_t& sourceBase) const {
    outBase = 0;
    sourceBase = 0;
    for (std::size_t i = 0; (t >> i) != 0; ++i)
      if ((t >> i) & 1u) {
        outBase |= outerOutput[i];
        sourceBase |= outerSource[i];
      }
  }

  // The tiles first..last-1; tick(tiles done) every thousand tiles.
  template <class Tick>
  void run(uint64_t first, uint64_t last, Tick tick) noexcept {
    const uint32_t* localLow = keyedLow.data();
    Word* local = buffer.data();
    // An outer line may fix low source lines (a top line kept out of the
    // tiles): the runs are then read whole from their start, and the words
    // are picked at those fixed lines.
    const uint32_t lowMask = static_cast<uint32_t>(lowCount - 1);
    uint32_t outBase = 0, sourceBase = 0;
    basesOf(first, outBase, sourceBase);
    for (uint64_t t = first; t < last; ++t) {
      // (Asking for the next tile's runs and lines ahead, by prefetches,
      // measured no faster: the threads already keep the memory busy.)
      uint32_t nextOut = 0, nextSource = 0;
      if (t + 1 < last) basesOf(t + 1, nextOut, nextSource);
      for (std::size_t r = 0; r < runs; ++r) {
        const Word* runStart = in + (((sourceBase & ~lowMask) | tiling.runSource[r]) ^ xorHigh);
        Word* to = local + r * lowCount;
        std::memcpy(to, runStart, lowCount * sizeof(Word));
      }
      for (std::size_t h = 0; h < highCount; ++h) {
        Word* to = out + ((outBase | tiling.highOutput[h]) - outShift);
        const Word* from = local + ((tiling.localHigh[h] | (sourceBase & lowMask)) ^ keyHigh);
        for (std::size_t l = 0; l < lowCount; ++l) to[l] = apply(from[localLow[l]]);
      }
      outBase = nextOut;
      sourceBase = nextSource;
      if (((t - first) & 1023) == 1023) tick(t + 1 - first);
    }
  }
};

struct NoTick {
  void operator()(uint64_t) const {}
};
struct NoChunk {
  void operator()(uint64_t, uint64_t) const {}
};
// The output is one buffer of the whole image.
struct WholeOutput {};

// The tiles in order make the output in order, part by part, when the top
// output lines lie outside the tiles (maps that move them to high source
// lines: most boards swap a few lines). Then the parts are done one after
// the other and each is handed on (chunk(first word, words)) while the next
// is permuted, so that the target's writes and sums need not wait for the
// last tile. Otherwise (a reversal) the whole image is one part.
std::size_t orderedChunkBits(const Tiling& tiling, int n) {
  constexpr std::size_t most = 4;
  std::size_t k = 0;
  const std::vector<int>& outer = tiling.outerLines;
  while (k < most && k < outer.size() && outer[outer.size() - 1 - k] == n - 1 - static_cast<int>(k)) ++k;
  return k;
}

// tick(words done) is called every thousand tiles and chunk(first word,
// words) for each finished part of the output, both on the calling thread.
// With a place other than WholeOutput the output is made in 16 parts in
// order, and place(first word, words), called on the calling thread before
// each part, says where that part goes (it may wait until the memory is
// free again): the whole result need not be held at once.
// The tiles of a large image are shared among threads: each part in equal
// ranges, one for each thread (tiles write disjoint parts of the output, so
// the threads need no lock for it). The calling thread does the first range
// of each part and reports for all, its own share of the way standing for
// each of the others'; it waits for the helpers only at the end of a part.
template <class Word, class Apply, class Tick, class Chunk, class Place = WholeOutput>
void permuteTiled(const Word* in, Word* out, std::span<const int> map, int wordBytes, uint32_t addressXor,
                  Apply apply, Tick tick, Chunk chunk, Place place = {}) {
  const int n = static_cast<int>(map.size());
  Tiling tiling = tilingFor(map, wordBytes);
  // When the top output lines feed low source lines (a reversal), keeping
  // two of them out of the tiles makes the output in four parts in order at
  // the price of reading each source run four times, once for each part.
  // That pays while the source stays in the caches between the parts and
  // someone takes the parts early; on a larger image the reads cost more
  // than the overlap gains.
  constexpr bool handedOn = !std::is_same_v<Chunk, NoChunk>;
  if (handedOn && orderedChunkBits(tiling, n) == 0 && n >= 20 && (uint64_t{1} << n) * wordBytes <= (uint64_t{32} << 20))
    tiling = tilingFor(map, wordBytes, 2);
  // Parts placed one after the other: four top lines out of the tiles, at
  // the same price of reading the source once for each part where those
  // lines feed low source lines.
  constexpr bool placed = !std::is_same_v<Place, WholeOutput>;
  if (placed && orderedChunkBits(tiling, n) < 4) tiling = tilingFor(map, wordBytes, 4);
  const uint64_t tiles = uint64_t{1} << tiling.outerLines.size();
  const uint64_t tileWords = (uint64_t{1} << tiling.lowBits) * tiling.highOutput.size();
  const std::size_t chunkBits = orderedChunkBits(tiling, n);
  const uint64_t chunks = uint64_t{1} << chunkBits;
  const uint64_t chunkTiles = tiles >> chunkBits;
  const unsigned threads = static_cast<unsigned>(std::min<uint64_t>(tileThreads(tiles * tileWords), chunkTiles));
  const auto rangeOf = [&](uint64_t c, unsigned k) { return c * chunkTiles + chunkTiles * k / threads; };
  const uint64_t chunkWords = chunkTiles * tileWords;

  std::vector<TileWorker<Word, Apply>> workers;
  workers.reserve(threads);
  for (unsigned k = 0; k < threads; ++k) workers.emplace_back(in, out, tiling, addressXor, apply);
  std::mutex lock;
  std::condition_variable changed;
  std::vector<uint64_t> partsDone(threads, 0);  // by each helper; guarded by lock
  bool stop = false;         // a helper that could not be started, or a place that failed
  // Where each part goes, once the calling thread has released it (guarded
  // by lock): the whole output's parts are released at once.
  std::vector<Word*> partOut(chunks, nullptr);
  uint64_t released = 0;
  if constexpr (!placed) {
    for (uint64_t c = 0; c < chunks; ++c) partOut[c] = out + c * chunkWords;
    released = chunks;
  }
  std::vector<std::thread> helpers;
  const auto stopHelpers = [&] {
    {
      std::lock_guard<std::mutex> hold(lock);
      stop = true;
    }
    changed.notify_all();
    for (std::thread& helper : helpers) helper.join();
  };
  try {
    const SignalsBlockedForNewThreads quiet;
    for (unsigned k = 1; k < threads; ++k)
      helpers.emplace_back([&, k] {
        for (uint64_t c = 0; c < chunks; ++c) {
          {
            std::unique_lock<std::mutex> hold(lock);
            changed.wait(hold, [&] { return stop || released > c; });
            if (stop) return;
            workers[k].out = partOut[c];
            workers[k].outShift = c * chunkWords;
          }
          workers[k].run(rangeOf(c, k), rangeOf(c, k + 1), [](uint64_t) {});
          std::lock_guard<std::mutex> hold(lock);
          ++partsDone[k];
          changed.notify_all();
        }
      });
  } catch (...) {
    stopHelpers();
    throw;
  }
  try {
    for (uint64_t c = 0; c < chunks; ++c) {
      if constexpr (placed) {
        Word* const part = place(c * chunkWords, chunkWords);
        std::lock_guard<std::mutex> hold(lock);
        partOut[c] = part;
        released = c + 1;
      }
      changed.notify_all();
      workers[0].out = partOut[c];
      workers[0].outShift = c * chunkWords;
      const uint64_t start = rangeOf(c, 0), mine = rangeOf(c, 1) - start;
      workers[0].run(start, start + mine, [&](uint64_t done) {
        tick((c * chunkTiles + std::min(done * threads, chunkTiles)) * tileWords);
      });
      {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] {
          return std::all_of(partsDone.begin() + 1, partsDone.end(), [&](uint64_t done) { return done > c; });
        });
      }
      chunk(c * chunkWords, chunkWords);
    }
  } catch (...) {
    stopHelpers();
    throw;
  }
  for (std::thread& helper : helpers) helper.join();
}

}  // namespace

namespace {

template <class Tick, class Chunk, class Place = WholeOutput>
void permuteBytesTicking(const uint8_t* in, uint8_t* out, std::span<const int> map, const ByteTable& table,
                         uint32_t addressXor, Tick tick, Chunk chunk, Place place = {}) {
  const uint8_t* t = table.data();
  permuteTiled<uint8_t>(in, out, map, 1, addressXor, [t](uint8_t b) { return t[b]; }, tick, chunk, place);
}

template <class Tick, class Chunk, class Place = WholeOutput>
void permuteWordsTicking(const uint8_t* in, uint8_t* out, std::span<const int> map, const WordTables& tables,
                         uint32_t addressXor, Tick tick, Chunk chunk, Place place = {}) {
  // Words are moved as pairs of stream bytes; first[] and second[] give the
  // output pair with its first byte low, which is how it is stored back.
  struct Pair {
    uint8_t first, second;
  };
  static_assert(sizeof(Pair) == 2);
  const uint16_t* f = tables.first.data();
  const uint16_t* s = tables.second.data();
  const auto apply = [f, s](Pair p) {
    const uint16_t w = static_cast<uint16_t>(f[p.first] | s[p.second]);
    return Pair{static_cast<uint8_t>(w & 0xFF), static_cast<uint8_t>(w >> 8)};
  };
  if constexpr (std::is_same_v<Place, WholeOutput>)
    permuteTiled<Pair>(reinterpret_cast<const Pair*>(in), reinterpret_cast<Pair*>(out), map, 2, addressXor, apply, tick, chunk);
  else
    permuteTiled<Pair>(reinterpret_cast<const Pair*>(in), reinterpret_cast<Pair*>(out), map, 2, addressXor, apply, tick,
                       chunk, [&](uint64_t first, uint64_t words) { return reinterpret_cast<Pair*>(place(first, words)); });
}

}  // namespace

void permuteBytes(const uint8_t* in, uint8_t* out, std::span<const int> map, const ByteTable& table,
                  uint32_t addressXor) {
  permuteBytesTicking(in, out, map, table, addressXor, NoTick{}, NoChunk{});
}

void permuteWords(const uint8_t* in, uint8_t* out, std::span<const int> map, const WordTables& tables,
                  uint32_t addressXor) {
  permuteWordsTicking(in, out, map, tables, addressXor, NoTick{}, NoChunk{});
}

// --- Whole conversions ----------------------------------------------------

namespace {

// What a run does to its data, worked out once from the settings.
struct Plan {
  int wordBytes = 1;
  bool fourBit = false;
  ByteTable bytes = identityTable();   // 8 lines: rounding and data map; 4-bit: the nibbles
  ByteTable packed = identityTable();  // 4-bit: the data map on the packed byte
  WordTables words = identityWordTables();
  bool address = false;
  std::vector<int> addressMap;         // the one applied (inverted for an undo); empty: the identity
  uint32_t addressXor = 0;             // the key applied with it
};

// The identity on n lines, A(n-1) first.
std::vector<int> identityMap(int n) {
  std::vector<int> map;
  for (int line = n - 1; line >= 0; --line) map.push_back(line);
  return map;
}

// Output bits of a word pair that the second stream byte feeds.
uint16_t secondByteBits(const WordTables& tables) {
  uint16_t bits = 0;
  for (const uint16_t v : tables.second) bits = static_cast<uint16_t>(bits | v);
  return bits;
}

Plan planFor(const ConversionSettings& s) {
  Plan plan;
  plan.wordBytes = s.dataLines == 16 ? 2 : 1;
  plan.fourBit = s.roundBits == 4;
  const std::vector<int> dataMap = s.inverse ? inverseMap(s.dataMap) : s.dataMap;
  // Undone, out = D(x) ^ k gives x = D'(out) ^ D'(k): the same shape with
  // the inverse map and the key through it; likewise for addresses.
  uint32_t dataXor = s.dataXor;
  if (s.inverse && s.dataStage) dataXor = mapDataWord(static_cast<uint16_t>(dataXor), dataMap);
  if (plan.wordBytes == 2) {
    if (s.dataStage) plan.words = wordTables(dataMap, s.bigEndian);
    // The tables hold the output pair with its first stream byte low.
    const uint16_t key = s.bigEndian ? swapBytes(static_cast<uint16_t>(dataXor)) : static_cast<uint16_t>(dataXor);
    const uint16_t second = secondByteBits(plan.words);
    for (uint16_t& v : plan.words.first) v = static_cast<uint16_t>(v ^ (key & ~second));
    for (uint16_t& v : plan.words.second) v = static_cast<uint16_t>(v ^ (key & second));
  } else if (plan.fourBit) {
    plan.bytes = nibbleTable();
    if (s.dataStage) plan.packed = dataLineTable(dataMap);
    for (uint8_t& v : plan.packed) v = static_cast<uint8_t>(v ^ dataXor);
  } else {
    plan.bytes = combinedByteTable(s);
    for (uint8_t& v : plan.bytes) v = static_cast<uint8_t>(v ^ dataXor);
  }
  plan.address = runsAddressStage(s);
  if (s.addressStage) plan.addressMap = s.inverse ? inverseMap(s.addressMap) : s.addressMap;
  plan.addressXor = s.addressXor;
  if (s.inverse && s.addressStage) plan.addressXor = sourceAddress(s.addressXor, plan.addressMap);
  return plan;
}

// The byte and word stages on count bytes of whole units (pairs for 4-bit
// rounding and for words); the result's length.
std::size_t mapUnits(const Plan& plan, const uint8_t* in, std::size_t count, uint8_t* out) {
  if (plan.wordBytes == 2) {
    const uint16_t* f = plan.words.first.data();
    const uint16_t* s = plan.words.second.data();
    for (std::size_t i = 0; i + 1 < count; i += 2) {
      const uint16_t w = static_cast<uint16_t>(f[in[i]] | s[in[i + 1]]);
      out[i] = static_cast<uint8_t>(w & 0xFF);
      out[i + 1] = static_cast<uint8_t>(w >> 8);
    }
    return count;
  }
  if (plan.fourBit) {
    const uint8_t* t = plan.bytes.data();
    const uint8_t* d = plan.packed.data();
    for (std::size_t i = 0; i + 1 < count; i += 2) out[i / 2] = d[static_cast<uint8_t>(t[in[i]] * 16 + t[in[i + 1]])];
    return count / 2;
  }
  const uint8_t* t = plan.bytes.data();
  for (std::size_t i = 0; i < count; ++i) out[i] = t[in[i]];
  return count;
}

// Buffers of a whole image: not cleared (every byte is written before it is
// read), and on large images in huge pages where the system lends them, so
// that the tiles' scattered lines do not each cost a page walk.
struct ImageBuffer {
  uint8_t* data = nullptr;
  std::size_t size = 0;
  ImageBuffer() = default;
  explicit ImageBuffer(std::size_t bytes) : size(bytes) {
    constexpr std::size_t hugePage = std::size_t{2} << 20;
    if (bytes >= hugePage) {
      const std::size_t rounded = (bytes + hugePage - 1) / hugePage * hugePage;
      data = static_cast<uint8_t*>(std::aligned_alloc(hugePage, rounded));
      if (data != nullptr) madvise(data, rounded, MADV_HUGEPAGE);
    } else {
      data = static_cast<uint8_t*>(std::malloc(std::max<std::size_t>(bytes, 1)));
    }
    if (data == nullptr) throw std::bad_alloc();
  }
  ImageBuffer(const ImageBuffer&) = delete;
  ImageBuffer& operator=(const ImageBuffer&) = delete;
  ImageBuffer(ImageBuffer&& other) noexcept : data(other.data), size(other.size) { other.data = nullptr; other.size = 0; }
  ImageBuffer& operator=(ImageBuffer&& other) noexcept {
    std::swap(data, other.data);
    std::swap(size, other.size);
    return *this;
  }
  ~ImageBuffer() { std::free(data); }
};

// Whether the tiles of the plan's map make the output in 16 parts in order
// as they stand (the top four output lines outside the tiles): then the
// parts can be placed at no cost. A map whose top output lines feed low
// source lines (a reversal) would read the whole source once for each part.
bool partsInOrder(const Plan& plan, std::size_t words) {
  const int n = std::countr_zero(std::max<std::size_t>(words, 1));
  const std::vector<int> map = plan.addressMap.empty() ? identityMap(n) : plan.addressMap;
  return orderedChunkBits(tilingFor(map, plan.wordBytes), n) == 4;
}

// A map whose top output lines feed low source lines (a reversal) would make
// its parts in order only by reading every cache line of the source once for
// each part. The source is rearranged in place instead: each low source line
// that a top output line feeds is exchanged with the lowest high source line
// that none of them feeds. What is left of the map (those lines' entries
// exchanged, and the key's bits with them) reads the rearranged source and
// makes the output in 16 parts in order. Empty when no exchange would do.
std::vector<std::pair<int, int>> sourceExchanges(const Plan& plan, std::size_t words) {
  const int n = std::countr_zero(std::max<std::size_t>(words, 1));
  if (plan.addressMap.empty() || partsInOrder(plan, words)) return {};
  int lowBits = 0;
  while ((1 << (lowBits + 1)) * plan.wordBytes <= lineBytes) ++lowBits;
  constexpr int topLines = 4;
  if (n < lowBits + 2 * topLines) return {};
  const std::vector<int> sourceOf = sourceLines(addressSource(plan.addressMap));
  uint32_t fedByTop = 0;
  for (int line = n - topLines; line < n; ++line) fedByTop |= uint32_t{1} << sourceOf[static_cast<std::size_t>(line)];
  std::vector<std::pair<int, int>> exchanges;
  int high = lowBits;
  for (int low = 0; low < lowBits; ++low) {
    if (!(fedByTop >> low & 1u)) continue;
    while (fedByTop >> high & 1u) ++high;
    exchanges.push_back({low, high++});
  }
  return exchanges;
}

// The plan that reads the source after the exchanges: source word q then
// holds what stood at q with each exchanged pair of bits swapped.
Plan exchangedPlan(const Plan& plan, const std::vector<std::pair<int, int>>& exchanges) {
  Plan out = plan;
  const std::size_t n = out.addressMap.size();
  for (const auto& [a, b] : exchanges) {
    std::swap(out.addressMap[n - 1 - static_cast<std::size_t>(a)], out.addressMap[n - 1 - static_cast<std::size_t>(b)]);
    const uint32_t x = ((out.addressXor >> a) ^ (out.addressXor >> b)) & 1u;
    out.addressXor ^= (x << a) | (x << b);
  }
  return out;
}

// The exchanges done on the source in place, a block of 2^(highest line + 1)
// words at a time through a small buffer; ready(end byte) is called before
// each block is touched and returns once nothing else reads it any more.
template <class Ready>
void exchangeSourceLines(uint8_t* image, std::size_t bytes, int wordBytes,
                         const std::vector<std::pair<int, int>>& exchanges, Ready ready) {
  int top = 0;
  for (const auto& [a, b] : exchanges) top = std::max({top, a, b});
  const std::size_t blockWords = std::size_t{1} << (top + 1);
  std::vector<uint32_t> from(blockWords);
  for (std::size_t q = 0; q < blockWords; ++q) {
    uint32_t x = static_cast<uint32_t>(q);
    for (const auto& [a, b] : exchanges) {
      const uint32_t d = ((x >> a) ^ (x >> b)) & 1u;
      x ^= (d << a) | (d << b);
    }
    from[q] = x;
  }
  const std::size_t block = blockWords * static_cast<std::size_t>(wordBytes);
  std::vector<uint8_t> buffer(block);
  const auto shuffle = [&](auto* to, const auto* was) {
    for (std::size_t q = 0; q < blockWords; ++q) to[q] = was[from[q]];
  };
  struct Pair {
    uint8_t first, second;
  };
  for (std::size_t start = 0; start + block <= bytes; start += block) {
    ready(start + block);
    std::memcpy(buffer.data(), image + start, block);
    if (wordBytes == 2)
      shuffle(reinterpret_cast<Pair*>(image + start), reinterpret_cast<const Pair*>(buffer.data()));
    else
      shuffle(image + start, buffer.data());
  }
}

// tick(bytes done); chunk(first byte, bytes) for each finished part of the
// output, in order; place(first byte, bytes) as for permuteTiled.
template <class Tick, class Chunk, class Place = WholeOutput>
void permuteImage(const Plan& plan, const uint8_t* in, uint8_t* out, std::size_t bytes, Tick tick, Chunk chunk,
                  Place place = {}) {
  const std::size_t words = bytes / static_cast<std::size_t>(plan.wordBytes);
  const std::vector<int> map =
      plan.addressMap.empty() ? identityMap(std::countr_zero(std::max<std::size_t>(words, 1))) : plan.addressMap;
  const auto wordsTick = [&](uint64_t done) { tick(2 * done); };
  const auto wordsChunk = [&](uint64_t first, uint64_t count) { chunk(2 * first, 2 * count); };
  if constexpr (std::is_same_v<Place, WholeOutput>) {
    if (plan.wordBytes == 2)
      permuteWordsTicking(in, out, map, plan.words, plan.addressXor, wordsTick, wordsChunk);
    else
      permuteBytesTicking(in, out, map, plan.bytes, plan.addressXor, tick, chunk);
  } else {
    if (plan.wordBytes == 2)
      permuteWordsTicking(in, out, map, plan.words, plan.addressXor, wordsTick, wordsChunk,
                          [&](uint64_t first, uint64_t count) { return place(2 * first, 2 * count); });
    else
      permuteBytesTicking(in, out, map, plan.bytes, plan.addressXor, tick, chunk, place);
  }
}

}  // namespace

ByteTable combinedByteTable(const ConversionSettings& s) {
  ByteTable table = s.roundBits == 6 ? sixBitTable() : identityTable();
  if (s.dataStage) table = composeTables(table, dataLineTable(s.inverse ? inverseMap(s.dataMap) : s.dataMap));
  return table;
}

std::vector<uint8_t> convertImage(std::span<const uint8_t> image, const ConversionSettings& settings) {
  if (refusalFor(settings, image.size(), batchAddressLimits) != Refusal::none)
    throw std::invalid_argument("convertImage: settings refused for this image");
  const Plan plan = planFor(settings);
  std::vector<uint8_t> out(plan.fourBit ? image.size() / 2 : image.size());
  if (plan.address)
    permuteImage(plan, image.data(), out.data(), image.size(), NoTick{}, NoChunk{});
  else
    mapUnits(plan, image.data(), image.size(), out.data());
  return out;
}

namespace {

constexpr std::size_t blockBytes = std::size_t{1} << 18;
constexpr uint64_t streamedBytes = uint64_t{64} << 20;

// Fills buffer as far as the reader gives; the count read (short only at the end).
std::size_t readFully(ByteReader& reader, uint8_t* buffer, std::size_t room) {
  std::size_t got = 0;
  while (got < room) {
    const std::size_t part = reader.read(buffer + got, room - got);
    if (part == 0) break;
    got += part;
  }
  return got;
}

// Reports work done in bytes of the source. The address path reads, permutes
// and writes the image, so each counts for a third of the way.
struct Reporter {
  ProgressSink& sink;
  uint64_t total = 0;
  int phases = 1;
  void start(uint64_t totalBytes, int phaseCount) {
    total = totalBytes;
    phases = phaseCount;
    sink.stageStarted(0, totalBytes);
  }
  void at(int phase, uint64_t done) {
    // Before the size is known only the bytes read so far can be shown.
    if (total == 0) return sink.advanced(done);
    sink.advanced((total * static_cast<uint64_t>(phase) + done) / static_cast<uint64_t>(phases));
  }
};

// One side of a watcher (or the writer) fed from the engine's thread: the
// calls are made in order on a thread of the lane's own, so that the sums
// of a block are taken while the next one is read, mapped and written. A
// small input is watched on the calling thread instead (a thread would cost
// more than it saves): the calls are then made at once.
class WatchLane {
 public:
  using Take = std::function<void(const uint8_t*, std::size_t)>;
  WatchLane(Take take, bool threaded) : take(std::move(take)) {
    if (this->take && threaded) worker = threadWithoutSignals([this] { work(); });
  }
  WatchLane(StreamWatcher* watcher, void (StreamWatcher::*side)(const uint8_t*, std::size_t), bool threaded)
      : WatchLane(watcher == nullptr ? Take() : Take([watcher, side](const uint8_t* b, std::size_t n) { (watcher->*side)(b, n); }),
                  threaded) {}
  WatchLane(const WatchLane&) = delete;
  WatchLane& operator=(const WatchLane&) = delete;
  // Waits for what was given (the engine's buffers must outlive it), but
  // passes on no failure: this runs on the way out of another one.
  ~WatchLane() {
    if (!worker.joinable()) return;
    {
      std::lock_guard<std::mutex> hold(lock);
      stopping = true;
    }
    changed.notify_all();
    worker.join();
  }

  // The bytes stay untouched until waitFor(the ticket returned) has returned.
  uint64_t give(const uint8_t* bytes, std::size_t count) {
    if (!take || count == 0) return 0;
    if (!worker.joinable()) {
      take(bytes, count);
      return 0;
    }
    std::lock_guard<std::mutex> hold(lock);
    jobs.push_back({bytes, count});
    changed.notify_all();
    return ++given;
  }
  // Until the job of the ticket is done; a failure of the watcher is thrown here.
  void waitFor(uint64_t ticket) {
    if (!worker.joinable()) return;
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return done >= ticket || failure; });
    if (failure) std::rethrow_exception(failure);
  }
  void finish() { waitFor(given); }

 private:
  struct Job {
    const uint8_t* bytes;
    std::size_t count;
  };
  void work() {
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
      // Stopping before the end means the run has failed: what is left is not needed.
      changed.wait(hold, [&] { return !jobs.empty() || stopping; });
      if (stopping || failure) return;
      const Job job = jobs.front();
      hold.unlock();
      std::exception_ptr failed;
      try {
        take(job.bytes, job.count);
      } catch (...) {
        failed = std::current_exception();
      }
      hold.lock();
      jobs.pop_front();
      ++done;
      if (failed) failure = failed;
      changed.notify_all();
      if (failure) return;
    }
  }

  Take take;
  std::thread worker;
  std::mutex lock;
  std::condition_variable changed;
  std::deque<Job> jobs;
  uint64_t given = 0;  // guarded by lock, like the rest
  uint64_t done = 0;
  bool stopping = false;
  std::exception_ptr failure;
};

// Lanes pay for themselves from about a mebibyte on; an input of unknown
// size is taken to be large.
bool watchOnThreads(std::optional<uint64_t> knownSize) {
  return !knownSize || *knownSize >= (uint64_t{1} << 20);
}

StreamOutcome streamUnits(ByteReader& reader, ByteWriter& writer, const Plan& plan, Reporter& report,
                          StreamWatcher* watcher, std::optional<uint64_t> knownSize) {
  StreamOutcome outcome;
  // A ring of blocks: a block's sums are still being taken while the next
  // ones are read and written, and a slot is filled again only once both
  // lanes are done with it.
  const bool threaded = watcher != nullptr && watchOnThreads(knownSize);
  const std::size_t slots = threaded ? 4 : 1;
  // A small file is read in one block of its size (and one byte more, so
  // that the first read already shows the end): fresh pages cost more than
  // the conversion of a few kilobytes. The buffers are not cleared, every
  // byte is written before it is read.
  const std::size_t room =
      knownSize ? static_cast<std::size_t>(std::clamp<uint64_t>(*knownSize + 1, 4096, blockBytes)) : blockBytes;
  const std::unique_ptr<uint8_t[]> in(new uint8_t[room * slots]), out(new uint8_t[room * slots]);
  std::vector<uint64_t> sourceTicket(slots, 0), resultTicket(slots, 0);
  WatchLane sourceLane(watcher, &StreamWatcher::sourceBytes, threaded);
  WatchLane resultLane(watcher, &StreamWatcher::resultBytes, threaded);
  const bool pairs = plan.fourBit || plan.wordBytes == 2;
  std::size_t carried = 0;  // an odd byte left over from the last block, at the block's start
  uint8_t carriedByte = 0;
  for (std::size_t block = 0;; ++block) {
    const std::size_t slot = block % slots;
    uint8_t* from = in.get() + slot * room;
    uint8_t* to = out.get() + slot * room;
    sourceLane.waitFor(sourceTicket[slot]);
    resultLane.waitFor(resultTicket[slot]);
    if (carried != 0) from[0] = carriedByte;
    const std::size_t got = readFully(reader, from + carried, room - carried);
    outcome.bytesRead += got;
    sourceTicket[slot] = sourceLane.give(from + carried, got);
    const std::size_t have = carried + got;
    const std::size_t whole = pairs ? have & ~std::size_t{1} : have;
    if (whole > 0) {
      const std::size_t produced = mapUnits(plan, from, whole, to);
      writer.write(to, produced);
      resultTicket[slot] = resultLane.give(to, produced);
      outcome.bytesWritten += produced;
    }
    carried = have - whole;
    if (carried != 0) carriedByte = from[whole];
    report.at(0, outcome.bytesRead);
    if (got == 0 || have < room) break;
  }
  sourceLane.finish();
  resultLane.finish();
  if (carried != 0) outcome.refusal = plan.fourBit ? Refusal::oddLengthFourBit : Refusal::oddLengthWideWords;
  return outcome;
}

// The whole input in one buffer: read straight into it when the size is
// known, else gathered in blocks and joined once the end shows the size.
// Reading stops once the input is longer than maxBytes; the size then
// refuses it without the rest.
// The source lane is given the bytes as they come in (they stay in place
// until the lane is done with them); the new buffer of an input that grew is
// given only what it adds.
// given: each job's ticket and the end of the bytes it covers, in order.
ImageBuffer readImage(ByteReader& reader, std::optional<uint64_t> knownSize, uint64_t maxBytes, Reporter& report,
                      WatchLane& sourceLane, std::vector<std::pair<uint64_t, uint64_t>>& given) {
  if (knownSize) {
    ImageBuffer image(static_cast<std::size_t>(*knownSize));
    std::size_t got = 0;
    while (got < image.size) {
      const std::size_t part = reader.read(image.data + got, std::min(blockBytes, image.size - got));
      if (part == 0) break;
      given.emplace_back(sourceLane.give(image.data + got, part), got + part);
      got += part;
      report.at(0, got);
    }
    if (got < image.size) {
      image.size = got;  // shorter than measured: the size alone refuses it
      return image;
    }
    // The file may have grown since it was measured: whatever follows is
    // kept too, and the size decides.
    std::vector<uint8_t> rest;
    uint8_t more[4096];
    for (std::size_t part; got + rest.size() <= maxBytes && (part = reader.read(more, sizeof more)) != 0;)
      rest.insert(rest.end(), more, more + part);
    if (rest.empty()) return image;
    ImageBuffer grown(got + rest.size());
    std::memcpy(grown.data, image.data, got);
    std::memcpy(grown.data + got, rest.data(), rest.size());
    sourceLane.finish();
    given.emplace_back(sourceLane.give(grown.data + got, rest.size()), grown.size);
    return grown;
  }
  std::vector<std::vector<uint8_t>> blocks;
  uint64_t total = 0;
  for (;;) {
    std::vector<uint8_t> block(std::size_t{1} << 20);
    const std::size_t got = readFully(reader, block.data(), block.size());
    if (got == 0) break;
    block.resize(got);
    total += got;
    blocks.push_back(std::move(block));
    report.at(0, total);
    if (got < (std::size_t{1} << 20) || total > maxBytes) break;
  }
  ImageBuffer image(static_cast<std::size_t>(total));
  std::size_t at = 0;
  for (std::vector<uint8_t>& block : blocks) {
    std::memcpy(image.data + at, block.data(), block.size());
    at += block.size();
    std::vector<uint8_t>().swap(block);
  }
  given.emplace_back(sourceLane.give(image.data, image.size), image.size);
  return image;
}

}  // namespace

StreamOutcome convertStream(ByteReader& reader, ByteWriter& writer, const ConversionSettings& settings,
                            const AddressLimits& limits, std::optional<uint64_t> knownSize, ProgressSink& progress,
                            StreamWatcher* watcher) {
  StreamOutcome outcome;
  outcome.refusal = settingsRefusal(settings);
  if (outcome.refusal != Refusal::none) return outcome;
  if (knownSize) {
    outcome.refusal = sizeRefusal(settings, *knownSize, limits);
    if (outcome.refusal != Refusal::none) return outcome;
  }
  const Plan plan = planFor(settings);
  Reporter report{progress};
  if (!plan.address) {
    report.start(knownSize.value_or(0), 1);
    return streamUnits(reader, writer, plan, report, watcher, knownSize);
  }

  report.start(knownSize.value_or(0), 3);
  const uint64_t maxBytes = (uint64_t{1} << std::clamp(limits.maxBits, 0, 40)) * static_cast<uint64_t>(plan.wordBytes);
  // The source's sums are taken as it is read and while it is permuted; the
  // result's while it is written. The image buffers are made before the
  // lanes, so that they outlast them.
  ImageBuffer image, result;
  std::array<ImageBuffer, 2> partSlots;  // a large image's result, two parts at a time
  const bool threaded = watcher != nullptr && watchOnThreads(knownSize);
  WatchLane sourceLane(watcher, &StreamWatcher::sourceBytes, threaded);
  WatchLane resultLane(watcher, &StreamWatcher::resultBytes, threaded);
  std::vector<std::pair<uint64_t, uint64_t>> sourceJobs;
  image = readImage(reader, knownSize, maxBytes, report, sourceLane, sourceJobs);
  outcome.bytesRead = image.size;
  outcome.refusal = image.size > maxBytes ? Refusal::sizeOutOfRange : sizeRefusal(settings, image.size, limits);
  if (outcome.refusal != Refusal::none) return outcome;
  if (!knownSize) report.start(image.size, 3);
  report.at(1, 0);
  // On a large image the writes go to a lane of their own too: a part of
  // the result finished early (see permuteTiled) is written and summed while
  // the rest is permuted; else the whole result once it is done.
  // A small image is handed on whole at the end: in parts it would only
  // make more calls.
  uint64_t written = 0;  // by the write lane, read once it is done
  const bool inParts = watchOnThreads(image.size);
  // From 64 MiB on the result is not held whole where the map makes it in
  // 16 parts in order anyway (most boards swap a few lines): the parts go
  // into two buffers taken in turn, a buffer made again only once the part
  // before last has been written and summed from it, so that the stage holds
  // the source and an eighth of it. A map that would need the source read
  // once for each part (a reversal) has its source rearranged in place
  // first (sourceExchanges), once the source's sums are past each block.
  const std::size_t imageWords = image.size / static_cast<std::size_t>(plan.wordBytes);
  const bool large = inParts && image.size >= streamedBytes;
  const std::vector<std::pair<int, int>> exchanges = large ? sourceExchanges(plan, imageWords) : std::vector<std::pair<int, int>>{};
  const Plan exchanged = exchanges.empty() ? Plan{} : exchangedPlan(plan, exchanges);
  const Plan& applied = exchanges.empty() ? plan : exchanged;
  const bool streamed = large && partsInOrder(applied, imageWords);
  if (!streamed) result = ImageBuffer(image.size);
  WatchLane writeLane(
      [&](const uint8_t* bytes, std::size_t count) {
        writer.write(bytes, count);
        written += count;
      },
      inParts);
  std::vector<std::pair<uint64_t, uint64_t>> pieces;  // a write's ticket, the bytes written with it
  std::vector<std::pair<uint64_t, uint64_t>> partTickets;  // streamed: each part's last write and its sums
  // bytes: where result byte `first` stands.
  const auto handOn = [&](uint64_t first, uint64_t count, const uint8_t* bytes) {
    const uint64_t summed = resultLane.give(bytes, count);
    for (uint64_t at = 0; at < count; at += blockBytes) {
      const std::size_t part = static_cast<std::size_t>(std::min<uint64_t>(blockBytes, count - at));
      pieces.emplace_back(writeLane.give(bytes + at, part), first + at + part);
    }
    partTickets.emplace_back(pieces.back().first, summed);
  };
  const auto tick = [&](uint64_t done) { report.at(1, done); };
  if (!exchanges.empty()) {
    std::size_t job = 0;
    exchangeSourceLines(image.data, image.size, plan.wordBytes, exchanges, [&](uint64_t end) {
      while (job < sourceJobs.size() && sourceJobs[job].second < end) ++job;
      if (job < sourceJobs.size()) sourceLane.waitFor(sourceJobs[job].first);
    });
  }
  if (streamed) {
    const auto slotOf = [&](uint64_t first, uint64_t count) -> ImageBuffer& { return partSlots[(first / count) % 2]; };
    permuteImage(applied, image.data, nullptr, image.size, tick,
                 [&](uint64_t first, uint64_t count) { handOn(first, count, slotOf(first, count).data); },
                 [&](uint64_t first, uint64_t count) {
                   const uint64_t part = first / count;
                   if (part >= 2) {
                     writeLane.waitFor(partTickets[part - 2].first);
                     resultLane.waitFor(partTickets[part - 2].second);
                   }
                   ImageBuffer& slot = slotOf(first, count);
                   if (slot.data == nullptr) slot = ImageBuffer(static_cast<std::size_t>(count));
                   return slot.data;
                 });
  } else {
    permuteImage(applied, image.data, result.data, image.size, tick, [&](uint64_t first, uint64_t count) {
      if (inParts) handOn(first, count, result.data + first);
    });
    if (!inParts) handOn(0, result.size, result.data);
  }
  report.at(2, 0);
  for (const auto& [ticket, end] : pieces) {
    writeLane.waitFor(ticket);
    report.at(2, end);
  }
  writeLane.finish();
  outcome.bytesWritten = written;
  // The source's sums may still be running; the source is let go only once
  // they are done.
  sourceLane.finish();
  image = ImageBuffer();
  resultLane.finish();
  return outcome;
}
