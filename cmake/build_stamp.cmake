# Writes the build stamp source: cmake -DOUT=<file.cc> -DSOURCE_DIR=<dir>
#   -DCOMPILER=<id and version> -DLINKING=<text> -P build_stamp.cmake
#
# The stamp is one line: the build's UTC date and time (SOURCE_DATE_EPOCH is
# honoured), the compiler, the kind of linking and the source revision (short
# hash, "-dirty" when tracked files differ from it, "unknown" outside git).
# The file is rewritten only when its text changes.

string(TIMESTAMP when "%Y-%m-%d %H:%M:%S UTC" UTC)

set(revision "unknown")
find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE)
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --short HEAD
    OUTPUT_VARIABLE hash RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND NOT hash STREQUAL "")
    set(revision "${hash}")
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
      OUTPUT_VARIABLE changes RESULT_VARIABLE rc ERROR_QUIET)
    if(NOT rc EQUAL 0 OR NOT changes STREQUAL "")
      string(APPEND revision "-dirty")
    endif()
  endif()
endif()

set(stamp "built ${when} with ${COMPILER}, ${LINKING}, revision ${revision}")
string(REGEX REPLACE "[\r\n]+" " " stamp "${stamp}")
string(REPLACE "\\" "\\\\" literal "${stamp}")
string(REPLACE "\"" "\\\"" literal "${literal}")

set(text "// Generated at build time by cmake/build_stamp.cmake.
#include \"agents/quellor/build_stamp.h\"

namespace quellor {

const char kBuildStamp[] = \"${literal}\";

}  // namespace quellor
")

if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
