#include "solver/blind.h"

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <cmath>
#include <limits>
#include <numeric>
#include <queue>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "solver/models/embedded.h"
#include "solver/wiring_lists.h"

// Inside, as in the other solver: a data map is d[t] = the source bit carried
// to output bit t, an address map sigma[i] = the source line output line i is
// wired to, so p(j) is the union of 2^sigma[i] over the bits i of j. With
// keys, the byte read for output j is in[p(j) ^ addressKey], through a table
// that already holds the data key (its values XORed with it).

namespace {

constexpr std::string_view alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+/";
constexpr float quarterBits = 4.0f;
constexpr int dataLines = 8;
constexpr int minAddressBits = 8, maxAddressBits = 20;
constexpr int unigramKeep = 128;  // data maps per model that enter the address search
constexpr int climbPasses = 4;
constexpr std::size_t pairSamples = 128;  // per source line, to rank data maps by pairs
constexpr std::size_t sampledMaps = 4096;  // the best by the histogram, ranked by sampled pairs too
constexpr int climbed = 10;  // the best wirings improved by exchanges
constexpr int topWidth = 1024;
// Bits a byte that neighbours must save over bytes drawn apart for the image
// to count as structured. The search finds some saving in any image, about
// 8.5 / sqrt(size) bits a byte in random ones of few values (measured from
// 256 bytes to 8 KiB); real code and text save 0.6 to 4.7.
double minNeighbourBits(std::size_t size) { return 0.1 + 16.0 / std::sqrt(static_cast<double>(size)); }

using DataMap = std::array<int, dataLines>;
using LineMap = std::array<int, maxAddressBits>;
using Table = std::array<uint8_t, 256>;

Table tableOf(const DataMap& d) {
  Table t{};
  for (int v = 0; v < 256; ++v) {
    unsigned out = 0;
    for (int b = 0; b < dataLines; ++b) out |= ((static_cast<unsigned>(v) >> d[static_cast<std::size_t>(b)]) & 1u) << b;
    t[static_cast<std::size_t>(v)] = static_cast<uint8_t>(out);
  }
  return t;
}

Table keyedTable(const DataMap& d, uint8_t dataKey) {
  Table t = tableOf(d);
  for (uint8_t& v : t) v ^= dataKey;
  return t;
}

// In place, unnormalised: applied twice it gives 256 times the input.
void walshHadamard(std::array<double, 256>& a) {
  for (std::size_t h = 1; h < 256; h <<= 1)
    for (std::size_t i = 0; i < 256; i += h << 1)
      for (std::size_t j = i; j < i + h; ++j) {
        const double x = a[j], y = a[j + h];
        a[j] = x + y;
        a[j + h] = x - y;
      }
}


uint64_t factorial(std::size_t k) {
  uint64_t f = 1;
  for (uint64_t i = 2; i <= k; ++i) f = f > std::numeric_limits<uint64_t>::max() / i ? std::numeric_limits<uint64_t>::max() : f * i;
  return f;
}

// p(j) in two table lookups.
struct Addresses {
  std::vector<uint32_t> low, high;
  int lowBits = 0;
  Addresses(const LineMap& sigma, int n) : lowBits(std::min(n, 10)) {
    low.assign(std::size_t{1} << lowBits, 0);
    high.assign(std::size_t{1} << (n - lowBits), 0);
    for (std::size_t j = 0; j < low.size(); ++j)
      for (int i = 0; i < lowBits; ++i)
        if ((j >> i) & 1u) low[j] |= uint32_t{1} << sigma[static_cast<std::size_t>(i)];
    for (std::size_t j = 0; j < high.size(); ++j)
      for (int i = lowBits; i < n; ++i)
        if ((j >> (i - lowBits)) & 1u) high[j] |= uint32_t{1} << sigma[static_cast<std::size_t>(i)];
  }
  uint32_t operator()(uint32_t j) const { return low[j & (low.size() - 1)] | high[j >> lowBits]; }
};

std::vector<uint8_t> convert(std::span<const uint8_t> in, const Table& t, const LineMap& sigma, int n,
                             uint32_t addressKey = 0) {
  const Addresses p(sigma, n);
  std::vector<uint8_t> out(in.size());
  for (uint32_t j = 0; j < out.size(); ++j) out[j] = t[in[p(j) ^ addressKey]];
  return out;
}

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
};

const std::vector<CallForm>& callForms() {
  static const std::vector<CallForm> forms = {
      {"z80", {{0xCD}, {0xC3}, {0xC4}, {0xCC}, {0xD4}, {0xDC}, {0xE4}, {0xEC}, {0xF4}, {0xFC},
               {0xC2}, {0xCA}, {0xD2}, {0xDA}, {0xE2}, {0xEA}, {0xF2}, {0xFA}}, 2, false, -1, {0xC9}},
      {"8051", {{0x12}, {0x02}}, 2, true, -1, {0x22}},
      {"x86", {{0xE8}, {0xE9}}, 2, false, 3, {0xC3}},
      {"68000", {{0x61, 0x00}}, 2, true, 2, {0x4E, 0x75}},  // bsr.w
      {"68000", {{0x61, 0xFF}}, 4, true, 2, {0x4E, 0x75}},  // bsr.l
  };
  return forms;
}

struct Objective {
  std::span<const uint8_t> in;
  int n = 0;
  const BlindModel* model = nullptr;
  std::vector<const CallForm*> calls;
  static constexpr double hitRate = 0.3;  // of real call targets preceded by a return, roughly

  // Bits of the converted image under the model, less the evidence of the
  // call targets that land just after a return: log2 of how much likelier a
  // real target is to follow a return than a place drawn at random.
  double cost(std::span<const uint8_t> out) const {
    double bits = imageBits(out, *model);
    for (const CallForm* form : calls) bits -= callTargets(out, *form).evidence();
    return bits;
  }
  struct Targets {
    std::size_t calls = 0, hits = 0;
    double chance = 0;  // of a place drawn at random to follow a return
    double evidence() const { return chance <= 0 ? 0 : static_cast<double>(hits) * std::max(0.0, std::log2(hitRate / chance)); }
    // Whether the targets follow returns much more often than chance would
    // have it: else the operands are not addresses in this image (code
    // loaded elsewhere, or not linked), and counting them is noise.
    bool telling() const { return hits >= 8 && static_cast<double>(hits) >= 2.0 * chance * static_cast<double>(calls); }
  };
  static Targets callTargets(std::span<const uint8_t> out, const CallForm& form) {
    const std::size_t size = out.size(), r = form.ret.size();
    auto retEndsAt = [&](std::size_t end) {
      for (std::size_t k = 0; k < r; ++k)
        if (out[end - r + k] != form.ret[k]) return false;
      return true;
    };
    Targets t;
    std::size_t returns = 0;
    for (std::size_t end = r; end <= size; ++end) returns += retEndsAt(end);
    if (returns == 0) return t;
    t.chance = static_cast<double>(returns) / static_cast<double>(size);
    const std::size_t width = static_cast<std::size_t>(form.operandBytes);
    for (const std::vector<uint8_t>& op : form.opcodes) {
      const std::size_t length = op.size();
      for (std::size_t j = 0; j + length + width <= size; ++j) {
        if (out[j] != op[0] || (length == 2 && out[j + 1] != op[1])) continue;
        uint32_t operand = 0;
        for (std::size_t k = 0; k < width; ++k) {
          const uint32_t b = out[j + length + (form.bigEndian ? k : width - 1 - k)];
          operand = (operand << 8) | b;
        }
        int64_t target = 0;
        if (form.relativeTo < 0) target = static_cast<int64_t>(operand % size);
        else if (width == 2) target = static_cast<int64_t>(j) + form.relativeTo + static_cast<int16_t>(operand);
        else target = static_cast<int64_t>(j) + form.relativeTo + static_cast<int32_t>(operand);
        if (target < static_cast<int64_t>(r) || target >= static_cast<int64_t>(size)) continue;
        ++t.calls;
        t.hits += retEndsAt(static_cast<std::size_t>(target));
      }
    }
    return t;
  }
};

uint64_t hashOf(std::span<const uint8_t> bytes) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

struct State {
  int map = 0;       // index into the data maps tried
  LineMap sigma{};
  uint32_t used = 0; // source lines wired
  uint32_t key = 0;  // the wired source lines that are inverted
  double bits = 0;   // the cost of the pairs the wired lines make, and the histogram
};

struct Search {
  std::span<const uint8_t> in;
  int n = 0;
  const BlindModel* model = nullptr;
  std::vector<float> gain;  // next - single: the cost a pair adds over its second byte alone
  const std::vector<DataMap>* maps = nullptr;
  const std::vector<Table>* tables = nullptr;
  const std::vector<KnownByte>* known = nullptr;
  const std::array<std::vector<uint32_t>, 256>* where = nullptr;  // source addresses of each value
  bool xorKeys = false;  // each wired line may also be inverted

  // The pairs that become neighbours once output line k is wired to source
  // line s, the lines below it wired as in the state: the last address of
  // each block of 2^k and the first of the next. Inverted lines turn the
  // pairs around in their blocks: inverting A0 swaps every pair's order; the
  // key on lines not yet wired only moves whole blocks, so plays no part.
  double pairBits(const State& st, int k, int s, bool inverted = false) const {
    const Table& t = (*tables)[static_cast<std::size_t>(st.map)];
    uint32_t low = 0;
    for (int i = 0; i < k; ++i) low |= uint32_t{1} << st.sigma[static_cast<std::size_t>(i)];
    const uint32_t bit = uint32_t{1} << s;
    const uint32_t free = ((uint32_t{1} << n) - 1) & ~low & ~bit;
    const uint32_t keyLow = st.key & low;
    const uint32_t last = (low ^ keyLow) | (inverted ? bit : 0), first = keyLow | (inverted ? 0 : bit);
    double bits = 0;
    uint32_t sub = 0;
    do {
      bits += gain[static_cast<std::size_t>(t[in[sub | last]]) * 256 + t[in[sub | first]]];
      sub = (sub - free) & free;
    } while (sub != 0);
    return bits;
  }

  // Whether some source address can still give every known byte, with
  // output lines 0..k-1 wired as in the state.
  bool knownFit(const State& st, int k) const {
    if (known->empty()) return true;
    const Table& t = (*tables)[static_cast<std::size_t>(st.map)];
    Table inverse{};
    for (int v = 0; v < 256; ++v) inverse[t[static_cast<std::size_t>(v)]] = static_cast<uint8_t>(v);
    const uint32_t free = ((uint32_t{1} << n) - 1) & ~st.used;
    for (const KnownByte& kb : *known) {
      const uint32_t a = static_cast<uint32_t>(kb.address);
      uint32_t mask = 0, want = 0;
      for (int i = 0; i < k; ++i) {
        const uint32_t line = uint32_t{1} << st.sigma[static_cast<std::size_t>(i)];
        mask |= line;
        if ((a >> i) & 1u) want |= line;
      }
      want ^= st.key & mask;
      // Unwired lines keep the count of ones of the rest of the address,
      // unless they may be inverted too.
      const int ones = std::popcount(a >> k);
      bool any = false;
      for (uint32_t x : (*where)[inverse[kb.value]])
        if ((x & mask) == want && (xorKeys || std::popcount(x & free) == ones)) {
          any = true;
          break;
        }
      if (!any) return false;
    }
    return true;
  }

  std::vector<State> run(const std::vector<int>& start, int width) const {
    std::vector<State> beam;
    for (int m : start) {
      State st;
      st.map = m;
      double bits = 0;
      const Table& t = (*tables)[static_cast<std::size_t>(m)];
      std::array<uint32_t, 256> count{};
      for (uint8_t b : in) ++count[b];
      for (int v = 0; v < 256; ++v)
        if (count[static_cast<std::size_t>(v)] != 0) bits += count[static_cast<std::size_t>(v)] * double{model->single[t[static_cast<std::size_t>(v)]]};
      st.bits = bits;
      beam.push_back(st);
    }
    for (int k = 0; k < n; ++k) {
      std::vector<State> next;
      for (const State& st : beam)
        for (int s = 0; s < n; ++s)
          for (int inverted = 0; inverted <= (xorKeys ? 1 : 0); ++inverted) {
            if ((st.used >> s) & 1u) continue;
            State child = st;
            child.sigma[static_cast<std::size_t>(k)] = s;
            child.used |= uint32_t{1} << s;
            if (inverted != 0) child.key |= uint32_t{1} << s;
            if (!knownFit(child, k + 1)) continue;
            child.bits += pairBits(st, k, s, inverted != 0);
            next.push_back(child);
          }
      // The top lines make few pairs each, and cost little to keep many of.
      const int levelWidth = (uint32_t{1} << (n - k - 1)) >= 64 ? width : std::max(width, topWidth);
      const std::size_t keep = std::min(next.size(), static_cast<std::size_t>(levelWidth));
      std::partial_sort(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(keep), next.end(),
                        [](const State& a, const State& b) { return a.bits < b.bits; });
      next.resize(keep);
      beam = std::move(next);
      if (beam.empty()) break;
    }
    return beam;
  }
};

struct Wiring {
  DataMap d{};
  LineMap sigma{};
  double bits = 0;
  uint8_t dataKey = 0;
  uint32_t addressKey = 0;
  std::vector<uint8_t> image(std::span<const uint8_t> in, int n) const {
    return convert(in, keyedTable(d, dataKey), sigma, n, addressKey);
  }
};

bool givesConstraints(std::span<const uint8_t> out, const BlindRequest& r) {
  for (const KnownByte& k : r.known)
    if (out[static_cast<std::size_t>(k.address)] != k.value) return false;
  if (r.byteSum) {
    unsigned sum = 0;
    for (uint8_t b : out) sum += b;
    if ((sum & 0xFFu) != *r.byteSum) return false;
  }
  return true;
}

// Exchanging two lines at a time while that lowers the cost (the beam may
// miss a wiring one exchange away), keeping the constraints.
void climb(const Objective& o, const BlindRequest& r, Wiring& w) {
  const int n = o.n;
  auto tryWiring = [&](const Wiring& t) {
    const std::vector<uint8_t> out = t.image(o.in, n);
    const double bits = o.cost(out);
    if (bits < w.bits - 1e-6 && givesConstraints(out, r)) {
      w = t;
      w.bits = bits;
      return true;
    }
    return false;
  };
  for (int pass = 0; pass < climbPasses; ++pass) {
    bool better = false;
    for (int i = 0; i < n; ++i)
      for (int j = i + 1; j < n; ++j) {
        Wiring t = w;
        std::swap(t.sigma[static_cast<std::size_t>(i)], t.sigma[static_cast<std::size_t>(j)]);
        better = tryWiring(t) || better;
      }
    for (int i = 0; i < dataLines; ++i)
      for (int j = i + 1; j < dataLines; ++j) {
        Wiring t = w;
        std::swap(t.d[static_cast<std::size_t>(i)], t.d[static_cast<std::size_t>(j)]);
        better = tryWiring(t) || better;
      }
    if (r.xorKeys) {
      for (int line = 0; line < n; ++line) {
        Wiring t = w;
        t.addressKey ^= uint32_t{1} << line;
        better = tryWiring(t) || better;
      }
      for (int line = 0; line < dataLines; ++line) {
        Wiring t = w;
        t.dataKey = static_cast<uint8_t>(t.dataKey ^ (1u << line));
        better = tryWiring(t) || better;
      }
    }
    if (!better) break;
  }
}

// Groups of lines (0..count-1) from the exchanges that cost less than limit.
std::vector<std::vector<int>> groupsOf(int count, const std::vector<std::pair<int, int>>& pairs) {
  std::vector<int> root(static_cast<std::size_t>(count));
  std::iota(root.begin(), root.end(), 0);
  auto find = [&](int x) {
    while (root[static_cast<std::size_t>(x)] != x) x = root[static_cast<std::size_t>(x)];
    return x;
  };
  for (auto [a, b] : pairs) root[static_cast<std::size_t>(find(a))] = find(b);
  std::vector<std::vector<int>> groups(static_cast<std::size_t>(count));
  for (int x = 0; x < count; ++x) groups[static_cast<std::size_t>(find(x))].push_back(x);
  std::vector<std::vector<int>> out;
  for (auto& g : groups)
    if (g.size() > 1) out.push_back(g);
  return out;
}

}  // namespace

std::optional<BlindModel> parseBlindModel(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  constexpr std::string_view head = "zelkor-model 1 ", uni = "unigram ";
  if (lines.size() < 258 || lines[0].substr(0, head.size()) != head || lines[1].substr(0, uni.size()) != uni)
    return std::nullopt;
  auto costs = [](std::string_view row, std::vector<float>& out) {
    if (row.size() != 256) return false;
    for (char c : row) {
      const std::size_t q = alphabet.find(c);
      if (q == std::string_view::npos) return false;
      out.push_back(static_cast<float>(q) / quarterBits);
    }
    return true;
  };
  BlindModel m;
  m.name = std::string(lines[0].substr(head.size()));
  if (!costs(lines[1].substr(uni.size()), m.single)) return std::nullopt;
  for (std::size_t a = 0; a < 256; ++a)
    if (!costs(lines[2 + a], m.next)) return std::nullopt;
  return m;
}

const std::vector<BlindModel>& blindModels() {
  static const std::vector<BlindModel> models = [] {
    std::vector<BlindModel> all;
    for (std::size_t k = 0; k < embeddedModelFileCount; ++k) {
      const EmbeddedModelFile& f = embeddedModelFiles[k];
      if (std::optional<BlindModel> m = parseBlindModel({reinterpret_cast<const char*>(f.bytes), f.size}))
        all.push_back(std::move(*m));
    }
    return all;
  }();
  return models;
}

double imageBits(std::span<const uint8_t> image, const BlindModel& model) {
  if (image.empty()) return 0;
  double bits = model.single[image[0]];
  for (std::size_t j = 1; j < image.size(); ++j) bits += model.next[std::size_t{image[j - 1]} * 256 + image[j]];
  return bits;
}

BlindReport solveBlind(const BlindRequest& request) {
  BlindReport report;
  const std::span<const uint8_t> in = request.scrambled;
  const std::vector<BlindModel>& models = request.models != nullptr ? *request.models : blindModels();

  const std::optional<int> bits = addressBitsOf(in.size(), 8);
  if (!bits || *bits < minAddressBits || *bits > maxAddressBits) {
    report.failure = BlindFailure::badSize;
    return report;
  }
  const int n = *bits;
  report.addressBits = n;
  std::vector<const BlindModel*> tried;
  for (const BlindModel& m : models)
    if (request.cpu == "auto" || request.cpu == m.name) tried.push_back(&m);
  if (tried.empty()) {
    report.failure = BlindFailure::unknownCpu;
    return report;
  }
  for (std::size_t a = 0; a < request.known.size(); ++a) {
    if (request.known[a].address >= in.size()) {
      report.failure = BlindFailure::knownOutside;
      return report;
    }
    for (std::size_t b = 0; b < a; ++b)
      if (request.known[a].address == request.known[b].address && request.known[a].value != request.known[b].value) {
        report.failure = BlindFailure::knownConflict;
        return report;
      }
  }

  std::array<uint32_t, 256> count{};
  for (uint8_t b : in) ++count[b];
  std::vector<int> present;
  for (int v = 0; v < 256; ++v)
    if (count[static_cast<std::size_t>(v)] != 0) present.push_back(v);
  if (present.size() == 1) {
    report.failure = BlindFailure::allFill;
    return report;
  }
  std::array<std::vector<uint32_t>, 256> where;
  if (!request.known.empty())
    for (uint32_t x = 0; x < in.size(); ++x) where[in[x]].push_back(x);

  // The data maps, one for each table they give on the values present (maps
  // that differ only in bits equal in every byte give the same image), that
  // keep the byte sum and can give every known value. With keys, every map
  // enters here, and the constraints are checked for each pair of a map and
  // a data key; pairs chosen for the search join the list at its end, with
  // their key in the table.
  std::vector<DataMap> maps;
  std::vector<Table> tables;
  std::vector<uint8_t> dataKeys;                 // of each entry
  std::unordered_map<uint64_t, int> entryOf;     // by the table on the values present
  std::vector<std::bitset<256>> keysAllowed;     // with keys: of each map
  auto onPresentHash = [&](const Table& t) {
    std::vector<uint8_t> onPresent;
    for (int v : present) onPresent.push_back(t[static_cast<std::size_t>(v)]);
    return hashOf(onPresent);
  };
  {
    DataMap d{};
    std::iota(d.begin(), d.end(), 0);
    do {
      const Table t = tableOf(d);
      std::vector<uint8_t> onPresent;
      unsigned sum = 0;
      std::bitset<256> given;
      std::array<uint32_t, dataLines> ones{};  // bytes whose output line is 1
      for (int v : present) {
        const uint8_t out = t[static_cast<std::size_t>(v)];
        onPresent.push_back(out);
        given.set(out);
        sum += count[static_cast<std::size_t>(v)] * out;
        for (int b = 0; b < dataLines; ++b)
          if ((out >> b) & 1u) ones[static_cast<std::size_t>(b)] += count[static_cast<std::size_t>(v)];
      }
      std::bitset<256> allowed;
      if (request.xorKeys) {
        for (unsigned key = 0; key < 256; ++key) {
          bool ok = true;
          if (request.byteSum) {
            uint32_t keyedSum = 0;
            for (int b = 0; b < dataLines; ++b)
              keyedSum += (((key >> b) & 1u) != 0 ? static_cast<uint32_t>(in.size()) - ones[static_cast<std::size_t>(b)]
                                                  : ones[static_cast<std::size_t>(b)]) << b;
            ok = (keyedSum & 0xFFu) == *request.byteSum;
          }
          for (const KnownByte& k : request.known) ok = ok && given[k.value ^ key];
          allowed[key] = ok;
        }
      } else {
        if (request.byteSum && (sum & 0xFFu) != *request.byteSum) continue;
        bool knownOk = true;
        for (const KnownByte& k : request.known)
          knownOk = knownOk && std::find(onPresent.begin(), onPresent.end(), k.value) != onPresent.end();
        if (!knownOk) continue;
      }
      if (!entryOf.emplace(hashOf(onPresent), static_cast<int>(maps.size())).second) continue;
      maps.push_back(d);
      tables.push_back(t);
      dataKeys.push_back(0);
      if (request.xorKeys) {
        keysAllowed.push_back(allowed);
        report.dataMapsTried += allowed.count();
      }
    } while (std::next_permutation(d.begin(), d.end()));
  }
  if (!request.xorKeys) report.dataMapsTried = maps.size();
  const std::size_t plainMaps = maps.size();
  if (report.dataMapsTried == 0) {
    report.failure = BlindFailure::constraintsUnmet;
    return report;
  }

  // For each source line, pairs of bytes it would make neighbours as A0,
  // drawn evenly over the image.
  std::vector<std::vector<std::pair<uint8_t, uint8_t>>> samples(static_cast<std::size_t>(n));
  {
    const std::size_t count = std::min<std::size_t>(pairSamples, in.size() / 2);
    for (int line = 0; line < n; ++line) {
      const uint32_t bit = uint32_t{1} << line;
      for (std::size_t k = 0; k < count; ++k) {
        // the k-th of count evenly spaced addresses with the line's bit clear
        const uint32_t rank = static_cast<uint32_t>(k * (in.size() / 2) / count);
        const uint32_t x = ((rank >> line) << (line + 1)) | (rank & (bit - 1));
        samples[static_cast<std::size_t>(line)].emplace_back(in[x], in[x | bit]);
      }
    }
  }
  struct Result {
    const BlindModel* model;
    std::vector<State> finals;
  };
  std::vector<Result> results;
  for (const BlindModel* m : tried) {
    Search search;
    search.in = in;
    search.n = n;
    search.model = m;
    search.gain.resize(65536);
    for (std::size_t a = 0; a < 256; ++a)
      for (std::size_t b = 0; b < 256; ++b) search.gain[a * 256 + b] = m->next[a * 256 + b] - m->single[b];
    search.maps = &maps;
    search.tables = &tables;
    search.known = &request.known;
    search.where = &where;
    search.xorKeys = request.xorKeys;
    // The data maps that enter the search: the best by the histogram, and
    // the best by the histogram and a sample of the pairs of the likeliest
    // A0, for images whose histogram alone says little (graphics, tables).
    std::vector<std::pair<double, int>> byHistogram, bySample;
    // With keys, the rankings hold places in pool, a map's entry and a key;
    // only those that enter the search get an entry of their own.
    std::vector<std::pair<int, uint8_t>> pool;
    if (!request.xorKeys) {
      for (std::size_t k = 0; k < maps.size(); ++k) {
        double cost = 0;
        for (int v : present) cost += count[static_cast<std::size_t>(v)] * double{m->single[tables[k][static_cast<std::size_t>(v)]]};
        byHistogram.emplace_back(cost, static_cast<int>(k));
      }
    } else {
      // The histogram's cost under every data key at once: a key XORs the
      // values, so the costs of all 256 are the XOR convolution of the
      // histogram with the model's costs, three transforms a map.
      std::array<double, 256> single{};
      for (std::size_t v = 0; v < 256; ++v) single[v] = m->single[v];
      walshHadamard(single);
      std::priority_queue<std::tuple<double, int, int>> best;  // the worst of the best on top
      for (std::size_t k = 0; k < plainMaps; ++k) {
        std::array<double, 256> h{};
        for (int v : present) h[tables[k][static_cast<std::size_t>(v)]] += count[static_cast<std::size_t>(v)];
        walshHadamard(h);
        for (std::size_t u = 0; u < 256; ++u) h[u] *= single[u];
        walshHadamard(h);
        for (int key = 0; key < 256; ++key) {
          if (!keysAllowed[k][static_cast<std::size_t>(key)]) continue;
          const double cost = h[static_cast<std::size_t>(key)] / 256.0;
          if (best.size() < sampledMaps) best.emplace(cost, static_cast<int>(k), key);
          else if (cost < std::get<0>(best.top())) {
            best.pop();
            best.emplace(cost, static_cast<int>(k), key);
          }
        }
      }
      for (; !best.empty(); best.pop()) {
        const auto [cost, k, key] = best.top();
        byHistogram.emplace_back(cost, static_cast<int>(pool.size()));
        pool.emplace_back(k, static_cast<uint8_t>(key));
      }
    }
    const std::size_t sampled = std::min(byHistogram.size(), sampledMaps);
    std::partial_sort(byHistogram.begin(), byHistogram.begin() + static_cast<std::ptrdiff_t>(sampled), byHistogram.end());
    const double scale = static_cast<double>(in.size() / 2) / static_cast<double>(samples[0].size());
    for (std::size_t k = 0; k < sampled; ++k) {
      const int at = byHistogram[k].second;
      const Table& t = tables[static_cast<std::size_t>(request.xorKeys ? pool[static_cast<std::size_t>(at)].first : at)];
      const unsigned key = request.xorKeys ? pool[static_cast<std::size_t>(at)].second : 0;
      double bestLine = std::numeric_limits<double>::max();
      for (const auto& line : samples) {
        double pairs = 0;
        for (const auto& [a, b] : line) pairs += search.gain[static_cast<std::size_t>(t[a] ^ key) * 256 + (t[b] ^ key)];
        bestLine = std::min(bestLine, pairs);
      }
      bySample.emplace_back(byHistogram[k].first + bestLine * scale, byHistogram[k].second);
    }
    std::vector<int> start;
    for (auto* ranking : {&byHistogram, &bySample}) {
      const std::size_t keep = std::min<std::size_t>(ranking->size(), unigramKeep / 2);
      std::partial_sort(ranking->begin(), ranking->begin() + static_cast<std::ptrdiff_t>(keep), ranking->end());
      for (std::size_t k = 0; k < keep; ++k)
        if (std::find(start.begin(), start.end(), (*ranking)[k].second) == start.end()) start.push_back((*ranking)[k].second);
    }
    if (request.xorKeys) {
      std::vector<int> entries;
      for (int at : start) {
        const auto [k, key] = pool[static_cast<std::size_t>(at)];
        Table t = tables[static_cast<std::size_t>(k)];
        for (uint8_t& v : t) v = static_cast<uint8_t>(v ^ key);
        const auto [it, added] = entryOf.emplace(onPresentHash(t), static_cast<int>(maps.size()));
        if (added) {
          const DataMap d = maps[static_cast<std::size_t>(k)];
          maps.push_back(d);
          tables.push_back(t);
          dataKeys.push_back(key);
        }
        if (std::find(entries.begin(), entries.end(), it->second) == entries.end()) entries.push_back(it->second);
      }
      start = std::move(entries);
    }
    Result result{m, search.run(start, std::max(request.beamWidth, request.limit))};
    if (!result.finals.empty())
      report.fits.push_back({m->name, result.finals.front().bits / static_cast<double>(in.size())});
    results.push_back(std::move(result));
  }
  std::sort(report.fits.begin(), report.fits.end(),
            [](const ModelFit& a, const ModelFit& b) { return a.bitsPerByte < b.bitsPerByte; });
  if (report.fits.empty()) {
    report.failure = BlindFailure::constraintsUnmet;
    return report;
  }
  report.model = report.fits.front().name;
  if (report.fits.front().bitsPerByte >= 8.0) {
    report.failure = BlindFailure::looksRandom;
    return report;
  }
  const Result& chosen = *std::find_if(results.begin(), results.end(),
                                       [&](const Result& r) { return r.model->name == report.model; });
  const BlindModel& model = *chosen.model;
  {
    // Random bytes may fit a model byte by byte, through their histogram;
    // what they lack is neighbours more alike than two bytes drawn apart.
    const State& top = chosen.finals.front();
    const Table& t = tables[static_cast<std::size_t>(top.map)];
    std::array<double, 256> share{};
    for (int v : present)
      share[t[static_cast<std::size_t>(v)]] += count[static_cast<std::size_t>(v)] / static_cast<double>(in.size());
    double drawnApart = 0;
    for (std::size_t a = 0; a < 256; ++a)
      for (std::size_t b = 0; b < 256; ++b)
        if (share[a] > 0 && share[b] > 0) drawnApart += share[a] * share[b] * model.next[a * 256 + b];
    const std::vector<uint8_t> out = convert(in, t, top.sigma, n, top.key);
    const double neighbours = (imageBits(out, model) - model.single[out[0]]) / static_cast<double>(in.size() - 1);
    report.neighbourBits = drawnApart - neighbours;
    if (report.neighbourBits < minNeighbourBits(in.size())) {
      report.failure = BlindFailure::looksRandom;
      return report;
    }
  }

  // The beam's wirings judged whole, the call targets too; the best of
  // them improved by exchanges; one for each image.
  Objective objective{in, n, &model, {}};
  std::vector<const CallForm*> forms;
  for (const CallForm& f : callForms())
    if (f.cpu == model.name) forms.push_back(&f);
  std::vector<Wiring> wirings;
  std::vector<std::vector<Objective::Targets>> targets;  // of each wiring, by form
  for (const State& st : chosen.finals) {
    wirings.push_back({maps[static_cast<std::size_t>(st.map)], st.sigma, st.bits, dataKeys[static_cast<std::size_t>(st.map)], st.key});
    if (forms.empty()) continue;
    const std::vector<uint8_t> out = convert(in, tables[static_cast<std::size_t>(st.map)], st.sigma, n, st.key);
    targets.emplace_back();
    for (const CallForm* f : forms) targets.back().push_back(Objective::callTargets(out, *f));
  }
  // A form of call counts where some wiring of the beam makes its targets
  // follow returns clearly more often than chance.
  for (std::size_t f = 0; f < forms.size(); ++f) {
    bool telling = false;
    for (const auto& t : targets) telling = telling || t[f].telling();
    if (!telling) continue;
    objective.calls.push_back(forms[f]);
    for (std::size_t k = 0; k < wirings.size(); ++k) wirings[k].bits -= targets[k][f].evidence();
  }
  std::stable_sort(wirings.begin(), wirings.end(), [](const Wiring& a, const Wiring& b) { return a.bits < b.bits; });
  for (std::size_t k = 0; k < wirings.size() && k < static_cast<std::size_t>(std::min(request.limit, climbed)); ++k)
    climb(objective, request, wirings[k]);
  std::stable_sort(wirings.begin(), wirings.end(), [](const Wiring& a, const Wiring& b) { return a.bits < b.bits; });
  std::unordered_set<uint64_t> images;
  std::vector<Wiring> listed;
  for (const Wiring& w : wirings) {
    const std::vector<uint8_t> out = w.image(in, n);
    if (!givesConstraints(out, request) || !images.insert(hashOf(out)).second) continue;
    listed.push_back(w);
    if (listed.size() == static_cast<std::size_t>(request.limit)) break;
  }
  if (listed.empty()) {
    report.failure = BlindFailure::constraintsUnmet;
    return report;
  }
  for (const Wiring& w : listed) {
    BlindCandidate c;
    c.settings.dataStage = true;
    c.settings.addressStage = true;
    c.settings.dataMap = dataList(w.d, dataLines);
    c.settings.addressMap = addressList(w.sigma, n);
    c.settings.dataXor = w.dataKey;
    c.settings.addressXor = w.addressKey;
    c.score = 8.0 - w.bits / static_cast<double>(in.size());
    report.candidates.push_back(std::move(c));
  }

  // What the content tells about each line, from exchanges on the first candidate.
  const Wiring& best = listed.front();
  const std::vector<uint8_t> bestImage = best.image(in, n);
  report.confidenceBits = 12.0;
  std::vector<std::pair<int, int>> alikeA, closeA, alikeD, closeD;
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j) {
      Wiring w = best;
      std::swap(w.sigma[static_cast<std::size_t>(i)], w.sigma[static_cast<std::size_t>(j)]);
      const std::vector<uint8_t> image = w.image(in, n);
      const double delta = objective.cost(image) - best.bits;
      if (std::abs(delta) < 1e-6 && image == bestImage) alikeA.emplace_back(i, j);
      else if (delta < report.confidenceBits) closeA.emplace_back(i, j);
    }
  for (int i = 0; i < dataLines; ++i)
    for (int j = i + 1; j < dataLines; ++j) {
      Wiring w = best;
      std::swap(w.d[static_cast<std::size_t>(i)], w.d[static_cast<std::size_t>(j)]);
      const std::vector<uint8_t> image = w.image(in, n);
      const double delta = objective.cost(image) - best.bits;
      if (std::abs(delta) < 1e-6 && image == bestImage) alikeD.emplace_back(i, j);
      else if (delta < report.confidenceBits) closeD.emplace_back(i, j);
    }
  // With keys, each line's inversion is judged the same way: one whose flip
  // costs little (a top line whose halves only trade places) is reported,
  // not decided.
  if (request.xorKeys) {
    for (int line = 0; line < n; ++line) {
      Wiring w = best;
      w.addressKey ^= uint32_t{1} << line;
      if (objective.cost(w.image(in, n)) - best.bits < report.confidenceBits) report.addressInversionsUnsure.push_back(line);
    }
    for (int line = 0; line < dataLines; ++line) {
      Wiring w = best;
      w.dataKey = static_cast<uint8_t>(w.dataKey ^ (1u << line));
      if (objective.cost(w.image(in, n)) - best.bits < report.confidenceBits) report.dataInversionsUnsure.push_back(line);
    }
  }
  report.addressLinesAlike = groupsOf(n, alikeA);
  report.dataLinesAlike = groupsOf(dataLines, alikeD);
  // Lines that some cheap exchange links are one unordered group, unless all
  // of them give the same image in any order (then the order does not matter).
  auto unordered = [](int count, const std::vector<std::pair<int, int>>& close,
                      const std::vector<std::vector<int>>& alike) {
    std::vector<std::pair<int, int>> pairs = close;
    for (const auto& g : alike)
      for (std::size_t k = 1; k < g.size(); ++k) pairs.emplace_back(g[0], g[k]);
    std::vector<std::vector<int>> out;
    for (auto& g : groupsOf(count, pairs))
      if (std::find(alike.begin(), alike.end(), g) == alike.end()) out.push_back(g);
    return out;
  };
  report.addressLinesUnordered = unordered(n, closeA, report.addressLinesAlike);
  report.dataLinesUnordered = unordered(dataLines, closeD, report.dataLinesAlike);
  auto fixedLines = [](int count, const std::vector<std::vector<int>>& a, const std::vector<std::vector<int>>& b) {
    std::vector<int> fixed;
    for (int x = 0; x < count; ++x) {
      bool inGroup = false;
      for (const auto& g : a) inGroup = inGroup || std::find(g.begin(), g.end(), x) != g.end();
      for (const auto& g : b) inGroup = inGroup || std::find(g.begin(), g.end(), x) != g.end();
      if (!inGroup) fixed.push_back(x);
    }
    return fixed;
  };
  report.addressLinesFixed = fixedLines(n, report.addressLinesAlike, report.addressLinesUnordered);
  report.dataLinesFixed = fixedLines(dataLines, report.dataLinesAlike, report.dataLinesUnordered);
  // The different images an unordered group allows: its orderings, less
  // those that only exchange lines alike.
  auto saturating = [](uint64_t a, uint64_t b) {
    return b != 0 && a > std::numeric_limits<uint64_t>::max() / b ? std::numeric_limits<uint64_t>::max() : a * b;
  };
  for (auto [groups, alike] : {std::pair{&report.addressLinesUnordered, &report.addressLinesAlike},
                               std::pair{&report.dataLinesUnordered, &report.dataLinesAlike}})
    for (const auto& g : *groups) {
      uint64_t images = factorial(g.size());
      for (const auto& a : *alike)
        if (std::includes(g.begin(), g.end(), a.begin(), a.end())) images /= factorial(a.size());
      report.orderings = saturating(report.orderings, images);
    }
  return report;
}
