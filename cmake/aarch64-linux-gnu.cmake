# Cross build for 64-bit ARM Linux with Debian's aarch64 toolchain and the
# arm64 multiarch libraries (dpkg --add-architecture arm64; scripts/test
# --arm64 installs them):
#
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# The multiarch directories (/usr/lib/aarch64-linux-gnu, /usr/include/
# aarch64-linux-gnu) are found through CMAKE_LIBRARY_ARCHITECTURE; a find root
# of /usr/aarch64-linux-gnu would pull in the host's x86-64 headers instead.
# Test programs run under qemu-user with / as the root of the arm64 loader and
# libraries: the cross toolchain's own libc in /usr/aarch64-linux-gnu is a
# different glibc build from the multiarch one, and mixing the two makes the
# first thread creation hang.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# find_package(CURL) asks pkg-config first; without this it would get the
# host's libcurl.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

find_program(FOLVANE_QEMU_AARCH64 qemu-aarch64-static)
if(FOLVANE_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${FOLVANE_QEMU_AARCH64} -L /)
endif()
