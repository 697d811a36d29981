// The evidence of call targets for the blind solver's objective.

#include <algorithm>
#include <array>
#include <cmath>

#include "solver/blind_parts.h"

namespace blind_parts {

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
