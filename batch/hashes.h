#pragma once
// The checksums live in the engine, whose floor the set lookups of identify/
// stand on too; the commands include them from here as before.
#include "engine/hashes.h"
