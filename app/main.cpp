/*
 * Starts the console, then hands control to the menu loop.
 */
#include "app/menu.h"
#include "console/terminal.h"

int main() {
  startConsole();
  mainMenuLoop();
}
