#pragma once
// The three stages; each reads the state, opens its input and output by the
// chaining rule, converts the whole input and closes both files.
void roundingStage();
void dataPermStage();
// The address stage reports before every byte; without a sink, to the
// progress window.
void addressPermStage();
struct ProgressSink;
void addressPermStageWith(ProgressSink& progress);
