# The part the zig-*.cmake toolchain files share: cross builds with Zig's
# C++ compiler (zig c++: clang with libc++, musl and the macOS headers and
# libraries bundled), pinned to the Zig that .ci/install-zig installs. The
# file that includes this one sets CMAKE_SYSTEM_NAME, CMAKE_SYSTEM_PROCESSOR
# and FILERECV_ZIG_TARGET (a zig target, such as x86_64-linux-musl).
#
# zig is, first found: -DFILERECV_ZIG=PATH, $FILERECV_ZIG, or
# $FILERECV_CI_CACHE/zig-0.11.0/zig (FILERECV_CI_CACHE defaults to
# /var/cache/filerecv-ci, where .ci/install-zig puts it), or zig on PATH.
#
# Zig builds libc++, musl and compiler-rt for each target on first use and
# keeps them in its global cache: FILERECV_ZIG_CACHE_DIR, by default
# $FILERECV_CI_CACHE/zig-cache where that can be written, so that every
# build tree and every run of CI after the first finds them there, and the
# build tree's zig-cache otherwise. Nothing goes to the home directory.

set(filerecv_zig_version 0.11.0)

if(DEFINED ENV{FILERECV_CI_CACHE} AND NOT "$ENV{FILERECV_CI_CACHE}" STREQUAL "")
  set(filerecv_ci_cache "$ENV{FILERECV_CI_CACHE}")
else()
  set(filerecv_ci_cache /var/cache/filerecv-ci)
endif()

# A try_compile project (every feature check is one) reads this file again
# with the outer build's values (CMAKE_TRY_COMPILE_PLATFORM_VARIABLES) and
# uses the outer build's wrappers.
get_property(in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT in_try_compile)
  if(NOT FILERECV_ZIG)
    if(DEFINED ENV{FILERECV_ZIG} AND NOT "$ENV{FILERECV_ZIG}" STREQUAL "")
      set(FILERECV_ZIG "$ENV{FILERECV_ZIG}")
    elseif(EXISTS "${filerecv_ci_cache}/zig-${filerecv_zig_version}/zig")
      set(FILERECV_ZIG "${filerecv_ci_cache}/zig-${filerecv_zig_version}/zig")
    else()
      find_program(FILERECV_ZIG_ON_PATH zig NO_CMAKE_FIND_ROOT_PATH)
      set(FILERECV_ZIG "${FILERECV_ZIG_ON_PATH}")
    endif()
  endif()
  if(NOT FILERECV_ZIG OR NOT EXISTS "${FILERECV_ZIG}")
    message(FATAL_ERROR "zig ${filerecv_zig_version} not found: run .ci/install-zig, which installs it and "
      "prints its path, and pass that as -DFILERECV_ZIG=PATH or in the environment as FILERECV_ZIG")
  endif()
  set(FILERECV_ZIG "${FILERECV_ZIG}" CACHE FILEPATH "The zig of the zig-*.cmake toolchain files")

  if(NOT FILERECV_ZIG_CACHE_DIR)
    set(FILERECV_ZIG_CACHE_DIR "${filerecv_ci_cache}/zig-cache")
    file(MAKE_DIRECTORY "${FILERECV_ZIG_CACHE_DIR}")
    execute_process(COMMAND test -w "${FILERECV_ZIG_CACHE_DIR}" RESULT_VARIABLE not_writable)
    if(not_writable)
      set(FILERECV_ZIG_CACHE_DIR "${CMAKE_BINARY_DIR}/zig-cache")
    endif()
  endif()
  set(FILERECV_ZIG_CACHE_DIR "${FILERECV_ZIG_CACHE_DIR}" CACHE PATH "Zig's global cache (ZIG_GLOBAL_CACHE_DIR)")
  file(MAKE_DIRECTORY "${FILERECV_ZIG_CACHE_DIR}")

  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env ZIG_GLOBAL_CACHE_DIR=${FILERECV_ZIG_CACHE_DIR}
            ZIG_LOCAL_CACHE_DIR=${CMAKE_BINARY_DIR}/zig-local-cache "${FILERECV_ZIG}" version
    OUTPUT_VARIABLE found_version OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${FILERECV_ZIG} does not run")
  endif()
  if(NOT found_version STREQUAL filerecv_zig_version)
    message(WARNING "${FILERECV_ZIG} is zig ${found_version}; these toolchain files are for ${filerecv_zig_version}")
  endif()

  # A compiler must be one program, and the build must not depend on the
  # environment ninja runs in: small scripts run zig with the target and
  # the caches written in. configure_file rewrites one only when it changes.
  set(FILERECV_ZIG_WRAPPER_DIR "${CMAKE_BINARY_DIR}/zig-toolchain")
  foreach(tool IN ITEMS c++ ar ranlib)
    set(zig_command "${tool}")
    set(zig_arguments "")
    if(tool STREQUAL "c++")
      set(zig_arguments "-target ${FILERECV_ZIG_TARGET}")
    endif()
    set(zig_local_cache "${CMAKE_BINARY_DIR}/zig-local-cache")
    configure_file("${CMAKE_CURRENT_LIST_DIR}/zig-wrapper.sh.in" "${FILERECV_ZIG_WRAPPER_DIR}/zig-${tool}" @ONLY
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
endif()

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FILERECV_ZIG FILERECV_ZIG_CACHE_DIR FILERECV_ZIG_WRAPPER_DIR)
list(REMOVE_DUPLICATES CMAKE_TRY_COMPILE_PLATFORM_VARIABLES)

set(CMAKE_CXX_COMPILER "${FILERECV_ZIG_WRAPPER_DIR}/zig-c++")
set(CMAKE_AR "${FILERECV_ZIG_WRAPPER_DIR}/zig-ar" CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB "${FILERECV_ZIG_WRAPPER_DIR}/zig-ranlib" CACHE FILEPATH "Ranlib")

# Headers, libraries and packages only of the target (zig brings its own),
# never the build machine's glibc and libstdc++ builds (GoogleTest among
# them: these builds make programs, and the host's tests run them).
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
