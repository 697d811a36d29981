/* Stand-in for a host's sys/socket.h (build_models.py). */
#ifndef SHIM_SYS_SOCKET_H
#define SHIM_SYS_SOCKET_H
#include <sys/types.h>
typedef unsigned int socklen_t;
typedef unsigned int sa_family_t;
/* The generic address that the calls below take by pointer; a caller casts its own address type to
   it and passes the real length. */
struct sockaddr { sa_family_t sa_family; char sa_data[14]; };
#define AF_INET 2
#define SOCK_STREAM 1
int socket(int, int, int);
int connect(int, const struct sockaddr *, socklen_t);
int bind(int, const struct sockaddr *, socklen_t);
int listen(int, int);
/* The length is a pointer here because accept also writes the peer address's length back. */
int accept(int, struct sockaddr *, socklen_t *);
ssize_t send(int, const void *, size_t, int);
ssize_t recv(int, void *, size_t, int);
int setsockopt(int, int, int, const void *, socklen_t);
#endif
