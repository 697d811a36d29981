#pragma once
// The conversion's progress window, and the progress sink that the address
// stage reports to: before byte j it shows the per cent done and j.

#include "engine/engine.h"

void drawProgressWindow();
// The interactive run's sink; it writes into the window drawn above.
ProgressSink& progressWindow();
