/* What a hosted C library's errno.h adds to sdcc's (build_models.py). */
#ifndef SHIM_ERRNO_H
#define SHIM_ERRNO_H
#include_next <errno.h>
#define ENOENT 2
#define EINTR 4
#define EIO 5
#define EBADF 9
#define EAGAIN 11
#define ENOMEM 12
#define EACCES 13
#define EEXIST 17
#define EINVAL 22
#define ENOSPC 28
#endif
