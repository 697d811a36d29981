/* Stand-in for a host's sys/stat.h (build_models.py). */
#ifndef SHIM_SYS_STAT_H
#define SHIM_SYS_STAT_H
#include <sys/types.h>
#include <time.h>
struct stat {
  mode_t st_mode;
  off_t st_size;
  time_t st_mtime, st_atime, st_ctime;
  uid_t st_uid;
  gid_t st_gid;
};
/* Masks the file type out of st_mode, leaving the permission bits aside: 0100644 & S_IFMT is
   0100000, so S_ISREG holds and S_ISDIR does not. */
#define S_IFMT 0170000
#define S_IFREG 0100000
#define S_IFDIR 0040000
#define S_ISREG(m) (((m) & S_IFMT) == S_IFREG)
#define S_ISDIR(m) (((m) & S_IFMT) == S_IFDIR)
int stat(const char *, struct stat *);
int fstat(int, struct stat *);
int chmod(const char *, mode_t);
int mkdir(const char *, mode_t);
#endif
