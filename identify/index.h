#pragma once
// Reading the sets, once for a run or through an index: an SQLite file that
// keeps every set file's members by the file's path, size and modification
// time, so that later runs read again only what changed, and that answers
// the lookups from its tables without holding the sets in memory. The index is
// written as a new file beside itself and renamed over it when complete, so
// that it is never left half-written; a lock file beside it keeps two runs
// from writing it at once.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "identify/lookup.h"
#include "identify/sets.h"

// Every file of the sets, read now (an index file among them, its lock and
// its new file left out).
Catalog readSets(const std::vector<std::string>& setPaths, const std::string& indexPath = "");

struct IndexResult {
  // With the index: source answers the lookups and catalog holds only the
  // problems. Without (it could not be read or written, a problem says why):
  // the catalog holds the sets read for this run.
  Catalog catalog;
  std::unique_ptr<MemberSource> source;
  bool indexUsed = false;
  std::size_t filesRead = 0;    // set files read this run
  std::size_t filesKept = 0;    // set files taken from the index unchanged
};

// The sets through the index at indexPath (made when missing). Without set
// paths, the sets the index was last built from. A file at indexPath that
// is not an index of this version is a problem and left as it is, and the
// sets are read for this run only. note is told when the run waits for the
// lock of another one.
IndexResult readSetsIndexed(const std::string& indexPath, const std::vector<std::string>& setPaths,
                            const std::function<void(const std::string&)>& note);

// What the index's meta table holds as its version.
inline constexpr const char* indexVersion = "zelkor identify index 2";
