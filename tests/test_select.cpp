// The open and save windows and the choice of source and target, on the
// headless console with real files in a temporary directory.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "console/headless.h"
#include "console/screen.h"
#include "files/cp866.h"
#include "interactive/file_name.h"
#include "interactive/program_state.h"
#include "interactive/select.h"
#include "interactive/texts.h"
#include "tests/support.h"

using namespace std::literals;

namespace {

// The input field covers columns 16 to 65, 50 cells.
const std::string emptyField(50, ' ');

// The program's texts are stored in CP866 while the screen is read back as UTF-8, so they are
// converted before comparing.
std::string shown(std::string_view cp866) { return cp866ToUtf8(cp866); }

// A UTF-8 text followed by blanks up to the given number of cells.
std::string padded(const std::string& utf8, std::size_t cells) {
  // Counts characters by skipping UTF-8 continuation bytes: "прошивка" has 16 bytes but 8
  // characters, so 49 cells need 41 blanks. The text must not have more characters than cells,
  // because the subtraction is unsigned.
  std::size_t characters = 0;
  for (const char ch : utf8)
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++characters;
  return utf8 + std::string(cells - characters, ' ');
}

// Runs action with the keys and no fallback, so that it stops inside the next
// window it opens; false when it returned instead.
bool stopsInNextWindow(const std::function<void()>& action, std::string_view keys) {
  headlessQueueKeys(keys);
  headlessSetFallback(27, 0);
  try {
    action();
  } catch (const ScriptEnded&) {
    return true;
  }
  return false;
}

// One alert beep and nothing else: 200 Hz for 300 ms.
bool beepedOnce() {
  // One beep leaves two events, tone on and tone off. The list covers everything since the console
  // was last reset, so an earlier beep would make this false.
  const auto& tones = headlessTones();
  return tones.size() == 2 && tones[0].hz == 200 && tones[1].hz == 0 &&
         tones[1].atMs - tones[0].atMs == 300;
}


// What differs between the two windows. The other positions follow from top: the field lies two
// rows below it, the dimmed menu text five.
struct Window {
  const char* what;
  void (*edit)();
  int top;
  std::string_view title;
  std::string_view dimmedMenuRow;
};
const Window windows[] = {
    {"open", editSourceName, 10, texts::openTop, texts::openDimmedMenuRow},
    {"save", editTargetName, 11, texts::saveTop, texts::saveDimmedMenuRow},
};

TEST(FileNameWindow, PaintsFrameShadowDimmedMenuRowAndField) {
  for (const Window& w : windows) {
    TempDir dir;
    // Both names are set so that the same check fits either window.
    state.sourceName = state.targetName = "ab";
    // The empty script stops the window while it is waiting for its first key, before anything
    // could close or repaint it.
    ASSERT_TRUE(stopsInNextWindow(w.edit, "")) << w.what;
    const int r = w.top;
    EXPECT_EQ(screenText(14, r, 54), shown(w.title)) << w.what;
    for (int y = r + 1; y <= r + 3; ++y) {
      EXPECT_EQ(screenText(14, y, 1) + screenText(67, y, 1), "││") << w.what << " row " << y;
    }
    EXPECT_EQ(screenText(14, r + 4, 54), shown(texts::windowBottom)) << w.what;
    EXPECT_EQ(screenFg(14, r), 15);
    EXPECT_EQ(screenBg(14, r), 1);
    EXPECT_EQ(screenBg(15, r + 2), 1);
    EXPECT_EQ(screenBg(66, r + 2), 1);

    // The shadow: a bar below from column 16 to 68, a strip of two columns on the right.
    EXPECT_EQ(screenText(16, r + 5, 10), "██████████") << w.what;
    // The bar is checked in two pieces because the dimmed menu text covers columns 26 to 52
    // between them.
    EXPECT_EQ(screenText(53, r + 5, 17), "█████████████████") << w.what;
    for (int y = r + 1; y <= r + 5; ++y) {
      EXPECT_EQ(screenText(68, y, 2), "██") << w.what << " row " << y;
      EXPECT_EQ(screenFg(68, y), 0);
    }
    EXPECT_EQ(screenText(70, r + 1, 1), " ") << w.what;

    EXPECT_EQ(screenText(26, r + 5, 27), shown(w.dimmedMenuRow)) << w.what;
    EXPECT_EQ(screenFg(26, r + 5), 8);
    EXPECT_EQ(screenBg(26, r + 5), 0);

    // The field shows one blank, then the name, then blanks: 1 + 2 + 47 = 50 cells. That puts the
    // cursor behind "ab" in column 19.
    EXPECT_EQ(screenText(16, r + 2, 50), " ab" + std::string(47, ' ')) << w.what;
    for (int x = 16; x <= 65; ++x) {
      EXPECT_EQ(screenBg(x, r + 2), 3) << w.what << " column " << x;
      EXPECT_EQ(screenFg(x, r + 2), 8) << w.what << " column " << x;
    }
    EXPECT_TRUE(screenBuffer().cursorVisible);
    EXPECT_EQ(screenBuffer().cursorX, 19);
    EXPECT_EQ(screenBuffer().cursorY, r + 2);
  }
}

TEST(FileNameWindow, EditsTheNameByTheKeysTyped) {
  // Typed letters arrive as single CP866 bytes, so the stored name has 8 bytes and not the 16 of
  // the UTF-8 text.
  const std::string cyrillic = utf8ToCp866("прошивка");
  // The limit is 48 bytes. Of 60 letters 48 stay, and after 49 letters a backspace leaves 47
  // because the last one never got in. The window does not interpret extended keys: the zero and
  // the letter are both stored, and the zero shows as a blank.
  const struct {
    const char* what;
    std::string before;
    // A std::string, because some scripts and names contain zero bytes at which a C string would
    // end.
    std::string keys;
    std::string stored;
    std::string field;  // as shown from column 17
  } cases[] = {
      {"plain name", "", "rom.bin\r", "rom.bin", "rom.bin"},
      {"appends to the current name", "old", "x\r", "oldx", "oldx"},
      {"backspace removes from the end", "", "abcd\b\bX\r", "abX", "abX"},
      {"backspace on an empty field", "", "\b\b\r", "", ""},
      {"backspace into the current name", "old", "\b\b\r", "o", "o"},
      {"enter on an empty field", "", "\r", "", ""},
      {"49th character dropped", "", std::string(60, 'a') + "\r", std::string(48, 'a'),
       std::string(48, 'a')},
      {"backspace at the limit", "", std::string(49, 'a') + "\b\r", std::string(47, 'a'),
       std::string(47, 'a')},
      {"left arrow adds two bytes", "", "abcde\0K\r"s, "abcde\0K"s, "abcde K"},
      {"delete adds two bytes", "", "\0S\r"s, "\0S"s, " S"},
      {"a control byte counts", "", "a\x07" "b\r", "a\x07" "b", "a b"},
      {"cyrillic", "", cyrillic + "\r", cyrillic, "прошивка"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    state.sourceName = c.before;
    headlessQueueKeys(c.keys);
    editSourceName();
    EXPECT_EQ(state.sourceName, c.stored) << c.what;
    // Enter marks the source as chosen even when the name is empty.
    EXPECT_TRUE(state.sourceChosen) << c.what;
    EXPECT_EQ(screenText(17, 12, 49), padded(c.field, 49)) << c.what;
    // Every stored byte takes one cell, so the cursor stands the name's size past column 17, zero
    // and control bytes included.
    EXPECT_EQ(screenBuffer().cursorX, 17 + static_cast<int>(c.stored.size())) << c.what;
    EXPECT_EQ(headlessPendingKeys(), 0u) << c.what;
  }
}

TEST(FileNameWindow, EscLeavesTheStateAsItWas) {
  TempDir dir;
  state.sourceName = "old";
  state.targetName = "out";
  // The keys change the text in the window; Esc drops it, and neither the name nor sourceChosen
  // changes.
  headlessQueueKeys("xyz\b\x1b");
  editSourceName();
  EXPECT_EQ(state.sourceName, "old");
  EXPECT_FALSE(state.sourceChosen);
  // Three backspaces clear "out" before the new letters, so even a completely retyped name is
  // thrown away by Esc.
  headlessQueueKeys("\b\b\bnew\x1b");
  editTargetName();
  EXPECT_EQ(state.targetName, "out");
}

TEST(FileNameWindow, SaveWindowEndsWithTheMainScreen) {
  TempDir dir;
  headlessQueueKeys("sub/out.bin\r");
  editTargetName();
  EXPECT_EQ(state.targetName, "sub/out.bin");
  EXPECT_FALSE(state.sourceChosen);
  // The hidden cursor and the status bar show that the main screen has been drawn again. The bar
  // shows the name without its directory.
  EXPECT_FALSE(screenBuffer().cursorVisible);
  EXPECT_EQ(screenText(50, 25, 8), "out.bin ");
}

TEST(ChooseSource, SizeSetsAddressLinesOnlyForTheChipSizes) {
  // No accepted size gives 7, as they lead to 11 up to 16, so a line count that was left alone can
  // be told from one that was set.
  constexpr uint8_t unchanged = 7;
  // Powers of two from 2048 = 2^11 to 65536 = 2^16 set the line count. Their neighbours one byte
  // away do not, and neither does 131072, the next power.
  const struct {
    int32_t size;
    uint8_t bits;
  } cases[] = {
      {0, unchanged},       {1, unchanged},      {2047, unchanged},   {2048, 11},
      {2049, unchanged},    {4095, unchanged},   {4096, 12},          {4097, unchanged},
      {8191, unchanged},    {8192, 13},          {8193, unchanged},   {16383, unchanged},
      {16384, 14},          {16385, unchanged},  {32767, unchanged},  {32768, 15},
      {32769, unchanged},   {65535, unchanged},  {65536, 16},         {65537, unchanged},
      {131072, unchanged},
  };
  for (const auto& c : cases) {
    // The window opens on the stored name and typing appends to it, so the loop relies on a new
    // TempDir per case to begin with an empty name.
    TempDir dir;
    writeFile(dir / "image.bin", countingBytes(static_cast<std::size_t>(c.size)));
    state.addressBits = unchanged;
    headlessQueueKeys("image.bin\r");
    chooseSource();
    EXPECT_EQ(state.sourceSize, c.size);
    EXPECT_EQ(state.addressBits, c.bits) << "size " << c.size;
    EXPECT_EQ(state.sourceName, "image.bin");
    EXPECT_TRUE(headlessTones().empty());
    EXPECT_FALSE(screenBuffer().cursorVisible) << "the main screen is back";
  }
}

TEST(ChooseSource, EscMeasuresTheStoredNameAgain) {
  TempDir dir;
  writeFile(dir / "rom.bin", countingBytes(2048));
  headlessQueueKeys("rom.bin\r");
  chooseSource();
  ASSERT_EQ(state.addressBits, 11);
  // The file grows behind the stored name. Esc drops the typed x but the file is measured again,
  // giving 4096 bytes and 12 lines instead of 11.
  writeFile(dir / "rom.bin", countingBytes(4096));
  headlessQueueKeys("x\x1b");
  chooseSource();
  EXPECT_EQ(state.sourceName, "rom.bin");
  EXPECT_EQ(state.sourceSize, 4096);
  EXPECT_EQ(state.addressBits, 12);
}

// A failed test clears the name, beeps, and opens the window again with an
// empty field; whatever was typed stays out of the state.
TEST(ChooseSourceAndTarget, RefusedNamesAreClearedAndAskedAgain) {
  const struct {
    const char* what;
    void (*choose)();
    // The name that belongs to the window under test, so the check below looks at the field this
    // choice edits.
    std::string* name;
    const char* typed;
    int fieldRow;
  } cases[] = {
      {"missing source", chooseSource, &state.sourceName, "missing.bin", 12},
      {"source in a missing directory", chooseSource, &state.sourceName, "nodir/rom.bin", 12},
      {"directory as source", chooseSource, &state.sourceName, "sub", 12},
      {"target in a missing directory", chooseTarget, &state.targetName, "nodir/out.bin", 13},
      {"directory as target", chooseTarget, &state.targetName, "sub", 13},
      {"target under a file", chooseTarget, &state.targetName, "plain.bin/out.bin", 13},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::filesystem::create_directory(dir / "sub");
    writeFile(dir / "plain.bin", "x");
    // The script ends with Enter, so stopping in a window proves that the refusal opened it a
    // second time.
    ASSERT_TRUE(stopsInNextWindow(c.choose, std::string(c.typed) + "\r")) << c.what;
    EXPECT_EQ(*c.name, "") << c.what;
    EXPECT_TRUE(beepedOnce()) << c.what;
    EXPECT_EQ(screenText(16, c.fieldRow, 50), emptyField) << c.what;
    EXPECT_EQ(screenBuffer().cursorX, 17) << c.what;
    EXPECT_EQ(screenBuffer().cursorY, c.fieldRow) << c.what;
    // Testing the name must not create the missing directory.
    EXPECT_FALSE(fileExists(dir / "nodir")) << c.what;
  }
}

TEST(ChooseSource, FailedOpenKeepsSourceChosen) {
  TempDir dir;
  ASSERT_TRUE(stopsInNextWindow(chooseSource, "missing.bin\r"));
  // The flag is set when Enter closes the window; the refusal that follows clears the name but not
  // the flag.
  EXPECT_TRUE(state.sourceChosen);
}

// Permission bits count only for an unprivileged user.
TEST(ChooseSource, ReadOnlySourceOpensUnreadableOneIsRefused) {
  TempDir dir;
  writeFile(dir / "rom.bin", countingBytes(2048));
  chmod((dir / "rom.bin").c_str(), 0444);
  // Its size differs from that of rom.bin, so a refused file that had been measured all the same
  // would show as 4096 bytes and 12 lines.
  writeFile(dir / "secret.bin", countingBytes(4096));
  chmod((dir / "secret.bin").c_str(), 0000);
  const ChildResult child = runInChild(
      [] {
        headlessQueueKeys("rom.bin\r");
        chooseSource();
        // A failed check ends the child with its own number, which tells the parent which one it
        // was; 0 means that all passed.
        require(state.sourceName == "rom.bin", 10);
        require(state.sourceSize == 2048 && state.addressBits == 11, 11);
        require(headlessTones().empty(), 12);
        // The window opens with "rom.bin" in the field, and the seven backspaces remove it before
        // the next name is typed.
        require(stopsInNextWindow(chooseSource, "\b\b\b\b\b\b\bsecret.bin\r"), 13);
        require(state.sourceName.empty() && beepedOnce(), 14);
        // A refusal clears the name but keeps the size and line count of the last source that
        // opened.
        require(state.sourceSize == 2048 && state.addressBits == 11, 15);
      },
      /*unprivileged=*/true);
  EXPECT_EQ(child.status, 0) << child.errText;
}

TEST(ChooseSource, NameStartingWithAnExtendedKeyIsStandardInput) {
  // Runs in a child because it replaces standard input for the whole process.
  const ChildResult child = runInChild([] {
    standardInputFromPipe("abc");
    state.addressBits = 13;
    // The sv suffix keeps the leading zero byte; as a C string the script would be empty.
    headlessQueueKeys("\0Kxy\r"sv);
    chooseSource();
    require(state.sourceName == "\0Kxy"sv, 10);
    require(state.sourceSize == 0 && state.addressBits == 13, 11);
    require(headlessTones().empty(), 12);
    char back[4] = {};
    // The array is filled with zeros, so after three bytes it compares as the text "abc". Getting
    // all three shows that choosing the source neither closed the pipe nor took bytes from it.
    require(read(STDIN_FILENO, back, 4) == 3 && back == "abc"sv, 13);  // still open, unread
  });
  EXPECT_EQ(child.status, 0) << child.errText;
}

TEST(ChooseTarget, NewNameLeavesNoFileExistingFileKeepsItsContent) {
  TempDir dir;
  headlessQueueKeys("new.bin\r");
  chooseTarget();
  EXPECT_EQ(state.targetName, "new.bin");
  // The name is tested for writing, and a file that did not exist before must not remain
  // afterwards.
  EXPECT_FALSE(fileExists(dir / "new.bin"));
  EXPECT_TRUE(headlessTones().empty());
  EXPECT_FALSE(screenBuffer().cursorVisible);

  writeFile(dir / "old.bin", "keep me");
  // Seven backspaces clear "new.bin" from the first choice.
  headlessQueueKeys("\b\b\b\b\b\b\bold.bin\r");
  chooseTarget();
  EXPECT_EQ(state.targetName, "old.bin");
  EXPECT_EQ(readFile(dir / "old.bin"), "keep me");
  EXPECT_TRUE(headlessTones().empty());
}

TEST(ChooseTarget, EmptyNameReturnsWithoutATest) {
  TempDir dir;
  state.targetName = "nodir/out.bin";
  // The backspaces empty the 13-character name. Had the empty name been tested and refused, there
  // would be a beep and a second window waiting for keys.
  headlessQueueKeys("\b\b\b\b\b\b\b\b\b\b\b\b\b\r");
  chooseTarget();
  EXPECT_EQ(state.targetName, "");
  EXPECT_TRUE(headlessTones().empty());
  EXPECT_EQ(headlessPendingKeys(), 0u);
  EXPECT_FALSE(screenBuffer().cursorVisible);
}

TEST(ChooseTarget, ReadOnlyFileAndForeignDirectoryAreRefused) {
  TempDir dir;
  writeFile(dir / "ro.bin", "keep me");
  chmod((dir / "ro.bin").c_str(), 0444);
  const ChildResult child = runInChild(
      [] {
        require(stopsInNextWindow(chooseTarget, "ro.bin\r"), 10);
        require(state.targetName.empty() && beepedOnce(), 11);
        // Drops the tones of the first refusal, so that beepedOnce counts the second one alone.
        headlessReset();
        headlessTrapExit(false);
        // Whether the unprivileged user can write here depends on the rights of the directory, so
        // the second refusal is checked when it really is closed to that user.
        if (access(".", W_OK) != 0) {
          require(stopsInNextWindow(chooseTarget, "new.bin\r"), 12);
          require(state.targetName.empty() && beepedOnce(), 13);
        }
      },
      /*unprivileged=*/true);
  EXPECT_EQ(child.status, 0) << child.errText;
  EXPECT_EQ(readFile(dir / "ro.bin"), "keep me");
  EXPECT_FALSE(fileExists(dir / "new.bin"));
}

// Both names are typed with a directory, and the bar must show what follows the slash, the source
// from column 17 and the target from column 50.
TEST(ChooseSourceAndTarget, StatusBarShowsBothBaseNames) {
  TempDir dir;
  std::filesystem::create_directory(dir / "sub");
  writeFile(dir / "sub/rom.bin", countingBytes(8192));
  headlessQueueKeys("sub/rom.bin\r");
  chooseSource();
  headlessQueueKeys("sub/out.bin\r");
  chooseTarget();
  EXPECT_EQ(screenText(17, 25, 8), "rom.bin ");
  EXPECT_EQ(screenText(50, 25, 8), "out.bin ");
  // Choosing the target leaves the line count of the source alone: 8192 bytes give 13.
  EXPECT_EQ(state.addressBits, 13);
}

}  // namespace
