/* What a hosted C library's string.h adds to sdcc's (build_models.py). */
#ifndef SHIM_STRING_H
#define SHIM_STRING_H
#include_next <string.h>
char *strerror(int);
#endif
