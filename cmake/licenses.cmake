# The licence texts of what the portable build links into its executables,
# installed into share/doc/quellor/licenses/ so that every package of the
# portable payload carries them (scripts/package.sh refuses a payload without
# them). The texts are Debian's copyright files of the packages the static
# archives come from; the Debian-native build links none of these in (its
# libraries are Debian's own packages, which carry their texts themselves).
#
# quellor_license(NAME FILE...) installs the first FILE that exists as
# NAME.txt; none existing stops the configuration.
function(quellor_license name)
  foreach(file IN LISTS ARGN)
    if(EXISTS "${file}")
      install(FILES "${file}" DESTINATION ${CMAKE_INSTALL_DOCDIR}/licenses RENAME ${name}.txt)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "no licence text for ${name} (looked for: ${ARGN})")
endfunction()

string(REGEX MATCH "^[0-9]+" _gcc_major "${CMAKE_CXX_COMPILER_VERSION}")
set(_doc /usr/share/doc)
quellor_license(glibc ${_doc}/libc6-dev/copyright ${_doc}/libc6/copyright)
quellor_license(gcc-runtime-libstdc++-libgcc ${_doc}/gcc-${_gcc_major}-base/copyright
  ${_doc}/libstdc++-${_gcc_major}-dev/copyright)
quellor_license(libseccomp ${_doc}/libseccomp-dev/copyright ${_doc}/libseccomp2/copyright)
quellor_license(fmt ${_doc}/libfmt-dev/copyright)
quellor_license(nlohmann-json ${_doc}/nlohmann-json3-dev/copyright)
if(DEFINED QUELLOR_CURL_LICENSE)
  # The parameter-store client's libraries (cmake/portable_client.cmake).
  quellor_license(curl "${QUELLOR_CURL_LICENSE}")
  quellor_license(openssl ${_doc}/libssl-dev/copyright)
  quellor_license(c-ares ${_doc}/libc-ares-dev/copyright ${_doc}/libc-ares2/copyright)
endif()
