/* Stand-in for a host's unistd.h (build_models.py). */
#ifndef SHIM_UNISTD_H
#define SHIM_UNISTD_H
#include <sys/types.h>
#define STDIN_FILENO 0
#define STDOUT_FILENO 1
#define STDERR_FILENO 2
/* The result is signed so that -1 for an error stays apart from 0 for end of file. */
ssize_t read(int, void *, size_t);
ssize_t write(int, const void *, size_t);
off_t lseek(int, off_t, int);
int close(int);
int unlink(const char *);
unsigned sleep(unsigned);
int chown(const char *, uid_t, gid_t);
int isatty(int);
int getopt(int, char *const[], const char *);
/* getopt keeps its place in optind between calls and leaves an option's argument in optarg. */
extern char *optarg;
extern int optind, opterr, optopt;
int access(const char *, int);
int fsync(int);
int ftruncate(int, off_t);
#endif
