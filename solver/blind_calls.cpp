// The evidence of call targets for the blind solver's objective.

#include <algorithm>
#include <array>
#include <cmath>

#include "solver/blind_parts.h"

namespace blind_parts {

namespace {

CallForm wordCall(std::string_view cpu, CallForm::Word word, bool bigEndian, uint32_t mask, uint32_t match,
                  std::vector<std::pair<uint32_t, uint32_t>> rets, int retWordsBefore) {
  CallForm f;
  f.cpu = cpu;
  f.word = word;
  f.bigEndian = bigEndian;
  f.callMask = mask;
  f.callMatch = match;
  f.retWords = std::move(rets);
  f.retWordsBefore = retWordsBefore;
  return f;
}

int64_t signExtended(uint32_t v, int bits) {
  const uint32_t sign = uint32_t{1} << (bits - 1);
  return static_cast<int64_t>(v ^ sign) - static_cast<int64_t>(sign);
}

// The calls of 4-byte words, at every fourth byte: as callTargets, and as
// often (every wiring judged), so the words are read in place.
Objective::Targets wordTargets(std::span<const uint8_t> out, const CallForm& form) {
  Objective::Targets t;
  const std::size_t words = out.size() / 4;
  const auto word = [&, big = form.bigEndian](std::size_t i) {
    const uint8_t* p = &out[i * 4];
    return big ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3])
               : (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
  };
  const auto isReturn = [&](uint32_t x) {
    for (const auto& [mask, match] : form.retWords)
      if ((x & mask) == match) return true;
    return false;
  };
  std::size_t returns = 0;
  const int64_t size = static_cast<int64_t>(words) * 4, before = form.retWordsBefore;
  for (std::size_t i = 0; i < words; ++i) {
    const uint32_t x = word(i);
    returns += isReturn(x);
    if ((x & form.callMask) != form.callMatch) continue;
    const int64_t at = static_cast<int64_t>(i) * 4;
    int64_t target = at;
    switch (form.word) {
      case CallForm::Word::powerpc: target = at + signExtended(x & 0x03FFFFFCu, 26); break;
      case CallForm::Word::arm: target = at + 8 + 4 * signExtended(x & 0x00FFFFFFu, 24); break;
      case CallForm::Word::sparc: target = at + 4 * signExtended(x & 0x3FFFFFFFu, 30); break;
      case CallForm::Word::mips:  // absolute, in the image's own aligned window
        if ((x & 0x03FFFFFFu) != 0) target = static_cast<int64_t>((x & 0x03FFFFFFu) << 2) % size;
        break;
      case CallForm::Word::none: break;
    }
    if (target == at || target < before * 4 || target >= size) continue;
    ++t.calls;
    t.hits += isReturn(word(static_cast<std::size_t>(target / 4 - before)));
  }
  t.chance = static_cast<double>(returns) / static_cast<double>(std::max<std::size_t>(words, 1));
  return t;
}

}  // namespace

const std::vector<CallForm>& callForms() {
  static const std::vector<CallForm> forms = {
      {"z80", {{0xCD}, {0xC3}, {0xC4}, {0xCC}, {0xD4}, {0xDC}, {0xE4}, {0xEC}, {0xF4}, {0xFC},
               {0xC2}, {0xCA}, {0xD2}, {0xDA}, {0xE2}, {0xEA}, {0xF2}, {0xFA}}, 2, false, -1, {0xC9}},
      {"8051", {{0x12}, {0x02}}, 2, true, -1, {0x22}},
      {"x86", {{0xE8}, {0xE9}}, 2, false, 3, {0xC3}},
      {"68000", {{0x61, 0x00}}, 2, true, 2, {0x4E, 0x75}},  // bsr.w
      {"68000", {{0x61, 0xFF}}, 4, true, 2, {0x4E, 0x75}},  // bsr.l
      // bl; blr
      wordCall("powerpc", CallForm::Word::powerpc, true, 0xFC000003u, 0x48000001u, {{0xFFFFFFFFu, 0x4E800020u}}, 1),
      // bl; bx lr, pop {..., pc}, ldr pc, [sp], #4
      wordCall("arm", CallForm::Word::arm, false, 0xFF000000u, 0xEB000000u,
               {{0xFFFFFFFFu, 0xE12FFF1Eu}, {0xFFFF8000u, 0xE8BD8000u}, {0xFFFFFFFFu, 0xE49DF004u}}, 1),
      // call; ret, retl, then the delay slot
      wordCall("sparc", CallForm::Word::sparc, true, 0xC0000000u, 0x40000000u,
               {{0xFFFFFFFFu, 0x81C7E008u}, {0xFFFFFFFFu, 0x81C3E008u}}, 2),
      // jal; jr ra, then the delay slot
      wordCall("mips", CallForm::Word::mips, true, 0xFC000000u, 0x0C000000u, {{0xFFFFFFFFu, 0x03E00008u}}, 2),
      wordCall("mipsel", CallForm::Word::mips, false, 0xFC000000u, 0x0C000000u, {{0xFFFFFFFFu, 0x03E00008u}}, 2),
  };
  return forms;
}

double Objective::cost(std::span<const uint8_t> out) const {
  double bits = imageBits(out, *model) + strideBits(out, *model);
  for (const CallForm* form : calls) bits -= callTargets(out, *form).evidence();
  return bits;
}

double Objective::Targets::evidence() const {
  return chance <= 0 ? 0 : static_cast<double>(hits) * std::max(0.0, std::log2(hitRate / chance));
}

bool Objective::Targets::telling() const {
  return hits >= 8 && static_cast<double>(hits) >= 2.0 * chance * static_cast<double>(calls);
}

Objective::Targets Objective::callTargets(std::span<const uint8_t> out, const CallForm& form) {
  if (form.word != CallForm::Word::none) return wordTargets(out, form);
  const std::size_t size = out.size(), r = form.ret.size();
  auto retEndsAt = [&](std::size_t end) {
    for (std::size_t k = 0; k < r; ++k)
      if (out[end - r + k] != form.ret[k]) return false;
    return true;
  };
  Targets t;
  // Counted without a branch a byte: this runs for every wiring judged.
  std::size_t returns = 0;
  if (r == 1) returns = static_cast<std::size_t>(std::count(out.begin(), out.end(), form.ret[0]));
  else if (r == 2)
    for (std::size_t k = 0; k + 1 < size; ++k) returns += (out[k] == form.ret[0]) & (out[k + 1] == form.ret[1]);
  else
    for (std::size_t end = r; end <= size; ++end) returns += retEndsAt(end);
  if (returns == 0) return t;
  t.chance = static_cast<double>(returns) / static_cast<double>(size);
  const std::size_t width = static_cast<std::size_t>(form.operandBytes);
  // One pass over the image for all the opcodes: most bytes start none.
  std::array<bool, 256> starts{};
  for (const std::vector<uint8_t>& op : form.opcodes) starts[op[0]] = true;
  for (std::size_t j = 0; j < size; ++j) {
    if (!starts[out[j]]) continue;
    for (const std::vector<uint8_t>& op : form.opcodes) {
      const std::size_t length = op.size();
      if (j + length + width > size || out[j] != op[0] || (length == 2 && out[j + 1] != op[1])) continue;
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

}  // namespace blind_parts
