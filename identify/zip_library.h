#pragma once
// libzip, loaded the first time a zip archive is read. Debian ships libzip
// only as a shared library, and it brings libcrypto with it: linked at start,
// the two made every command of zelkor, the smallest convert included, take
// about three times as long to start, for archives that only identify reads.

#include <zip.h>

#include <string>

struct ZipLibrary {
  zip_t* (*open)(const char*, int, int*);
  void (*discard)(zip_t*);
  zip_int64_t (*getNumEntries)(zip_t*, zip_flags_t);
  void (*statInit)(zip_stat_t*);
  int (*stat)(zip_t*, const char*, zip_flags_t, zip_stat_t*);
  int (*statIndex)(zip_t*, zip_uint64_t, zip_flags_t, zip_stat_t*);
  zip_file_t* (*fopen)(zip_t*, const char*, zip_flags_t);
  zip_file_t* (*fopenIndex)(zip_t*, zip_uint64_t, zip_flags_t);
  zip_int64_t (*fread)(zip_file_t*, void*, zip_uint64_t);
  int (*fclose)(zip_file_t*);
  const char* (*strerror)(zip_t*);
  const char* (*fileStrerror)(zip_file_t*);
  void (*errorInitWithCode)(zip_error_t*, int);
  const char* (*errorStrerror)(zip_error_t*);
  void (*errorFini)(zip_error_t*);
};

// The library, or nullptr with reason saying why it cannot be had (libzip4
// not installed).
const ZipLibrary* zipLibrary(std::string& reason);
