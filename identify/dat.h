#pragma once
// DATs: the XML lists of ROMs by name, size, CRC32 and SHA-1 that sets are
// checked against. Three forms are read: the datafile of collection managers
// (<datafile><game|machine><rom>), an emulator's machine list
// (<mame><machine><rom>) and its software lists
// (<softwarelist><software><part><dataarea><rom>).

#include <string>
#include <vector>

#include "identify/sets.h"

// Adds the DAT's ROMs as members without content. False, with the problem
// (the file and line where the XML stops being well-formed), when it could
// not be read; a well-formed file with no ROM entries is a problem too.
bool readDat(const std::string& path, const std::string& shown, SetFile& out, std::vector<SetProblem>& problems);
