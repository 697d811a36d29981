/* Stand-in for a host's sys/types.h (build_models.py). */
#ifndef SHIM_SYS_TYPES_H
#define SHIM_SYS_TYPES_H
#include <stddef.h>
typedef long off_t;
typedef int ssize_t;
typedef unsigned int mode_t;
typedef int pid_t;
typedef unsigned int uid_t;
typedef unsigned int gid_t;
#include <sys/select.h> /* as a host's does */
#endif
