#pragma once
// The disassembly column: the CPUs a Debian disassembler library (capstone
// 4) decodes, and the instructions of a piece of the converted image.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The --cpu names the column decodes: x86 (16-bit, as a ROM starts),
// 68000, 6800, 6809, 68hc11, arm, thumb, mips, powerpc, sparc.
bool disassemblyCovers(const std::string& cpu);
const std::vector<std::string>& disassemblyCpus();

struct Instruction {
  uint64_t address = 0;
  int length = 1;
  std::string text;  // "jmp 0x1000"; ".byte 0xff" where nothing decodes
};

// The instructions from the start of bytes (at address) on, as many as
// start within it; a byte that decodes to nothing stands alone.
std::vector<Instruction> disassemble(const std::string& cpu, std::span<const uint8_t> bytes, uint64_t address);
