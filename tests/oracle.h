#pragma once
// The tests' oracle of a wiring: engine/wiring.h's definition written out the
// plain way, one bit and one address at a time, with none of the engine's
// tables or the solvers' forms, so that each of those can be checked against it.

#include <cstdint>
#include <vector>

#include "engine/engine.h"

namespace oracle {

// Bit w-1-k of the result is bit list[k] of value, for a list of w entries:
// a word through a data map, or an output address j to p(j) through an
// address map.
uint32_t throughList(uint32_t value, const std::vector<int>& list);

// The source word that output word j is read from: p(j) XOR the address key
// (j XOR the key without an address map).
uint32_t sourceAddressOf(const ConversionSettings& wiring, uint32_t j);

// The dump of a board wired so, which the wiring turns back into good: good
// word j is found at source word sourceAddressOf(j), XORed with the data key
// and carried back through the data map (its bit w-1-k in source bit
// dataMap[k]). Words of 8 or 16 lines in the settings' byte order.
std::vector<uint8_t> scramble(const std::vector<uint8_t>& good, const ConversionSettings& wiring);

}  // namespace oracle
