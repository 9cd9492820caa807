# The parameter-store client's libraries in the portable build: a static
# libcurl built from Debian's source package by scripts/build-curl.sh (HTTP
# and HTTPS only, OpenSSL, c-ares; see the script for why and what is off),
# and Debian's static OpenSSL (libssl-dev) and c-ares (libc-ares-dev)
# archives. The store child is a fork of the helper, so they are linked into
# the helper itself, and into the client's tests.
#
# Checked in curl 7.88.1's source: with c-ares, libcurl hands the port to
# ares_getaddrinfo as a number (ARES_AI_NUMERICSERV), so c-ares never calls
# getservbyname; getaddrinfo is only reached through the threaded and
# synchronous resolvers, which are not built; getpwuid_r only through netrc,
# NTLM's winbind helper, SSH and the tool, all off; and OpenSSL never loads
# a configuration (libcurl's --disable-openssl-auto-load-config, and
# InitOpenSslWithoutConfig before it), the one way to its dlopen of engines
# and provider modules. c-ares reads /etc/resolv.conf, /etc/hosts and the
# "hosts:" line of /etc/nsswitch.conf as text. What the archives still
# reference of NSS and the loader, on paths the client never takes, is
# listed and stubbed in config/paramstore/linked_client_stubs.cc.
#
# QUELLOR_CURL_PREFIX names the script's output; empty, CMake runs the script
# (it builds once per source version and flags, then answers from its cache).
set(QUELLOR_CURL_PREFIX "" CACHE PATH
  "Static libcurl from scripts/build-curl.sh (include/, lib/libcurl.a); empty: run the script")

set(_curl_prefix "${QUELLOR_CURL_PREFIX}")
if(NOT _curl_prefix)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(_curl_arch arm64)
  else()
    set(_curl_arch amd64)
  endif()
  message(STATUS "Static libcurl: scripts/build-curl.sh --arch ${_curl_arch}")
  execute_process(COMMAND "${PROJECT_SOURCE_DIR}/scripts/build-curl.sh" --arch ${_curl_arch}
    OUTPUT_VARIABLE _curl_out RESULT_VARIABLE _curl_rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _curl_rc EQUAL 0)
    message(FATAL_ERROR "scripts/build-curl.sh --arch ${_curl_arch} failed (${_curl_rc})")
  endif()
  string(REGEX REPLACE ".*\n" "" _curl_prefix "${_curl_out}")
endif()
if(NOT EXISTS "${_curl_prefix}/lib/libcurl.a" OR NOT EXISTS "${_curl_prefix}/include/curl/curl.h")
  message(FATAL_ERROR "no static libcurl in ${_curl_prefix} (scripts/build-curl.sh)")
endif()
message(STATUS "Static libcurl: ${_curl_prefix}")

# Debian's archives of the target architecture (multiarch when cross-building).
foreach(_lib ssl crypto cares)
  find_library(QUELLOR_STATIC_${_lib} NAMES lib${_lib}.a REQUIRED)
endforeach()

add_library(quellor_static_client INTERFACE)
target_include_directories(quellor_static_client SYSTEM BEFORE INTERFACE "${_curl_prefix}/include")
target_link_libraries(quellor_static_client INTERFACE "${_curl_prefix}/lib/libcurl.a" ${QUELLOR_STATIC_cares}
  ${QUELLOR_STATIC_ssl} ${QUELLOR_STATIC_crypto} quellor_linked_client_stubs Threads::Threads)
# quellor_linked_client_stubs (config/paramstore/): the calls of these
# archives into NSS and the loader that the client never makes, for
# executables linked with those names wrapped (quellor_forbid_nss_and_dlopen);
# linked after the archives, so that their references find it.
set(QUELLOR_CURL_LICENSE "${_curl_prefix}/COPYING")
