/* Stand-in for a host's sys/select.h (build_models.py). */
#ifndef SHIM_SYS_SELECT_H
#define SHIM_SYS_SELECT_H
#include <sys/time.h>
/* Eight bytes of eight bits give the 64 descriptors of FD_SETSIZE; descriptor 10 is bit 2 of byte
   1. */
typedef struct { unsigned char bits[8]; } fd_set;
#define FD_SETSIZE 64
/* Expands to memset, so the file using it needs string.h. */
#define FD_ZERO(s) memset((s), 0, sizeof(fd_set))
/* No range check: d must lie in 0 to 63. */
#define FD_SET(d, s) ((s)->bits[(d) / 8] |= 1 << ((d) % 8))
#define FD_ISSET(d, s) (((s)->bits[(d) / 8] >> ((d) % 8)) & 1)
int select(int, fd_set *, fd_set *, fd_set *, struct timeval *);
#endif
