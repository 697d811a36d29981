/* Stand-in for a host's fcntl.h (build_models.py). */
#ifndef SHIM_FCNTL_H
#define SHIM_FCNTL_H
#include <sys/types.h>
#define O_RDONLY 0
#define O_WRONLY 1
#define O_RDWR 2
/* From here on each nonzero flag is one octal bit clear of the access mode, so they combine with
   |. */
#define O_CREAT 0100
#define O_EXCL 0200
#define O_TRUNC 01000
#define O_APPEND 02000
/* Zero, so or-ing it in changes nothing. */
#define O_BINARY 0
int open(const char *, int, ...);
int creat(const char *, mode_t);
#endif
