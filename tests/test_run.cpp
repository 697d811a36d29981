/*
 * Runs the conversion on real files in a temporary directory and checks the target, the files left
 * behind, the screen, the tones and the exit status. The fixture fills the global program state
 * with a 2048-byte source and two complete maps; a test changes that state, calls runConversion,
 * directly or through runUntilItEnds, and compares. Expected targets come from expectedTarget,
 * which does the stages' arithmetic on a string in the order rounding, data, address. State,
 * console and directory outlive a single run, so several loops call SetUp again and remove files
 * that would change the next result.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>

#include "console/headless.h"
#include "console/screen.h"
#include "files/bytefile.h"
#include "files/cp866.h"
#include "interactive/main_screen.h"
#include "interactive/program_state.h"
#include "interactive/run.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;

const std::string progressTop = "┌─────────────────────────────────────┐";
const std::string progressSide = "│                                     │";
const std::string progressBottom = "└─────────────────────────────────────┘";
const std::string progressStart = " Прогресс: 0%     Кол-во Kb: 0     ";
// Up to the counter; the message of the program's end follows at the cursor.
const std::string progressAtSecond = " Прогресс: 0%     Кол-во Kb: 1";
// The percentage is rounded, not cut: 256 of 2048 bytes is 12.5 and shows as 13, and 2047 of 2048
// already shows as 100. The counter beside it shows the number of bytes.
const std::string progressAt256 = " Прогресс: 13%    Кол-во Kb: 256";
const std::string progressAtLast = " Прогресс: 100%   Кол-во Kb: 2047";
const std::string progressAtLast64K = " Прогресс: 100%   Кол-во Kb: 65535";
const std::string block = "█";

// The data map exchanges the halves of each byte, the address map lines A10
// and A0 of a 2048-byte image.
constexpr std::array<uint8_t, 8> halvesExchanged = {3, 2, 1, 0, 7, 6, 5, 4};
// Entries run from the highest line down, so a map that changes nothing would read 10, 9, ... 0.
// Here the first and the last entry have traded places.
constexpr std::array<uint8_t, 11> a10WithA0 = {0, 9, 8, 7, 6, 5, 4, 3, 2, 1, 10};

// The fixed seed gives the same bytes on every call, and a longer image begins with the bytes of a
// shorter one, so a 4096-byte source differs from the fixture's only by what follows byte 2047.
std::string randomImage(std::size_t length) {
  std::mt19937 random(2024);
  std::string image(length, '\0');
  for (char& b : image) b = static_cast<char>(random() & 0xFF);
  return image;
}

// What the chain makes of a source, from the stages' arithmetic.
std::string expectedTarget(std::string s, bool rounding, bool fourBit, bool data, bool address) {
  if (rounding && fourBit) {
    std::string packed;
    // Rounds a byte to its upper four bits: bit 3 rounds up, and the cap keeps 15 from becoming
    // 16. 0x38 gives 3 + 1 = 4, 0xF8 stays 15.
    const auto r4 = [](unsigned char b) { return std::min(15u, (b >> 4u) + ((b >> 3u) & 1u)); };
    // Two source bytes make one target byte, the first in the upper half: 0x38 and 0xF8 become
    // 0x4F. The target is half as long, and a last byte without a partner is not used.
    for (std::size_t i = 0; i + 1 < s.size(); i += 2)
      packed.push_back(static_cast<char>(16 * r4(s[i]) + r4(s[i + 1])));
    s = packed;
  } else if (rounding) {
    // Keeps six bits, rounds up by bit 1, caps at 63 and shifts back by the factor 4, so the
    // length stays the same: 0x07 gives 1 + 1 = 2 and is stored as 8, 0xFF gives 252. The casts
    // matter because char may be signed.
    for (char& b : s) b = static_cast<char>(4 * std::min(63u, (static_cast<unsigned char>(b) >> 2u) + ((static_cast<unsigned char>(b) >> 1u) & 1u)));
  }
  // Matches halvesExchanged: 0x3A becomes 0xA3.
  if (data)
    for (char& b : s) b = static_cast<char>(((b & 0x0F) << 4) | ((b & 0xF0) >> 4));
  if (address) {
    std::string out(s.size(), '\0');
    // Matches a10WithA0: 0x3FE keeps lines A1 to A9, and the two other terms exchange A10 and A0.
    // Target byte 1 comes from source byte 1024 and byte 1024 from byte 1. It holds for 2048 bytes
    // exactly; with a shorter string, index 1 could already lie past the end.
    for (std::size_t j = 0; j < s.size(); ++j) out[j] = s[(j & 0x3FE) | ((j >> 10) & 1) | ((j & 1) << 10)];
    s = out;
  }
  return s;
}

// Writes the recorded tones as one line, such as "200 Hz at 0, off at 300", so that a failed
// comparison shows the whole sequence. A frequency of 0 means the tone was switched off, and an
// empty text means silence.
std::string toneText() {
  std::string text;
  for (const ToneEvent& tone : headlessTones()) {
    if (!text.empty()) text += ", ";
    text += (tone.hz ? std::to_string(tone.hz) + " Hz" : std::string("off")) + " at " + std::to_string(tone.atMs);
  }
  return text;
}

struct RunTest : ::testing::Test {
  TempDir dir;
  const std::string source = randomImage(2048);

  // Also called by tests between their cases. It puts the state and "src" back but leaves other
  // files in the directory alone, so a test that creates some must remove them itself.
  void SetUp() override {
    setInitialState();
    // The initial mode is 4-bit, which the run refuses together with the address stage; 6-bit lets
    // all three stages work in one run.
    state.rounding4Bit = false;
    state.rounding6Bit = true;
    state.sourceName = "src";
    state.targetName = "dst";
    state.dataMapReady = true;
    state.addressMapReady = true;
    // Map entries are counted from 1, so the copy starts one past the beginning and entry 0 is
    // left as it was.
    std::copy(halvesExchanged.begin(), halvesExchanged.end(), state.dataMap.begin() + 1);
    std::copy(a10WithA0.begin(), a10WithA0.end(), state.addressMap.begin() + 1);
    // Must agree with the size below: 11 lines address 2048 bytes. The refusal cases break this
    // agreement on purpose.
    state.addressBits = 11;
    state.sourceSize = 2048;
    writeFile(dir / "src", source);
  }

  void setStages(bool rounding, bool data, bool address) {
    state.roundingOn = rounding;
    state.dataPermOn = data;
    state.addressPermOn = address;
  }

  // Names and contents (a link as "-> where") of everything in the directory.
  std::map<std::string, std::string> listing() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir.path)) {
      const std::string name = entry.path().filename().string();
      // A link is recorded by where it points and not followed, since one of the cases uses a link
      // whose target does not exist.
      files[name] = entry.is_symlink() ? "-> " + fs::read_symlink(entry.path()).string() : readFile(dir / name);
    }
    return files;
  }

  // The screen as it was (blank) but for the message line, white on cyan.
  void expectOnlyMessage(const std::string& message) {
    const std::string row = screenRow(23);
    // A CP866 text has one byte per cell, so its size is the width on the screen; the UTF-8 size
    // would count Cyrillic letters twice. A message of 23 cells leaves (80 - 23) / 2 = 28 blanks
    // and starts in column 29.
    const std::size_t width = utf8ToCp866(message).size();
    const std::size_t column = (80 - width) / 2;
    EXPECT_EQ(screenText(static_cast<int>(column) + 1, 23, static_cast<int>(width)), message);
    EXPECT_EQ(screenText(1, 23, static_cast<int>(column)), std::string(column, ' ')) << message;
    EXPECT_EQ(screenBg(1, 23), 3) << message;
    EXPECT_EQ(screenFg(static_cast<int>(column) + 1, 23), 15) << message;
    const ScreenBuffer blank{};
    // The remaining rows must still hold the characters of a blank screen, so the caller has to
    // reset the console before the run. Colours are not compared here.
    for (int y = 1; y <= screenRows; ++y) {
      if (y == 23) continue;
      for (int x = 1; x <= screenColumns; ++x) {
        ASSERT_EQ(screenCell(x, y).ch, blank.cells[0].ch) << message << " at " << x << "," << y;
      }
    }
  }

  // The run as far as the program goes before it ends.
  int runUntilItEnds() {
    try {
      runConversion();
    } catch (const ProgramEnded& ended) {
      return ended.status;
    }
    // The run returned without ending the program; -1 cannot be confused with the statuses the
    // tests expect, 3 and 101.
    return -1;
  }
};

TEST_F(RunTest, IncompleteStateOnlySaysWhatIsMissing) {
  const struct {
    std::function<void()> make;
    const char* message;
  } cases[] = {
      {[] { state.targetName.clear(); }, "Не задан файл результата"},
      {[] { state.sourceName.clear(); }, "Не выбран исходный файл"},
      {[] { state.dataMapReady = false; }, "Не введена карта данных"},
      {[] { state.addressMapReady = false; }, "Не введена карта адресов"},
  };
  const auto before = listing();
  for (const auto& c : cases) {
    // Puts back what the previous case took away, so that one thing at a time is missing and the
    // message can be tied to it.
    SetUp();
    headlessReset();
    c.make();
    runConversion();
    expectOnlyMessage(c.message);
    // A missing entry is reported silently, unlike the refusals in
    // RefusedStatesBeepSayWhyAndChangeNothing.
    EXPECT_EQ(toneText(), "") << c.message;
    EXPECT_EQ(listing(), before) << c.message;
  }
}

TEST_F(RunTest, MapOfAStageThatIsOffDoesNotBlock) {
  setStages(true, false, false);
  state.dataMapReady = state.addressMapReady = false;
  runConversion();
  EXPECT_EQ(readFile(dir / "dst"), expectedTarget(source, true, false, false, false));
}

TEST_F(RunTest, RefusedStatesBeepSayWhyAndChangeNothing) {
  const std::string fourBit = "Округление до 4 бит и перестановка адресов вместе невозможны";
  const std::string size = "Для перестановки адресов нужен файл 2, 4, 8, 16, 32 или 64 Кб";
  const std::string map = "Карта адресов не подходит к этому файлу: введите её заново";
  const std::string same = "Файл результата совпадает с исходным или промежуточным файлом";
  const std::string odd = "Округление до 4 бит требует чётного размера файла";
  const std::string changed = "Размер исходного файла изменился: откройте его заново";
  const std::string vr1 = "Файл vr1 уже есть в текущем каталоге: удалите или переименуйте его";
  const std::string vr2 = "Файл vr2 уже есть в текущем каталоге: удалите или переименуйте его";
  const struct {
    const char* what;
    std::function<void(RunTest&)> make;
    const std::string& message;
  } cases[] = {
      {"4-bit rounding before the address stage", [](RunTest&) { state.rounding4Bit = true, state.rounding6Bit = false; }, fourBit},
      {"source not 2^n bytes", [](RunTest&) { state.sourceSize = 2047; }, size},
      {"no address lines", [](RunTest&) { state.addressBits = 0; }, map},
      {"a source too small for any chip", [](RunTest& t) {
         // File and stored size are changed together; otherwise the case would describe a source
         // whose size has changed. 1024 is a power of two but lies below the smallest size
         // accepted, 2048.
         writeFile(t.dir / "src", randomImage(1024));
         state.sourceSize = 1024;
       }, size},
      {"map entry beyond the lines", [](RunTest&) { state.addressMap[4] = 11; }, map},
      {"map typed for a smaller source", [](RunTest& t) {
         // Ready for 11 lines; a 4 KiB source gives 12, and entry 12 is still 0 like entry 11.
         writeFile(t.dir / "src", randomImage(4096));
         state.sourceSize = 4096;
         // File, size and line count now agree with one another, which leaves the map as the thing
         // to refuse.
         state.addressBits = 12;
       }, map},
      {"source grew since it was chosen", [](RunTest& t) { writeFile(t.dir / "src", randomImage(4096)); }, changed},
      {"odd source with 4-bit rounding", [](RunTest& t) {
         // The stored size stays 2048 while the file has 3 bytes, so the case also settles that
         // the odd length is what gets reported.
         writeFile(t.dir / "src", "abc");
         state.rounding4Bit = true, state.rounding6Bit = false;
         // The address stage is off because with 4-bit rounding it would bring its own refusal.
         t.setStages(true, true, false);
       }, odd},
      {"a user's own vr1", [](RunTest& t) { writeFile(t.dir / "vr1", "mine"); }, vr1},
      {"a hard link named vr2", [](RunTest& t) { fs::create_hard_link(t.dir / "src", t.dir / "vr2"); }, vr2},
      {"a link named vr1", [](RunTest& t) { fs::create_symlink("elsewhere", t.dir / "vr1"); }, vr1},
      {"target is the source", [](RunTest&) { state.targetName = "src"; }, same},
      {"target is the source by another path", [](RunTest& t) { state.targetName = t.dir / "src"; }, same},
      {"target is a hard link to the source", [](RunTest& t) { fs::create_hard_link(t.dir / "src", t.dir / "dst"); }, same},
      {"target is a symbolic link to the source", [](RunTest& t) { fs::create_symlink("src", t.dir / "dst"); }, same},
      {"target is an intermediate file", [](RunTest&) { state.targetName = "vr2"; }, same},
      // Each chain that writes "vr1" reads it back: as the target it would be its own input.
      {"target is vr1 with rounding and the data stage",
       [](RunTest& t) {
         state.targetName = "vr1";
         t.setStages(true, true, false);
       }, same},
      {"target is vr1 with rounding and the address stage",
       [](RunTest& t) {
         state.targetName = "vr1";
         t.setStages(true, false, true);
       }, same},
      {"target is vr1 by another path", [](RunTest& t) { state.targetName = t.dir / "vr1"; }, same},
      {"target is vr2 with the data and address stages",
       [](RunTest& t) {
         state.targetName = "vr2";
         // Without rounding the chain is src to vr2 to dst, so vr2 is an intermediate file even
         // though vr1 is not needed.
         t.setStages(false, true, true);
       }, same},
      {"source is an intermediate file",
       [](RunTest& t) {
         fs::rename(t.dir / "src", t.dir / "vr1");
         state.sourceName = "vr1";
         // Rounding followed by the data stage writes vr1. The message is the one about an
         // existing vr1, because the source itself already lies there.
         t.setStages(true, true, false);
       }, vr1},
  };
  for (const auto& c : cases) {
    SetUp();
    // Runs after SetUp has written "src" again, so links and vr files of the previous case are
    // gone before this case adds its own.
    for (const auto& entry : fs::directory_iterator(dir.path))
      if (entry.path().filename() != "src") fs::remove(entry.path());
    c.make(*this);
    // Taken after make, because a case may create files that must also survive the refusal.
    const auto before = listing();
    headlessReset();
    runConversion();
    expectOnlyMessage(c.message);
    EXPECT_EQ(toneText(), "200 Hz at 0, off at 300") << c.what;
    EXPECT_EQ(listing(), before) << c.what;
  }
}

TEST_F(RunTest, SourceThatOnlyLooksLikeAnIntermediateFileIsConverted) {
  // "vr2" is not written when the address stage is off.
  fs::rename(dir / "src", dir / "vr2");
  state.sourceName = "vr2";
  setStages(true, true, false);
  runConversion();
  EXPECT_EQ(toneText(), "");
  EXPECT_EQ(readFile(dir / "vr2"), source);
  EXPECT_EQ(readFile(dir / "dst"), expectedTarget(source, true, false, true, false));
}

TEST_F(RunTest, StagesChainThroughTheIntermediateFiles) {
  const struct {
    bool rounding, data, address, fourBit;
  } cases[] = {
      {false, false, false, false}, {true, false, false, false}, {false, true, false, false},
      {false, false, true, false},  {true, true, false, false},  {true, false, true, false},
      {false, true, true, false},   {true, true, true, false},   {true, false, false, true},
      {true, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "rounding " << c.rounding << (c.fourBit ? " (4-bit)" : "") << ", data "
                                      << c.data << ", address " << c.address);
    SetUp();
    setStages(c.rounding, c.data, c.address);
    state.rounding4Bit = c.fourBit;
    state.rounding6Bit = !c.fourBit;
    // Rounding writes vr1 when another stage follows, and the data stage writes vr2 when the
    // address stage follows. With all three on the path is src, vr1, vr2, dst; with rounding and
    // address it is src, vr1, dst.
    const bool writesVr1 = c.rounding && (c.data || c.address);
    const bool writesVr2 = c.data && c.address;
    const std::string vr1 = expectedTarget(source, c.rounding, c.fourBit, false, false);
    const std::string vr2 = expectedTarget(source, c.rounding, c.fourBit, c.data, false);

    // A user's "vr1" or "vr2" that this run does not need stays as it is.
    if (!writesVr1) writeFile(dir / "vr1", "old vr1");
    if (!writesVr2) writeFile(dir / "vr2", "old vr2");

    // During: the last stage cannot create its target, and the program ends
    // with the intermediate files it made removed again.
    state.targetName = "missing/dst";
    // With no stage on, nothing would try to create the target, so there is no failure to wait
    // for.
    if (c.rounding || c.data || c.address) {
      EXPECT_EQ(runUntilItEnds(), 3);
      // True in two ways: a file this run made has been removed, and one it did not need is still
      // the user's.
      EXPECT_EQ(fileExists(dir / "vr1"), !writesVr1);
      EXPECT_EQ(fileExists(dir / "vr2"), !writesVr2);
      // The address stage is the last one here, and its window with zero progress is already drawn
      // when creating the target fails.
      if (c.address) {
        EXPECT_EQ(screenText(22, 18, 35), progressStart);
      }
    }

    // After: the target, and the intermediate files of this run gone.
    writeFile(dir / "dst", "old target");
    state.targetName = "dst";
    runConversion();
    const bool anyStage = c.rounding || c.data || c.address;
    // With all stages off the run writes nothing, so the earlier content of the target stays.
    EXPECT_EQ(readFile(dir / "dst"),
              anyStage ? expectedTarget(source, c.rounding, c.fourBit, c.data, c.address) : "old target");
    EXPECT_EQ(fileExists(dir / "vr1"), !writesVr1);
    EXPECT_EQ(fileExists(dir / "vr2"), !writesVr2);
    if (!writesVr1) {
      EXPECT_EQ(readFile(dir / "vr1"), "old vr1");
    }
    if (!writesVr2) {
      EXPECT_EQ(readFile(dir / "vr2"), "old vr2");
    }
    EXPECT_EQ(readFile(dir / "src"), source);
    // The next case may need this name itself and would be refused if the file were still there.
    if (!writesVr1) fs::remove(dir / "vr1");
    if (!writesVr2) fs::remove(dir / "vr2");
  }
}

TEST_F(RunTest, RunEndsOnTheMainScreen) {
  setStages(true, true, true);
  runConversion();
  std::vector<std::string> afterRun;
  for (int y = 1; y <= screenRows; ++y) afterRun.push_back(screenRow(y));
  drawMainScreen();
  // Row 23 is compared too, so the message of the run must also be there after a fresh drawing of
  // the main screen.
  for (int y = 1; y <= screenRows; ++y) EXPECT_EQ(afterRun[y - 1], screenRow(y)) << "row " << y;
}

TEST_F(RunTest, ProgressShowsPerCentAndBytesBeforeEachByte) {
  // Every byte goes to the host on its own, and the write of the byte before
  // byte j fails, so the run stops with the progress of byte j on the screen.
  const struct {
    int lines;
    int j;
    const std::string& line;
  } cases[] = {{11, 1, progressAtSecond}, {11, 256, progressAt256}, {16, 65535, progressAtLast64K},
               {11, 2047, progressAtLast}};
  setStages(false, false, true);
  setFileBufferSize(1);
  for (const auto& c : cases) {
    state.addressBits = static_cast<uint8_t>(c.lines);
    state.sourceSize = 1 << c.lines;
    // Entry k names line lines - k, the order that moves no byte; with 11 lines it runs from 10
    // down to 0. The address stage still works through the image byte by byte.
    for (int k = 1; k <= c.lines; ++k) state.addressMap[k] = static_cast<uint8_t>(c.lines - k);
    writeFile(dir / "src", randomImage(std::size_t{1} << c.lines));
    injectFileFault(FileOperation::write, c.j, ENOSPC);
    EXPECT_EQ(runUntilItEnds(), 101) << c.j;
    const int width = static_cast<int>(utf8ToCp866(c.line).size());
    // The message must start right behind the last digit, which shows that the cursor is left at
    // the end of the counter.
    EXPECT_EQ(screenText(22, 18, width) + screenText(22 + width, 18, 14), c.line + "Runtime error ") << c.j;
    // The bytes written before the fault do not stay behind as a partial target.
    EXPECT_FALSE(fileExists(dir / "dst")) << c.j;
  }
  // SetUp does not touch the buffer size, so the test sets it back itself.
  setFileBufferSize(0);
  // The window stands as the run drew it, but for the message at the end
  // of the counter.
  EXPECT_EQ(screenText(20, 16, 39), progressTop);
  // From here on the checks read the screen of the last case, 2047 of 2048 bytes.
  EXPECT_EQ(screenText(20, 17, 39), progressSide);
  EXPECT_EQ(screenText(20, 18, 2), "│ ");
  EXPECT_EQ(screenText(20, 19, 39), progressSide);
  EXPECT_EQ(screenText(20, 20, 39), progressBottom);
  for (int x = 20; x <= 56; ++x) {
    EXPECT_EQ(screenFg(x, 18), 15) << x;
    EXPECT_EQ(screenBg(x, 18), x >= 22 ? 3 : 1) << x;
    EXPECT_EQ(screenBg(x, 16), 1) << x;
  }
  std::string shadow, blocks;
  for (int x = 22; x <= 59; ++x) shadow += screenText(x, 21, 1);
  // Row 18 is left out because the message runs over the shadow there: the counter ends in column
  // 54 and the text goes on to the right. What remains is 38 cells below and 2 in each of three
  // rows, the 44 blocks expected.
  for (const int y : {17, 19, 20}) shadow += screenText(59, y, 2);
  for (int i = 0; i < 38 + 6; ++i) blocks += block;
  EXPECT_EQ(shadow, blocks);
  EXPECT_EQ(screenFg(40, 21), 0);
  EXPECT_EQ(screenText(61, 17, 1), " ");
}

// A source that shrinks once the run has measured it (another program
// writing it) runs out under the address stage.
off_t truncatedLength = 1024;
void truncateSource() { truncate("src", truncatedLength); }

TEST_F(RunTest, ReadPastTheEndEndsTheProgramWithItsMessage) {
  setStages(false, false, true);
  // Half the image, and one byte short: the last address the map reads is
  // then exactly the input's length, and no byte may be made up for it.
  for (const off_t length : {off_t{1024}, off_t{2047}}) {
    // The previous length left "src" cut short, so the full 2048 bytes are written again.
    SetUp();
    setStages(false, false, true);
    truncatedLength = length;
    // The lambda captures nothing, so the child gets the length through the global set just
    // before.
    const ChildResult child = runInChild([] {
      setFileServiceHook(truncateSource);
      runConversion();
    });
    // Status 100 is the read failure; the failed writes of the progress test end with 101. With
    // 1024 bytes target byte 1 already asks for source byte 1024, with 2047 it is the last byte
    // that fails.
    EXPECT_EQ(child.status, 100) << length;
    EXPECT_EQ(child.errText.substr(child.errText.size() - 32), "Runtime error 100 at 0006:0244.\n") << length;
    // The shortened source is all that is left: no target, not even a partial one.
    EXPECT_EQ(listing(), (std::map<std::string, std::string>{{"src", source.substr(0, static_cast<std::size_t>(length))}}))
        << length;
  }
}

// The count agrees with its noun by the last two digits, and a name too long
// for the line loses its front.
TEST_F(RunTest, DoneLineAgreesWithTheCountAndShortensTheName) {
  // The data stage alone accepts a source of any length and keeps its length, so the count shown
  // equals the bytes written to "src".
  setStages(false, true, false);
  const struct {
    std::size_t bytes;
    const char* words;
  } cases[] = {
      {1, "1 байт записан в "},         {2, "2 байта записано в "},       {4, "4 байта записано в "},
      {5, "5 байт записано в "},        {11, "11 байт записано в "},      {14, "14 байт записано в "},
      {21, "21 байт записан в "},       {22, "22 байта записано в "},     {111, "111 байт записано в "},
      {8192, "8192 байта записано в "}, {16384, "16384 байта записано в "}, {65536, "65536 байт записано в "},
  };
  // 11, 14 and 111 take the plural although 1 and 4 do not, because the last two digits decide.
  // 8192 ends in 92 and follows the 2, 65536 ends in 36 and follows the 6.
  for (const auto& c : cases) {
    // The stored size stays 2048 through all these cases; with the address stage off the run does
    // not hold the file against it.
    writeFile(dir / "src", std::string(c.bytes, 'a'));
    runConversion();
    const std::string row = screenRow(23);
    EXPECT_NE(row.find(std::string("Готово: ") + c.words + "dst"), std::string::npos) << c.bytes << ": " << row;
  }
  writeFile(dir / "src", std::string(8192, 'a'));
  // Together with the 30 cells in front of it the 71-character name would need 101. The three dots
  // leave 43 of the 76 cells for the name: 42 times n and the z.
  const std::string longName(70, 'n');
  state.targetName = longName + "z";
  runConversion();
  const std::string row = screenRow(23);
  const std::string front = "Готово: 8192 байта записано в ...";
  const std::size_t at = row.find(front);
  ASSERT_NE(at, std::string::npos) << row;
  // The line keeps 76 columns: the name's end survives, its front goes.
  const std::string shown = row.substr(at + front.size());
  EXPECT_EQ(shown.substr(shown.find_last_not_of(' ') - 3, 4), "nnnz") << row;
  // The offsets in row count UTF-8 bytes, so the piece is converted to CP866 before its cells are
  // counted.
  EXPECT_EQ(utf8ToCp866(row.substr(at, row.find_last_not_of(' ') + 1 - at)).size(), 76u) << row;
}

}  // namespace
