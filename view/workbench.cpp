/*
 * Keeps the undo history of the wiring and does the workbench's work on bytes: counting and
 * finding differences, searching, classing bytes for display and writing the matching convert
 * command. WiringHistory holds whole settings in a list with an index to the current one; a change
 * copies the current settings, alters the copy and pushes it, while undo and redo just move the
 * index. The functions on bytes read the image through a Converter, in blocks or single bytes, so
 * they need no converted copy of the whole. Where they take a reference, it must be at least as
 * long as the image.
 */
#include "view/workbench.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <thread>

#include "batch/map_list.h"

// The list starts with one state and cannot become empty: undo stops at index 0, and push keeps
// the states up to the current one.
WiringHistory::WiringHistory(ConversionSettings initial) { states.push_back(std::move(initial)); }

int WiringHistory::lines(bool address) const {
  const ConversionSettings& s = current();
  return static_cast<int>(address ? (s.addressStage ? s.addressMap.size() : 0) : s.dataMap.size());
}

// A panel index counts from the left, where the highest line stands: of 8 data lines, index 0 is
// D7 and index 7 is D0.
std::string WiringHistory::lineName(PanelLine line) const {
  std::string name = line.address ? "A" : "D";
  name += std::to_string(lines(line.address) - 1 - line.index);
  return name;
}

uint32_t inversionBit(const ConversionSettings& s, PanelLine line) {
  const int count = static_cast<int>(line.address ? s.addressMap.size() : s.dataMap.size());
  return uint32_t{1} << (count - 1 - line.index);
}

void WiringHistory::push(ConversionSettings next) {
  // A new change after an undo drops the states that redo could have reached.
  states.resize(now + 1);
  // The saved state was among those dropped, so the index is set to a value that no state has. If
  // it had that value already, it keeps it.
  if (savedAt > now) savedAt = static_cast<std::size_t>(-1);
  states.push_back(std::move(next));
  ++now;
}

bool WiringHistory::exchange(PanelLine a, PanelLine b, std::string& why) {
  if (a.address != b.address) {
    why = "a data line and an address line cannot exchange their wiring";
    return false;
  }
  if (a.index == b.index) {
    why = lineName(a) + " is the line marked; choose another";
    return false;
  }
  ConversionSettings next = current();
  std::vector<int>& map = a.address ? next.addressMap : next.dataMap;
  uint32_t& key = a.address ? next.addressXor : next.dataXor;
  std::swap(map[static_cast<std::size_t>(a.index)], map[static_cast<std::size_t>(b.index)]);
  const uint32_t bitA = inversionBit(next, a), bitB = inversionBit(next, b);
  // The inversions move along with the map entries. Two equal bits need no change, and two
  // different ones trade places when both are flipped: with bits 0x80 and 0x10, the key 0x80
  // becomes 0x10.
  if (((key & bitA) != 0) != ((key & bitB) != 0)) key ^= bitA | bitB;
  push(std::move(next));
  return true;
}

void WiringHistory::invert(PanelLine line) {
  ConversionSettings next = current();
  (line.address ? next.addressXor : next.dataXor) ^= inversionBit(next, line);
  push(std::move(next));
}

// Takes over the maps and keys; width, byte order and stages stay those of the current state. If
// nothing would change it pushes nothing, which spares an empty undo step and keeps the states
// that redo can reach.
bool WiringHistory::take(const ConversionSettings& settings) {
  const ConversionSettings& s = current();
  if (settings.dataMap == s.dataMap && settings.addressMap == s.addressMap && settings.dataXor == s.dataXor &&
      settings.addressXor == s.addressXor)
    return false;
  ConversionSettings next = s;
  next.dataMap = settings.dataMap;
  next.addressMap = settings.addressMap;
  next.dataXor = settings.dataXor;
  next.addressXor = settings.addressXor;
  push(std::move(next));
  return true;
}

bool WiringHistory::undo() {
  if (now == 0) return false;
  --now;
  return true;
}

bool WiringHistory::redo() {
  if (now + 1 >= states.size()) return false;
  ++now;
  return true;
}

namespace {

// Sets the size of the stack buffers below, and also how many bytes differencesIn handles between
// two looks at the stop flag.
constexpr std::size_t blockBytes = 1 << 16;

uint64_t differencesIn(const Converter& image, const uint8_t* reference, uint64_t from, uint64_t to,
                       const std::atomic<bool>* stop, bool& stopped) {
  std::array<uint8_t, blockBytes> block;
  uint64_t count = 0;
  for (uint64_t at = from; at < to; at += blockBytes) {
    // Relaxed order is enough: the flag passes no other data between the threads, and seeing it a
    // block later does no harm. The 0 returned then is no count; stopped tells the caller so.
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
      stopped = true;
      return 0;
    }
    const auto n = static_cast<std::size_t>(std::min<uint64_t>(blockBytes, to - at));
    image.convert(at, n, block.data());
    const uint8_t* r = reference + at;
    for (std::size_t i = 0; i < n; ++i) count += block[i] != r[i];
  }
  return count;
}

}  // namespace

std::optional<uint64_t> countDifferences(const Converter& image, std::span<const uint8_t> reference,
                                         const std::atomic<bool>* stop, unsigned threads) {
  const uint64_t size = image.size();
  // Below a mebibyte a thread costs more than it saves.
  const unsigned parts = size < (uint64_t{1} << 20) ? 1 : std::max(1u, threads);
  std::vector<uint64_t> counts(parts, 0);
  // Not a vector of bool, which packs several flags into one word: threads writing neighbouring
  // flags would then race.
  std::vector<char> stopped(parts, 0);
  auto run = [&](unsigned k) {
    // The last part takes what the division leaves over: 1048578 bytes in 4 parts give three of
    // 262144 and one of 262146.
    const uint64_t from = size / parts * k, to = k + 1 == parts ? size : size / parts * (k + 1);
    bool s = false;
    counts[k] = differencesIn(image, reference.data(), from, to, stop, s);
    stopped[k] = s;
  };
  std::vector<std::thread> helpers;
  for (unsigned k = 1; k < parts; ++k) helpers.emplace_back(run, k);
  // The calling thread does part 0 itself, so one helper fewer than parts is started. The helpers
  // work on locals of this function and must be joined before it reads the counts or returns.
  run(0);
  for (std::thread& t : helpers) t.join();
  // If one part was stopped, the sum would be too low, so no number is given at all.
  if (std::find(stopped.begin(), stopped.end(), 1) != stopped.end()) return std::nullopt;
  uint64_t total = 0;
  for (const uint64_t c : counts) total += c;
  return total;
}

// Looks strictly after or strictly before the given offset, so that repeated calls move on from
// one difference to the next. It does not wrap around at the ends.
std::optional<uint64_t> nextDifference(const Converter& image, std::span<const uint8_t> reference, uint64_t from,
                                       bool forward) {
  std::array<uint8_t, blockBytes> block;
  const uint64_t size = image.size();
  if (forward) {
    for (uint64_t at = from + 1; at < size; at += blockBytes) {
      const auto n = static_cast<std::size_t>(std::min<uint64_t>(blockBytes, size - at));
      image.convert(at, n, block.data());
      for (std::size_t i = 0; i < n; ++i)
        if (block[i] != reference[at + i]) return at + i;
    }
    return std::nullopt;
  }
  // Blocks are taken from the offset downwards and read from their last byte. From 70000 the first
  // covers 4464 to 69999 and the next 0 to 4463. An offset beyond the image starts at its end.
  for (uint64_t end = std::min(from, size); end > 0;) {
    const uint64_t at = end > blockBytes ? end - blockBytes : 0;
    const auto n = static_cast<std::size_t>(end - at);
    image.convert(at, n, block.data());
    for (std::size_t i = n; i-- > 0;)
      if (block[i] != reference[at + i]) return at + i;
    end = at;
  }
  return std::nullopt;
}

// Reads the input as hexadecimal if it is made of whole byte pairs, and as text otherwise: 4E 71
// gives two bytes, 4E7 three characters. A leading quote forces text, so "face" in quotes is four
// letters and not two bytes.
bool searchPattern(const std::string& typed, std::vector<uint8_t>& pattern, std::string& why) {
  pattern.clear();
  if (!typed.empty() && (typed[0] == '"' || typed[0] == '\'')) {
    std::string text = typed.substr(1);
    // The closing quote may be left out. A quote alone leaves an empty text, which the size test
    // guards here and the test at the end refuses.
    if (text.size() >= 1 && text.back() == typed[0]) text.pop_back();
    pattern.assign(text.begin(), text.end());
  } else {
    std::string digits;
    bool hex = true;
    for (const char c : typed) {
      if (std::isxdigit(static_cast<unsigned char>(c)) != 0)
        digits += c;
      else if (c != ' ')
        hex = false;
    }
    if (hex && !digits.empty() && digits.size() % 2 == 0) {
      for (std::size_t i = 0; i < digits.size(); i += 2)
        pattern.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    } else {
      pattern.assign(typed.begin(), typed.end());
    }
  }
  if (pattern.empty()) {
    why = "nothing to search for: type text, or bytes in hexadecimal";
    return false;
  }
  return true;
}

std::optional<uint64_t> findBytes(const Converter& image, std::span<const uint8_t> pattern, uint64_t from,
                                  bool forward) {
  const uint64_t size = image.size(), length = pattern.size();
  // Besides having nothing to find, a pattern longer than the image would make size - length + 1
  // wrap around in the backward search.
  if (length == 0 || length > size) return std::nullopt;
  // Blocks overlap by the pattern's length less one, so that no match falls between two.
  const uint64_t step = std::max<uint64_t>(blockBytes, 2 * length);
  std::vector<uint8_t> block(step + length);
  if (forward) {
    for (uint64_t at = from + 1; at + length <= size; at += step) {
      // Each block answers for matches that start in its first step bytes. With a pattern of 4
      // bytes it reads 65539, so a match starting at 65535 still has its last byte at 65538.
      const auto n = static_cast<std::size_t>(std::min<uint64_t>(step + length - 1, size - at));
      image.convert(at, n, block.data());
      const auto hit = std::search(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n), pattern.begin(), pattern.end());
      if (hit != block.begin() + static_cast<std::ptrdiff_t>(n)) return at + static_cast<uint64_t>(hit - block.begin());
    }
    return std::nullopt;
  }
  // Matches starting before `from`.
  for (uint64_t end = std::min(from, size - length + 1); end > 0;) {
    const uint64_t at = end > step ? end - step : 0;
    // Here end bounds where a match may start, so the read goes length - 1 bytes further. With a
    // pattern of 4 and end at 10, 13 bytes are read for the starts 0 to 9, and find_end picks the
    // last match.
    const auto n = static_cast<std::size_t>(std::min<uint64_t>(end - at + length - 1, size - at));
    image.convert(at, n, block.data());
    const auto hit = std::find_end(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n), pattern.begin(), pattern.end());
    if (hit != block.begin() + static_cast<std::ptrdiff_t>(n)) return at + static_cast<uint64_t>(hit - block.begin());
    end = at;
  }
  return std::nullopt;
}

ByteClass classOfByte(uint8_t v) {
  if (v == 0x00) return ByteClass::zero;
  if (v == 0xFF) return ByteClass::full;
  if (v >= 0x20 && v <= 0x7E) return ByteClass::text;
  return ByteClass::other;
}

// Gives the commonest class among evenly spaced samples: 1048576 bytes are read at every 256th. On
// a tie the class with the lowest value wins, as it does for an empty range. The values of
// ByteClass index the tally and must stay below 4.
ByteClass classOfRange(const Converter& image, uint64_t first, uint64_t count) {
  constexpr uint64_t samples = 4096;
  std::array<uint64_t, 4> tally{};
  const uint64_t stride = std::max<uint64_t>(1, count / samples);
  for (uint64_t a = first; a < first + count && a < image.size(); a += stride)
    ++tally[static_cast<std::size_t>(classOfByte(image.at(a)))];
  return static_cast<ByteClass>(std::max_element(tally.begin(), tally.end()) - tally.begin());
}

namespace {

// The name as one shell word.
std::string shellWord(const std::string& word) {
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::strchr("-_./+,=:@%", c) != nullptr;
  });
  if (plain) return word;
  std::string quoted = "'";
  // Nothing is special inside single quotes but the quote itself, so it is written by closing,
  // adding an escaped quote and opening again: it's becomes 'it'\''s'.
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

// Leaves out what the settings do not need: width and byte order for 8 data lines, the address map
// without its stage, and keys of 0. The reading options go in as they come, while the path is
// quoted where the shell requires it.
std::string convertCommandLine(const ConversionSettings& s, const std::string& dumpPath,
                               const std::string& readOptions) {
  std::string line = "zelkor convert";
  if (s.dataLines == 16) line += std::string(" --data-lines 16 --byte-order ") + (s.bigEndian ? "big" : "little");
  if (!readOptions.empty()) line += " " + readOptions;
  line += " --data-map " + formatMapList(s.dataMap);
  if (s.addressStage) line += " --address-map " + formatMapList(s.addressMap);
  if (s.dataXor != 0) line += " --data-xor " + formatHexKey(s.dataXor);
  if (s.addressXor != 0) line += " --address-xor " + formatHexKey(s.addressXor);
  return line + " " + shellWord(dumpPath) + " converted.bin";
}
