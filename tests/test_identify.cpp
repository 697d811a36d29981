// zelkor identify: sets made here (a folder, a zip archive, a DAT of each
// form), dumps made from their members the ways readings go wrong, and what
// the command says of each; the index, and the bad inputs it names.

#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sqlite3.h>
#include <zip.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "batch/commands.h"
#include "batch/map_list.h"
#include "engine/engine.h"
#include "engine/formats.h"
#include "engine/hashes.h"
#include "identify/index.h"
#include "identify/lookup.h"
#include "solver/solve.h"
#include "tests/support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Every value is below values, so 16 gives bytes whose upper four bits are 0. The same arguments
// always give the same bytes, and the tests use a different seed for each piece of content so that
// a match cannot come from reused data.
Bytes randomBytes(std::size_t size, unsigned seed, unsigned values = 256) {
  std::mt19937 rng(seed);
  Bytes b(size);
  for (uint8_t& x : b) x = static_cast<uint8_t>(rng() % values);
  return b;
}

std::string asText(const Bytes& b) { return std::string(b.begin(), b.end()); }

// This text goes into the DATs and also into the expected output, so both name the member by the
// same digits.
std::string crcText(const Bytes& b) {
  ImageHashes h;
  h.add(b.data(), b.size());
  return h.crc32Hex();
}

std::string shaText(const Bytes& b) {
  ImageHashes h;
  h.add(b.data(), b.size());
  return h.sha1Hex();
}

// Takes pointers so that the list does not copy the parts; they must not be null. The parts may
// have different lengths, as a header and a member do.
Bytes concat(std::initializer_list<const Bytes*> parts) {
  Bytes out;
  for (const Bytes* p : parts) out.insert(out.end(), p->begin(), p->end());
  return out;
}

// The parts laid side by side, width bytes from each in turn.
Bytes interleave(std::initializer_list<const Bytes*> parts, std::size_t width) {
  Bytes out;
  // The first part sets the length, so the list must not be empty, the other parts must be at
  // least as long, and the length must be a multiple of width; otherwise the loop would read past
  // an end. Parts 1 2 3 4 and 5 6 7 8 with width 2 give 1 2 5 6 3 4 7 8.
  const std::size_t n = (*parts.begin())->size();
  for (std::size_t at = 0; at < n; at += width)
    for (const Bytes* p : parts) out.insert(out.end(), p->begin() + static_cast<std::ptrdiff_t>(at),
                                            p->begin() + static_cast<std::ptrdiff_t>(at + width));
  return out;
}

// Changes each byte by itself and leaves its place alone. Changes that move bytes, such as a word
// swap, need another helper.
Bytes mapped(const Bytes& b, const std::function<uint8_t(uint8_t)>& f) {
  Bytes out = b;
  for (uint8_t& x : out) x = f(x);
  return out;
}

void writeBytes(const std::string& path, const Bytes& b) { writeFile(path, asText(b)); }

// A zip archive of the entries, stored, or encrypted with a password.
void writeZip(const std::string& path, const std::vector<std::pair<std::string, Bytes>>& entries,
              bool encrypted = false) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  // ASSERT_ macros return from the function they stand in, which is why this helper returns void.
  ASSERT_NE(z, nullptr);
  for (const auto& [name, bytes] : entries) {
    // libzip does not copy the buffer. It reads the bytes when the archive is closed, so entries
    // must stay alive and unchanged until zip_close below.
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    const zip_int64_t k = zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE);
    ASSERT_GE(k, 0);
    // Stored entries appear in the archive as their plain bytes. The test with a damaged archive
    // relies on this when it changes one byte in place.
    zip_set_file_compression(z, static_cast<zip_uint64_t>(k), ZIP_CM_STORE, 0);
    if (encrypted) {
      ASSERT_EQ(zip_file_set_encryption(z, static_cast<zip_uint64_t>(k), ZIP_EM_TRAD_PKWARE, "secret"), 0)
          << zip_strerror(z);
    }
  }
  // The archive is written here; the calls before only note what to add. Errors with the file or
  // the encryption may therefore show up only now.
  ASSERT_EQ(zip_close(z), 0);
}

// The members of the sets every test uses.
struct Members {
  // The seeds are fixed and distinct, so every test can make its own Members and get the same
  // content, while no two members match each other.
  Bytes a = randomBytes(4096, 1);
  Bytes b = randomBytes(4096, 2);
  Bytes big = randomBytes(8192, 3);    // holds dumps as its parts
  Bytes zipped = randomBytes(4096, 4);  // in roms.zip
  Bytes nibbles = randomBytes(4096, 5, 16);  // a 4-bit part, one nibble a byte
  Bytes datafile = randomBytes(4096, 6);  // known by its hashes alone, in each DAT form
  Bytes machine = randomBytes(2048, 7);
  Bytes software = randomBytes(1024, 8);
  Bytes innerZipped = randomBytes(2048, 9);  // in a zip archive inside the folder
  Bytes hex = randomBytes(1024, 10);         // an Intel HEX file of the folder
  Bytes shaOnly = randomBytes(4096, 11);     // in a DAT of the folder that gives no CRC32
};

// set/ (a.bin, b.bin, sub/big.bin, n4.bin, h.hex, sub/inner.zip, sub/more.xml),
// roms.zip, and one DAT of each form.
void makeSets(const TempDir& dir, const Members& m) {
  // Makes set as well as sub, so nothing else needs to create the folder.
  std::filesystem::create_directories(dir / "set/sub");
  writeBytes(dir / "set/a.bin", m.a);
  writeBytes(dir / "set/b.bin", m.b);
  writeBytes(dir / "set/sub/big.bin", m.big);
  writeBytes(dir / "set/n4.bin", m.nibbles);
  writeZip(dir / "roms.zip", {{"z.rom", m.zipped}});
  writeZip(dir / "set/sub/inner.zip", {{"i.rom", m.innerZipped}});
  // The file holds text, but the member counts as the image it decodes to: expected lines give the
  // 1024 bytes and the CRC of m.hex. The address 0x8000 is not part of the content and adds no
  // fill in front.
  writeFile(dir / "set/h.hex", writeIntelHex(m.hex, 0x8000));
  // This entry gives no crc, so a dump can only be tied to it by its SHA-1.
  writeFile(dir / "set/sub/more.xml", "<datafile><game name=\"g2\"><rom name=\"s.rom\" size=\"4096\" sha1=\"" +
                                          shaText(m.shaOnly) + "\"/></game></datafile>\n");
  writeFile(dir / "datafile.xml", "<?xml version=\"1.0\"?>\n<datafile>\n  <game name=\"g1\">\n    <rom name=\"d.rom\" size=\"4096\" crc=\"" +
                                      crcText(m.datafile) + "\" sha1=\"" + shaText(m.datafile) +
                                      "\"/>\n  </game>\n</datafile>\n");
  // The second rom is marked nodump and has no hashes. It does not count among the 11 members that
  // a later test expects.
  writeFile(dir / "machines.xml", "<mame>\n<machine name=\"m1\">\n<rom name=\"m.rom\" size=\"2048\" crc=\"" +
                                      crcText(m.machine) + "\" sha1=\"" + shaText(m.machine) +
                                      "\"/>\n<rom name=\"bad\" size=\"512\" status=\"nodump\"/>\n</machine>\n</mame>\n");
  writeFile(dir / "list.xml", "<softwarelist name=\"sl\">\n<software name=\"s1\">\n<part name=\"cart\">\n"
                              "<dataarea name=\"rom\" size=\"1024\">\n<rom name=\"s.rom\" size=\"1024\" crc=\"" +
                                  crcText(m.software) + "\" sha1=\"" + shaText(m.software) +
                                  "\" offset=\"0\"/>\n</dataarea>\n</part>\n</software>\n</softwarelist>\n");
}

// Names are relative to the temporary folder, and they come back in the output as they are given
// here, such as "set/a.bin". Callers add their options and dumps after these.
std::vector<std::string> allSets() {
  return {"--set", "set", "--set", "roms.zip", "--set", "datafile.xml", "--set", "machines.xml", "--set", "list.xml"};
}

// Runs the command in a child process, so its exit status and both output streams can be checked
// as a user would see them. File names in args are taken relative to the test's folder.
CommandResult runIdentify(const TempDir& dir, std::vector<std::string> args) {
  return runCommandInChild(dir.path, identifyCommand, "identify", std::move(args));
}

// Builds the way the command names a member whose CRC32 is known, for example "set/a.bin (4096
// bytes, crc ...)". The size comes from the member and not from the dump, which matters when the
// dump has a header or is only a part.
std::string described(const Bytes& member, const std::string& name) {
  return name + " (" + std::to_string(member.size()) + " bytes, crc " + crcText(member) + ")";
}

// Spoils members in known ways and expects one exact line for each dump. The noise, the headers
// and the q pieces have seeds of their own and are in no set, so only the intended part of a dump
// can match.
TEST(IdentifyCommand, EachMisreadingFoundByHash) {
  TempDir dir;
  const Members m;
  makeSets(dir, m);
  const Bytes noise = randomBytes(4096, 99);
  struct Case {
    const char* what;
    Bytes dump;
    std::string line;  // the whole line expected, after "dump.bin"
  };
  // Reverses the bytes within each word of w bytes: with w = 2, 1 2 3 4 becomes 2 1 4 3, and with
  // w = 4 it becomes 4 3 2 1. The size must be a multiple of w.
  auto swapped = [](const Bytes& b, std::size_t w) {
    Bytes out = b;
    for (std::size_t at = 0; at < out.size(); at += w)
      std::reverse(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + w));
    return out;
  };
  auto reversed = [](uint8_t x) {
    uint8_t r = 0;
    // Bit k moves to place 7 - k, so 0x13 becomes 0xC8.
    for (int k = 0; k < 8; ++k) r = static_cast<uint8_t>(r | ((x >> k) & 1) << (7 - k));
    return r;
  };
  const Bytes header16 = randomBytes(16, 50), header512 = randomBytes(512, 51);
  const Bytes bigLow(m.big.begin(), m.big.begin() + 4096), bigHigh(m.big.begin() + 4096, m.big.end());
  Bytes bigOdd;
  // Starts at 1 and takes every other byte, which gives 4096 of the 8192 bytes.
  for (std::size_t k = 1; k < m.big.size(); k += 2) bigOdd.push_back(m.big[k]);
  const Bytes q = randomBytes(1024, 60), q2 = randomBytes(1024, 61), q3 = randomBytes(1024, 62);
  // Inverting, bit reversal and the swaps undo themselves, so applying one to a member makes the
  // very dump that the same change turns back. Lines with " = " are for dumps made up wholly of
  // known members, listed in the order they are laid out. Lines with ": " name one member, also
  // where the rest of the dump is unknown, as with a single known half or quarter.
  const std::vector<Case> cases = {
      {"itself", m.a, ": " + described(m.a, "set/a.bin") + " exact"},
      {"zipped", m.zipped, ": " + described(m.zipped, "roms.zip/z.rom") + " exact"},
      {"zipped in the folder", m.innerZipped, ": " + described(m.innerZipped, "set/sub/inner.zip/i.rom") + " exact"},
      {"an Intel HEX member", m.hex, ": " + described(m.hex, "set/h.hex") + " exact"},
      {"a DAT that gives the SHA-1 alone", mapped(m.shaOnly, [](uint8_t x) { return static_cast<uint8_t>(~x); }),
       ": set/sub/more.xml/g2/s.rom (4096 bytes, sha1 " + shaText(m.shaOnly) + ") inverted: every bit of the dump"},
      {"inverted, datafile DAT", mapped(m.datafile, [](uint8_t x) { return static_cast<uint8_t>(~x); }),
       ": " + described(m.datafile, "datafile.xml/g1/d.rom") + " inverted: every bit of the dump"},
      {"bit-reversed, machine list", mapped(m.machine, reversed),
       ": " + described(m.machine, "machines.xml/m1/m.rom") + " bit-reversed: the bits of every byte of the dump"},
      {"16-bit swap, software list", swapped(m.software, 2),
       ": " + described(m.software, "list.xml/s1/s.rom") + " byte-swapped in 16-bit words"},
      {"32-bit swap", swapped(m.b, 4), ": " + described(m.b, "set/b.bin") + " byte-swapped in 32-bit words"},
      {"nibble swap", mapped(m.a, [](uint8_t x) { return static_cast<uint8_t>(x << 4 | x >> 4); }),
       ": " + described(m.a, "set/a.bin") + " nibble-swapped: the halves of every byte"},
      {"high nibbles", [&] {
         Bytes d = m.nibbles;
         const Bytes low = randomBytes(d.size(), 70, 16);
         // The member's nibble goes to the upper half and noise to the lower: nibble 0xA with
         // noise 0x3 gives 0xA3. Noise is what makes the lookup leave out the unused half; the
         // next case has the halves the other way round, 0x3A.
         for (std::size_t k = 0; k < d.size(); ++k) d[k] = static_cast<uint8_t>(d[k] << 4 | low[k]);
         return d;
       }(),
       ": " + described(m.nibbles, "set/n4.bin") + " as its high nibbles (a 4-bit part)"},
      {"low nibbles", [&] {
         Bytes d = m.nibbles;
         const Bytes high = randomBytes(d.size(), 71, 16);
         for (std::size_t k = 0; k < d.size(); ++k) d[k] = static_cast<uint8_t>(high[k] << 4 | d[k]);
         return d;
       }(),
       ": " + described(m.nibbles, "set/n4.bin") + " as its low nibbles (a 4-bit part)"},
      {"16-byte header", concat({&header16, &m.software}),
       ": " + described(m.software, "list.xml/s1/s.rom") + " after a 16-byte header"},
      {"512-byte header", concat({&header512, &m.b}), ": " + described(m.b, "set/b.bin") + " after a 512-byte header"},
      {"four copies", concat({&m.machine, &m.machine, &m.machine, &m.machine}),
       ": " + described(m.machine, "machines.xml/m1/m.rom") + " as one of its 4 copies"},
      {"two ROMs in one chip", concat({&m.a, &m.datafile}), " = set/a.bin + datafile.xml/g1/d.rom"},
      {"a quarter known", concat({&q, &m.software, &q2, &q3}),
       ": " + described(m.software, "list.xml/s1/s.rom") + " as its quarter 1 (from 0)"},
      {"even and odd bytes", interleave({&m.a, &m.b}, 1), " = set/a.bin, set/b.bin interleaved by bytes"},
      {"even and odd words", interleave({&m.b, &m.zipped}, 2),
       " = set/b.bin, roms.zip/z.rom interleaved by 16-bit words"},
      {"4-way bytes", interleave({&m.a, &m.b, &m.zipped, &m.datafile}, 1),
       " = set/a.bin, set/b.bin, roms.zip/z.rom, datafile.xml/g1/d.rom interleaved by bytes"},
      {"4-way words", interleave({&m.datafile, &m.zipped, &m.b, &m.a}, 2),
       " = datafile.xml/g1/d.rom, roms.zip/z.rom, set/b.bin, set/a.bin interleaved by 16-bit words"},
      {"one half known", concat({&noise, &m.b}), ": " + described(m.b, "set/b.bin") + " as its upper half"},
      {"the odd bytes of a member", bigOdd,
       ": " + described(m.big, "set/sub/big.bin") + " holds it: the dump is its odd bytes"},
      {"the upper half of a member", bigHigh,
       ": " + described(m.big, "set/sub/big.bin") + " holds it: the dump is its upper half"},
  };
  for (const Case& c : cases) {
    writeBytes(dir / "dump.bin", c.dump);
    std::vector<std::string> args = allSets();
    args.push_back("dump.bin");
    const CommandResult r = runIdentify(dir, args);
    EXPECT_EQ(r.status, 0) << c.what << "\n" << r.out << r.err;
    // The whole output is compared, so a second finding for the same dump would fail the case too.
    EXPECT_EQ(r.out, "dump.bin" + c.line + "\n") << c.what;
    EXPECT_EQ(r.err, "") << c.what;
  }
}

// The maps printed turn the dump into the member, checked by the definition.
void expectMapsGive(const std::string& line, const Bytes& dump, const Bytes& member, uint64_t differ) {
  // Finds the two options in the printed line. The numbers 11, 15 and 14 used below are the
  // lengths of the option texts with their blanks, so each substring starts at the value itself.
  const std::size_t d = line.find("--data-map ");
  const std::size_t a = line.find(" --address-map ");
  ASSERT_NE(d, std::string::npos) << line;
  ASSERT_NE(a, std::string::npos) << line;
  const std::size_t end = line.find_first_of(" ;\n", a + 15);
  // The address map ends at a blank, at the semicolon before a note on worn bytes, or at the end
  // of the line.
  ConversionSettings s;
  std::string error;
  ASSERT_TRUE(parseMapList(line.substr(d + 11, a - d - 11), s.dataMap, error)) << error;
  ASSERT_TRUE(parseMapList(line.substr(a + 15, end - a - 15), s.addressMap, error)) << error;
  // Both stages are turned on, as in wiring(), so that the two maps are applied.
  s.dataStage = s.addressStage = true;
  // The option is printed only when data lines are inverted; without it dataXor keeps its default.
  // Reading starts after "0x" and stops at the first character that is no hexadecimal digit.
  if (const std::size_t x = line.find(" --data-xor 0x"); x != std::string::npos)
    s.dataXor = static_cast<uint32_t>(std::stoul(line.substr(x + 14), nullptr, 16));
  EXPECT_EQ(differingBytesAfter(dump, member, s, ~uint64_t{0}), differ) << line;
}

// A permutation of the 8 data lines and one of 12 address lines. Twelve lines address 4096 bytes,
// the size of the members a and b that are converted with it, so a member of another size would
// need another address map.
ConversionSettings wiring() {
  ConversionSettings s;
  s.dataStage = s.addressStage = true;
  s.dataMap = {5, 7, 6, 0, 3, 2, 1, 4};
  s.addressMap = {2, 10, 9, 8, 7, 6, 5, 4, 3, 11, 1, 0};
  return s;
}

TEST(IdentifyCommand, RewiredAndWornMembersFoundByContent) {
  TempDir dir;
  const Members m;
  makeSets(dir, m);
  const Bytes rewired = convertImage(m.b, wiring());
  // The value 0x21 inverts data bits 0 and 5 on top of the same rewiring, so the lookup has to
  // find the inversion along with the maps.
  ConversionSettings inverted = wiring();
  inverted.dataXor = 0x21;
  const Bytes rewiredInverted = convertImage(m.a, inverted);
  // Three bytes change, by one, two and eight bits. The expected line says 3 because bytes are
  // counted and not bits.
  Bytes worn = m.a;
  worn[3] ^= 0x10;
  worn[1000] ^= 0x81;
  worn[4000] = static_cast<uint8_t>(~worn[4000]);
  // The wear is put in after the rewiring. Moving lines around keeps a changed byte a single
  // changed byte, so 2 bytes still differ once the maps are undone.
  Bytes rewiredWorn = rewired;
  rewiredWorn[17] ^= 0x04;
  rewiredWorn[2222] ^= 0x40;
  struct Case {
    const char* what;
    Bytes dump;
    std::vector<std::string> options;
    // Points into m, which lives as long as the table does.
    const Bytes* member;
    std::string start;  // the line up to what follows
    std::string end;
    uint64_t differ;  // bytes the maps leave different, -1: no maps in the line
  };
  const std::vector<Case> cases = {
      {"rewired", rewired, {}, &m.b, "dump.bin: " + described(m.b, "set/b.bin") + " rewired: --data-map ", "", 0},
      {"rewired with an inverted line", rewiredInverted, {}, &m.a,
       "dump.bin: " + described(m.a, "set/a.bin") + " rewired: --data-map ", "", 0},
      {"worn", worn, {"--max-mismatch", "3"}, &m.a, "dump.bin: " + described(m.a, "set/a.bin") + " worn: 3 bytes differ",
       "", ~uint64_t{0}},
      {"worn, auto", worn, {"--max-mismatch", "auto"}, &m.a,
       "dump.bin: " + described(m.a, "set/a.bin") + " worn: 3 bytes differ", "", ~uint64_t{0}},
      {"rewired and worn", rewiredWorn, {"--max-mismatch", "2"}, &m.b,
       "dump.bin: " + described(m.b, "set/b.bin") + " rewired: --data-map ", "; worn: 2 bytes differ", 2},
  };
  for (const Case& c : cases) {
    writeBytes(dir / "dump.bin", c.dump);
    std::vector<std::string> args = allSets();
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("dump.bin");
    const CommandResult r = runIdentify(dir, args);
    EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
    // Asking rfind for position 0 only makes this a test of how the line starts.
    EXPECT_EQ(r.out.rfind(c.start, 0), 0u) << c.what << "\n" << r.out;
    // One newline means one finding: a rewired or worn dump must not be put down to several
    // members.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << c.what << "\n" << r.out;
    if (!c.end.empty()) {
      EXPECT_NE(r.out.find(c.end + "\n"), std::string::npos) << c.what << "\n" << r.out;
    }
    // The maps are judged by what they do to the dump, not by their text, so the test need not fix
    // how they are written.
    if (c.differ != ~uint64_t{0}) expectMapsGive(r.out, c.dump, *c.member, c.differ);
  }
}

TEST(IdentifyCommand, NoMatchNamesTheNearestAndWhatDiffers) {
  TempDir dir;
  const Members m;
  makeSets(dir, m);
  // Both changes hit bit 4 alone, which is why the message can say that the differences are on D4.
  Bytes worn = m.a;
  worn[3] ^= 0x10;
  worn[9] ^= 0x10;
  writeBytes(dir / "worn.bin", worn);
  writeBytes(dir / "a.bin", m.a);
  // No member has 3000 bytes, so there is nothing near to compare with and the answer must say so.
  writeBytes(dir / "odd.bin", randomBytes(3000, 80));
  writeFile(dir / "empty.bin", "");
  std::vector<std::string> args = allSets();
  args.insert(args.end(), {"worn.bin", "a.bin", "odd.bin", "empty.bin"});
  const CommandResult r = runIdentify(dir, args);
  // One dump identified, three not: status 1, every dump still reported.
  EXPECT_EQ(r.status, 1);
  // Without --max-mismatch two worn bytes are no match, but the line names the nearest member and
  // the option that would find it. The 11 members are seven from the folder, one in roms.zip and
  // one in each DAT.
  EXPECT_EQ(r.out, "worn.bin: no match; nearest " + described(m.a, "set/a.bin") +
                       ": 2 bytes differ, on D4 (--max-mismatch 2 finds it as a worn read); next: zelkor check "
                       "worn.bin " + (dir / "set/a.bin") + "\n"
                       "a.bin: " + described(m.a, "set/a.bin") + " exact\n"
                       "odd.bin: no match among 11 members; no member with content has its size\n"
                       "empty.bin: empty: nothing to identify\n");
  // A dump without a match is an answer and not an error, so nothing goes to the error stream.
  EXPECT_EQ(r.err, "");
}

TEST(IdentifyCommand, JsonHoldsTheSameFindings) {
  TempDir dir;
  const Members m;
  makeSets(dir, m);
  writeBytes(dir / "two.bin", concat({&m.a, &m.b}));
  writeBytes(dir / "rewired.bin", convertImage(m.b, wiring()));
  writeBytes(dir / "none.bin", randomBytes(4096, 81));
  std::vector<std::string> args = allSets();
  args.insert(args.end(), {"--json", "two.bin", "rewired.bin", "none.bin"});
  const CommandResult r = runIdentify(dir, args);
  // One dump of the three has no match, and that alone makes the status 1, as in text output.
  EXPECT_EQ(r.status, 1);
  // Parsing throws if anything but a single JSON value was printed, so stray text in the output
  // fails the test too.
  const nlohmann::json j = nlohmann::json::parse(r.out);
  ASSERT_EQ(j["dumps"].size(), 3u);
  const auto& two = j["dumps"][0];
  EXPECT_EQ(two["dump"], "two.bin");
  EXPECT_TRUE(two["identified"]);
  // Two known halves make one finding, with its members in the order they have in the dump: a
  // first, then b.
  EXPECT_EQ(two["findings"][0]["kind"], "pieces");
  EXPECT_EQ(two["findings"][0]["split"], "halves");
  EXPECT_EQ(two["findings"][0]["members"][1]["name"], "set/b.bin");
  EXPECT_EQ(two["findings"][0]["members"][1]["crc32"], crcText(m.b));
  const auto& rewired = j["dumps"][1]["findings"][0];
  EXPECT_EQ(rewired["kind"], "rewired");
  // One entry for each line: 8 data lines, and 12 address lines for 4096 bytes. No byte differs,
  // as this dump was rewired but not worn.
  EXPECT_EQ(rewired["data_map"].size(), 8u);
  EXPECT_EQ(rewired["address_map"].size(), 12u);
  EXPECT_EQ(rewired["differing_bytes"], 0);
  const auto& none = j["dumps"][2];
  EXPECT_FALSE(none["identified"]);
  EXPECT_TRUE(none["findings"].empty());
  EXPECT_EQ(none["nearest"]["relation"], "differs");
  EXPECT_EQ(j["problems"].size(), 0u);
}

TEST(IdentifyCommand, BadInputsNamedTheRestUsed) {
  TempDir dir;
  const Members m;
  makeSets(dir, m);
  writeFile(dir / "broken.xml", "<datafile>\n<game name=\"g\">\n<rom name=\"x\" size=\"1\" crc=\"00000000\"\n</game>\n");
  writeFile(dir / "other.xml", "<html><body>no roms</body></html>\n");
  writeZip(dir / "damaged.zip", {{"a.rom", m.a}, {"b.rom", m.b}});
  {
    // The stored bytes of the first entry, past its local header, changed.
    std::string zip = readFile(dir / "damaged.zip");
    // A local header has 30 fixed bytes and then the name, here the 5 of "a.rom". Another 100
    // bytes on is well inside the 4096 stored bytes, so only content changes: the archive still
    // opens and the entry's CRC no longer fits.
    zip[30 + 5 + 100] = static_cast<char>(zip[30 + 5 + 100] ^ 1);
    writeFile(dir / "damaged.zip", zip);
  }
  writeZip(dir / "locked.zip", {{"c.rom", m.a}}, true);
  // The second record's bytes 01 00 01 00 42 sum to 0x44, so its checksum would have to be 0xBC
  // and not 0xBB.
  writeFile(dir / "bad.hex", ":0100000041BE\n:0100010042BB\n:00000001FF\n");
  // Starts with the letters of a zip signature but has no archive structure, so it must be
  // reported as unreadable.
  writeFile(dir / "notazip.zip", "PK not really");
  writeFile(dir / "huge.bin", "");
  // One byte over 256 MiB, the smallest size that has to be left out.
  std::filesystem::resize_file(dir / "huge.bin", (uint64_t{256} << 20) + 1);  // sparse: nothing is written
  writeBytes(dir / "b.bin", m.b);
  const CommandResult r = runIdentify(dir, {"--set", "broken.xml", "--set", "other.xml", "--set", "damaged.zip",
                                            "--set", "locked.zip", "--set", "bad.hex", "--set", "notazip.zip",
                                            "--set", "missing", "--set", "huge.bin", "--set", "set", "b.bin",
                                            "nothere.bin"});
  EXPECT_EQ(r.status, 1);
  // The damaged archive's good entry and the folder are still looked in.
  EXPECT_EQ(r.out, "b.bin: damaged.zip/b.rom " + std::string("(4096 bytes, crc ") + crcText(m.b) + ") exact\n" +
                       "b.bin: " + described(m.b, "set/b.bin") + " exact\n");
  // Files that exist are named by their full path, with the line or the entry where there is one,
  // while a set or dump that is missing keeps the name it was given on the command line.
  const std::string expected[] = {
      dir / "broken.xml:4: not well-formed XML: Error parsing start element tag",
      dir / "other.xml: no rom elements: not a datafile, a machine list or a software list",
      dir / "damaged.zip/a.rom: damaged: CRC error",
      dir / "locked.zip/c.rom: encrypted; the set's other members are used",
      dir / "bad.hex:2: bad checksum 0xBB; the record's bytes need 0xBC",
      dir / "notazip.zip: not a readable zip archive: Not a zip archive",
      "missing: No such file or directory",
      dir / "huge.bin: larger than 256 MiB, the largest member a set may have; left out",
      "cannot read nothere.bin: No such file or directory",
  };
  // Each message is looked for on its own, so their order is not fixed and a failure shows the one
  // that is absent.
  for (const std::string& e : expected) EXPECT_NE(r.err.find("zelkor identify: " + e), std::string::npos) << e << "\n" << r.err;
}

TEST(IdentifyCommand, WrongUsage) {
  TempDir dir;
  // The dump exists, so the cases fail for their options and not for an unreadable file.
  writeFile(dir / "d.bin", "x");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"d.bin"}, "needs a --set to look in, or an --index"},
      {{"--set", "."}, "needs at least one DUMP"},
      {{"--set", ".", "--max-mismatch", "some", "d.bin"}, "--max-mismatch must be a number of bytes above 0 or auto"},
      {{"--set", ".", "--index", "d.bin", "d.bin"}, "d.bin"},
      {{"--set", ".", "--index", "-", "d.bin"}, "--index needs a file"},
      {{"--set", "", "d.bin"}, "--set needs a folder or file"},
      {{"--set", ".", "--frobnicate", "d.bin"}, "frobnicate"},
  };
  for (const auto& [args, message] : cases) {
    const CommandResult r = runIdentify(dir, args);
    // Status 2 sets wrong usage apart from status 1, which stands for dumps without a match or
    // inputs with problems. No finding may be printed in that case.
    EXPECT_EQ(r.status, 2) << message;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(IdentifyLookup, AMemberHoldingTheDumpTwiceNamesTheFirstPlace) {
  const Bytes a = randomBytes(4096, 1);
  // The catalog is made by hand, with one file and one member, so the lookup is tested without
  // reading sets from disk.
  Catalog catalog;
  catalog.files.push_back({});
  catalog.files[0].members.push_back(memberOf("mirror.bin", concat({&a, &a})));
  const SetLookup lookup(catalog);
  const Identification found = lookup.identify(a, IdentifyOptions{});
  // The dump is both the lower and the upper half of the member. One finding must come out, and
  // its piece is 0, the lower half.
  ASSERT_EQ(found.findings.size(), 1u);
  EXPECT_EQ(found.findings[0].kind, FindingKind::partOf);
  EXPECT_EQ(found.findings[0].split, Split::halves);
  EXPECT_EQ(found.findings[0].piece, 0);
}

// --- The index ----------------------------------------------------------------

TEST(IdentifyIndex, ReadsAgainOnlyWhatChanged) {
  TempDir dir;
  const Members m;
  makeSets(dir, m);
  // The other two DATs are left out. Seven files of the folder, the archive and the datafile make
  // the nine files expected below; an archive counts as one file however many entries it has.
  const std::vector<std::string> sets = {"set", "roms.zip", "datafile.xml"};
  const IndexResult first = readSetsIndexed("sets.idx", sets, nullptr);
  EXPECT_TRUE(first.indexUsed);
  EXPECT_TRUE(first.catalog.problems.empty());
  EXPECT_EQ(first.filesRead, 9u);
  EXPECT_EQ(first.filesKept, 0u);
  // The index holds all that the sets gave; without sets, the ones it was made from.
  IndexResult again = readSetsIndexed("sets.idx", {}, nullptr);
  // A second run without changes must take all nine files from the index and read none.
  EXPECT_EQ(again.filesRead, 0u);
  EXPECT_EQ(again.filesKept, 9u);
  ASSERT_TRUE(again.source);
  // The lookup takes over the source by move, so again.source must not be used after this.
  const SetLookup lookup(std::move(again.source));
  const Identification found = lookup.identify(convertImage(m.b, wiring()), IdentifyOptions{});
  ASSERT_EQ(found.findings.size(), 1u);
  EXPECT_EQ(found.findings[0].kind, FindingKind::rewired);
  EXPECT_EQ(found.findings[0].members[0]->name, "set/b.bin");
  EXPECT_EQ(lookup.identify(m.big, IdentifyOptions{}).findings.size(), 1u);

  // A member changed in place is read again, and found as it is now.
  writeBytes(dir / "set/b.bin", m.zipped);
  // The file's time moved on past the clock's coarse tick, as a later change's would.
  std::filesystem::last_write_time(dir / "set/b.bin",
                                   std::filesystem::last_write_time(dir / "set/b.bin") + std::chrono::seconds(2));
  // The new content has the same 4096 bytes as the old, so the size alone could not show the
  // change. One file is read again and the other eight are kept.
  IndexResult changed = readSetsIndexed("sets.idx", {}, nullptr);
  EXPECT_EQ(changed.filesRead, 1u);
  EXPECT_EQ(changed.filesKept, 8u);
  const SetLookup after(std::move(changed.source));
  // The old content of set/b.bin must be gone from the index. The new content is found twice, in
  // roms.zip and in the changed file.
  EXPECT_TRUE(after.identify(m.b, IdentifyOptions{}).findings.empty());
  EXPECT_EQ(after.identify(m.zipped, IdentifyOptions{}).findings.size(), 2u);
  // Nothing is left beside the index but its lock.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"datafile.xml", "list.xml", "machines.xml", "roms.zip", "set", "sets.idx",
                                             "sets.idx.lock"}));

  // An index inside the folder it indexes is not one of its members.
  ASSERT_TRUE(readSetsIndexed("set/in.idx", {"set"}, nullptr).indexUsed);
  // The index now lies in the folder, yet the count stays at the seven files that makeSets put
  // there and nothing is read as new.
  const IndexResult inside = readSetsIndexed("set/in.idx", {"set"}, nullptr);
  EXPECT_EQ(inside.filesKept, 7u);
  EXPECT_EQ(inside.filesRead, 0u);
}

TEST(IdentifyIndex, AnotherFileOrVersionIsLeftAsItIs) {
  TempDir dir;
  const Members m;
  makeSets(dir, m);
  writeBytes(dir / "a.bin", m.a);
  // Not a database and named as an index by mistake. The program must neither overwrite nor change
  // it.
  writeFile(dir / "dump-of-my-only-chip.bin", "not an index at all, and precious");
  const CommandResult r = runIdentify(dir, {"--index", "dump-of-my-only-chip.bin", "--set", "set", "a.bin"});
  EXPECT_EQ(r.status, 1);
  // The dump is still identified from the set, although the status is 1 because of the index.
  EXPECT_EQ(r.out, "a.bin: " + described(m.a, "set/a.bin") + " exact\n");
  EXPECT_NE(r.err.find("zelkor identify: dump-of-my-only-chip.bin: not an index of zelkor identify (file is not a "
                       "database); it is left as it is and the sets are read for this run only"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(readFile(dir / "dump-of-my-only-chip.bin"), "not an index at all, and precious");

  // Makes a valid index first, so that the version text changed below is the only thing wrong with
  // it.
  ASSERT_TRUE(readSetsIndexed("old.idx", {"set"}, nullptr).indexUsed);
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "old.idx").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "UPDATE meta SET value = 'zelkor identify index 1'", nullptr, nullptr, nullptr), SQLITE_OK);
    // Closing the database comes before the file is read and before the command opens it, so both
    // see the finished change.
    sqlite3_close(db);
  }
  const std::string before = readFile(dir / "old.idx");
  // No --set is given, so the command has only the index to go by and cannot fall back on reading
  // sets.
  const CommandResult old = runIdentify(dir, {"--index", "old.idx", "a.bin"});
  EXPECT_EQ(old.status, 1);
  EXPECT_NE(old.err.find("old.idx: an index of another version (\"zelkor identify index 1\", this program reads "
                         "\"zelkor identify index 2\")"),
            std::string::npos)
      << old.err;
  EXPECT_EQ(readFile(dir / "old.idx"), before);
}

TEST(IdentifyIndex, ALockedIndexIsWaitedFor) {
  TempDir dir;
  const Members m;
  makeSets(dir, m);
  writeBytes(dir / "a.bin", m.a);
  // Another run holds the lock for 1.5 s: a process of its own (a thread
  // here would be copied into the command's child mid-allocation).
  int ready[2];
  // The pipe tells this process when the lock is held; without it the command could start first
  // and never have to wait.
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int fd = open((dir / "sets.idx.lock").c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
    // The byte goes out only after flock has succeeded. If the lock fails, the child ends with
    // status 1, which the check on holderStatus shows.
    if (write(ready[1], "x", 1) != 1) _exit(1);
    usleep(1500000);
    // The lock goes with the process, when its descriptor is closed. _exit skips destructors and
    // exit handlers, so the child cannot remove the temporary folder or finish the test run a
    // second time.
    _exit(0);
  }
  // With this end closed, a holder that dies before writing leaves no writer, and the read below
  // returns 0 instead of blocking for ever.
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  const auto started = std::chrono::steady_clock::now();
  const CommandResult r = runIdentify(dir, {"--index", "sets.idx", "--set", "set", "a.bin"});
  int holderStatus = -1;
  // Collects the holder so that no zombie is left. Status 0 shows that it got the lock and held it
  // for its full time.
  waitpid(holder, &holderStatus, 0);
  EXPECT_EQ(holderStatus, 0);
  // The clock starts a little after the holder's sleep may have begun, so 1400 ms and not the full
  // 1500 is asked for.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1400));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "a.bin: " + described(m.a, "set/a.bin") + " exact\n");
  // The wait is told once and is not an error: the status is 0 and the finding is the usual one.
  EXPECT_EQ(r.err, "zelkor identify: the index sets.idx is locked by another run; waiting for it to finish\n");
}

}  // namespace
