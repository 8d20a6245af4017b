# Cross build of fully static x86-64 Linux programs against musl, with zig
# c++ (cmake/zig-toolchain.cmake): libc++, musl and compiler-rt are linked
# in, so the programs need no library of the system they run on.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(FILERECV_ZIG_TARGET x86_64-linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/zig-toolchain.cmake)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
