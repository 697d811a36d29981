// The models of the CPUs the cross compilers target, of the even and odd
// bytes of code split over two 8-bit chips, and the 8051's, Z80's and 6502's, each on 4 KiB of
// code of another package compiled for its CPU (tests/data/cpu/, named in
// solver/models/SOURCES.md; no model learnt from that code): scrambled here
// by a random wiring and solved with the model. Where the model is strong the
// good image is listed.
// Where it is weak (MIPS: unlinked code, whose zeroed fields the linked
// training code lacks, makes it prefer a wrong order of the words), only
// the data map is asked for. ARM, PowerPC's lanes and ARM's odd lane list
// the truth only through their stride tables (the order of the words), and
// ARM's and SH's come first only through their branches (the order of the
// blocks their top lines move: in unlinked code no call is filled in, and
// SH calls through a register). Only
// the models calibrated on code kept apart from their training and from
// these images (build_cross.py corpus DIR calib; the 8051's and the Z80's,
// of compiled C, are build_models.py's, and their pieces here are cut from
// it) may call a line fixed, and every line they fix is wired as the truth wires it, where the image fits
// as that code did (the SH and AVR images here do not: no_model); the
// others fix none, however sure their margins look.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numeric>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/wiring.h"
#include "solver/blind.h"
#include "solver/blind_parts.h"
#include "tests/oracle.h"
#include "tests/support.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Row {
  const char* cpu;
  bool strong;
  bool calibrated = false;
  bool fits = true;  // within what the calibration set showed of its CPU's code
  bool first = false;  // the truth first, which only the calls and branches decide
  const char* piece = nullptr;  // tests/data/cpu/PIECE.bin, if not the CPU's own name
};

void PrintTo(const Row& row, std::ostream* out) { *out << (row.piece != nullptr ? row.piece : row.cpu); }

class CpuModel : public testing::TestWithParam<Row> {};

TEST_P(CpuModel, RecoversItsHeldOutCodeOrClaimsNothingWrong) {
  const Row row = GetParam();
  const std::string piece = row.piece != nullptr ? row.piece : row.cpu;
  const std::string text = readFile(std::string(ZELKOR_SOURCE_DIR) + "/tests/data/cpu/" + piece + ".bin");
  const Bytes good(text.begin(), text.end());
  ASSERT_EQ(good.size(), 4096u) << "tests/data/cpu/" << piece << ".bin";
  std::mt19937_64 rng(27);
  ConversionSettings truth;
  truth.dataStage = truth.addressStage = true;
  truth.dataMap.resize(8);
  std::iota(truth.dataMap.begin(), truth.dataMap.end(), 0);
  std::shuffle(truth.dataMap.begin(), truth.dataMap.end(), rng);
  truth.addressMap.resize(12);
  std::iota(truth.addressMap.begin(), truth.addressMap.end(), 0);
  std::shuffle(truth.addressMap.begin(), truth.addressMap.end(), rng);
  const Bytes scrambled = oracle::scramble(good, truth);

  BlindRequest request;
  request.scrambled = scrambled;
  request.cpu = row.cpu;
  const BlindReport report = solveBlind(request);
  ASSERT_EQ(report.failure, BlindFailure::none);
  EXPECT_EQ(report.model, row.cpu);
  EXPECT_EQ(report.calibrated, row.calibrated);
  if (row.calibrated && !row.fits) {
    EXPECT_EQ(report.verdict, BlindVerdict::noModel);
    EXPECT_TRUE(report.dataLinesFixed.empty() && report.addressLinesFixed.empty());
  } else if (row.calibrated) {
    EXPECT_FALSE(report.addressLinesFixed.empty()) << "verdict " << blindVerdictName(report.verdict);
    // Where each line of the first candidate's map goes, as the truth's.
    const auto wiredTo = [](const std::vector<int>& list) {
      std::vector<int> to(list.size());
      for (std::size_t k = 0; k < list.size(); ++k) to[static_cast<std::size_t>(list[k])] = static_cast<int>(list.size() - 1 - k);
      return to;
    };
    const ConversionSettings& first = report.candidates.front().settings;
    for (int line : report.addressLinesFixed)
      EXPECT_EQ(wiredTo(first.addressMap)[static_cast<std::size_t>(line)], wiredTo(truth.addressMap)[static_cast<std::size_t>(line)])
          << "A" << line;
    for (int line : report.dataLinesFixed)
      EXPECT_EQ(first.dataMap[7 - static_cast<std::size_t>(line)], truth.dataMap[7 - static_cast<std::size_t>(line)]) << "D" << line;
  } else {
    EXPECT_TRUE(report.dataLinesFixed.empty() && report.addressLinesFixed.empty())
        << "verdict " << blindVerdictName(report.verdict);
    EXPECT_NE(report.verdict, BlindVerdict::solved);
  }
  int rank = 0;
  for (std::size_t r = 0; r < report.candidates.size() && rank == 0; ++r)
    if (convertImage(scrambled, report.candidates[r].settings) == good) rank = static_cast<int>(r) + 1;
  // Each score is the whole objective of its image, the stride table's part
  // too: the beam counts the pairs of words level by level, the exchanges
  // over the whole image, and both must agree; less the evidence of the
  // CPU's forms of call and branch that tell, the same forms for every
  // candidate.
  const BlindModel& model = *std::find_if(blindModels().begin(), blindModels().end(),
                                          [&](const BlindModel& m) { return m.name == row.cpu; });
  std::vector<const blind_parts::CallForm*> forms;
  for (const blind_parts::CallForm& f : blind_parts::callForms())
    if (f.cpu == row.cpu) forms.push_back(&f);
  ASSERT_LE(forms.size(), 8u);
  const auto tables = [&](const Bytes& image) { return imageBits(image, model) + strideBits(image, model); };
  const auto objective = [&](const Bytes& image, unsigned telling) {
    double bits = tables(image);
    for (std::size_t f = 0; f < forms.size(); ++f)
      if ((telling >> f & 1) != 0) bits -= blind_parts::Objective::callTargets(image, *forms[f]).evidence();
    return 8.0 - bits / 4096.0;
  };
  std::vector<unsigned> sets;  // of the forms, those that give every candidate its score
  for (unsigned telling = 0; telling < 1u << forms.size(); ++telling)
    if (std::all_of(report.candidates.begin(), report.candidates.end(), [&](const BlindCandidate& c) {
          return std::abs(c.score - objective(convertImage(scrambled, c.settings), telling)) < 1e-4;
        }))
      sets.push_back(telling);
  EXPECT_FALSE(sets.empty()) << "no set of the forms gives the candidates' scores";
  if (row.first) {
    // Only the calls and branches put the truth first: by the tables alone
    // another candidate would be.
    EXPECT_EQ(rank, 1) << "verdict " << blindVerdictName(report.verdict);
    const double truth = tables(good);
    EXPECT_TRUE(std::any_of(report.candidates.begin() + 1, report.candidates.end(), [&](const BlindCandidate& c) {
      return tables(convertImage(scrambled, c.settings)) < truth;
    }));
  }
  const ConversionSettings& first = report.candidates.front().settings;
  if (!row.strong) {
    const ByteTable want = dataLineTable(truth.dataMap), got = dataLineTable(first.dataMap);
    EXPECT_TRUE(std::all_of(scrambled.begin(), scrambled.end(), [&](uint8_t b) { return want[b] == got[b]; }));
    return;
  }
  EXPECT_GT(rank, 0) << "verdict " << blindVerdictName(report.verdict);
}

INSTANTIATE_TEST_SUITE_P(HeldOut, CpuModel,
                         testing::Values(Row{"arm", true, false, true, true}, Row{"thumb", true, true}, Row{"mips", false},
                                         Row{"mipsel", false, true, false}, Row{"powerpc", true, true}, Row{"sh", true, true, false, true},
                                         Row{"sparc", true}, Row{"riscv", true, true}, Row{"avr", true, true, false},
                                         Row{"h8300", true}, Row{"hc08", true}, Row{"stm8", true},
                                         Row{"sm83", true}, Row{"68000-even", true}, Row{"68000-odd", true},
                                         Row{"mips-even", false}, Row{"mips-odd", false}, Row{"powerpc-even", true},
                                         Row{"powerpc-odd", true}, Row{"arm-even", true}, Row{"arm-odd", true},
                                         Row{"8051", true, true}, Row{"z80", true, true}, Row{"6502", true},
                                         // Linked: its calls and loads carry their targets, which a
                                         // model of library members alone read as far worse code.
                                         Row{"avr", true, true, true, false, "avr-linked"}),
                         [](const testing::TestParamInfo<Row>& info) {
                           std::string name = info.param.piece != nullptr ? info.param.piece : info.param.cpu;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// The beam counts the pairs of words level by level, with the key of each
// wiring (an inverted line turns the words around in their blocks): what it
// ranks a complete wiring by is the objective of the wiring's whole image.
TEST(WordModels, TheBeamCountsEveryPairOfWordsOnce) {
  const std::string text = readFile(std::string(ZELKOR_SOURCE_DIR) + "/tests/data/cpu/arm.bin");
  const Bytes good(text.begin(), text.end());
  ConversionSettings truth;
  truth.dataStage = truth.addressStage = true;
  truth.dataMap = {5, 2, 7, 0, 3, 6, 1, 4};
  truth.addressMap = {11, 3, 8, 0, 10, 1, 6, 9, 2, 7, 4, 5};
  truth.dataXor = 0x41;
  truth.addressXor = 0xA94;
  const Bytes scrambled = oracle::scramble(good, truth);
  const BlindModel& model = *std::find_if(blindModels().begin(), blindModels().end(),
                                          [](const BlindModel& m) { return m.name == "arm"; });
  ASSERT_EQ(model.stride, 4);
  for (bool xorKeys : {false, true}) {
    BlindRequest request;
    request.scrambled = scrambled;
    request.xorKeys = xorKeys;
    const blind_parts::Content content = blind_parts::contentOf(scrambled, request, 12);
    blind_parts::DataMapPool pool = blind_parts::dataMapPool(content, request);
    blind_parts::PoolAdditions added;
    const std::vector<blind_parts::State> finals =
        blind_parts::searchModel(content, model, pool, added, request, 12, 4, 16, 8);
    ASSERT_FALSE(finals.empty());
    bool inverted = false;
    for (const blind_parts::State& st : finals) {
      const Bytes image = blind_parts::convert(scrambled, blind_parts::tableAt(pool, added, st.map), st.sigma, 12, st.key);
      EXPECT_NEAR(st.bits, imageBits(image, model), 0.01) << "keys " << xorKeys;
      EXPECT_NEAR(st.words, strideBits(image, model), 0.01) << "keys " << xorKeys;
      inverted = inverted || (st.key & ~uint32_t{3}) != 0;
    }
    EXPECT_EQ(inverted, xorKeys) << "some wiring inverts a line above the word's own";
  }
}

// The calls and branches of the CPUs of instruction words, which order the
// blocks the top address lines move (a block's order shows to the tables
// only at its two edges): a jump's target found in the word, the mark of a
// target found where the form looks for it (a return before it, after the
// delay slot where the CPU has one, or a prologue at it), in the CPU's byte
// order; a jump the linker never filled in (to itself) is none. RISC-V's
// instructions are read in order, 2 bytes or 4; SH's are words of 2.
struct WordCallRow {
  const char* cpu;
  blind_parts::CallForm::Word form;
  bool bigEndian;
  uint32_t filler, mark;
  int markBefore;  // words before the target: 0 at it
  std::function<uint32_t(int64_t at, int64_t target)> call;
  int bytes = 4;  // of a word
  bool jumpsMark = false;  // each jump (the one not filled in too) marks the word after its delay slot
};

uint32_t riscvJal(int rd, int64_t offset) {
  const auto v = static_cast<uint32_t>(offset);
  return (v >> 20 & 1) << 31 | (v >> 1 & 0x3FF) << 21 | (v >> 11 & 1) << 20 | (v >> 12 & 0xFF) << 12 |
         static_cast<uint32_t>(rd) << 7 | 0x6F;
}

uint32_t riscvBeq(int64_t offset) {  // beq zero, zero
  const auto v = static_cast<uint32_t>(offset);
  return (v >> 12 & 1) << 31 | (v >> 5 & 0x3F) << 25 | (v >> 1 & 0xF) << 8 | (v >> 11 & 1) << 7 | 0x63;
}

TEST(WordCalls, TargetsAreMarkedOnlyInTheirPlace) {
  using W = blind_parts::CallForm::Word;
  const std::vector<WordCallRow> table = {
      {"powerpc", W::powerpc, true, 0x60000000u, 0x4E800020u, 1,
       [](int64_t at, int64_t target) { return 0x48000001u | (static_cast<uint32_t>(target - at) & 0x03FFFFFCu); }},
      {"arm", W::arm, false, 0xE1A00000u, 0xE8BD8010u, 1,
       [](int64_t at, int64_t target) { return 0xEB000000u | (static_cast<uint32_t>((target - at - 8) / 4) & 0xFFFFFFu); }},
      // push {r4, lr}: most of ARM's targets show only their prologue (literal pools follow returns)
      {"arm", W::arm, false, 0xE1A00000u, 0xE92D4010u, 0,
       [](int64_t at, int64_t target) { return 0xEB000000u | (static_cast<uint32_t>((target - at - 8) / 4) & 0xFFFFFFu); }},
      {"sparc", W::sparc, true, 0x01000000u, 0x81C7E008u, 2,
       [](int64_t at, int64_t target) { return 0x40000000u | (static_cast<uint32_t>((target - at) / 4) & 0x3FFFFFFFu); }},
      {"mips", W::mips, true, 0x00000000u, 0x03E00008u, 2,
       [](int64_t, int64_t target) { return 0x0C000000u | static_cast<uint32_t>(target / 4); }},
      // addiu sp, sp, -32
      {"mipsel", W::mips, false, 0x00000000u, 0x27BDFFE0u, 0,
       [](int64_t, int64_t target) { return 0x0C000000u | static_cast<uint32_t>(target / 4); }},
      // jal ra; c.nop and c.jr ra in one word, the return ending at the target
      {"riscv", W::riscv, false, 0x00000013u, 0x80820001u, 1,
       [](int64_t at, int64_t target) { return riscvJal(1, target - at); }},
      // The branches. bne cr0; blr
      {"powerpc", W::powerpcBranch, true, 0x60000000u, 0x4E800020u, 1,
       [](int64_t at, int64_t target) { return 0x40820000u | (static_cast<uint32_t>(target - at) & 0xFFFCu); }},
      // bne; pop {r4, pc}
      {"arm", W::armBranch, false, 0xE1A00000u, 0xE8BD8010u, 1,
       [](int64_t at, int64_t target) { return 0x1A000000u | (static_cast<uint32_t>((target - at - 8) / 4) & 0xFFFFFFu); }},
      // bne,pn %xcc; return %i7 + 8, then the delay slot
      {"sparc", W::sparcBranch, true, 0x01000000u, 0x81CFE008u, 2,
       [](int64_t at, int64_t target) { return 0x12600000u | (static_cast<uint32_t>((target - at) / 4) & 0x7FFFFu); }},
      // beq a0, zero; jr ra, then the delay slot
      {"mips", W::mipsBranch, true, 0x00000000u, 0x03E00008u, 2,
       [](int64_t at, int64_t target) { return 0x10800000u | (static_cast<uint32_t>((target - at - 4) / 4) & 0xFFFFu); }},
      {"mipsel", W::mipsBranch, false, 0x00000000u, 0x03E00008u, 2,
       [](int64_t at, int64_t target) { return 0x10800000u | (static_cast<uint32_t>((target - at - 4) / 4) & 0xFFFFu); }},
      // beq zero, zero; jr t1 (a tail call)
      {"riscv", W::riscvBranch, false, 0x00000013u, 0x00030067u, 1,
       [](int64_t at, int64_t target) { return riscvBeq(target - at); }},
      // bsr, from the word after its delay slot; rts, then the delay slot (nop the filler)
      {"sh", W::shBranch, false, 0x0009u, 0x000Bu, 2,
       [](int64_t at, int64_t target) { return 0xB000u | (static_cast<uint32_t>((target - at - 4) / 2) & 0xFFFu); }, 2},
      // bra; jmp @r1 (a tail call), then the delay slot
      {"sh", W::shBranch, false, 0x0009u, 0x412Bu, 2,
       [](int64_t at, int64_t target) { return 0xA000u | (static_cast<uint32_t>((target - at - 4) / 2) & 0xFFFu); }, 2,
       true},
  };
  for (const WordCallRow& row : table) {
    const auto form = std::find_if(blind_parts::callForms().begin(), blind_parts::callForms().end(),
                                   [&](const blind_parts::CallForm& f) { return f.cpu == row.cpu && f.word == row.form; });
    ASSERT_NE(form, blind_parts::callForms().end()) << row.cpu;
    const std::string what = std::string(row.cpu) + (form->word == W::powerpc || form->word == W::arm || form->word == W::sparc ||
                                                             form->word == W::mips || form->word == W::riscv
                                                         ? " call"
                                                         : " branch") +
                             ", mark " + std::to_string(row.markBefore) + " before";
    // 256 words: a routine every 64 after the first, each marked; eight
    // jumps, forward and back. Off by 16 words, as where a wrong top line
    // moves the blocks, the targets are not marked.
    const auto image = [&](int64_t off) {
      std::vector<uint32_t> words(256, row.filler);
      for (int f = 1; f < 4; ++f) words[static_cast<std::size_t>(64 * f - row.markBefore)] = row.mark;
      for (int k = 0; k < 8; ++k) {
        const int64_t at = row.bytes * (8 + 32 * k), target = row.bytes * 64 * (1 + k % 3) + off;
        words[static_cast<std::size_t>(at / row.bytes)] = row.call(at, target);
      }
      words[100] = row.call(100 * row.bytes, 100 * row.bytes);  // not filled in: relative to itself, or 0
      Bytes out;
      for (uint32_t x : words)
        for (int b = 0; b < row.bytes; ++b)
          out.push_back(static_cast<uint8_t>(x >> (row.bigEndian ? 8 * (row.bytes - 1 - b) : 8 * b)));
      return out;
    };
    const blind_parts::Objective::Targets right = blind_parts::Objective::callTargets(image(0), *form);
    EXPECT_EQ(right.calls, 8u) << what;
    EXPECT_EQ(right.hits, 8u) << what;
    // three places marked (and after each of nine jumps), of the words or of RISC-V's halfwords
    EXPECT_NEAR(right.chance, (row.jumpsMark ? 12.0 : 3.0) / (row.form == W::riscv || row.form == W::riscvBranch ? 512 : 256),
                1e-9)
        << what;
    EXPECT_GT(right.evidence(), 0) << what;
    const blind_parts::Objective::Targets wrong = blind_parts::Objective::callTargets(image(16 * row.bytes), *form);
    EXPECT_EQ(wrong.calls, 8u) << what;
    EXPECT_EQ(wrong.hits, 0u) << what;
  }
}

// The branches of the 8-bit CPUs: a displacement of one byte, the target
// marked by the end of the instruction before it, a return, a jump or a
// branch of its own length; a displacement of 0 (a branch the assembler left
// to the linker) is none. The 6502's jsr alike, its operand an address in
// the image's aligned window (loaded at $8000); one at a multiple of the
// image's size (a call out of it) is none.
struct ByteBranchRow {
  const char* cpu;
  uint8_t opcode;
  uint8_t filler;
  Bytes mark;  // the instruction that ends just before the target
  bool absolute = false;
};

TEST(ByteBranches, TargetsAreMarkedOnlyInTheirPlace) {
  const std::vector<ByteBranchRow> table = {
      {"6502", 0xD0, 0xEA, {0x60}},                    // bne; rts
      {"6502", 0x20, 0xEA, {0x4C, 0x00, 0x90}, true},  // jsr; jmp $9000
      {"sm83", 0x20, 0x00, {0xC3, 0x00, 0x40}},        // jr nz; jp $4000
      {"stm8", 0x27, 0x9D, {0xAC, 0x00, 0x90, 0x00}},  // jreq; jpf $9000
      {"hc08", 0x92, 0x9D, {0xCC, 0x90, 0x00}},        // bgt; jmp $9000
  };
  for (const ByteBranchRow& row : table) {
    const auto form = std::find_if(blind_parts::callForms().begin(), blind_parts::callForms().end(),
                                   [&](const blind_parts::CallForm& f) {
                                     return f.cpu == row.cpu && std::any_of(f.opcodes.begin(), f.opcodes.end(), [&](const Bytes& op) {
                                              return op.front() == row.opcode;
                                            });
                                   });
    ASSERT_NE(form, blind_parts::callForms().end()) << row.cpu;
    // 1 KiB: eight routines, each marked, each the target of a branch from
    // before it and of one from after it. Off by 16 bytes, as where a wrong
    // top line moves the blocks, the targets are not marked.
    const auto image = [&](int off) {
      Bytes out(1024, row.filler);
      const auto branch = [&](int at, int target) {
        out[static_cast<std::size_t>(at)] = row.opcode;
        if (!row.absolute) {
          out[static_cast<std::size_t>(at) + 1] = static_cast<uint8_t>(target - at - 2);
          return;
        }
        const int address = target == at + 2 ? 0xC000 : 0x8000 + target;
        out[static_cast<std::size_t>(at) + 1] = static_cast<uint8_t>(address);
        out[static_cast<std::size_t>(at) + 2] = static_cast<uint8_t>(address >> 8);
      };
      for (int k = 0; k < 8; ++k) {
        const int target = 100 + 112 * k;  // as an address, a low byte no mark nor jsr
        std::copy(row.mark.begin(), row.mark.end(), out.begin() + target - static_cast<int>(row.mark.size()));
        branch(target - 60, target + off);
        branch(target + 40, target + off);
      }
      branch(1000, 1002);  // not filled in (of a jsr: out of the image)
      return out;
    };
    const blind_parts::Objective::Targets right = blind_parts::Objective::callTargets(image(0), *form);
    EXPECT_EQ(right.calls, 16u) << row.cpu;
    EXPECT_EQ(right.hits, 16u) << row.cpu;
    EXPECT_NEAR(right.chance, 8.0 / 1024, 1e-9) << row.cpu;
    EXPECT_GT(right.evidence(), 0) << row.cpu;
    const blind_parts::Objective::Targets wrong = blind_parts::Objective::callTargets(image(16), *form);
    EXPECT_EQ(wrong.calls, 16u) << row.cpu;
    EXPECT_EQ(wrong.hits, 0u) << row.cpu;
  }
}

// The .model text: version 1 files, of the pair table alone, parse as they
// always did; the stride section after them is optional, and a section of
// the wrong form refuses the whole file rather than leaving a model that
// ranks by half a table.
struct ParseRow {
  const char* what;
  std::string strideSection;  // appended to a version 1 file
  bool parses;
  int stride;
};

std::string rows(int count, char cost) {
  std::string out;
  for (int r = 0; r < count; ++r) out += std::string(256, cost) + "\n";
  return out;
}

TEST(ModelText, TheStrideSectionIsOptionalAndWhole) {
  const std::string version1 = "zelkor-model 1 word\nunigram " + std::string(256, 'W') + "\n" + rows(256, 'G');
  const std::vector<ParseRow> table = {
      {"version 1, no stride section", "", true, 0},
      {"stride of 4-byte words", "stride 4 1\n" + rows(256, 'A'), true, 4},
      {"stride of a lane, weight a half", "stride 2 0.5\n" + rows(256, 'A'), true, 2},
      {"stride not a power of two", "stride 3 1\n" + rows(256, 'A'), false, 0},
      {"no weight", "stride 4\n" + rows(256, 'A'), false, 0},
      {"a weight in a locale's form", "stride 4 0,5\n" + rows(256, 'A'), false, 0},
      {"a row missing", "stride 4 1\n" + rows(255, 'A'), false, 0},
      {"a cost outside the alphabet", "stride 4 1\n" + rows(255, 'A') + std::string(256, '*') + "\n", false, 0},
      {"something else after the pairs", "unigram " + std::string(256, 'W') + "\n", false, 0},
  };
  for (const ParseRow& row : table) {
    const std::optional<BlindModel> m = parseBlindModel(version1 + row.strideSection);
    ASSERT_EQ(m.has_value(), row.parses) << row.what;
    if (!m) continue;
    EXPECT_EQ(m->next.size(), 65536u) << row.what;
    EXPECT_FLOAT_EQ(m->next[3 * 256 + 7], 16 / 4.0f) << row.what;  // 'G': 16 quarters of a bit
    EXPECT_EQ(m->stride, row.stride) << row.what;
    EXPECT_EQ(m->strided.size(), row.stride == 0 ? 0u : 65536u) << row.what;
    if (row.stride != 0) {
      EXPECT_FLOAT_EQ(m->strided[255 * 256 + 1], 10 / 4.0f) << row.what;  // 'A'
    }
    std::vector<uint8_t> image(64);
    std::iota(image.begin(), image.end(), 0);
    // Each pair a stride apart costs 'A' against the byte's own 'W': 2.5 - 8 bits, weighted.
    EXPECT_NEAR(strideBits(image, *m), row.stride == 0 ? 0.0 : m->strideWeight * (64 - row.stride) * (2.5 - 8.0), 1e-3)
        << row.what;
  }
}

}  // namespace
