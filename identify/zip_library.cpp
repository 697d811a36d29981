/*
 * Loads libzip with dlopen at the first call of zipLibrary and fills a table of function pointers
 * that the callers use in place of linked functions. The outcome, good or bad, is kept for the
 * life of the process, so a library installed later is not noticed until a restart.
 */
#include "identify/zip_library.h"

#include <dlfcn.h>

namespace {

// F is deduced from the table's field, so nothing checks that the symbol really has that
// signature.
template <class F>
bool bind(void* handle, const char* name, F& into) {
  into = reinterpret_cast<F>(dlsym(handle, name));
  return into != nullptr;
}

struct Loaded {
  ZipLibrary library{};
  std::string reason;
  bool ok = false;
  Loaded() {
    void* handle = nullptr;
    // The first name that loads wins; if none does, dlerror tells of the last one tried.
    for (const char* name : {"libzip.so.4", "libzip.so.5", "libzip.so"})
      if ((handle = dlopen(name, RTLD_NOW | RTLD_LOCAL)) != nullptr) break;
    if (handle == nullptr) {
      reason = std::string("libzip cannot be loaded (install the Debian package libzip4): ") + dlerror();
      return;
    }
    ZipLibrary& z = library;
    // && stops at the first missing symbol, so dlerror below names that one.
    ok = bind(handle, "zip_open", z.open) && bind(handle, "zip_discard", z.discard) &&
         bind(handle, "zip_get_num_entries", z.getNumEntries) && bind(handle, "zip_stat_init", z.statInit) &&
         bind(handle, "zip_stat", z.stat) && bind(handle, "zip_stat_index", z.statIndex) &&
         bind(handle, "zip_fopen", z.fopen) && bind(handle, "zip_fopen_index", z.fopenIndex) &&
         bind(handle, "zip_fread", z.fread) && bind(handle, "zip_fclose", z.fclose) &&
         bind(handle, "zip_strerror", z.strerror) && bind(handle, "zip_file_strerror", z.fileStrerror) &&
         bind(handle, "zip_error_init_with_code", z.errorInitWithCode) &&
         bind(handle, "zip_error_strerror", z.errorStrerror) && bind(handle, "zip_error_fini", z.errorFini);
    if (!ok) reason = std::string("libzip lacks a function zelkor needs: ") + dlerror();
  }
};

}  // namespace

const ZipLibrary* zipLibrary(std::string& reason) {
  static const Loaded loaded;  // once, and safely from any thread
  if (!loaded.ok) {
    reason = loaded.reason;
    return nullptr;
  }
  return &loaded.library;
}
