#pragma once
// What the workbench knows and does apart from the screen: the dump, the
// reference, the wiring with its history, and the walks over the converted
// image (differences, searches, the overview). No curses here, so that the
// tests and the benchmark drive it directly.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "view/converter.h"

// A line of the wiring panel: an entry of the data map (index 0 is
// D(w-1)) or of the address map (index 0 is A(n-1)), as the options list them.
struct PanelLine {
  bool address = false;
  int index = 0;
  bool operator==(const PanelLine&) const = default;
};

// The wiring with its undo history. Every wiring held is one the engine
// accepts for the dump.
class WiringHistory {
 public:
  explicit WiringHistory(ConversionSettings initial);
  const ConversionSettings& current() const { return states[now]; }
  int lines(bool address) const;
  // The name of a line as the options name it: "D7", "A12".
  std::string lineName(PanelLine line) const;
  // The two lines exchange their wiring, each taking its inversion along.
  // False, with the reason, for lines of two kinds or one line with itself.
  bool exchange(PanelLine a, PanelLine b, std::string& why);
  void invert(PanelLine line);
  // A wiring taken whole (a candidate); false when it is the present one.
  bool take(const ConversionSettings& settings);
  bool undo();
  bool redo();
  // Changed since the start or the last save.
  bool unsaved() const { return now != savedAt; }
  void saved() { savedAt = now; }

 private:
  void push(ConversionSettings next);
  std::vector<ConversionSettings> states;
  std::size_t now = 0;
  std::size_t savedAt = 0;
};

// The bit the panel line's inversion is: of dataXor (output line Dk) or
// addressXor (source line Am).
uint32_t inversionBit(const ConversionSettings& settings, PanelLine line);

// Bytes of the converted image that differ from reference (of the same
// size). Spread over up to `threads` threads for large images; gives up
// and returns nothing once stop is set.
std::optional<uint64_t> countDifferences(const Converter& image, std::span<const uint8_t> reference,
                                         const std::atomic<bool>* stop = nullptr, unsigned threads = 4);

// The first differing address after `from` (forward) or before it
// (backward); nothing when there is none that way.
std::optional<uint64_t> nextDifference(const Converter& image, std::span<const uint8_t> reference, uint64_t from,
                                       bool forward);

// A search's bytes from what the user typed: hexadecimal bytes ("c3 00 10"
// or "c30010") when it is only that, else the text itself; a leading quote
// makes the rest text in every case. False, with the reason, for nothing.
bool searchPattern(const std::string& typed, std::vector<uint8_t>& pattern, std::string& why);
// Where pattern starts next after `from` (forward) or before it; nothing
// when it does not occur that way.
std::optional<uint64_t> findBytes(const Converter& image, std::span<const uint8_t> pattern, uint64_t from,
                                  bool forward);

// The classes of the overview strip, as the check's picture colours them.
enum class ByteClass { zero, full, text, other };
ByteClass classOfByte(uint8_t value);
// The class most bytes of first .. first + count - 1 have, from at most a
// few thousand of them spread evenly (the strip stands for a whole image).
ByteClass classOfRange(const Converter& image, uint64_t first, uint64_t count);

// The zelkor convert command that gives the present wiring's image;
// readOptions are the options the dump was read with (--from ...).
std::string convertCommandLine(const ConversionSettings& settings, const std::string& dumpPath,
                               const std::string& readOptions);
