// The portable build links libcurl, c-ares and OpenSSL into the helper, and
// links it with every name of the C library's NSS and loader wrapped
// (cmake/portable.cmake): a call to one of them would load shared objects of
// the host's C library into a static process. These libraries keep such
// calls in code the client never runs; their references land here, and each
// fails the way the real call fails when it finds nothing, without NSS and
// without loading anything:
//
//  - c-ares, ares_getaddrinfo: getservbyname, for a service given by name.
//    libcurl passes the port as a number with ARES_AI_NUMERICSERV
//    (lib/asyn-ares.c), so c-ares never looks a service up.
//  - c-ares, ares_getnameinfo: getservbyport_r. libcurl never asks c-ares
//    for names of addresses.
//  - OpenSSL, BIO_lookup_ex, BIO_ADDR_hostname_string, BIO_gethostbyname:
//    getaddrinfo, getnameinfo, gethostbyname, for BIO connect and accept
//    sockets and the HTTP client of OCSP and CMP. libcurl connects its own
//    sockets and hands them to OpenSSL as descriptors.
//  - OpenSSL, its DSO loader: dlopen, for engines and provider modules named
//    in a configuration file (never read: InitOpenSslWithoutConfig) or asked
//    for by name (libcurl's CURLOPT_SSLENGINE, never set).
//
// Only the portable build compiles this file, into a library linked after
// those archives.
#include <netdb.h>
#include <stddef.h>
#include <sys/socket.h>

#include <cerrno>

extern "C" {

struct servent* __wrap_getservbyname(const char*, const char*) { return nullptr; }

int __wrap_getservbyport_r(int, const char*, struct servent*, char*, size_t, struct servent** result) {
  *result = nullptr;
  return ENOENT;
}

int __wrap_getaddrinfo(const char*, const char*, const struct addrinfo*, struct addrinfo** res) {
  *res = nullptr;
  return EAI_NONAME;
}

int __wrap_getnameinfo(const struct sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t, int) {
  return EAI_NONAME;
}

struct hostent* __wrap_gethostbyname(const char*) {
  h_errno = HOST_NOT_FOUND;
  return nullptr;
}

void* __wrap_dlopen(const char*, int) { return nullptr; }

}  // extern "C"
