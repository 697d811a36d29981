#include "batch/file_roles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "batch/command_run.h"
#include "batch/output_file.h"
#include "files/run_files.h"

namespace {

struct Where {
  bool exists = false;
  bool device = false;  // a character device: never a collision
  dev_t dev = 0;
  ino_t ino = 0;
  std::string path;  // where a file not yet made would be
};

Where whereIs(const FileRole& r) {
  Where w;
  struct stat st {};
  int got;
  if (r.name == "-") {
    got = fstat(r.use == FileUse::reads ? STDIN_FILENO : STDOUT_FILENO, &st);
  } else {
    got = stat(r.name.c_str(), &st);
    if (got != 0) {
      // Not made yet (or a dangling link): where the writer would make it.
      std::string resolved;
      if (resolveLinks(r.name, resolved) != 0) resolved = r.name;
      std::error_code ec;
      const std::filesystem::path absolute = std::filesystem::absolute(resolved, ec);
      const std::filesystem::path normal = ec ? std::filesystem::path(resolved)
                                              : std::filesystem::weakly_canonical(absolute, ec).lexically_normal();
      w.path = ec ? resolved : normal.string();
    }
  }
  if (got == 0) {
    w.exists = true;
    w.device = S_ISCHR(st.st_mode);
    w.dev = st.st_dev;
    w.ino = st.st_ino;
  }
  return w;
}

std::string shown(const FileRole& r) {
  return r.use == FileUse::reads ? inputDisplayName(r.name) : outputDisplayName(r.name);
}

}  // namespace

void checkFileRoles(const std::vector<FileRole>& roles) {
  std::vector<Where> places;
  places.reserve(roles.size());
  for (const FileRole& r : roles) places.push_back(whereIs(r));
  for (std::size_t k = 0; k < roles.size(); ++k) {
    for (std::size_t i = 0; i < k; ++i) {
      const FileRole& a = roles[i];
      const FileRole& b = roles[k];
      const bool sameStream = a.name == "-" && b.name == "-" && a.use == b.use;
      if (sameStream) {
        const char* stream = a.use == FileUse::reads ? "standard input" : "standard output";
        throw UsageError{std::string(stream) + " can serve one role only, but the " + a.role + " and the " + b.role +
                         " both name it; give one of them a file"};
      }
      const Where& x = places[i];
      const Where& y = places[k];
      bool same = false;
      if (x.exists && y.exists)
        same = !x.device && !y.device && x.dev == y.dev && x.ino == y.ino;
      else if (!x.exists && !y.exists)
        same = !x.path.empty() && x.path == y.path;
      if (same)
        throw UsageError{"the " + b.role + " " + shown(b) + " is the " + a.role + " " + shown(a) +
                         "; give each role a file of its own"};
    }
  }
}

void requireFileName(const char* option, std::size_t count, const std::string& name) {
  if (count != 0 && name.empty())
    throw UsageError{std::string(option) + " needs a file name (\"-\" for a standard stream), not an empty one"};
}
