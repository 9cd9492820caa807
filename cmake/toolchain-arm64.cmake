# Cross-building for arm64 on a Debian amd64 machine, with Debian's cross
# compiler (crossbuild-essential-arm64) and the arm64 development packages
# installed beside the native ones (multiarch: libfmt-dev:arm64, ...).
# scripts/package.sh --arch arm64 uses it; by hand:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake
#
# Test programs run under qemu-aarch64-static (package qemu-user-static) when
# it is installed; it finds the arm64 C library through multiarch as well.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Libraries and headers of the target only; programs (git, python3) of the
# build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

find_program(QUELLOR_QEMU_AARCH64 qemu-aarch64-static)
if(QUELLOR_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUELLOR_QEMU_AARCH64})
endif()
