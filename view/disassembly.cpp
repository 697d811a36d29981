/*
 * Decodes machine code into lines of text with capstone, which is opened at run time. A CPU name
 * is looked up in cpuModes, which also answers which CPUs are covered, so a new row there is
 * enough to offer another one. disassemble() opens a capstone handle for each call and releases it
 * before returning. A name not in the table and a library that cannot be loaded both give an empty
 * list.
 */
#include "view/disassembly.h"

#include <capstone/capstone.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <type_traits>

namespace {

// capstone is loaded the first time a column is disassembled: linked at
// start, its tables' tens of thousands of relocations made every command of
// zelkor start twice as slowly, for a column only the workbench shows.
struct Capstone {
  decltype(&cs_open) open = nullptr;
  decltype(&cs_malloc) malloc = nullptr;
  decltype(&cs_disasm_iter) disasmIter = nullptr;
  decltype(&cs_free) free = nullptr;
  decltype(&cs_close) close = nullptr;
  bool ok = false;
  // ok becomes true only when all five functions are found, so a caller that has checked it may
  // call each of them. The library stays loaded because the pointers are kept until the process
  // ends.
  Capstone() {
    void* handle = nullptr;
    for (const char* name : {"libcapstone.so.4", "libcapstone.so.5", "libcapstone.so"})
      if ((handle = dlopen(name, RTLD_NOW | RTLD_LOCAL)) != nullptr) break;
    if (handle == nullptr) return;
    const auto bind = [&](const char* name, auto& into) {
      into = reinterpret_cast<std::remove_reference_t<decltype(into)>>(dlsym(handle, name));
      return into != nullptr;
    };
    ok = bind("cs_open", open) && bind("cs_malloc", malloc) && bind("cs_disasm_iter", disasmIter) &&
         bind("cs_free", free) && bind("cs_close", close);
  }
};

const Capstone& capstone() {
  // Set up once, on the first call, even with several threads; a failed load is not tried again.
  static const Capstone loaded;
  return loaded;
}

struct CpuMode {
  const char* name;
  cs_arch arch;
  // An int because or-ing the mode flags gives an int; disassemble() casts it back to cs_mode.
  int mode;
};

// capstone 4 has no 6502, Z80 or 8051.
constexpr CpuMode cpuModes[] = {
    {"x86", CS_ARCH_X86, CS_MODE_16},
    {"68000", CS_ARCH_M68K, CS_MODE_BIG_ENDIAN | CS_MODE_M68K_000},
    {"6800", CS_ARCH_M680X, CS_MODE_M680X_6800},
    {"6809", CS_ARCH_M680X, CS_MODE_M680X_6809},
    {"68hc11", CS_ARCH_M680X, CS_MODE_M680X_6811},
    {"arm", CS_ARCH_ARM, CS_MODE_ARM},
    {"thumb", CS_ARCH_ARM, CS_MODE_THUMB},
    {"mips", CS_ARCH_MIPS, CS_MODE_MIPS32 | CS_MODE_BIG_ENDIAN},
    {"powerpc", CS_ARCH_PPC, CS_MODE_32 | CS_MODE_BIG_ENDIAN},
    {"sparc", CS_ARCH_SPARC, CS_MODE_BIG_ENDIAN},
};

const CpuMode* modeOf(const std::string& cpu) {
  for (const CpuMode& m : cpuModes)
    if (cpu == m.name) return &m;
  return nullptr;
}

}  // namespace

bool disassemblyCovers(const std::string& cpu) { return modeOf(cpu) != nullptr; }

const std::vector<std::string>& disassemblyCpus() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const CpuMode& m : cpuModes) v.emplace_back(m.name);
    return v;
  }();
  return names;
}

std::vector<Instruction> disassemble(const std::string& cpu, std::span<const uint8_t> bytes, uint64_t address) {
  std::vector<Instruction> out;
  const CpuMode* m = modeOf(cpu);
  const Capstone& cs = capstone();
  if (m == nullptr || !cs.ok) return out;
  csh handle = 0;
  if (cs.open(m->arch, static_cast<cs_mode>(m->mode), &handle) != CS_ERR_OK) return out;
  cs_insn* insn = cs.malloc(handle);
  const uint8_t* code = bytes.data();
  std::size_t left = bytes.size();
  uint64_t at = address;
  while (left > 0) {
    // On success capstone itself moves code, left and at past the instruction; on failure it
    // leaves them, so the loop has to step on by hand.
    if (cs.disasmIter(handle, &code, &left, &at, insn)) {
      std::string text = insn->mnemonic;
      if (insn->op_str[0] != '\0') text += std::string(" ") + insn->op_str;
      out.push_back({insn->address, static_cast<int>(insn->size), text});
      continue;
    }
    char buffer[16];
    // One byte is shown as data and decoding resumes at the next, so the loop ends on any input: a
    // last lone 0xff becomes ".byte 0xff".
    std::snprintf(buffer, sizeof buffer, ".byte 0x%02x", *code);
    out.push_back({at, 1, buffer});
    ++code;
    --left;
    ++at;
  }
  cs.free(insn, 1);
  cs.close(&handle);
  return out;
}
