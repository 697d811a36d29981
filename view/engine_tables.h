#pragma once
// The one place the workbench reaches into the engine's tables: the data
// table of a map and the address function p(j). Everything else in view/
// goes through these names, so that the tables can move in the engine
// without the workbench changing.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/engine.h"

namespace viewtables {

using ByteTable = ::ByteTable;
using WordTables = ::WordTables;

// Output byte of an 8-line data map, D7 first.
inline ByteTable dataTable(std::span<const int> map) { return dataLineTable(map); }
// The two stream bytes of a 16-bit word through a 16-line map.
inline WordTables wordTables(std::span<const int> map, bool bigEndian) { return ::wordTables(map, bigEndian); }
// p(2^i) for every output address line i.
inline std::vector<uint32_t> singleLineSources(std::span<const int> map) { return addressSource(map).single; }
// n of an image of this many bytes, when it has 2^n words.
inline std::optional<int> addressBits(uint64_t bytes, int dataLines) { return addressBitsOf(bytes, dataLines); }

}  // namespace viewtables
