/* Stand-in for a host's sys/time.h (build_models.py). */
#ifndef SHIM_SYS_TIME_H
#define SHIM_SYS_TIME_H
#include <time.h>
struct timeval { long tv_sec, tv_usec; };
int gettimeofday(struct timeval *, void *);
int utimes(const char *, const struct timeval[2]);
#endif
