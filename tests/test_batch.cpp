#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "batch/map_list.h"
#include "batch/output_file.h"
#include "batch/settings_file.h"
#include "tests/support.h"

namespace {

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
    EXPECT_EQ(parseMapList(formatMapList(c.map), map, error), true);
    EXPECT_EQ(map, c.map) << "formatted " << formatMapList(c.map);
  }
}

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
    EXPECT_EQ(contents.roundBits.value_or(0), s.roundBits) << text;
    EXPECT_EQ(contents.dataLines.value_or(8), s.dataLines) << text;
    EXPECT_EQ(contents.bigEndian.value_or(false), s.bigEndian) << text;
    EXPECT_EQ(contents.dataMap.has_value(), s.dataStage) << text;
    EXPECT_EQ(contents.dataMap.value_or(std::vector<int>{}), s.dataMap) << text;
    EXPECT_EQ(contents.addressMap.has_value(), s.addressStage) << text;
    EXPECT_EQ(contents.addressMap.value_or(std::vector<int>{}), s.addressMap) << text;
    EXPECT_EQ(contents.dataXor.value_or(0), s.dataXor) << text;
    EXPECT_EQ(contents.addressXor.value_or(0), s.addressXor) << text;
  }
}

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
    if (c.good) EXPECT_EQ(value, c.value) << c.text;
    else EXPECT_FALSE(error.empty()) << c.text;
  }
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

  const std::string failed = writeSettingsFile(dir / "nowhere/board.toml", s);
  EXPECT_NE(failed.find("cannot write"), std::string::npos) << failed;
  EXPECT_NE(failed.find("No such file or directory"), std::string::npos) << failed;
  EXPECT_FALSE(loadSettingsFile(dir / "missing.toml", contents, error));
  EXPECT_EQ(error.rfind("cannot read", 0), 0u) << error;
}

// Every name in the directory.
std::vector<std::string> names(const std::string& path) {
  std::vector<std::string> all;
  for (const auto& entry : std::filesystem::directory_iterator(path)) all.push_back(entry.path().filename().string());
  std::sort(all.begin(), all.end());
  return all;
}

TEST(OutputFileTest, ReplacesOnlyOnCommitAndKeepsTheMode) {
  TempDir dir;
  writeFile(dir / "t.bin", "old");
  chmod((dir / "t.bin").c_str(), 0640);
  {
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
  EXPECT_EQ(readFile(dir / "t.bin"), "new");
  struct stat st {};
  ASSERT_EQ(stat((dir / "t.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(names(dir.path), std::vector<std::string>{"t.bin"});
}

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
  EXPECT_EQ(names(dir / "real"), std::vector<std::string>{"t.bin"});
}

TEST(OutputFileTest, NamesTheFileAndTheReasonOnFailure) {
  TempDir dir;
  std::filesystem::create_directory(dir / "sub");
  struct Case {
    std::string path;
    const char* reason;
  };
  for (const Case& c : std::vector<Case>{{dir / "missing/t.bin", "No such file or directory"},
                                         {dir / "sub", "Is a directory"}}) {
    try {
      OutputFile out(c.path);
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
    EXPECT_NE(std::string(e.what()).find("cannot read " + dir / "missing.bin"), std::string::npos) << e.what();
  }
}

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
  EXPECT_FALSE(sameFile(source.identity(), outputIdentity(dir / "new.bin")));
}

}  // namespace
