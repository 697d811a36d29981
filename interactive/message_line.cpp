#include "interactive/message_line.h"

#include <string>

#include "console/console.h"

namespace {

constexpr int messageRow = 23;
constexpr std::size_t maxMessageLength = 76;

std::string shown;

void paintRow(std::string_view text) {
  setBackColor(3);
  setTextColor(15);
  moveCursor(1, messageRow);
  // The whole row in cyan first, so that a shorter message leaves nothing of a longer one.
  writeText(std::string(screenColumns, ' '));
  if (text.empty()) return;
  moveCursor(1 + static_cast<int>((screenColumns - text.size()) / 2), messageRow);
  writeText(text);
}

}  // namespace

void showMessage(std::string_view text) {
  shown = std::string(text.substr(0, maxMessageLength));
  paintRow(shown);
}

void clearMessage() {
  if (shown.empty()) return;
  shown.clear();
  paintRow("");
}

void paintMessage() {
  if (!shown.empty()) paintRow(shown);
}

bool messageShowing() { return !shown.empty(); }
