#include "interactive/file_name.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "console/console.h"
#include "console/primitives.h"
#include "interactive/main_screen.h"
#include "interactive/program_state.h"
#include "interactive/texts.h"

namespace {

constexpr uint8_t keyEnter = 13;
constexpr uint8_t keyEsc = 27;
constexpr uint8_t keyBackspace = 8;

constexpr int windowLeft = 14;
constexpr int fieldLeft = 16;
constexpr int fieldWidth = 50;
constexpr int textLeft = 17;
// Two cells short of the field, so the cursor after a full name stays inside it.
constexpr std::size_t maxNameLength = 48;

// Paints one of the two windows with its top row at top and edits name in its
// field. True on Enter, with name replaced by the text; false on Esc, with
// name untouched.
bool editName(int top, std::string_view title, std::string_view dimmedMenuRow,
              std::string& name) {
  showCursor();
  drawShadow(windowLeft + 2, top + 5, windowLeft + 54, top + 1);

  setTextColor(15);
  setBackColor(1);
  moveCursor(windowLeft, top);
  writeText(title);
  for (int y = top + 1; y <= top + 3; ++y) {
    moveCursor(windowLeft, y);
    writeText(texts::windowBody);
  }
  moveCursor(windowLeft, top + 4);
  writeText(texts::windowBottom);

  // The shadow's bar crosses the main menu's frame; put that row back dimmed,
  // as if the menu lay under the shadow.
  setTextColor(8);
  setBackColor(0);
  moveCursor(26, top + 5);
  writeText(dimmedMenuRow);

  const int field = top + 2;
  setBackColor(3);
  moveCursor(fieldLeft, field);
  writeText(std::string(fieldWidth, ' '));

  std::string text = name;
  moveCursor(textLeft, field);
  writeText(text);
  uint8_t nextColumn = static_cast<uint8_t>(textLeft + text.size());

  for (;;) {
    const uint8_t key = readKey();
    if (key == keyEnter) {
      name = text.substr(0, maxStringLength);
      return true;
    }
    if (key == keyEsc) return false;
    if (key == keyBackspace) {
      if (!text.empty()) {
        moveCursor(nextColumn - 1, field);
        writeChar(' ');
        moveCursor(nextColumn - 1, field);
        --nextColumn;
        text.pop_back();
      }
    } else if (text.size() < maxNameLength) {
      // Every other byte is part of the name, both bytes of an extended key too.
      moveCursor(nextColumn, field);
      writeChar(key);
      ++nextColumn;
      text += static_cast<char>(key);
    }
  }
}

}  // namespace

void editSourceName() {
  if (editName(10, texts::openTop, texts::openDimmedMenuRow, state.sourceName))
    state.sourceChosen = true;
}

void editTargetName() {
  editName(11, texts::saveTop, texts::saveDimmedMenuRow, state.targetName);
  drawMainScreen();
}
