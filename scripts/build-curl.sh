#!/bin/sh
# Builds the static libcurl that the portable helper's parameter-store client
# links, from Debian's source package, and caches it. Prints the prefix
# (include/, lib/libcurl.a, COPYING, stamp) as its last line.
#
#   scripts/build-curl.sh [--arch amd64|arm64] [--print-prefix]
#
# --arch          the architecture to build for (default: this machine's);
#                 arm64 is cross-built with aarch64-linux-gnu-gcc against the
#                 arm64 libssl-dev and libc-ares-dev (scripts/deps.sh --arch arm64).
# --print-prefix  only print where the library for the current source
#                 version and flags is (or would be) kept; build nothing.
#
# The cache is ${QUELLOR_DEPS_CACHE:-/var/cache/quellor-deps}/curl-VERSION-ARCH/.
# It is built again only when its stamp (source version, the versions of the
# OpenSSL and c-ares packages it was compiled against, the flags) differs.
# Run as root: a deb-src entry for this machine's release is added if apt
# has none, and `apt-get source` fetches the source, checked by apt against
# the release's signed index. No third-party source is kept: the build tree
# is a temporary directory.
#
# Why this library, and built this way:
# - The client needs HTTP/1.1 over TLS with proxies (the environment's
#   HTTPS_PROXY, NO_PROXY, ...), time-outs and bounded bodies. libcurl is the
#   HTTP library the native build already uses through the system's
#   libcurl.so.4: the portable build drives the same calls, so its requests,
#   errors and proxy handling are the native ones, and no HTTP or TLS is
#   written here.
# - Debian's libcurl.a cannot be linked statically: it was configured for the
#   shared library with GSSAPI, LDAP, SSH, IDN, PSL, HTTP/2, RTMP, ... (125
#   undefined symbols). Built from the same source package, with Debian's
#   patches, and only HTTP and HTTPS, it needs nothing but OpenSSL and c-ares.
# - OpenSSL: Debian's libssl.a/libcrypto.a (libssl-dev), the library the
#   native build already uses for TLS and for request signing, with Debian's
#   security updates; linking the package's archives keeps one version of it.
# - c-ares (libc-ares-dev's libcares.a) resolves names: it reads
#   /etc/resolv.conf and /etc/hosts itself, where glibc's resolver goes
#   through NSS, which a static program cannot use safely (a module named in
#   nsswitch.conf is loaded with dlopen from the host's C library). libcurl's
#   threaded resolver would call getaddrinfo, hence NSS.
#   Checked in curl 7.88.1 (lib/asyn-ares.c, Curl_resolver_getaddrinfo):
#   with c-ares, curl calls ares_getaddrinfo with the port formatted as
#   decimal text and hints.ai_flags = ARES_AI_NUMERICSERV, so c-ares never
#   looks the service up (its lookup_service / getservbyname_r path is taken
#   only without that flag). Nothing else of the client's path calls
#   getaddrinfo, gethostbyname, getservbyname, getpw* or dlopen once these
#   are off: getpwuid_r is only in netrc (--disable-netrc), NTLM's winbind
#   helper (--disable-ntlm-wb), the SSH back-ends (not built) and the curl
#   tool (not built); curl's own getaddrinfo wrapper is only built for the
#   threaded and synchronous resolvers; OpenSSL's configuration loading, the
#   one road to its engines and provider modules (dlopen), is off
#   (--disable-openssl-auto-load-config; the client also initialises OpenSSL
#   with OPENSSL_INIT_NO_LOAD_CONFIG before libcurl). c-ares reads
#   /etc/nsswitch.conf as text only, for the order of "files" and "dns".
# - No CA bundle or CA path is compiled in: the client names the bundle of
#   the host it runs on (config/paramstore/ca_bundle.h).
set -eu

usage() { echo "usage: $0 [--arch amd64|arm64] [--print-prefix]" >&2; exit 2; }
native=$(dpkg --print-architecture)
arch=$native
print_only=no
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) [ $# -ge 2 ] || usage; arch=$2; shift 2 ;;
    --print-prefix) print_only=yes; shift ;;
    *) usage ;;
  esac
done
case "$arch" in
  amd64) triplet=x86_64-linux-gnu ;;
  arm64) triplet=aarch64-linux-gnu ;;
  *) echo "build-curl.sh: no build for $arch" >&2; exit 2 ;;
esac
cache=${QUELLOR_DEPS_CACHE:-/var/cache/quellor-deps}

# Only what the client uses: HTTP and HTTPS through OpenSSL, names through
# c-ares, proxies (HTTP, HTTPS and SOCKS, from the environment) as libcurl
# has them by default. Every other protocol, compression, HTTP/2 and 3, IDN,
# PSL, every authentication beyond Basic (the client never asks for another),
# cookies, netrc, alt-svc, HSTS, DoH, the manual and the tool are off.
CONFIGURE_FLAGS="--disable-shared --enable-static --disable-dependency-tracking
--with-openssl --enable-ares --disable-openssl-auto-load-config
--without-ca-bundle --without-ca-path --without-ca-fallback
--without-zlib --without-brotli --without-zstd --without-nghttp2 --without-nghttp3 --without-ngtcp2
--without-quiche --without-msh3 --without-libidn2 --without-libpsl --without-librtmp --without-libssh2
--without-libssh --without-wolfssh --without-gssapi --without-libgsasl --without-hyper
--enable-http --enable-proxy --enable-ipv6
--disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet
--disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp --disable-gopher --disable-mqtt
--disable-manual --disable-netrc --disable-cookies --disable-crypto-auth --disable-ntlm --disable-ntlm-wb
--disable-alt-svc --disable-hsts --disable-doh --disable-mime --disable-unix-sockets
--disable-libcurl-option --disable-versioned-symbols --disable-websockets"
CFLAGS_USED="-O2 -g -fstack-protector-strong -D_FORTIFY_SOURCE=2 -ffunction-sections -fdata-sections"

pkg_version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo none; }

# A deb-src entry for the release's own suites, unless apt already has one.
ensure_deb_src() {
  if apt-get source --print-uris curl >/dev/null 2>&1; then return; fi
  . /etc/os-release
  suite=${VERSION_CODENAME:?no VERSION_CODENAME in /etc/os-release}
  list=/etc/apt/sources.list.d/quellor-deb-src.sources
  if [ ! -f "$list" ]; then
    cat >"$list" <<EOF
# Source packages, for scripts/build-curl.sh of quellor (apt-get source curl).
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $suite $suite-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: $suite-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  fi
  apt-get update -qq
}

ensure_deb_src
# The source version apt would fetch: curl_VERSION.dsc.
dsc=$(apt-get source --print-uris curl | sed -n "s/^'[^']*' \(curl_[^ ]*\.dsc\) .*/\1/p" | head -n 1)
[ -n "$dsc" ] || { echo "build-curl.sh: apt knows no source of curl" >&2; exit 1; }
version=${dsc#curl_}
version=${version%.dsc}
prefix=$cache/curl-$version-$arch
if [ "$print_only" = yes ]; then
  echo "$prefix"
  exit 0
fi

for p in "libssl-dev:$arch" "libc-ares-dev:$arch"; do
  [ "$(pkg_version "$p")" != none ] || { echo "build-curl.sh: $p is missing (scripts/deps.sh${arch:+ --arch $arch})" >&2; exit 1; }
done
if [ "$arch" != "$native" ]; then
  command -v "$triplet-gcc" >/dev/null || { echo "build-curl.sh: $triplet-gcc is missing (scripts/deps.sh --arch $arch)" >&2; exit 1; }
fi
cc=gcc
[ "$arch" = "$native" ] || cc=$triplet-gcc
stamp="source curl $version
arch $arch
cc $($cc --version | head -n 1)
libssl-dev $(pkg_version "libssl-dev:$arch")
libc-ares-dev $(pkg_version "libc-ares-dev:$arch")
cflags $CFLAGS_USED
configure $(echo $CONFIGURE_FLAGS)"

mkdir -p "$cache"
exec 9>"$cache/.curl.lock"
flock 9  # one build of a prefix at a time, whoever runs it
if [ -f "$prefix/stamp" ] && [ "$(cat "$prefix/stamp")" = "$stamp" ] && [ -f "$prefix/lib/libcurl.a" ]; then
  echo "$prefix"
  exit 0
fi

work=$(mktemp -d "$cache/.curl-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"  # apt's download sandbox (user _apt) writes into it
(
  cd "$work"
  # Fetched, its signature and checksums checked by apt; dpkg-source applies
  # Debian's patches.
  apt-get source -qq curl="$version" >"$work/source.log" 2>&1 || { cat "$work/source.log" >&2; exit 1; }
  cd curl-*/
  host=""
  export CC="$cc"
  if [ "$arch" != "$native" ]; then
    host="--host=$triplet"
    export PKG_CONFIG_LIBDIR="/usr/lib/$triplet/pkgconfig:/usr/share/pkgconfig"
  fi
  # The archives of libssl-dev and libc-ares-dev, for this architecture.
  export PKG_CONFIG="pkg-config --static"
  # shellcheck disable=SC2086
  ./configure $host --prefix="$work/out" CFLAGS="$CFLAGS_USED" $CONFIGURE_FLAGS >"$work/configure.log" 2>&1 ||
    { tail -n 40 "$work/configure.log" >&2; exit 1; }
  make -j"${QUELLOR_DEPS_JOBS:-4}" -C lib >"$work/make.log" 2>&1 || { tail -n 40 "$work/make.log" >&2; exit 1; }
  make -C lib install >"$work/install.log" 2>&1 && make -C include install >>"$work/install.log" 2>&1 ||
    { tail -n 40 "$work/install.log" >&2; exit 1; }
  cp COPYING "$work/out/COPYING"
  # What configure made of the flags, for the record.
  cp "$work/configure.log" "$work/out/configure.log"
) || exit 1
mkdir -p "$work/final"
mv "$work/out/include" "$work/final/include"
mkdir -p "$work/final/lib"
mv "$work/out/lib/libcurl.a" "$work/final/lib/libcurl.a"
mv "$work/out/COPYING" "$work/out/configure.log" "$work/final/"
printf '%s\n' "$stamp" >"$work/final/stamp"
rm -rf "$prefix.old"
[ ! -e "$prefix" ] || mv "$prefix" "$prefix.old"
mv "$work/final" "$prefix"
rm -rf "$prefix.old"
echo "$prefix"
