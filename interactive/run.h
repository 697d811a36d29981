#pragma once
// Main menu item 6: the conversion run and its chaining of the stages.
void runConversion();
