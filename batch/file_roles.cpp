/*
 * Rejects unusable file arguments of a run by throwing UsageError. checkFileRoles compares the
 * roles pair by pair, refuseExistingTargets looks up the written ones, and requireFileName catches
 * an empty option value. The first two rely on identityOf, so their answer holds for the file
 * system at the moment of the call.
 */
#include "batch/file_roles.h"

#include "batch/command_run.h"
#include "batch/output_file.h"

namespace {

std::string shown(const FileRole& r) {
  return r.use == FileUse::reads ? inputDisplayName(r.name) : outputDisplayName(r.name);
}

}  // namespace

void checkFileRoles(const std::vector<FileRole>& roles) {
  std::vector<FileIdentity> places;
  places.reserve(roles.size());
  // Looked up once per role and kept in step with roles: places[i] belongs to roles[i] in the pair
  // loop.
  for (const FileRole& r : roles) places.push_back(identityOf(r.name, r.use));
  for (std::size_t k = 0; k < roles.size(); ++k) {
    for (std::size_t i = 0; i < k; ++i) {
      const FileRole& a = roles[i];
      const FileRole& b = roles[k];
      // Tested ahead of sameFile, which never matches character devices: two inputs on one
      // terminal would otherwise pass.
      if (a.name == "-" && b.name == "-" && a.use == b.use) {
        const char* stream = a.use == FileUse::reads ? "standard input" : "standard output";
        throw UsageError{std::string(stream) + " can serve one role only, but the " + a.role + " and the " + b.role +
                         " both name it; give one of them a file"};
      }
      if (sameFile(places[i], places[k]))
        throw UsageError{"the " + b.role + " " + shown(b) + " is the " + a.role + " " + shown(a) +
                         "; give each role a file of its own"};
    }
  }
}

void refuseExistingTargets(const std::vector<FileRole>& roles, bool force) {
  if (force) return;
  for (const FileRole& r : roles) {
    if (r.use != FileUse::writes || r.name == "-") continue;
    if (const FileIdentity id = identityOf(r.name, r.use); id.exists && id.regular)
      throw UsageError{outputDisplayName(r.name) + " exists; give -f to replace it"};
  }
}

void requireFileName(const char* option, std::size_t count, const std::string& name) {
  if (count != 0 && name.empty())
    throw UsageError{std::string(option) + " needs a file name (\"-\" for a standard stream), not an empty one"};
}
