// The evidence of call and branch targets for the blind solver's objective.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "solver/blind_parts.h"

namespace blind_parts {

namespace {

CallForm wordCall(std::string_view cpu, CallForm::Word word, bool bigEndian, uint32_t mask, uint32_t match,
                  std::vector<CallForm::Mark> marks) {
  CallForm f;
  f.cpu = cpu;
  f.word = word;
  f.bigEndian = bigEndian;
  f.callMask = mask;
  f.callMatch = match;
  f.marks = std::move(marks);
  return f;
}

int64_t signExtended(uint32_t v, int bits) {
  const uint32_t sign = uint32_t{1} << (bits - 1);
  return static_cast<int64_t>(v ^ sign) - static_cast<int64_t>(sign);
}

bool matches(const CallForm::Mark& m, uint32_t x) { return (x & m.mask) == m.match; }

// Where the word x at byte `at` of an image of `size` bytes sends control,
// or `at` where it is not of the form (or not filled in).
int64_t wordTarget(CallForm::Word kind, uint32_t x, int64_t at, int64_t size) {
  switch (kind) {
    case CallForm::Word::powerpc: return at + signExtended(x & 0x03FFFFFCu, 26);
    case CallForm::Word::arm:
    case CallForm::Word::armBranch:
      if (kind == CallForm::Word::armBranch && (x >> 28) == 0xF) return at;  // blx, not a branch
      return at + 8 + 4 * signExtended(x & 0x00FFFFFFu, 24);
    case CallForm::Word::sparc: return at + 4 * signExtended(x & 0x3FFFFFFFu, 30);
    case CallForm::Word::mips:  // absolute, in the image's own aligned window
      return (x & 0x03FFFFFFu) == 0 ? at : static_cast<int64_t>((x & 0x03FFFFFFu) << 2) % size;
    case CallForm::Word::powerpcBranch:  // bc and b, neither linking nor absolute
      return (x & 0xFC000000u) == 0x40000000u ? at + signExtended(x & 0xFFFCu, 16)
                                              : at + signExtended(x & 0x03FFFFFCu, 26);
    case CallForm::Word::sparcBranch:
      switch ((x >> 22) & 7) {
        case 2:
        case 6: return at + 4 * signExtended(x & 0x3FFFFFu, 22);  // Bicc, FBfcc
        case 1:
        case 5: return at + 4 * signExtended(x & 0x7FFFFu, 19);  // BPcc, FBPfcc
        case 3:  // BPr: the displacement in two pieces
          if ((x & 0x10000000u) != 0) return at;
          return at + 4 * signExtended(((x >> 6) & 0xC000u) | (x & 0x3FFFu), 16);
        default: return at;
      }
    case CallForm::Word::mipsBranch: {
      const uint32_t op = x >> 26, rt = (x >> 16) & 31;
      const bool branch = (op >= 4 && op <= 7) || (op >= 20 && op <= 23) || (op == 1 && rt <= 3);
      return branch ? at + 4 + 4 * signExtended(x & 0xFFFFu, 16) : at;
    }
    case CallForm::Word::shBranch:  // from the word after the delay slot's, in halfwords
      if ((x & 0xE000u) == 0xA000u) return at + 4 + 2 * signExtended(x & 0xFFFu, 12);  // bra, bsr
      if ((x & 0xF900u) == 0x8900u) return at + 4 + 2 * signExtended(x & 0xFFu, 8);    // bt, bf, bt/s, bf/s
      return at;
    case CallForm::Word::none:
    case CallForm::Word::riscv:
    case CallForm::Word::riscvBranch: return at;
  }
  return at;
}

Objective::Targets counted(std::size_t calls, std::size_t hits, std::size_t marked, std::size_t places) {
  Objective::Targets t;
  t.calls = calls;
  t.hits = hits;
  t.chance = static_cast<double>(marked) / static_cast<double>(std::max<std::size_t>(places, 1));
  return t;
}

std::size_t wordBytes(CallForm::Word kind) { return kind == CallForm::Word::shBranch ? 2 : 4; }

// The calls and branches of 4-byte words, at every fourth byte (of 2-byte
// words, every second): as callTargets, and as often (every wiring judged),
// so the words are read in place.
template <std::size_t width>
Objective::Targets wordTargets(std::span<const uint8_t> out, const CallForm& form) {
  const std::size_t words = out.size() / width;
  // Read through locals: the stores to `marked` below may alias anything
  // reached through a reference, which would be read again every word.
  const auto word = [bytes = out.data(), big = form.bigEndian](std::size_t i) {
    const uint8_t* p = bytes + i * width;
    if constexpr (width == 2) return big ? uint32_t{p[0]} << 8 | p[1] : uint32_t{p[1]} << 8 | p[0];
    else
      return big ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3])
                 : (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
  };
  // Of each word: whether a mark before it (or at it) marks it as a target.
  std::vector<uint8_t> marked(words, 0);
  std::size_t places = 0;
  const int64_t size = static_cast<int64_t>(words * width), step = static_cast<int64_t>(width);
  std::vector<std::pair<std::size_t, std::size_t>> jumps;  // word, target word
  const uint64_t* const filter = form.filter.data();
  const std::span<const CallForm::Mark> marks = form.marks;
  const uint32_t callMask = form.callMask, callMatch = form.callMatch;
  uint8_t* const mark = marked.data();
  const auto visit = [&](std::size_t i, uint32_t x, bool maybe) {
    if (maybe)
      for (const CallForm::Mark& m : marks) {
        const std::size_t p = i + static_cast<std::size_t>(m.before);
        if (matches(m, x) && p < words) {
          places += mark[p] == 0;
          mark[p] = 1;
        }
      }
    if ((x & callMask) != callMatch) return;
    const int64_t at = static_cast<int64_t>(i) * step, target = wordTarget(form.word, x, at, size);
    if (target != at && target >= 0 && target < size && target % step == 0)
      jumps.emplace_back(i, static_cast<std::size_t>(target / step));
  };
  if constexpr (width == 2) {
    // A 16-bit word's filter holds its jumps too, and of SH's code about one
    // word in ten passes it: taken 64 at a time from a mask, the others cost
    // no branch.
    for (std::size_t c = 0; c < words; c += 64) {
      uint64_t todo = 0;
      for (std::size_t i = c, end = std::min(words, c + 64); i < end; ++i) {
        const uint32_t x = word(i);
        todo |= (filter[x >> 6] >> (x & 63) & 1) << (i - c);
      }
      for (; todo != 0; todo &= todo - 1) {
        const std::size_t i = c + static_cast<std::size_t>(std::countr_zero(todo));
        visit(i, word(i), true);
      }
    }
  } else
    for (std::size_t i = 0; i < words; ++i) {
      const uint32_t x = word(i);
      visit(i, x, (filter[x >> 22] >> (x >> 16 & 63) & 1) != 0);  // most words are no mark
    }
  std::size_t hits = 0;
  for (const auto& [from, to] : jumps) hits += marked[to];
  return counted(jumps.size(), hits, places, words);
}

bool riscvJump(CallForm::Word kind, uint32_t x) {
  if (kind == CallForm::Word::riscv) return (x & 0xFFF) == 0x0EF;  // jal ra
  return (x & 0xFFF) == 0x06F || ((x & 0x7F) == 0x63 && (x >> 12 & 7) != 2 && (x >> 12 & 7) != 3) ||
         (x & 0xE003) == 0xA001 || (x & 0xC003) == 0xC001;  // j, beq .. bgeu, c.j, c.beqz, c.bnez
}

bool readsInstructions(const CallForm& form) {
  return form.word == CallForm::Word::riscv || form.word == CallForm::Word::riscvBranch;
}

// RISC-V's instructions are 2 or 4 bytes, at any even byte: read in order
// from the start (the low bits of each give its length, and a reading that
// began inside an instruction falls in step within a few), each a value of
// 16 bits or 32. A mark with `before` 1 is the instruction that ends at the
// target, 0 the one that starts there.
std::vector<Objective::Targets> riscvTargets(std::span<const uint8_t> out, std::span<const CallForm* const> forms) {
  const std::size_t halves = out.size() / 2;
  const auto half = [&](std::size_t i) { return static_cast<uint32_t>(out[2 * i] | out[2 * i + 1] << 8); };
  // Read in order, one halfword after another, this is a chain of loads: so
  // the lengths and the filter are read for every halfword first, once for
  // all the forms, and the starts follow from the lengths eight at a time.
  static const std::array<std::array<uint16_t, 256>, 2> startsOf = [] {
    std::array<std::array<uint16_t, 256>, 2> t{};  // by whether the first is a second half, by 8 lengths: the starts, and bit 8 for the next
    for (int inside = 0; inside < 2; ++inside)
      for (int wide = 0; wide < 256; ++wide) {
        bool second = inside != 0;
        uint16_t starts = 0;
        for (int j = 0; j < 8; ++j) {
          if (!second) starts |= static_cast<uint16_t>(1u << j);
          second = !second && (wide >> j & 1) != 0;
        }
        t[static_cast<std::size_t>(inside)][static_cast<std::size_t>(wide)] = static_cast<uint16_t>(starts | (second ? 256 : 0));
      }
    return t;
  }();
  std::vector<uint64_t> filter(forms.front()->filter);
  for (const CallForm* f : forms.subspan(1))
    for (std::size_t k = 0; k < filter.size(); ++k) filter[k] |= f->filter[k];
  const std::size_t chunks = (halves + 63) / 64;
  std::vector<uint64_t> wideBits(chunks, 0), maybeBits(chunks, 0);
  for (std::size_t c = 0; c < chunks; ++c) {
    uint64_t wide = 0, maybe = 0;
    for (std::size_t i = c * 64, end = std::min(halves, i + 64); i < end; ++i) {
      const uint32_t low = half(i);
      wide |= uint64_t{(low & 3) == 3} << (i % 64);
      maybe |= (filter[low / 64] >> (low % 64) & 1) << (i % 64);
    }
    wideBits[c] = wide;
    maybeBits[c] = maybe;
  }
  // Of each form, of each halfword: whether an instruction that ends there,
  // or starts there, is marked.
  std::vector<std::vector<uint8_t>> marked(forms.size(), std::vector<uint8_t>(halves + 1, 0));
  std::vector<std::size_t> places(forms.size(), 0);
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> branches(forms.size());  // halfword, value
  std::size_t inside = 0;
  for (std::size_t c = 0; c < chunks; ++c) {
    uint64_t starts = 0;
    for (int k = 0; k < 8; ++k) {
      const uint16_t e = startsOf[inside][wideBits[c] >> (8 * k) & 0xFF];
      starts |= uint64_t{e & 0xFFu} << (8 * k);
      inside = e >> 8;
    }
    // most instructions are neither marked nor a jump
    for (uint64_t todo = starts & maybeBits[c]; todo != 0; todo &= todo - 1) {
      const std::size_t i = c * 64 + static_cast<std::size_t>(std::countr_zero(todo));
      const uint32_t low = half(i);
      const bool wide = (low & 3) == 3;
      const std::size_t next = i + (wide ? 2 : 1);
      if (next > halves) break;
      const uint32_t x = wide ? low | half(i + 1) << 16 : low;
      for (std::size_t f = 0; f < forms.size(); ++f) {
        for (const CallForm::Mark& m : forms[f]->marks)
          if (matches(m, x)) {
            uint8_t& place = marked[f][m.before == 0 ? i : next];
            places[f] += place == 0;
            place = 1;
          }
        if (riscvJump(forms[f]->word, x)) branches[f].emplace_back(static_cast<uint32_t>(i), x);
      }
    }
  }
  std::vector<Objective::Targets> all;
  for (std::size_t f = 0; f < forms.size(); ++f) {
    std::size_t calls = 0, hits = 0;
    for (const auto& [i, x] : branches[f]) {
      int64_t offset = 0;
      if ((x & 0x7F) == 0x6F)  // jal
        offset = signExtended((x >> 31 & 1) << 20 | (x >> 12 & 0xFF) << 12 | (x >> 20 & 1) << 11 | (x >> 21 & 0x3FF) << 1, 21);
      else if ((x & 0x7F) == 0x63)
        offset = signExtended((x >> 31 & 1) << 12 | (x >> 7 & 1) << 11 | (x >> 25 & 0x3F) << 5 | (x >> 8 & 0xF) << 1, 13);
      else if ((x & 0xE003) == 0xA001)  // c.j
        offset = signExtended((x >> 12 & 1) << 11 | (x >> 11 & 1) << 4 | (x >> 9 & 3) << 8 | (x >> 8 & 1) << 10 |
                                  (x >> 7 & 1) << 6 | (x >> 6 & 1) << 7 | (x >> 3 & 7) << 1 | (x >> 2 & 1) << 5,
                              12);
      else if ((x & 0xC003) == 0xC001)  // c.beqz, c.bnez
        offset = signExtended((x >> 12 & 1) << 8 | (x >> 10 & 3) << 3 | (x >> 5 & 3) << 6 | (x >> 3 & 3) << 1 | (x >> 2 & 1) << 5, 9);
      const int64_t target = static_cast<int64_t>(i) + offset / 2;
      if (offset == 0 || target <= 0 || target >= static_cast<int64_t>(halves)) continue;
      ++calls;
      hits += marked[f][static_cast<std::size_t>(target)];
    }
    all.push_back(counted(calls, hits, places[f] - marked[f][halves], halves));
  }
  return all;
}

// Where the operand of a byte CPU's call or branch at j (its opcode of
// `length` bytes) sends control: an address in the image's own aligned
// window, or a displacement from j + relativeTo.
int64_t operandTarget(std::span<const uint8_t> out, const CallForm& form, std::size_t j, std::size_t length) {
  const std::size_t width = static_cast<std::size_t>(form.operandBytes);
  uint32_t operand = 0;
  for (std::size_t k = 0; k < width; ++k) operand = operand << 8 | out[j + length + (form.bigEndian ? k : width - 1 - k)];
  if (form.relativeTo < 0) return static_cast<int64_t>(operand % out.size());
  const int64_t from = static_cast<int64_t>(j) + form.relativeTo;
  if (width == 1) return from + static_cast<int8_t>(operand);
  return from + (width == 2 ? static_cast<int16_t>(operand) : static_cast<int32_t>(operand));
}

// The relative branches of a CPU of byte instructions, a displacement of
// one byte after the opcode, counted from the next instruction: their
// targets are marked by what ends the instruction before them (marks: the
// bytes at `before` ahead of the target, big-endian over the bytes of the
// mask, as a listing shows them), a return, a jump or an unconditional
// branch, of which the byte code holds several, of several lengths. A
// displacement of 0 is a branch the assembler left to the linker.
CallForm byteBranch(std::string_view cpu, std::vector<uint8_t> opcodes, std::vector<CallForm::Mark> marks) {
  CallForm f;
  f.cpu = cpu;
  for (uint8_t op : opcodes) f.opcodes.push_back({op});
  f.operandBytes = 1;
  f.relativeTo = 2;
  f.marks = std::move(marks);
  return f;
}

// An absolute call of a byte CPU, its little-endian operand an address in
// the image's own aligned window, its targets marked as byteBranch's.
CallForm byteCall(std::string_view cpu, uint8_t opcode, std::vector<CallForm::Mark> marks) {
  CallForm f = byteBranch(cpu, {opcode}, std::move(marks));
  f.operandBytes = 2;
  f.relativeTo = -1;
  return f;
}

bool marksBytes(const CallForm& form) { return form.word == CallForm::Word::none && !form.marks.empty(); }

Objective::Targets byteTargets(std::span<const uint8_t> out, const CallForm& form) {
  const std::size_t size = out.size();
  std::vector<uint8_t> marked(size + 1, 0);
  std::size_t places = 0;
  // One pass for all the marks: most bytes begin none.
  std::array<bool, 256> begins{};
  for (const CallForm::Mark& m : form.marks) {
    const std::size_t bytes = (static_cast<std::size_t>(std::bit_width(m.mask)) + 7) / 8;
    begins[m.match >> (8 * (bytes - 1)) & 0xFF] = true;
  }
  for (std::size_t i = 0; i < size; ++i) {
    if (!begins[out[i]]) continue;
    for (const CallForm::Mark& m : form.marks) {
      const std::size_t bytes = (static_cast<std::size_t>(std::bit_width(m.mask)) + 7) / 8;
      const std::size_t t = i + static_cast<std::size_t>(m.before);
      if (i + bytes > size || t >= size) continue;
      uint32_t x = 0;
      for (std::size_t k = 0; k < bytes; ++k) x = x << 8 | out[i + k];
      if (!matches(m, x)) continue;
      places += marked[t] == 0;
      marked[t] = 1;
    }
  }
  std::array<bool, 256> starts{};
  for (const std::vector<uint8_t>& op : form.opcodes) starts[op[0]] = true;
  std::size_t calls = 0, hits = 0;
  const bool absolute = form.relativeTo < 0;
  for (std::size_t j = 0; j + 1 + static_cast<std::size_t>(form.operandBytes) <= size; ++j) {
    if (!starts[out[j]]) continue;
    // an address at a multiple of the image's size is a call out of it (or
    // one left to the linker), as a displacement of 0 is
    const int64_t target = !absolute && out[j + 1] == 0 ? 0 : operandTarget(out, form, j, 1);
    if (target <= 0 || target >= static_cast<int64_t>(size)) continue;
    ++calls;
    hits += marked[static_cast<std::size_t>(target)];
  }
  return counted(calls, hits, places, size);
}

// The forms' filters: of the words, which top halves may be a mark (of
// 16-bit words, which may be a mark or a jump); of RISC-V's instructions,
// which first halfwords may be a mark or a jump.
std::vector<CallForm> withFilters(std::vector<CallForm> forms) {
  for (CallForm& f : forms) {
    if (f.word == CallForm::Word::none) continue;
    const bool riscv = readsInstructions(f);
    f.filter.assign(1024, 0);
    for (uint32_t v = 0; v < 65536; ++v) {
      const bool wide = (v & 3) == 3;
      bool may = riscv && riscvJump(f.word, v);
      const int shift = wordBytes(f.word) == 2 ? 0 : 16;
      may = may || (shift == 0 && (v & f.callMask) == f.callMatch && wordTarget(f.word, v, 0, int64_t{1} << 20) != 0);
      for (const CallForm::Mark& m : f.marks)
        may = may || (!riscv ? (v & (m.mask >> shift & 0xFFFF)) == (m.match >> shift & 0xFFFF)
                             : wide ? (v & m.mask & 0xFFFF) == (m.match & 0xFFFF) : matches(m, v));
      f.filter[v / 64] |= uint64_t{may} << (v % 64);
    }
  }
  return forms;
}

}  // namespace

const std::vector<CallForm>& callForms() {
  static const std::vector<CallForm> forms = withFilters({
      {"z80", {{0xCD}, {0xC3}, {0xC4}, {0xCC}, {0xD4}, {0xDC}, {0xE4}, {0xEC}, {0xF4}, {0xFC},
               {0xC2}, {0xCA}, {0xD2}, {0xDA}, {0xE2}, {0xEA}, {0xF2}, {0xFA}}, 2, false, -1, {0xC9}},
      {"8051", {{0x12}, {0x02}}, 2, true, -1, {0x22}},
      {"x86", {{0xE8}, {0xE9}}, 2, false, 3, {0xC3}},
      {"68000", {{0x61, 0x00}}, 2, true, 2, {0x4E, 0x75}},  // bsr.w
      {"68000", {{0x61, 0xFF}}, 4, true, 2, {0x4E, 0x75}},  // bsr.l
      // The calls and branches of the 8-bit CPUs whose compilers end a path
      // with a jump as often as with a return: their targets follow the end
      // of another path. The 6502's jsr tells where the code is linked where
      // it sits, as a ROM's is: of cc65's objects as the compiler leaves
      // them the calls point nowhere, and the form preferred wrong wirings.
      // jsr abs; rts, rti, jmp abs
      byteCall("6502", 0x20, {{0xFF, 0x60, 1}, {0xFF, 0x40, 1}, {0xFF, 0x4C, 3}}),
      // bpl .. beq; the same
      byteBranch("6502", {0x10, 0x30, 0x50, 0x70, 0x90, 0xB0, 0xD0, 0xF0},
                 {{0xFF, 0x60, 1}, {0xFF, 0x40, 1}, {0xFF, 0x4C, 3}}),
      // jr, jr nz .. jr c; ret, reti, jp (hl), jp nn, jr
      byteBranch("sm83", {0x18, 0x20, 0x28, 0x30, 0x38},
                 {{0xFF, 0xC9, 1}, {0xFF, 0xD9, 1}, {0xFF, 0xE9, 1}, {0xFF, 0xC3, 3}, {0xFF, 0x18, 2}}),
      // jra, jrugt .. jrsle; ret, retf, iret, jp, jpf, jra
      byteBranch("stm8", {0x20, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F},
                 {{0xFF, 0x81, 1}, {0xFF, 0x87, 1}, {0xFF, 0x80, 1}, {0xFF, 0xCC, 3}, {0xFF, 0xAC, 4}, {0xFF, 0x20, 2}}),
      // bra .. bih, bge .. ble; rts, rti, jmp ext, bra
      byteBranch("hc08", {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,
                          0x90, 0x91, 0x92, 0x93},
                 {{0xFF, 0x81, 1}, {0xFF, 0x80, 1}, {0xFF, 0xCC, 3}, {0xFF, 0x20, 2}}),
      // A call's target is marked by the return that ends the routine before
      // it, or by the routine's own prologue: ARM's literal pools and any
      // alignment sit between a return and the next routine, so the prologue
      // is what most of its targets show.
      // bl; blr; stwu r1, -N(r1)
      wordCall("powerpc", CallForm::Word::powerpc, true, 0xFC000003u, 0x48000001u,
               {{0xFFFFFFFFu, 0x4E800020u, 1}, {0xFFFF8000u, 0x94218000u, 0}}),
      // bl; bx lr, pop {..., pc}, ldr pc, [sp], #4; push {..., lr}, str lr, [sp, #-4]!
      wordCall("arm", CallForm::Word::arm, false, 0xFF000000u, 0xEB000000u,
               {{0xFFFFFFFFu, 0xE12FFF1Eu, 1}, {0xFFFF8000u, 0xE8BD8000u, 1}, {0xFFFFFFFFu, 0xE49DF004u, 1},
                {0xFFFF4000u, 0xE92D4000u, 0}, {0xFFFFFFFFu, 0xE52DE004u, 0}}),
      // call; ret, retl, return, then the delay slot; save %sp, -N, %sp
      wordCall("sparc", CallForm::Word::sparc, true, 0xC0000000u, 0x40000000u,
               {{0xFFFFFFFFu, 0x81C7E008u, 2}, {0xFFFFFFFFu, 0x81C3E008u, 2}, {0xFFFFFFFFu, 0x81CFE008u, 2},
                {0xFFFFF000u, 0x9DE3B000u, 0}}),
      // jal; jr ra, then the delay slot; addiu sp, sp, -N, lui gp (position-independent code)
      wordCall("mips", CallForm::Word::mips, true, 0xFC000000u, 0x0C000000u,
               {{0xFFFFFFFFu, 0x03E00008u, 2}, {0xFFFF8000u, 0x27BD8000u, 0}, {0xFFFF0000u, 0x3C1C0000u, 0}}),
      wordCall("mipsel", CallForm::Word::mips, false, 0xFC000000u, 0x0C000000u,
               {{0xFFFFFFFFu, 0x03E00008u, 2}, {0xFFFF8000u, 0x27BD8000u, 0}, {0xFFFF0000u, 0x3C1C0000u, 0}}),
      // jal ra (RV32's c.jal is RV64's c.addiw: left out); ret, c.jr ra;
      // addi sp, sp, -N, c.addi16sp sp, -N, c.addi sp, -N
      wordCall("riscv", CallForm::Word::riscv, false, 0, 0,
               {{0xFFFFFFFFu, 0x00008067u, 1}, {0xFFFFFFFFu, 0x8082u, 1}, {0x800FFFFFu, 0x80010113u, 0},
                {0xFFFFFF83u, 0x7101u, 0}, {0xFFFFFF83u, 0x1101u, 0}}),
      // The branches: bc and b; b, blr, bctr
      wordCall("powerpc", CallForm::Word::powerpcBranch, true, 0xF4000003u, 0x40000000u,
               {{0xFC000003u, 0x48000000u, 1}, {0xFFFFFFFFu, 0x4E800020u, 1}, {0xFFFFFFFFu, 0x4E800420u, 1}}),
      // b of any condition; b always, and the returns of the call
      wordCall("arm", CallForm::Word::armBranch, false, 0x0F000000u, 0x0A000000u,
               {{0xFF000000u, 0xEA000000u, 1}, {0xFFFFFFFFu, 0xE12FFF1Eu, 1}, {0xFFFF8000u, 0xE8BD8000u, 1},
                {0xFFFFFFFFu, 0xE49DF004u, 1}}),
      // Bicc, BPcc, BPr, FBfcc, FBPfcc; ba (its delay slot annulled: none), ret, retl, return
      wordCall("sparc", CallForm::Word::sparcBranch, true, 0xC0000000u, 0x00000000u,
               {{0xFFC00000u, 0x10800000u, 2}, {0xFFC00000u, 0x10400000u, 2}, {0xFFC00000u, 0x30800000u, 1},
                {0xFFC00000u, 0x30400000u, 1}, {0xFFFFFFFFu, 0x81C7E008u, 2}, {0xFFFFFFFFu, 0x81C3E008u, 2},
                {0xFFFFFFFFu, 0x81CFE008u, 2}}),
      // beq .. bgtz, their likely forms, bltz .. bgezl; b, jr, j, then the delay slot
      wordCall("mips", CallForm::Word::mipsBranch, true, 0, 0,
               {{0xFFFF0000u, 0x10000000u, 2}, {0xFC1FFFFFu, 0x00000008u, 2}, {0xFC000000u, 0x08000000u, 2}}),
      wordCall("mipsel", CallForm::Word::mipsBranch, false, 0, 0,
               {{0xFFFF0000u, 0x10000000u, 2}, {0xFC1FFFFFu, 0x00000008u, 2}, {0xFC000000u, 0x08000000u, 2}}),
      // j, beq .. bgeu, c.j, c.beqz, c.bnez; ret and every jr, c.jr, j, c.j
      wordCall("riscv", CallForm::Word::riscvBranch, false, 0, 0,
               {{0x00007FFFu, 0x00000067u, 1}, {0xFFFFF07Fu, 0x8002u, 1}, {0x00000FFFu, 0x0000006Fu, 1},
                {0xFFFFE003u, 0xA001u, 1}}),
      // SH's instructions are 16-bit words, and its calls go through a
      // register (jsr @rn): only the branches have a target in the word.
      // bra, bsr, bt, bf and their delay-slot forms; rts, bra, jmp @rn, then
      // the delay slot. Little-endian, as the model's code is.
      wordCall("sh", CallForm::Word::shBranch, false, 0, 0,
               {{0xFFFFu, 0x000Bu, 2}, {0xF000u, 0xA000u, 2}, {0xF0FFu, 0x402Bu, 2}}),
  });
  return forms;
}

double Objective::cost(std::span<const uint8_t> out) const {
  double bits = imageBits(out, *model) + strideBits(out, *model);
  std::vector<const CallForm*> read;  // all in one reading of the instructions
  for (const CallForm* form : calls) {
    if (readsInstructions(*form)) read.push_back(form);
    else bits -= callTargets(out, *form).evidence();
  }
  if (!read.empty())
    for (const Targets& t : riscvTargets(out, read)) bits -= t.evidence();
  return bits;
}

double Objective::Targets::evidence() const {
  return chance <= 0 ? 0 : static_cast<double>(hits) * std::max(0.0, std::log2(hitRate / chance));
}

bool Objective::Targets::telling() const {
  return hits >= 8 && static_cast<double>(hits) >= 2.0 * chance * static_cast<double>(calls);
}

Objective::Targets Objective::callTargets(std::span<const uint8_t> out, const CallForm& form) {
  if (readsInstructions(form)) {
    const CallForm* const one[] = {&form};
    return riscvTargets(out, one).front();
  }
  if (form.word != CallForm::Word::none)
    return wordBytes(form.word) == 2 ? wordTargets<2>(out, form) : wordTargets<4>(out, form);
  if (marksBytes(form)) return byteTargets(out, form);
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
      const int64_t target = operandTarget(out, form, j, length);
      if (target < static_cast<int64_t>(r) || target >= static_cast<int64_t>(size)) continue;
      ++t.calls;
      t.hits += retEndsAt(static_cast<std::size_t>(target));
    }
  }
  return t;
}

}  // namespace blind_parts
