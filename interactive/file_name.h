#pragma once
// The open and save windows with their one-line name editor.
void editSourceName();
void editTargetName();
