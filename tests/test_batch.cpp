/*
 * Exercises the batch mode from its text parsers up to whole commands. The parser tests walk
 * tables of input and expected result, while the file tests work on real files, links and owners
 * in a temporary directory. The command tests pair the rows of commandTable() with those of
 * commandCases() by name, and runCase turns a case into an argument list, runs it in a child
 * process and brings back its exit status, error text and memory growth. The child keeps changes
 * of directory, standard output and the memory peak out of the test process. Error checks look for
 * a part of the message, so wording outside that part can change freely.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "batch/command_run.h"
#include "batch/commands.h"
#include "batch/file_roles.h"
#include "batch/input_file.h"
#include "batch/map_list.h"
#include "batch/options.h"
#include "batch/output_file.h"
#include "batch/settings_file.h"
#include "tests/support.h"

namespace {

// Separators may be mixed with blanks and tabs around them, and entries are decimal even with a
// leading zero: "12 , 03" gives 12 and 3.
TEST(MapList, NumbersSeparatedByCommasOrBlanks) {
  struct Case {
    const char* text;
    std::vector<int> map;
  };
  for (const Case& c : std::vector<Case>{{"7,6,5,4,3,2,1,0", {7, 6, 5, 4, 3, 2, 1, 0}},
                                         {"7 6 5", {7, 6, 5}},
                                         {" 10, 9 ,\t8 ", {10, 9, 8}},
                                         {"0", {0}},
                                         {"12 , 03", {12, 3}}}) {
    std::vector<int> map;
    std::string error;
    EXPECT_TRUE(parseMapList(c.text, map, error)) << c.text << ": " << error;
    EXPECT_EQ(map, c.map) << c.text;
    // The same vector is parsed into twice without being cleared, so parseMapList must replace
    // what it holds; appending would give "0" the map {0, 0} and fail the comparison below.
    EXPECT_EQ(parseMapList(formatMapList(c.map), map, error), true);
    EXPECT_EQ(map, c.map) << "formatted " << formatMapList(c.map);
  }
}

// Each kind of mistake has its own wording: a comma with nothing before it is an empty entry, but
// a comma after the last number is reported as a comma at the end. Text of blanks alone counts as
// having no entries.
TEST(MapList, WhatIsNotAListSaysWhy) {
  struct Case {
    const char* text;
    const char* words;
  };
  for (const Case& c : std::vector<Case>{{"", "no entries"},
                                         {"   ", "no entries"},
                                         {",7", "empty entry"},
                                         {"7,,6", "empty entry"},
                                         {"7,", "comma at the end"},
                                         {"7;6", "\";\" is not a digit"},
                                         {"-1", "\"-\" is not a digit"},
                                         {"1000", "too large"}}) {
    std::vector<int> map;
    std::string error;
    EXPECT_FALSE(parseMapList(c.text, map, error)) << c.text;
    EXPECT_NE(error.find(c.words), std::string::npos) << c.text << ": " << error;
  }
}

TEST(SettingsFile, KeysAndComments) {
  SettingsFileContents contents;
  std::string error;
  // The text mixes comments, a blank line, a quoted value and a list over several lines, since
  // each of these could upset the line count checked below.
  ASSERT_TRUE(parseSettingsText("# a board\nround = 6   # 6-bit\n\ndata-lines = 16\nbyte-order = \"big\"\n"
                                "data = [15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0]\n"
                                "address = [\n  1,\n  0,\n]\n",
                                "b.toml", contents, error))
      << error;
  EXPECT_EQ(contents.roundBits, 6);
  EXPECT_EQ(contents.dataLines, 16);
  EXPECT_EQ(contents.bigEndian, true);
  ASSERT_TRUE(contents.dataMap);
  EXPECT_EQ(contents.dataMap->size(), 16u);
  EXPECT_EQ(contents.addressMap, (std::vector<int>{1, 0}));
  EXPECT_EQ(contents.dataMapLine, 6);
  EXPECT_EQ(contents.addressMapLine, 7);

  // The contents object still holds the settings of the first text, so this also checks that
  // parsing resets the fields whose keys are absent.
  ASSERT_TRUE(parseSettingsText("# nothing but a comment\n", "e.toml", contents, error));
  EXPECT_FALSE(contents.roundBits || contents.dataLines || contents.bigEndian || contents.dataMap ||
               contents.addressMap);
}

TEST(SettingsFile, UnknownKeysAndWrongValuesNameTheLine) {
  struct Case {
    const char* text;
    const char* words;
  };
  for (const Case& c : std::vector<Case>{
           {"round = 6\nrounding = 4\n", "b.toml:2: unknown key \"rounding\""},
           {"\n\nround = 5\n", "b.toml:3: round must be 4 or 6"},
           {"round = \"6\"\n", "b.toml:1: round must be 4 or 6"},
           {"round = 6.0\n", "b.toml:1: round must be 4 or 6"},
           {"data-lines = 12\n", "b.toml:1: data-lines must be 8 or 16"},
           {"byte-order = \"middle\"\n", "b.toml:1: byte-order must be"},
           {"data = 7\n", "b.toml:1: data must be a list"},
           {"data = []\n", "b.toml:1: data has no entries"},
           {"data = [\n7,\n6,\n16]\n", "b.toml:4: data: every entry must be a line number from 0 to 15"},
           {"address = [1, -1]\n", "b.toml:1: address: every entry"},
           {"address = [1, \"0\"]\n", "b.toml:1: address: every entry"},
           {"[board]\nround = 6\n", "b.toml:1: unknown key \"board\""},
           {"round = 6\nround = 4\n", "b.toml:2:"},
           {"round = = 6\n", "b.toml:1:"},
           {"data-xor = 0x10000\n", "b.toml:1: data-xor must be a whole number from 0 to 0xFFFF"},
           {"address-xor = -1\n", "b.toml:1: address-xor must be"},
           {"address-xor = \"0x3\"\n", "b.toml:1: address-xor must be"},
       }) {
    SettingsFileContents contents;
    std::string error;
    EXPECT_FALSE(parseSettingsText(c.text, "b.toml", contents, error)) << c.text;
    EXPECT_NE(error.find(c.words), std::string::npos) << c.text << ": " << error;
  }
}

// Between them the runs cover both maps, the 16-line big-endian form, a map-less run, the XOR keys
// and a long address map, so that a field the writer loses or the parser misreads shows up as a
// difference.
TEST(SettingsFile, WrittenSettingsReadBackTheSame) {
  std::vector<ConversionSettings> runs(5);
  runs[0].roundBits = 6;
  runs[0].dataStage = true;
  runs[0].dataMap = {6, 5, 4, 3, 2, 1, 0, 7};
  runs[0].addressStage = true;
  runs[0].addressMap = {10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  runs[1].dataLines = 16;
  runs[1].bigEndian = true;
  runs[1].addressStage = true;
  runs[1].addressMap = {0, 1};
  runs[2].roundBits = 4;
  runs[3].dataXor = 0x81;
  runs[3].addressXor = 0x2A5;
  runs[4].addressStage = true;  // the most address lines a file can hold
  for (int line = 0; line < 30; ++line) runs[4].addressMap.push_back(line);
  for (const ConversionSettings& s : runs) {
    SettingsFileContents contents;
    std::string error;
    const std::string text = settingsToToml(s);
    ASSERT_TRUE(parseSettingsText(text, "saved", contents, error)) << text << error;
    // An absent key is compared as its default, so the writer may either leave out a default value
    // or write it. The same holds for the line count, byte order and XOR keys below.
    EXPECT_EQ(contents.roundBits.value_or(0), s.roundBits) << text;
    EXPECT_EQ(contents.dataLines.value_or(8), s.dataLines) << text;
    EXPECT_EQ(contents.bigEndian.value_or(false), s.bigEndian) << text;
    // Presence is compared apart from the entries, because value_or below would make a missing
    // list and an empty one look alike.
    EXPECT_EQ(contents.dataMap.has_value(), s.dataStage) << text;
    EXPECT_EQ(contents.dataMap.value_or(std::vector<int>{}), s.dataMap) << text;
    EXPECT_EQ(contents.addressMap.has_value(), s.addressStage) << text;
    EXPECT_EQ(contents.addressMap.value_or(std::vector<int>{}), s.addressMap) << text;
    EXPECT_EQ(contents.dataXor.value_or(0), s.dataXor) << text;
    EXPECT_EQ(contents.addressXor.value_or(0), s.addressXor) << text;
  }
}

// The prefix is optional and digits may be of either case. The bit count bounds the value: "100"
// is 256 and needs nine bits, so it fails for 8, while 3FFFFFFF is the largest 30-bit value and
// 40000000 is one above it.
TEST(MapList, HexKeys) {
  struct Case {
    const char* text;
    int bits;
    bool good;
    uint32_t value;
  };
  for (const Case& c : std::vector<Case>{{"80", 8, true, 0x80}, {"0x1f", 8, true, 0x1F}, {"0XFF", 8, true, 0xFF},
                                         {"100", 8, false, 0}, {"0x", 8, false, 0}, {"", 8, false, 0},
                                         {"12g", 16, false, 0}, {"3FFFFFFF", 30, true, 0x3FFFFFFF},
                                         {"40000000", 30, false, 0}, {"-1", 8, false, 0}}) {
    uint32_t value = 0;
    std::string error;
    EXPECT_EQ(parseHexKey(c.text, c.bits, value, error), c.good) << c.text;
    if (c.good) {
      EXPECT_EQ(value, c.value) << c.text;
    }
    else EXPECT_FALSE(error.empty()) << c.text;
  }
  // Formatted keys carry the 0x prefix and capital digits.
  EXPECT_EQ(formatHexKey(0x2A5), "0x2A5");
}

TEST(SettingsFile, WriteAndLoadThroughFiles) {
  TempDir dir;
  ConversionSettings s;
  s.dataStage = true;
  s.dataMap = {0, 1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(writeSettingsFile(dir / "board.toml", s), "");
  SettingsFileContents contents;
  std::string error;
  ASSERT_TRUE(loadSettingsFile(dir / "board.toml", contents, error)) << error;
  EXPECT_EQ(contents.dataMap, s.dataMap);

  // The directory "nowhere" does not exist, so the write must fail and return both what was tried
  // and the system's reason, not create the directory.
  const std::string failed = writeSettingsFile(dir / "nowhere/board.toml", s);
  EXPECT_NE(failed.find("cannot write"), std::string::npos) << failed;
  EXPECT_NE(failed.find("No such file or directory"), std::string::npos) << failed;
  EXPECT_FALSE(loadSettingsFile(dir / "missing.toml", contents, error));
  // rfind with position 0 can match only at the start, which makes this a test of the message's
  // beginning.
  EXPECT_EQ(error.rfind("cannot read", 0), 0u) << error;
}

// Every name in the directory.
std::vector<std::string> names(const std::string& path) {
  std::vector<std::string> all;
  for (const auto& entry : std::filesystem::directory_iterator(path)) all.push_back(entry.path().filename().string());
  // directory_iterator gives entries in no set order, so they are sorted to be comparable with a
  // fixed list.
  std::sort(all.begin(), all.end());
  return all;
}

TEST(OutputFileTest, ReplacesOnlyOnCommitAndKeepsTheMode) {
  TempDir dir;
  writeFile(dir / "t.bin", "old");
  chmod((dir / "t.bin").c_str(), 0640);
  {
    // The inner block ends this object's life without a commit, so its destructor has to remove
    // the temporary file and leave the target as it was.
    OutputFile out(dir / "t.bin");
    out.write(reinterpret_cast<const uint8_t*>("new"), 3);
    EXPECT_EQ(readFile(dir / "t.bin"), "old");
    EXPECT_EQ(names(dir.path).size(), 2u);  // the target and the file beside it
  }
  // Dropped without commit: nothing changed, nothing left.
  EXPECT_EQ(readFile(dir / "t.bin"), "old");
  EXPECT_EQ(names(dir.path), std::vector<std::string>{"t.bin"});

  OutputFile out(dir / "t.bin");
  out.write(reinterpret_cast<const uint8_t*>("new"), 3);
  out.commit();
  // The object is still alive here, so commit itself must have put the new content in place and
  // removed the temporary name; neither may wait for the destructor.
  EXPECT_EQ(readFile(dir / "t.bin"), "new");
  struct stat st {};
  ASSERT_EQ(stat((dir / "t.bin").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and keeps the permission, set-id and sticky
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(names(dir.path), std::vector<std::string>{"t.bin"});
}

// The chain is second, first, real/t.bin. The new content must land in the last of these with both
// links still in place; a plain rename onto the given name would replace the link instead.
TEST(OutputFileTest, FollowsLinksToTheFileTheyName) {
  TempDir dir;
  std::filesystem::create_directory(dir / "real");
  writeFile(dir / "real/t.bin", "old");
  ASSERT_EQ(symlink("real/t.bin", (dir / "first").c_str()), 0);
  ASSERT_EQ(symlink("first", (dir / "second").c_str()), 0);
  OutputFile out(dir / "second");
  out.write(reinterpret_cast<const uint8_t*>("new"), 3);
  out.commit();
  EXPECT_EQ(readFile(dir / "real/t.bin"), "new");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "first"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "second"));
  // The directory of the real file must hold no leftover temporary file either.
  EXPECT_EQ(names(dir / "real"), std::vector<std::string>{"t.bin"});
}

TEST(OutputFileTest, NamesTheFileAndTheReasonOnFailure) {
  TempDir dir;
  std::filesystem::create_directory(dir / "sub");
  struct Case {
    std::string path;
    const char* reason;
  };
  // Both paths must be refused when the object is built, before any data is written. The message
  // has to contain the path as given and the system's reason.
  for (const Case& c : std::vector<Case>{{dir / "missing/t.bin", "No such file or directory"},
                                         {dir / "sub", "Is a directory"}}) {
    try {
      OutputFile out(c.path);
      // Reached only if the constructor did not throw. ADD_FAILURE records the failure and lets
      // the loop go on to the next case.
      ADD_FAILURE() << c.path << " was opened";
    } catch (const FileError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("cannot write " + c.path), std::string::npos) << what;
      EXPECT_NE(what.find(c.reason), std::string::npos) << what;
    }
  }
  try {
    InputFile in(dir / "missing.bin");
    ADD_FAILURE() << "a missing source was opened";
  } catch (const FileError& e) {
    // The slash binds tighter than the plus, so the path is joined first and then appended to
    // "cannot read ".
    EXPECT_NE(std::string(e.what()).find("cannot read " + dir / "missing.bin"), std::string::npos) << e.what();
  }
}

// Identity belongs to the file itself, not to its name or content: the soft and hard links both
// match a.bin, while b.bin with the same three bytes does not.
TEST(OutputFileTest, TheSourceIsKnownBehindLinksAndHardLinks) {
  TempDir dir;
  writeFile(dir / "a.bin", "abc");
  ASSERT_EQ(symlink("a.bin", (dir / "soft").c_str()), 0);
  ASSERT_EQ(link((dir / "a.bin").c_str(), (dir / "hard").c_str()), 0);
  writeFile(dir / "b.bin", "abc");
  const InputFile source(dir / "a.bin");
  EXPECT_EQ(source.size(), 3u);
  EXPECT_TRUE(sameFile(source.identity(), outputIdentity(dir / "soft")));
  EXPECT_TRUE(sameFile(source.identity(), outputIdentity(dir / "hard")));
  EXPECT_FALSE(sameFile(source.identity(), outputIdentity(dir / "b.bin")));
  // Asking for the identity of a name that does not exist yet must work too, and the result
  // matches no existing source.
  EXPECT_FALSE(sameFile(source.identity(), outputIdentity(dir / "new.bin")));
}


TEST(FileRoles, TwoRolesOnOneFileAreWrongUsageNamingBoth) {
  TempDir dir;
  writeFile(dir / "a.bin", "abc");
  writeFile(dir / "b.bin", "abc");
  ASSERT_EQ(symlink("a.bin", (dir / "soft").c_str()), 0);
  ASSERT_EQ(link((dir / "a.bin").c_str(), (dir / "hard").c_str()), 0);
  ASSERT_EQ(symlink("new.bin", (dir / "dangling").c_str()), 0);
  std::filesystem::create_directory(dir / "sub");
  const FileUse r = FileUse::reads, w = FileUse::writes;
  struct Case {
    std::vector<FileRole> roles;
    const char* words;  // empty: no collision
  };
  // The dash is judged by direction: two readers or two writers may not share it, but one reader
  // and one writer may, as they use different streams. Devices such as /dev/null may take several
  // roles at once.
  const std::vector<Case> cases{
      {{{"source file", "a.bin", r}, {"target file", "a.bin", w}}, "the target file a.bin is the source file a.bin"},
      {{{"source file", "a.bin", r}, {"target file", "soft", w}}, "the target file soft is the source file a.bin"},
      {{{"source file", "hard", r}, {"--save-maps file", "a.bin", w}}, "the --save-maps file a.bin is the source file hard"},
      {{{"SCRAMBLED image", "a.bin", r}, {"REFERENCE image", "hard", r}}, "the REFERENCE image hard is the SCRAMBLED"},
      {{{"target file", "new.bin", w}, {"--save-maps file", "sub/../new.bin", w}}, "is the target file new.bin"},
      {{{"target file", "dangling", w}, {"--save-maps file", "new.bin", w}}, "is the target file dangling"},
      {{{"source file", "-", r}, {"--maps file", "-", r}}, "standard input can serve one role only"},
      {{{"target file", "-", w}, {"--save-maps file", "-", w}}, "standard output can serve one role only"},
      {{{"source file", "a.bin", r}, {"target file", "b.bin", w}, {"--save-maps file", "new.bin", w}}, ""},
      {{{"source file", "-", r}, {"target file", "-", w}}, ""},
      {{{"source file", "/dev/zero", r}, {"target file", "/dev/null", w}, {"--save-maps file", "/dev/null", w}}, ""},
      {{{"target file", "new.bin", w}, {"--save-maps file", "sub/new.bin", w}}, ""},
  };
  for (const Case& c : cases) {
    std::string what;
    try {
      checkFileRoles(c.roles);
    } catch (const UsageError& e) {
      // The question mark stands in for an empty message, so that an exception without text is not
      // mistaken for no exception at all.
      what = e.message.empty() ? "?" : e.message;
    }
    const std::string first = c.roles[0].name + " " + c.roles[1].name;
    if (*c.words == '\0') {
      EXPECT_EQ(what, "") << first;
    } else {
      EXPECT_NE(what.find(c.words), std::string::npos) << first << ": " << what;
    }
  }
}

// The middle argument is how often the option was given. With 0 an empty name is just an option
// not used; with 1 it is an error that names the option.
TEST(FileRoles, AnOptionGivenAnEmptyNameIsWrongUsage) {
  EXPECT_NO_THROW(requireFileName("--maps", 0, ""));
  EXPECT_NO_THROW(requireFileName("--maps", 1, "b.toml"));
  try {
    requireFileName("--save-maps", 1, "");
    ADD_FAILURE() << "an empty --save-maps passed";
  } catch (const UsageError& e) {
    EXPECT_NE(e.message.find("--save-maps needs a file name"), std::string::npos) << e.message;
  }
}

TEST(DisplayNames, ControlCharactersAreEscaped) {
  struct Case {
    std::string name, shown;
  };
  for (const Case& c : std::vector<Case>{{"plain.bin", "plain.bin"},
                                         {"red\x1b[31m.bin", "red\\x1b[31m.bin"},
                                         {"a\nb\tc\x7f", "a\\x0ab\\x09c\\x7f"},
                                         {"csi\xc2\x9b" "2J", "csi\\u009b2J"},
                                         {"\xd0\xbf\xd0\xb7\xd1\x83.bin", "\xd0\xbf\xd0\xb7\xd1\x83.bin"},
                                         {"-", "-"}}) {
    EXPECT_EQ(escapedName(c.name), c.shown);
  }
  EXPECT_EQ(outputDisplayName("-"), "standard output");
  EXPECT_EQ(inputDisplayName("x\x1b"), "x\\x1b");
}

// The limit is inclusive: ten bytes pass a limit of 10 and fail a limit of 9.
TEST(ReadWholeInput, AStreamLongerThanTheLimitIsGivenUpUnread) {
  TempDir dir;
  writeFile(dir / "ten.bin", "0123456789");
  std::string name;
  EXPECT_EQ(readWholeInput(dir / "ten.bin", 10, name).size(), 10u);
  EXPECT_THROW(readWholeInput(dir / "ten.bin", 9, name), InputTooLarge);
  try {
    // This device delivers bytes without end, so the read can stop only by counting what has
    // arrived, not by waiting for the end of the input.
    readWholeInput("/dev/zero", 1 << 20, name);
    ADD_FAILURE() << "/dev/zero was read to its end";
  } catch (const InputTooLarge& e) {
    EXPECT_EQ(e.name, "/dev/zero");
    EXPECT_EQ(e.limit, 1u << 20);
  }
}

// Link lk reaches end.bin through k links, since l1 names the file and each later one names the
// link before it. So l40 needs 40 steps and must work, and l41 needs one more and must fail.
TEST(OutputFileTest, FortyLinksAreFollowedAndTheFortyFirstIsALoop) {
  TempDir dir;
  ASSERT_EQ(symlink("end.bin", (dir / "l1").c_str()), 0);
  const auto link = [](int k) { return std::string(1, 'l').append(std::to_string(k)); };
  // The link's text is the bare name of its predecessor, which is resolved in the directory the
  // link lies in, whatever the current directory is.
  for (int k = 2; k <= 41; ++k) ASSERT_EQ(symlink(link(k - 1).c_str(), (dir / link(k)).c_str()), 0);
  {
    OutputFile out(dir / "l40");
    out.write(reinterpret_cast<const uint8_t*>("new"), 3);
    out.commit();
  }
  // end.bin did not exist before, so the chain was dangling; the commit creates the file at its
  // end and keeps the links.
  EXPECT_EQ(readFile(dir / "end.bin"), "new");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "l40"));
  try {
    OutputFile out(dir / "l41");
    ADD_FAILURE() << "41 links were followed";
  } catch (const FileError& e) {
    EXPECT_NE(std::string(e.what()).find("Too many levels of symbolic links"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "l41"));
}

TEST(OutputFileTest, AReplacedFileKeepsItsOwnerAndGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can make a file of another user's";
  TempDir dir;
  writeFile(dir / "theirs.bin", "old");
  // A file newly made by root would belong to root, so another owner and group show whether commit
  // carries them over to the replacement.
  ASSERT_EQ(chown((dir / "theirs.bin").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod((dir / "theirs.bin").c_str(), 0664), 0);
  OutputFile out(dir / "theirs.bin");
  out.write(reinterpret_cast<const uint8_t*>("new"), 3);
  out.commit();
  struct stat st {};
  ASSERT_EQ(stat((dir / "theirs.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  EXPECT_EQ(readFile(dir / "theirs.bin"), "new");
}

// In a sticky directory open to all, a link is followed only if it belongs to the user who follows
// it or to the directory's owner. Here the user and the directory's owner are both root and the
// link belongs to 65534, so it must be refused.
TEST(OutputFileTest, ALinkOfAnotherUserInAStickyDirectoryIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can make a link of another user's";
  TempDir dir;
  std::filesystem::create_directory(dir / "tmp");
  ASSERT_EQ(chmod((dir / "tmp").c_str(), 01777), 0);
  writeFile(dir / "secret", "secret");
  ASSERT_EQ(symlink("../secret", (dir / "tmp/planted").c_str()), 0);
  // lchown changes the owner of the link itself; chown would follow it and change the file it
  // names.
  ASSERT_EQ(lchown((dir / "tmp/planted").c_str(), 65534, 65534), 0);
  try {
    OutputFile out(dir / "tmp/planted");
    ADD_FAILURE() << "another user's link was followed";
  } catch (const FileError& e) {
    EXPECT_NE(std::string(e.what()).find("is not followed"), std::string::npos) << e.what();
  }
  EXPECT_EQ(readFile(dir / "secret"), "secret");
  // The refusal must come without a temporary file being left beside the link.
  EXPECT_EQ(names(dir / "tmp"), std::vector<std::string>{"planted"});
  // The directory's owner's links are followed, as the kernel does.
  ASSERT_EQ(chown((dir / "tmp").c_str(), 65534, 65534), 0);
  // The directory and the link now have the same owner, so the same path that was refused above is
  // followed and the file behind it is replaced.
  OutputFile out(dir / "tmp/planted");
  out.write(reinterpret_cast<const uint8_t*>("new"), 3);
  out.commit();
  EXPECT_EQ(readFile(dir / "secret"), "new");
}

TEST(OutputFileTest, AStaleTemporaryFileOfAWriterThatIsGoneIsRemoved) {
  TempDir dir;
  // A process id that was in use and is not any more.
  const pid_t gone = fork();
  ASSERT_GE(gone, 0);
  // _exit leaves at once, without running the exit handlers or flushing the buffers copied from
  // the test process.
  if (gone == 0) _exit(0);
  // Until it is waited for, an ended child stays in the process table and its id still counts as
  // in use.
  waitpid(gone, nullptr, 0);
  // The three names differ in one point each. The first has the id of the ended process and must
  // go; the second has the id of the running parent and must stay; the third has the ended id but
  // a last part of five characters instead of six, so it is not taken for a temporary file and
  // must stay too.
  const std::string stale = ".t.bin.zelkor-" + std::to_string(gone) + "-aB3dE9";
  const std::string live = ".t.bin.zelkor-" + std::to_string(getppid()) + "-aB3dE9";
  const std::string other = ".t.bin.zelkor-" + std::to_string(gone) + "-short";
  for (const std::string& name : {stale, live, other}) writeFile(dir / name, "half");
  // The write runs in a child so that its error text, which reports the removal, can be read
  // afterwards.
  const ChildResult child = runInChild([&] {
    OutputFile out(dir / "t.bin");
    out.write(reinterpret_cast<const uint8_t*>("new"), 3);
    out.commit();
  });
  EXPECT_EQ(child.status, 0) << child.errText;
  EXPECT_NE(child.errText.find("removed " + dir / stale + ", left by an earlier run"), std::string::npos)
      << child.errText;
  std::vector<std::string> kept{other, live, "t.bin"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names(dir.path), kept);
}

}  // namespace

// Every row of the command table keeps the promises of the batch mode. A
// row here for each row there: a new command without one fails the first
// test below.
struct CommandCase {
  const char* row;                // a row's name, and its mode when it has one
  std::vector<std::string> args;  // a run that succeeds: @IN is read, @OUT written
  uint64_t limit = 0;             // the largest input of this run, when lower than the row's
  bool writes = true;             // false: the command line names no file to write
};

const std::vector<CommandCase>& commandCases() {
  // Other file names such as second.bin and half.bin are relative; they resolve in the fixture's
  // directory because runCase changes to it first. Give @IN and @OUT as whole arguments, since
  // runCase does not replace them inside a longer one.
  static const std::vector<CommandCase> cases{
      {"convert", {"convert", "--to", "ihex", "@IN", "@OUT"}},
      {"split", {"split", "@IN", "@OUT", "half.bin"}},
      {"join", {"join", "@IN", "second.bin", "@OUT"}},
      {"solve", {"solve", "--known", "0=4c", "--save-maps", "@OUT", "@IN"}, uint64_t{1} << 30},
      {"solve --blind", {"solve", "--blind", "--cpu", "text", "--save-maps", "@OUT", "@IN"}},
      {"check", {"check", "--merge", "@OUT", "@IN", "second.bin", "third.bin"}},
      // identify's one written file, its index, is kept up to date, never refused.
      {"identify", {"identify", "--set", "second.bin", "@IN"}, 0, false},
      // The workbench asks for its files' names on its screen.
      {"view", {"view", "@IN"}, 0, false},
  };
  return cases;
}

std::string rowName(const CommandRow& row) {
  // The result must equal the row text in commandCases(), for example "solve" without a mode and
  // "solve --blind" with one.
  return row.mode == nullptr ? row.name : std::string(row.name) + " " + row.mode;
}

// Text that the blind solver's text model takes for text, 1 KiB of it.
std::string someText() {
  const std::string line = "Lorem ipsum dolor sit amet, the quick brown fox jumps over the lazy dog. ";
  std::string text;
  while (text.size() < 1024) text += line;
  // The loop overshoots: the line has 73 characters, so 14 copies make 1022 and a fifteenth makes
  // 1095, which is cut back to 1024.
  text.resize(1024);
  return text;
}

struct CommandRun {
  int status = -1;
  std::string err;
  uint64_t grownBy = 0;  // the peak of resident memory over what the child held before the command
};

// Runs the case in a child in dir with @IN and @OUT replaced, standard
// output to outPath.
CommandRun runCase(const TempDir& dir, const CommandCase& c, const std::string& in, const std::string& out,
                   const char* outPath = "/dev/null", bool force = false) {
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(a == "@IN" ? in : a == "@OUT" ? out : a);
  // The flag goes right behind the command's name, ahead of a mode such as --blind and of the file
  // names.
  if (force) args.insert(args.begin() + 1, "-f");
  CommandRun run;
  const ChildResult child = runInChild([&] {
    require(chdir(dir.path.c_str()) == 0, 97);
    require(std::freopen(outPath, "w", stdout) != nullptr, 99);
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not be changed or resized from here
    // until the command has returned.
    for (std::string& a : args) argv.push_back(a.data());
    // The closing null is not counted in the argument count, which is taken from args.
    argv.push_back(nullptr);
    // The peak of resident memory starts again from here (Linux 4.0 on).
    const auto status = [](const char* key) {
      // The file lists one key per line with its value in kB, so the number after the key is
      // multiplied by 1024 to give bytes. A key that is not found gives 0.
      std::ifstream in("/proc/self/status");
      for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::strlen(key))) * 1024;
      return 0ull;
    };
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    // The braces above close the stream, which pushes its write out before this first measurement.
    // Reading the current size only now leaves the test's own memory out of the growth.
    const unsigned long long before = status("VmRSS:");
    const int result = runBatchCommand(static_cast<int>(args.size()), argv.data());
    const unsigned long long peak = status("VmHWM:");
    // The _exit below does not flush stdio, so output still in the buffer would be lost without
    // this.
    std::fflush(stdout);
    // The figure travels to the parent at the end of the error text, on a line of its own. Both
    // sizes are unsigned, so a peak below the starting size is reported as 0 rather than wrapping
    // round to a huge number.
    std::fprintf(stderr, "\ngrown by %llu\n", peak > before ? peak - before : 0);
    _exit(result);
  });
  run.status = child.status;
  // Searching from the end finds the line added last, even if the command printed the same words.
  // If the child ended before printing it, the whole text is kept as the error text and grownBy
  // stays 0.
  const std::size_t mark = child.errText.rfind("\ngrown by ");
  run.err = child.errText.substr(0, mark);
  // The mark is 10 characters long with its line break, so the number starts 10 further on.
  if (mark != std::string::npos) run.grownBy = std::stoull(child.errText.substr(mark + 10));
  return run;
}

// googletest builds a new fixture for each test, so each has its own directory with three inputs.
// The cases within one test share that directory and must clear away what would disturb the next.
struct CommandTable : ::testing::Test {
  TempDir dir;
  void SetUp() override {
    writeFile(dir / "in.bin", someText());
    writeFile(dir / "second.bin", someText());
    writeFile(dir / "third.bin", someText());
  }
};

TEST_F(CommandTable, EveryRowHasACase) {
  for (const CommandRow& row : commandTable()) {
    // rowName returns a std::string, so this compares the text of the names, not the addresses of
    // two literals.
    const bool covered = std::any_of(commandCases().begin(), commandCases().end(),
                                     [&](const CommandCase& c) { return c.row == rowName(row); });
    EXPECT_TRUE(covered) << rowName(row) << " has no row in commandCases()";
  }
}

// Writes to /dev/full fail for lack of space. As standard output is buffered, a short help text
// may fail only when flushed, so a command has to check the flush before it reports success.
TEST_F(CommandTable, HelpThatCannotBeWrittenIsStatus1) {
  for (const CommandCase& c : commandCases()) {
    CommandCase help{c.row, {c.args[0], "--help"}};
    // A mode with a help text of its own is reached only if its switch is on the command line, so
    // it is put between the command and --help.
    if (std::string(c.row).find("--blind") != std::string::npos) help.args.insert(help.args.begin() + 1, "--blind");
    const CommandRun run = runCase(dir, help, "in.bin", "out.bin", "/dev/full");
    EXPECT_EQ(run.status, 1) << c.row << ": " << run.err;
    EXPECT_NE(run.err.find("cannot write standard output: No space left on device"), std::string::npos)
        << c.row << ": " << run.err;
  }
}

TEST_F(CommandTable, AnOutputThatNamesAnInputIsWrongUsage) {
  for (const CommandCase& c : commandCases()) {
    if (!c.writes) continue;
    // Force is on so that the refusal can come only from the clash of roles and not from the rule
    // about existing files.
    const CommandRun run = runCase(dir, c, "in.bin", "in.bin", "/dev/null", true);
    EXPECT_EQ(run.status, 2) << c.row << ": " << run.err;
    EXPECT_NE(run.err.find("give each role a file of its own"), std::string::npos) << c.row << ": " << run.err;
    EXPECT_EQ(readFile(dir / "in.bin"), someText()) << c.row;
  }
}

TEST_F(CommandTable, AnExistingFileIsReplacedOnlyWithForce) {
  for (const CommandCase& c : commandCases()) {
    if (!c.writes) continue;
    writeFile(dir / "out.bin", "old");
    const CommandRun refused = runCase(dir, c, "in.bin", "out.bin");
    EXPECT_EQ(refused.status, 2) << c.row << ": " << refused.err;
    EXPECT_NE(refused.err.find("out.bin exists; give -f to replace it"), std::string::npos)
        << c.row << ": " << refused.err;
    // The refusal must come before the old content is touched.
    EXPECT_EQ(readFile(dir / "out.bin"), "old") << c.row;

    const CommandRun forced = runCase(dir, c, "in.bin", "out.bin", "/dev/null", true);
    EXPECT_EQ(forced.status, 0) << c.row << ": " << forced.err;
    EXPECT_NE(readFile(dir / "out.bin"), "old") << c.row;
    std::filesystem::remove(dir / "out.bin");
    // The split case also writes half.bin. Removing a file that is not there is no error, so the
    // same line serves the other cases.
    std::filesystem::remove(dir / "half.bin");
  }
}

// AddressSanitizer keeps a byte of its own for every eight it watches.
#ifdef __SANITIZE_ADDRESS__
constexpr uint64_t sanitizerShadow = 8;
#else
// Dividing a limit by the largest 64-bit number gives 0, so without the sanitizer the shadow adds
// nothing to the bound below.
constexpr uint64_t sanitizerShadow = UINT64_MAX;
#endif

// /dev/zero has no end: each command gives it up at its limit, having held
// no more than that (and a few MiB of its own).
TEST_F(CommandTable, AnEndlessInputIsGivenUpAtTheCommandsLimit) {
  // The loop goes over the command table and not over the cases, because the input limit is kept
  // in the table's rows.
  for (const CommandRow& row : commandTable()) {
    const auto c = std::find_if(commandCases().begin(), commandCases().end(),
                                [&](const CommandCase& k) { return k.row == rowName(row); });
    if (c == commandCases().end()) continue;  // EveryRowHasACase says so
    const CommandRun run = runCase(dir, *c, "/dev/zero", "out.bin");
    EXPECT_EQ(run.status, 2) << c->row << ": " << run.err;
    EXPECT_NE(run.err.find("/dev/zero"), std::string::npos) << c->row << ": " << run.err;
    // A case's own limit comes before the row's. For a limit of 1 GiB the growth may reach 1024 +
    // 32 = 1056 MiB, or 1024 + 128 + 32 = 1184 MiB with the sanitizer's shadow.
    const uint64_t limit = c->limit != 0 ? c->limit : row.inputLimit;
    // The fixed slack covers the process's own tables and the sanitizer's
    // bookkeeping, which grew past 16 MiB on a loaded machine.
    EXPECT_LE(run.grownBy, limit + limit / sanitizerShadow + (uint64_t{32} << 20)) << c->row << ": " << run.err;
    // The lower bound guards the measurement itself: if the status file could not be read, the
    // growth would be 0 and the upper bound would pass without proving anything.
    EXPECT_GE(run.grownBy, limit) << c->row << ": the measure does not see the input held";
    EXPECT_FALSE(fileExists(dir / "out.bin")) << c->row;
  }
}

// JSON text must be UTF-8. The escape character is valid there and comes back unchanged, so that
// name needs no second field. The lone byte e9 is not valid, so it is shown as U+FFFD and the
// exact name is given in hex beside it, where it appears as "e9".
TEST(CheckJson, NamesAreTheFilesOwnNames) {
  TempDir dir;
  const std::string escape = "red\x1b[31m.bin", latin1 = "caf\xe9.bin";
  writeFile(dir / escape, countingBytes(256));
  writeFile(dir / latin1, countingBytes(256));
  const CommandResult r = runCommandInChild(dir.path, checkCommand, "check", {"--json", escape, latin1});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["files"][0]["name"], escape);
  EXPECT_FALSE(j["files"][0].contains("name_bytes"));
  EXPECT_EQ(j["files"][1]["name"], "caf\xef\xbf\xbd.bin");
  EXPECT_EQ(j["files"][1]["name_bytes"], "636166e92e62696e");
  // The comparisons name their two files by the same rule, with the bytes under a key that ends in
  // _bytes.
  EXPECT_EQ(j["comparisons"][0]["a"], escape);
  EXPECT_EQ(j["comparisons"][0]["b_bytes"], "636166e92e62696e");
}

// A suffix K, M or G counts only when sizes are allowed, and it also works after hex: 0x10K is 16
// * 1024. Overflow is caught in both places: 18446744073709551616 is 2^64 and does not fit by
// itself, while 17179869184 is 2^34 and fits until G multiplies it by 2^30.
TEST(Options, NumbersAddressesAndSizes) {
  struct Case {
    const char* text;
    bool sizes;
    bool good;
    uint64_t value;
  };
  for (const Case& c : std::vector<Case>{{"65536", false, true, 65536},
                                         {"0x8000", false, true, 0x8000},
                                         {"0XfF", false, true, 255},
                                         {"64K", true, true, 65536},
                                         {"1m", true, true, 1 << 20},
                                         {"1G", true, true, uint64_t{1} << 30},
                                         {"0x10K", true, true, 16 * 1024},
                                         {"64K", false, false, 0},
                                         {"12Q", true, false, 0},
                                         {"0x", false, false, 0},
                                         {"1a", false, false, 0},
                                         {"", false, false, 0},
                                         {"18446744073709551616", false, false, 0},
                                         {"17179869184G", true, false, 0}}) {
    uint64_t value = 0;
    EXPECT_EQ(parseAddressText(c.text, value, c.sizes), c.good) << c.text;
    // The value is compared only after success, so what a failed parse leaves in it is not fixed
    // by this test.
    if (c.good) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}
