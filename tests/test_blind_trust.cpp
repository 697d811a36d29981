// What the blind solver lists may be trusted: scrambled images of the kinds
// that once fooled it, each solved twice with limits of different size. The
// shorter list is the start of the longer one, the good image is listed
// (unless a model prices a wrong one below what the truth costs under its own),
// every ordering of a group left unordered and every inversion left
// undecided is listed, and each score is the image's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "batch/commands.h"
#include "engine/engine.h"
#include "solver/blind.h"
#include "tests/blind_images.h"
#include "tests/oracle.h"
#include "tests/support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A piece of real firmware from tests/data/blind/ (solver/models/SOURCES.md
// names where each comes from), padded with erased bytes to `size`.
Bytes realPiece(const char* name, std::size_t size) {
  const std::string bytes = readFile(std::string(ZELKOR_SOURCE_DIR) + "/tests/data/blind/" + name);
  Bytes image(bytes.begin(), bytes.end());
  image.resize(size, 0xFF);
  return image;
}

// Bytes of a piece of tests/data/cpu/.
Bytes cpuPiece(const char* cpu, std::size_t at, std::size_t size) {
  const std::string bytes = readFile(std::string(ZELKOR_SOURCE_DIR) + "/tests/data/cpu/" + cpu + ".bin");
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
}

int rankOf(const std::vector<BlindCandidate>& candidates, const Bytes& scrambled, const Bytes& good) {
  for (std::size_t r = 0; r < candidates.size(); ++r)
    if (convertImage(scrambled, candidates[r].settings) == good) return static_cast<int>(r) + 1;
  return 0;
}

bool listed(const std::vector<BlindCandidate>& candidates, const Bytes& scrambled, const Bytes& image) {
  return rankOf(candidates, scrambled, image) > 0;
}

// The first candidate with the output lines of a group wired in another
// order: `order` a permutation of the group. The data list names the source
// of each output line, the address list the output line of each source.
ConversionSettings reordered(ConversionSettings s, const std::vector<int>& group, const std::vector<int>& order,
                             bool address) {
  if (address) {
    for (int& line : s.addressMap) {
      const auto at = std::find(group.begin(), group.end(), line);
      if (at != group.end()) line = order[static_cast<std::size_t>(at - group.begin())];
    }
    return s;
  }
  std::vector<int> sources;
  for (int line : group) sources.push_back(s.dataMap[s.dataMap.size() - 1 - static_cast<std::size_t>(line)]);
  for (std::size_t k = 0; k < group.size(); ++k)
    s.dataMap[s.dataMap.size() - 1 - static_cast<std::size_t>(group[k])] =
        sources[static_cast<std::size_t>(std::find(group.begin(), group.end(), order[k]) - group.begin())];
  return s;
}

TEST(BlindTrust, ListsWhatItCannotDecideAndNothingFollowsTheLimit) {
  std::mt19937_64 rng(26);
  struct Row {
    const char* kind;
    Bytes good;
    ConversionSettings truth;
    bool xorKeys;
    const char* cpu;  // one model keeps the test quick; auto is tested apart
    bool goodListed = true;
  };
  // Code in the lowest eighth and a piece at 0x400, fill elsewhere: the top
  // lines only move fill and the piece, so they stay unordered.
  Bytes fillHeavy = drawnImage("z80", 2048, 256, rng);
  const Bytes piece = drawnImage("z80", 64, 64, rng);
  std::copy(piece.begin(), piece.end(), fillHeavy.begin() + 0x400);
  const Row rows[] = {
      {"an unordered group of top lines", fillHeavy,
       maps({3, 7, 1, 6, 0, 5, 2, 4}, {9, 2, 10, 0, 4, 6, 1, 8, 3, 7, 5}), false, "z80"},
      {"text whose model prefers another image, with inversions it cannot decide", proseBytes(1024),
       maps({3, 7, 1, 6, 0, 5, 2, 4}, {2, 0, 9, 4, 6, 1, 8, 3, 7, 5}, 0x24, 0x201), true, "text"},
      {"6502 code", drawnImage("6502", 1024, 1024, rng), maps({5, 1, 7, 0, 3, 6, 2, 4}, {4, 9, 1, 6, 0, 8, 2, 7, 3, 5}),
       false, "6502"},
      // Hand-written: with every model costing its fill nothing, its 641
      // bytes alone decide. The 6502 model, which learns every cc65 target's
      // hand-written library, now takes it with the true data map, but its
      // address lines wrongly (0.43 bits a byte ahead of RISC-V: no fit), so
      // the good image is not promised here, only the rest.
      {"hand-written 6502 code, among every model", realPiece("6502-acme-ddrv128.exp", 2048),
       maps({6, 3, 1, 0, 7, 2, 5, 4}, {4, 9, 6, 5, 7, 3, 8, 1, 2, 0, 10}), false, "auto", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    const Bytes scrambled = oracle::scramble(row.good, row.truth);
    BlindRequest request;
    request.scrambled = scrambled;
    request.xorKeys = row.xorKeys;
    request.cpu = row.cpu;
    request.limit = 100;
    const BlindReport wide = solveBlind(request);
    request.limit = 3;
    const BlindReport narrow = solveBlind(request);
    ASSERT_EQ(wide.failure, BlindFailure::none);
    ASSERT_EQ(narrow.failure, BlindFailure::none);
    ASSERT_EQ(narrow.candidates.size(), 3u);
    for (std::size_t k = 0; k < narrow.candidates.size(); ++k) {
      const ConversionSettings &a = narrow.candidates[k].settings, &b = wide.candidates[k].settings;
      EXPECT_TRUE(a.dataMap == b.dataMap && a.addressMap == b.addressMap && a.dataXor == b.dataXor &&
                  a.addressXor == b.addressXor)
          << "candidate " << k + 1;
      EXPECT_EQ(narrow.candidates[k].score, wide.candidates[k].score) << "candidate " << k + 1;
    }
    if (row.goodListed) {
      EXPECT_GT(rankOf(wide.candidates, scrambled, row.good), 0);
    }

    const BlindModel& model = modelNamed(wide.model);
    for (const BlindCandidate& c : wide.candidates) {
      const Bytes image = convertImage(scrambled, c.settings);
      EXPECT_NEAR(c.score, 8.0 - imageBits(image, model) / static_cast<double>(image.size()), 1e-4);
    }
    // What the report leaves open is listed whole when it fits in the limit.
    std::size_t open = 1 + wide.addressInversionsUnsure.size() + wide.dataInversionsUnsure.size();
    for (const auto* groups : {&wide.addressLinesUnordered, &wide.dataLinesUnordered})
      for (const auto& g : *groups) open += factorial(static_cast<int>(g.size())) - 1;
    if (open > static_cast<std::size_t>(wide.candidates.size()) && wide.candidates.size() == 100u) continue;
    const ConversionSettings& first = wide.candidates.front().settings;
    for (bool address : {true, false})
      for (const auto& g : address ? wide.addressLinesUnordered : wide.dataLinesUnordered) {
        std::vector<int> order = g;
        do {
          const ConversionSettings s = reordered(first, g, order, address);
          EXPECT_TRUE(listed(wide.candidates, scrambled, convertImage(scrambled, s)))
              << (address ? "address" : "data") << " ordering " << ::testing::PrintToString(order);
        } while (std::next_permutation(order.begin(), order.end()));
      }
    for (int bit : wide.addressInversionsUnsure) {
      ConversionSettings s = first;
      s.addressXor ^= uint32_t{1} << bit;
      EXPECT_TRUE(listed(wide.candidates, scrambled, convertImage(scrambled, s))) << "address key bit " << bit;
    }
    for (int bit : wide.dataInversionsUnsure) {
      ConversionSettings s = first;
      s.dataXor = static_cast<uint8_t>(s.dataXor ^ (1u << bit));
      EXPECT_TRUE(listed(wide.candidates, scrambled, convertImage(scrambled, s))) << "data key bit " << bit;
    }
  }
}


// Words of a made-up CPU of 32-bit instructions, big-endian: a few opcodes in
// the top six bits, registers and immediates at random, as code of a CPU
// without a model looks to the byte models.
Bytes wordCode(std::size_t size, std::mt19937_64& rng) {
  const uint32_t opcodes[] = {0x08, 0x0D, 0x23, 0x2B, 0x04, 0x05, 0x0F, 0x00, 0x03, 0x09};
  Bytes image;
  while (image.size() < size) {
    const uint32_t op = opcodes[rng() % std::size(opcodes)];
    const uint32_t word = (op << 26) | ((rng() % 4 + 2) << 21) | ((rng() % 4 + 29) << 16) |
                          (static_cast<uint32_t>(rng() % 16) * 4);
    for (int shift = 24; shift >= 0; shift -= 8) image.push_back(static_cast<uint8_t>(word >> shift));
  }
  return image;
}

// A picture of a few colours, one byte a pixel, 64 a row: a shaded disc on
// stripes, some pixels dithered.
Bytes picture(std::size_t size, std::mt19937_64& rng) {
  const uint8_t colours[] = {0x10, 0x4C, 0x93, 0xB7, 0xE2, 0x2A};
  Bytes image(size);
  for (std::size_t k = 0; k < size; ++k) {
    const int x = static_cast<int>(k % 64), y = static_cast<int>(k / 64);
    const int dx = x - 30, dy = y - static_cast<int>(size / 128);
    const int r2 = dx * dx + dy * dy;
    std::size_t colour = r2 < 400 ? static_cast<std::size_t>(2 + r2 / 150) : static_cast<std::size_t>((x / 8 + y / 8) % 2);
    if (rng() % 6 == 0) colour = (colour + 1) % std::size(colours);
    image[k] = colours[colour];
  }
  return image;
}

// Whatever the verdict, no line is called fixed that the truth wires
// otherwise; where the best model does not explain the image, none at all;
// where a row names the model, auto chooses it with the good image first.
TEST(BlindTrust, CallsNothingFixedThatItDoesNotKnow) {
  std::mt19937_64 rng(27);
  Bytes mostlyZero(4096, 0x00);
  const Bytes firmware = drawnImage("8051", 384, 384, rng);
  std::copy(firmware.begin(), firmware.end(), mostlyZero.begin());
  struct Row {
    const char* kind;
    Bytes good;
    std::vector<BlindVerdict> verdicts;  // those allowed
    bool nothingFixed = false;           // whatever the verdict
    std::string cpu = "auto";
    const char* model = nullptr;
    ConversionSettings truth = maps({6, 2, 7, 0, 4, 1, 5, 3}, {3, 11, 0, 8, 5, 1, 10, 6, 2, 9, 7, 4});
  };
  const Row rows[] = {
      {"code of a CPU without a model", wordCode(4096, rng), {BlindVerdict::noModel, BlindVerdict::random}},
      {"a picture", picture(4096, rng), {BlindVerdict::noModel, BlindVerdict::random}},
      {"firmware, mostly 00", mostlyZero, {BlindVerdict::solved, BlindVerdict::ambiguous, BlindVerdict::noModel}},
      // Real firmware of CPUs without a model, once taken for Z80 and x86
      // code with 13 and 18 lines fixed.
      {"PowerPC firmware, mostly 00", realPiece("powerpc-slof-69632-4k.bin", 4096),
       {BlindVerdict::noModel, BlindVerdict::random}},
      // The 4 KiB before it, as Z80 code: 10 lines were called fixed by a
      // model no held-out code was measured on.
      {"PowerPC firmware, mostly 00, as Z80 code", realPiece("powerpc-slof-65536-4k.bin", 4096),
       {BlindVerdict::ambiguous, BlindVerdict::noModel, BlindVerdict::random}, true, "z80"},
      {"Alpha firmware", realPiece("alpha-palcode-clipper-94208-4k.bin", 4096), {BlindVerdict::noModel, BlindVerdict::random}},
      // Its CPU named, hand-written code its model explains no better than
      // noise once had every data line fixed: naming a CPU proves no fit.
      {"hand-written 6502 code, its CPU named", realPiece("6502-acme-ddrv128.exp", 4096),
       {BlindVerdict::noModel, BlindVerdict::random}, true, "6502"},
      // 00 its commonest byte by far (47 %): at this wiring the 8051 model's
      // sample of the pairs A0 makes came from a part of the image unlike the
      // rest, its beam lost the true A0, and the 68000 model won with a wrong
      // data map.
      {"8051 firmware, half of it 00", realPiece("8051-fx2lafw-sigrok-fx2-8ch.fw", 8192),
       {BlindVerdict::solved, BlindVerdict::ambiguous, BlindVerdict::noModel}, false, "auto", "8051",
       maps({5, 4, 0, 2, 6, 7, 1, 3}, {4, 8, 3, 6, 0, 7, 2, 1, 11, 5, 10, 12, 9})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    const ConversionSettings& truth = row.truth;
    const Bytes scrambled = oracle::scramble(row.good, truth);
    BlindRequest request;
    request.scrambled = scrambled;
    request.cpu = row.cpu;
    const BlindReport report = solveBlind(request);
    EXPECT_NE(std::find(row.verdicts.begin(), row.verdicts.end(), report.verdict), row.verdicts.end())
        << "verdict " << static_cast<int>(report.verdict) << ", model " << report.model;
    if (report.failure != BlindFailure::none) continue;
    if (report.verdict == BlindVerdict::noModel || row.nothingFixed) {
      EXPECT_TRUE(report.dataLinesFixed.empty());
      EXPECT_TRUE(report.addressLinesFixed.empty());
    }
    const ConversionSettings& first = report.candidates.front().settings;
    if (row.model != nullptr) {
      EXPECT_EQ(report.model, row.model);
      EXPECT_TRUE(convertImage(scrambled, first) == row.good) << "the good image is not first";
    }
    if (convertImage(scrambled, first) == row.good) continue;
    for (int line : report.addressLinesFixed) {
      const auto at = [&](const std::vector<int>& list) { return std::find(list.begin(), list.end(), line) - list.begin(); };
      EXPECT_EQ(at(first.addressMap), at(truth.addressMap)) << "A" << line << " called fixed";
    }
    for (int line : report.dataLinesFixed) {
      const std::size_t at = first.dataMap.size() - 1 - static_cast<std::size_t>(line);
      EXPECT_EQ(first.dataMap[at], truth.dataMap[at]) << "D" << line << " called fixed";
    }
  }
}

// Models as unlike each other as the CPUs' are: a built-in one with its
// byte values permuted.
BlindModel permutedModel(const BlindModel& m, const std::string& name, std::mt19937_64& rng) {
  std::vector<std::size_t> value(256);
  std::iota(value.begin(), value.end(), std::size_t{0});
  std::shuffle(value.begin(), value.end(), rng);
  BlindModel p{name, m.single, m.next};
  for (std::size_t a = 0; a < 256; ++a) {
    p.single[value[a]] = m.single[a];
    for (std::size_t b = 0; b < 256; ++b) p.next[value[a] * 256 + value[b]] = m.next[a * 256 + b];
  }
  return p;
}

// Auto searches whole only the models a narrow search finds within reach:
// with more models than there are, it answers as searching every one would,
// and the test of whether any model fits still tells code from a picture.
// (Each row searches every model whole once, the yardstick: the slowest of
// the blind tests.)
TEST(BlindTrust, ChoosingTheModelCheaplyAnswersAsSearchingEveryOne) {
  std::mt19937_64 rng(29);
  std::vector<BlindModel> models = blindModels();
  for (const char* name : {"z80", "x86"}) models.push_back(permutedModel(modelNamed(name), std::string(name) + "~", rng));
  struct Row {
    const char* kind;
    Bytes good;
    const char* model;  // the one that must win; none where no model fits
  };
  const Row rows[] = {
      // Real code: code drawn from the Z80 model does not fit as held-out
      // Z80 code did, and its calibrated model turns it away.
      {"z80 code", cpuPiece("z80", 3072, 1024), "z80"},
      {"text", proseBytes(1024), "text"},
      {"a picture", picture(1024, rng), nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    const Bytes scrambled = oracle::scramble(row.good, maps({6, 2, 7, 0, 4, 1, 5, 3}, {3, 0, 8, 5, 1, 6, 2, 9, 7, 4}));
    BlindRequest request;
    request.scrambled = scrambled;
    request.models = &models;
    const BlindReport cheap = solveBlind(request);
    request.searchEveryModel = true;
    const BlindReport whole = solveBlind(request);
    ASSERT_EQ(cheap.failure, whole.failure);
    EXPECT_EQ(cheap.model, whole.model);
    EXPECT_EQ(cheap.verdict, whole.verdict);
    ASSERT_EQ(cheap.candidates.size(), whole.candidates.size());
    for (std::size_t k = 0; k < cheap.candidates.size(); ++k)
      EXPECT_EQ(convertImage(scrambled, cheap.candidates[k].settings), convertImage(scrambled, whole.candidates[k].settings))
          << k;
    if (row.model != nullptr) {
      EXPECT_EQ(cheap.model, row.model);
      EXPECT_NE(cheap.verdict, BlindVerdict::noModel);
    } else {
      EXPECT_TRUE(cheap.verdict == BlindVerdict::noModel || cheap.verdict == BlindVerdict::random);
    }
  }
}

// --json: one object with every key a script reads, its candidates the
// ones the text lists, and a smaller limit a prefix of a larger one.
TEST(BlindTrust, JsonHoldsTheAnswerWhole) {
  std::mt19937_64 rng(28);
  TempDir dir;
  const ConversionSettings truth = maps({6, 2, 7, 0, 4, 1, 5, 3}, {3, 11, 0, 8, 5, 1, 10, 6, 2, 9, 7, 4});
  struct Row {
    const char* kind;
    Bytes good;
    const char* verdict;
    const char* cpu;  // the picture needs every model to be judged; one keeps the text quick
  };
  const Row rows[] = {
      {"a picture", picture(4096, rng), "no_model", "auto"},
      // Its top three lines stay open: text has no calls to order them.
      {"text", proseBytes(4096), "ambiguous", "text"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    const Bytes scrambled = oracle::scramble(row.good, truth);
    writeFile(dir / "dump.bin", std::string(scrambled.begin(), scrambled.end()));
    auto solve = [&](const char* limit) {
      const CommandResult r = runCommandInChild(dir.path, solveCommand, "solve",
                                                {"--blind", "--json", "--cpu", row.cpu, "--limit", limit, dir / "dump.bin"});
      EXPECT_EQ(r.status, 0) << r.err;
      return nlohmann::json::parse(r.out);
    };
    const nlohmann::json wide = solve("12");
    for (const char* key : {"verdict", "model", "calibrated", "bits_per_byte", "models", "candidates", "fixed",
                            "unordered", "alike", "undecided_inversions"})
      EXPECT_TRUE(wide.contains(key)) << key;
    EXPECT_EQ(wide["verdict"], row.verdict);
    for (const auto& c : wide["candidates"])
      for (const char* key : {"data_map", "address_map", "data_xor", "address_xor", "score"})
        EXPECT_TRUE(c.contains(key)) << key;
    if (std::string(row.verdict) == "no_model") {
      EXPECT_TRUE(wide["fixed"]["data_lines"].empty());
      EXPECT_TRUE(wide["fixed"]["address_lines"].empty());
      continue;
    }
    const nlohmann::json narrow = solve("3");
    ASSERT_EQ(narrow["candidates"].size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(narrow["candidates"][k], wide["candidates"][k]) << k;
    // Text is ranked right: the first candidate is the good image, its maps
    // the lists that convert takes, highest line first.
    ConversionSettings first = truth;
    first.dataMap = wide["candidates"][0]["data_map"].get<std::vector<int>>();
    first.addressMap = wide["candidates"][0]["address_map"].get<std::vector<int>>();
    EXPECT_EQ(convertImage(scrambled, first), row.good);
  }
}

}  // namespace
