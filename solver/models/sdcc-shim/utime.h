/* Stand-in for a host's utime.h (build_models.py). */
#ifndef SHIM_UTIME_H
#define SHIM_UTIME_H
#include <time.h>
struct utimbuf { time_t actime, modtime; };
int utime(const char *, const struct utimbuf *);
#endif
