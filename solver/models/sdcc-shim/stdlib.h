/* What a hosted C library's stdlib.h adds to sdcc's (build_models.py). */
#ifndef SHIM_STDLIB_H
#define SHIM_STDLIB_H
#include_next <stdlib.h>
#define EXIT_SUCCESS 0
#define EXIT_FAILURE 1
void exit(int);
void abort(void);
int atexit(void (*)(void));
char *getenv(const char *);
int system(const char *);
#endif
