// The place a runtime error names must lead to one call site: every fixed
// place of the program is different from every other, and each is used by
// exactly one call.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(CodePlaces, EachIsUniqueAndNamesOneCallSite) {
  const std::regex definition(R"(constexpr CodePlace (\w+)\{0x([0-9A-Fa-f]{4}), 0x([0-9A-Fa-f]{4})\})");
  std::map<std::string, std::string> owner;  // "SSSS:OOOO" -> file and name
  int places = 0;
  for (const char* room : {"interactive", "console", "engine", "solver", "files", "batch"}) {
    const fs::path dir = fs::path(ZELKOR_SOURCE_DIR) / room;
    if (!fs::exists(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().extension() != ".cpp") continue;
      const std::string text = contents(entry.path());
      for (auto it = std::sregex_iterator(text.begin(), text.end(), definition); it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[1];
        const std::string where = entry.path().filename().string() + " " + name;
        const std::string place = (*it)[2].str() + ":" + (*it)[3].str();
        ++places;
        const auto [previous, fresh] = owner.emplace(place, where);
        EXPECT_TRUE(fresh) << place << " is both " << previous->second << " and " << where;
        const std::regex use("\\b" + name + "\\b");
        const auto uses = std::distance(std::sregex_iterator(text.begin(), text.end(), use), std::sregex_iterator());
        EXPECT_EQ(uses, 2) << where << " must be defined once and used by one call";
      }
    }
  }
  EXPECT_GT(places, 30);
}

}  // namespace
