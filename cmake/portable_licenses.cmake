# The licence texts of everything the portable executables carry inside
# them, installed with them (share/doc/quellor/licenses/), so that each
# package made from the portable payload holds them. The Debian-native
# package needs none of these: it depends on Debian's own packages.
#
#   curl/          libcurl, the source package's COPYING (curl licence)
#   c-ares/        c-ares (MIT): Debian's copyright file
#   openssl/       OpenSSL 3 (Apache 2.0): Debian's copyright file, the licence
#   libseccomp/    libseccomp (LGPL 2.1): Debian's copyright file, the licence
#   glibc/         the GNU C library (LGPL 2.1, linked statically): Debian's
#                  copyright file, the licence
#   gcc-runtime/   libstdc++ and libgcc (GPL 3 with the GCC Runtime Library
#                  Exception, which the copyright file quotes): Debian's
#                  copyright file, GPL 3
#   fmt/, nlohmann-json/  compiled in from their headers (MIT)
set(_doc /usr/share/doc)
string(REGEX MATCH "^[0-9]+" _gcc_major "${CMAKE_CXX_COMPILER_VERSION}")
set(_common /usr/share/common-licenses)
set(_licenses
  "curl|${QUELLOR_CURL_LICENSE}|COPYING"
  "c-ares|${_doc}/libc-ares-dev/copyright|copyright"
  "openssl|${_doc}/libssl-dev/copyright|copyright"
  "openssl|${_common}/Apache-2.0|Apache-2.0"
  "libseccomp|${_doc}/libseccomp-dev/copyright|copyright"
  "libseccomp|${_common}/LGPL-2.1|LGPL-2.1"
  "glibc|${_doc}/libc6/copyright|copyright"
  "glibc|${_common}/LGPL-2.1|LGPL-2.1"
  "gcc-runtime|${_doc}/gcc-${_gcc_major}-base/copyright|copyright"
  "gcc-runtime|${_common}/GPL-3|GPL-3"
  "fmt|${_doc}/libfmt-dev/copyright|copyright"
  "nlohmann-json|${_doc}/nlohmann-json3-dev/copyright|copyright")
foreach(_entry IN LISTS _licenses)
  string(REPLACE "|" ";" _entry "${_entry}")
  list(GET _entry 0 _dir)
  list(GET _entry 1 _file)
  list(GET _entry 2 _name)
  if(NOT EXISTS "${_file}")
    message(FATAL_ERROR "licence text missing: ${_file} (for ${_dir})")
  endif()
  install(FILES "${_file}" DESTINATION "${CMAKE_INSTALL_DOCDIR}/licenses/${_dir}" RENAME "${_name}")
endforeach()
