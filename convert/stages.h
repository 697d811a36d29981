#pragma once
// The three stages; each reads the state, opens its input and output by the
// chaining rule, converts the whole input and closes both files.
void roundingStage();
void dataPermStage();
void addressPermStage();
