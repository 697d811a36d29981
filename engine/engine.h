#pragma once
// The conversion engine shared by the interactive program and the batch
// mode: what a run is asked to do as one value, why a run is refused, the
// tables that map bytes and words, and the address permutation. It knows
// nothing of ProgramState, the console or the texts; each face turns its
// input into ConversionSettings, asks for a refusal, runs, and tells the
// user in its own words.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/wiring.h"

struct ConversionSettings {
  int roundBits = 0;        // 0: no rounding stage; 4 or 6
  int dataLines = 8;        // width w of a data word: 8, or 16 (words of two bytes)
  bool bigEndian = false;   // byte order of a 16-bit word
  bool dataStage = false;
  // The wiring, as engine/wiring.h defines it: the data map (D(w-1) first,
  // each entry the source bit its output line carries), the address map
  // (A(n-1) first, each entry the output address line its source line
  // follows) and the two XOR keys. Either key alone runs its stage with the
  // identity map.
  std::vector<int> dataMap;
  bool addressStage = false;
  std::vector<int> addressMap;
  uint32_t dataXor = 0;
  uint32_t addressXor = 0;
  bool inverse = false;         // undo: inverse maps, address stage first, then data
  std::string source;           // "-" in the batch mode is a standard stream
  std::string target;
};

// Why a run cannot go ahead; none when it can.
enum class Refusal {
  none,
  roundingWithInverse,
  roundingWithWideWords,     // rounding works on bytes
  fourBitWithAddress,        // 4-bit rounding halves the data under its addresses
  oddLengthFourBit,
  oddLengthWideWords,
  dataMapWrongLength,
  dataMapNotPermutation,     // an entry repeated or out of range
  addressMapWrongLength,
  addressMapNotPermutation,
  sizeNotPowerOfTwo,         // the address stage needs exactly 2^n words
  sameFile,                  // an output is the source or another output of the run
  badRoundBits,              // neither 0, 4 nor 6
  badDataLines,              // neither 8 nor 16
  sizeOutOfRange,            // 2^n words, but n outside the face's limits
  dataXorTooWide,            // a key bit above the word's lines
  addressXorTooWide,         // a key bit above the image's n address lines
};

// Reports how far a stage has come; each face draws it in its own way.
// doneBytes never falls within a stage. The interactive address stage reports
// before every byte; the file engine (convertStream) once per block, stage 0
// standing for the whole run, its total the bytes of the source (0 when not
// known in advance).
struct ProgressSink {
  virtual ~ProgressSink() = default;
  virtual void stageStarted(int /*stage: 1 rounding, 2 data lines, 3 address lines*/, uint64_t /*totalBytes*/) {}
  virtual void advanced(uint64_t /*doneBytes*/) {}
};

// --- Checking a run -------------------------------------------------------

// The numbers n of address lines a face accepts: the interactive program
// 11..16 (its chips), the batch mode 1..30 (up to 1 GiB of bytes).
struct AddressLimits {
  int minBits = 1;
  int maxBits = 30;
};
inline constexpr AddressLimits interactiveAddressLimits{11, 16};
inline constexpr AddressLimits batchAddressLimits{1, 30};

// What is wrong with a map of `lines` lines: the first entry that names no
// line (outOfRange), else the lowest line named twice and the lowest named
// by no entry. All -1 for a permutation.
struct MapFault {
  int outOfRange = -1;
  int repeated = -1;
  int missing = -1;
};
MapFault mapFault(std::span<const int> map, int lines);
bool isPermutation(std::span<const int> map, int lines);

// The checks that need no size: the stage combination and the data map.
Refusal settingsRefusal(const ConversionSettings& settings);
// The checks that depend on the source's size in bytes: odd lengths, 2^n
// words for the address stage within the limits, the address map's length
// and entries. The address map is judged only once the size gives n.
Refusal sizeRefusal(const ConversionSettings& settings, uint64_t sourceBytes, const AddressLimits& limits);
// Both, the size-free ones first. sameFile is the faces' own business: the
// engine knows no files.
Refusal refusalFor(const ConversionSettings& settings, uint64_t sourceBytes, const AddressLimits& limits);

// Whether the settings run a data stage or an address stage, through a map or
// through a key alone.
bool runsDataStage(const ConversionSettings& settings);
bool runsAddressStage(const ConversionSettings& settings);

// --- Byte and word tables -------------------------------------------------
// (the data map's own table, dataLineTable, is in engine/wiring.h)

// 4-bit rounding of one byte: min(15, (b >> 4) + bit 3 of b), halves up,
// saturating; the stage packs two results into a byte, the first one high.
ByteTable nibbleTable();
// 6-bit rounding: 4 * min(63, (b >> 2) + bit 1 of b), the two low bits clear.
ByteTable sixBitTable();
// The identity.
ByteTable identityTable();
// a then b: the result of b applied to the result of a.
ByteTable composeTables(const ByteTable& a, const ByteTable& b);

// 16-bit words through two byte tables, by the position of the byte in the
// stream: the output word of the stream bytes (first, second) is
// first[first] | second[second], a value whose low byte is the first output
// byte. The byte order decides which stream byte is the word's low half.
struct WordTables {
  std::array<uint16_t, 256> first{};
  std::array<uint16_t, 256> second{};
};
WordTables wordTables(std::span<const int> map, bool bigEndian);
WordTables identityWordTables();

// --- Whole conversions ----------------------------------------------------

// The run of the settings on an image held in memory: forward the stages
// rounding, data lines, address lines as they are switched on; with inverse
// the inverse maps, address stage first. The settings must pass
// refusalFor(settings, image.size(), batchAddressLimits); otherwise
// std::invalid_argument is thrown.
std::vector<uint8_t> convertImage(std::span<const uint8_t> image, const ConversionSettings& settings);

// The byte half of a run in one table, for 8 data lines without 4-bit
// rounding: 6-bit rounding and the data map (or its inverse) together.
ByteTable combinedByteTable(const ConversionSettings& settings);

// Where the file engine reads and writes; each face supplies its files. A
// failure is thrown by the reader or writer and passes through the engine.
struct ByteReader {
  virtual ~ByteReader() = default;
  // Up to `room` bytes into buffer; 0 only at the end of the input.
  virtual std::size_t read(uint8_t* buffer, std::size_t room) = 0;
};
// Called in order from one thread at a time: for a large image a thread of
// the engine's own, while the rest of the image is still being permuted.
struct ByteWriter {
  virtual ~ByteWriter() = default;
  virtual void write(const uint8_t* bytes, std::size_t count) = 0;
};

// Sees the source and the result as they pass, e.g. to checksum them: each
// side once, in order, its calls one after the other. From about a mebibyte
// on (and for an input of unknown size) each side is called on a thread of
// its own while the engine goes on with its work, so the two sides may run
// at the same time; a smaller input is watched on the caller's thread. The
// bytes passed stay as they are until the call returns. What a call throws
// ends the run.
struct StreamWatcher {
  virtual ~StreamWatcher() = default;
  virtual void sourceBytes(const uint8_t* bytes, std::size_t count) = 0;
  virtual void resultBytes(const uint8_t* bytes, std::size_t count) = 0;
};

struct StreamOutcome {
  Refusal refusal = Refusal::none;  // a size refusal found only at the end of an input of unknown size
  uint64_t bytesRead = 0;
  uint64_t bytesWritten = 0;
};

// The run of the settings from reader to writer. Without the address stage it
// streams in blocks in constant memory; with it, the image is read whole
// (its size known before or found at the end) and permuted in cache-sized
// tiles into a second buffer, so memory is twice the image plus a little;
// a large image's tiles are shared among up to four threads, and where the
// map lets the tiles make the result in address order, its first parts are
// written and watched while the rest is permuted. From 64 MiB on the result
// is not held whole: its parts go through two buffers of a sixteenth of the
// image each, so memory is about 1.13 times the image (a map whose top lines
// feed low source lines has the source rearranged in place first, once the
// watcher has seen it, so that its parts come in address order too).
// knownSize is the source's size when it can be measured beforehand; then
// the size refusals come before anything is read. Otherwise an input whose
// size turns out to be refused ends with that refusal: for the streaming
// stages whatever was written by then stays written (only an odd length can
// be refused that late).
StreamOutcome convertStream(ByteReader& reader, ByteWriter& writer, const ConversionSettings& settings,
                            const AddressLimits& limits, std::optional<uint64_t> knownSize,
                            ProgressSink& progress, StreamWatcher* watcher = nullptr);

// The address permutation alone on whole images of 2^n words (wordBytes 1 or
// 2): output word j is input word p(j) XOR addressXor, each word passed
// through the tables on its way; in and out do not overlap. Exposed for the
// benchmark and tests.
void permuteBytes(const uint8_t* in, uint8_t* out, std::span<const int> map, const ByteTable& table,
                  uint32_t addressXor = 0);
void permuteWords(const uint8_t* in, uint8_t* out, std::span<const int> map, const WordTables& tables,
                  uint32_t addressXor = 0);
