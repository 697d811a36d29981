#pragma once
// The checksums moved down to the engine, where the set lookups use them too.
#include "engine/hashes.h"
