# Cross build of arm64 (Apple silicon) macOS programs with zig c++; see
# zig-x86_64-macos.cmake.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(FILERECV_ZIG_TARGET aarch64-macos)
include(${CMAKE_CURRENT_LIST_DIR}/zig-toolchain.cmake)
