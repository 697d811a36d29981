#include "interactive/main_screen.h"

#include <string>

#include "console/console.h"
#include "console/primitives.h"
#include "interactive/menu_rows.h"
#include "interactive/message_line.h"
#include "interactive/program_state.h"
#include "interactive/texts.h"

namespace {

// Room for each name in the status bar: the source name must stop short of
// the target label at column 33, and the target name short of column 80,
// where a write on the last row would scroll the whole screen.
constexpr std::size_t sourceNameRoom = 15;  // columns 17 to 31
constexpr std::size_t targetNameRoom = 30;  // columns 50 to 79

// A name as it can stand in the status bar: the bytes that the console treats
// as commands (bell, backspace, line feed, carriage return) shown as "?", and
// a name longer than its room cut at the front, where "..." marks the cut, so
// that its end with the extension stays visible.
std::string fitName(std::string name, std::size_t room) {
  for (char& ch : name)
    if (ch == 7 || ch == 8 || ch == 10 || ch == 13) ch = '?';
  if (name.size() <= room) return name;
  return "..." + name.substr(name.size() - (room - 3));
}

void writeFileName(int column, const std::string& name, std::size_t room) {
  moveCursor(column, 25);
  if (name.empty())
    writeText(texts::noFile);
  else
    writeText(fitName(baseName(name), room));
}

}  // namespace

std::string baseName(std::string_view path) {
  const std::size_t cut = path.find_last_of("\\/");
  if (cut == std::string_view::npos) return std::string(path);
  return std::string(path.substr(cut + 1));
}

void drawMainScreen() {
  hideCursor();
  setBackColor(3);
  clearScreen();
  drawShadow(28, 19, 53, 9);

  setTextColor(14);
  const std::string_view title[] = {texts::title1, texts::title2, texts::title3, texts::title4,
                                    texts::title5};
  for (int row = 0; row < 5; ++row) {
    moveCursor(10, 2 + row);
    writeText(title[row]);
  }

  setBackColor(1);
  setTextColor(15);
  moveCursor(26, 8);
  writeText(texts::menuTop);
  for (int y = 9; y <= 17; ++y) {
    moveCursor(26, y);
    writeText(texts::menuSide);
  }
  moveCursor(26, 18);
  writeText(texts::menuBottom);
  moveCursor(26, 11);
  writeText(texts::menuSeparator);
  moveCursor(26, 16);
  writeText(texts::menuSeparator);

  paintMenuRows();  // leaves black on light grey for the status bar

  moveCursor(2, 25);
  insertLine();
  writeText(texts::sourceLabel);
  moveCursor(33, 25);
  writeText(texts::targetLabel);
  writeFileName(17, state.sourceName, sourceNameRoom);
  writeFileName(50, state.targetName, targetNameRoom);
  paintMessage();
}
