/* Stand-ins for C library calls that the portable build's link refuses
 * (cmake/portable.cmake): where a library linked into a static executable
 * keeps a reference to one on a path the program never takes, the target
 * names it in quellor_forbid_nss_and_dlopen(... STUBS name ...), and the
 * reference reaches the stand-in below instead of the C library's NSS or
 * loader. Each fails the way the real call fails when it finds nothing, so
 * that, were the path ever taken, the caller sees an ordinary failure rather
 * than a process that loads the host's shared objects (and aborts where they
 * do not fit the C library linked in).
 *
 * Compiled once per target with QUELLOR_STUB_<name> defined for exactly the
 * names it needs: every other name stays refused at link time. */
#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <stddef.h>
#include <sys/socket.h>

#ifdef QUELLOR_STUB_dlopen
void* __wrap_dlopen(const char* file, int mode) {
  (void)file;
  (void)mode;
  return NULL;
}
#endif

#ifdef QUELLOR_STUB_getaddrinfo
int __wrap_getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  (void)node;
  (void)service;
  (void)hints;
  if (res != NULL) *res = NULL;
  return EAI_FAIL;
}
#endif

#ifdef QUELLOR_STUB_getnameinfo
int __wrap_getnameinfo(const struct sockaddr* addr, socklen_t addrlen, char* host, socklen_t hostlen, char* serv,
                       socklen_t servlen, int flags) {
  (void)addr;
  (void)addrlen;
  (void)host;
  (void)hostlen;
  (void)serv;
  (void)servlen;
  (void)flags;
  return EAI_FAIL;
}
#endif

#ifdef QUELLOR_STUB_gethostbyname
struct hostent* __wrap_gethostbyname(const char* name) {
  (void)name;
  h_errno = NO_RECOVERY;
  return NULL;
}
#endif

#ifdef QUELLOR_STUB_getservbyname
struct servent* __wrap_getservbyname(const char* name, const char* proto) {
  (void)name;
  (void)proto;
  return NULL;
}
#endif

#ifdef QUELLOR_STUB_getservbyport
struct servent* __wrap_getservbyport(int port, const char* proto) {
  (void)port;
  (void)proto;
  return NULL;
}
#endif

#ifdef QUELLOR_STUB_getservbyname_r
int __wrap_getservbyname_r(const char* name, const char* proto, struct servent* result_buf, char* buf, size_t buflen,
                           struct servent** result) {
  (void)name;
  (void)proto;
  (void)result_buf;
  (void)buf;
  (void)buflen;
  *result = NULL;
  return ENOENT;
}
#endif

#ifdef QUELLOR_STUB_getservbyport_r
int __wrap_getservbyport_r(int port, const char* proto, struct servent* result_buf, char* buf, size_t buflen,
                           struct servent** result) {
  (void)port;
  (void)proto;
  (void)result_buf;
  (void)buf;
  (void)buflen;
  *result = NULL;
  return ENOENT;
}
#endif
