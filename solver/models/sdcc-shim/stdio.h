/* What a hosted C library's stdio.h adds to sdcc's: enough for programs
   written for a host to compile for a small CPU (build_models.py). */
#ifndef SHIM_STDIO_H
#define SHIM_STDIO_H
#include_next <stdio.h>
/* Left incomplete: code can hold and pass FILE pointers, but cannot take the size of a FILE or
   reach a member. */
typedef struct shim_file FILE;
/* A long, the same type fseek takes and ftell returns. */
typedef long fpos_t;
extern FILE *stdin, *stdout, *stderr;
#define BUFSIZ 512
#define FILENAME_MAX 64
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#define _IOFBF 0
#define _IOLBF 1
#define _IONBF 2
FILE *fopen(const char *, const char *);
FILE *fdopen(int, const char *);
FILE *freopen(const char *, const char *, FILE *);
int fclose(FILE *);
int fflush(FILE *);
size_t fread(void *, size_t, size_t, FILE *);
size_t fwrite(const void *, size_t, size_t, FILE *);
/* The variadic functions need these prototypes in scope, since C leaves a call to one without a
   prototype undefined. */
int fprintf(FILE *, const char *, ...);
int vfprintf(FILE *, const char *, va_list);
int snprintf(char *, size_t, const char *, ...);
int vsnprintf(char *, size_t, const char *, va_list);
int sscanf(const char *, const char *, ...);
int fscanf(FILE *, const char *, ...);
int fputs(const char *, FILE *);
int fputc(int, FILE *);
/* Declared as a function like fputc, as getc is like fgetc, so an argument with side effects is
   evaluated once. */
int putc(int, FILE *);
int fgetc(FILE *);
int getc(FILE *);
/* Takes an int, as fgetc returns one, so that EOF stays distinct from every byte value. */
int ungetc(int, FILE *);
char *fgets(char *, int, FILE *);
int feof(FILE *);
int ferror(FILE *);
void clearerr(FILE *);
int fileno(FILE *);
int fseek(FILE *, long, int);
long ftell(FILE *);
void rewind(FILE *);
int setvbuf(FILE *, char *, int, size_t);
void perror(const char *);
int rename(const char *, const char *);
int remove(const char *);
FILE *tmpfile(void);
#endif
