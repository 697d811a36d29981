#pragma once
// Main menu item 3: the stage switches and the rounding mode.
void parametersDialog();
// The four rows of the dialog (paintItems panel 2, which calls paintParameterItems).
void paintParameterItems();
