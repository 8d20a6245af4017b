# Cross build of x86-64 macOS programs with zig c++ (cmake/zig-toolchain.cmake)
# and the macOS headers and libSystem stubs it bundles; libc++ is linked
# in. The programs are compiled and linked here, but cannot run here.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(FILERECV_ZIG_TARGET x86_64-macos)
include(${CMAKE_CURRENT_LIST_DIR}/zig-toolchain.cmake)
