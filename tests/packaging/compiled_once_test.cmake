# Checks that each source file of the core library was compiled exactly
# once in the build tree: the programs, the tests and the benchmark's
# sender all link the one library, so what is tested is what ships.
#
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -P compiled_once_test.cmake
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/*.cc)
file(GLOB_RECURSE objects RELATIVE ${BUILD_DIR} ${BUILD_DIR}/*.cc.o ${BUILD_DIR}/*.cc.obj)
if(objects MATCHES "/platform/win32/sockets\\.cc\\.obj?")
  set(other_system posix)
else()
  set(other_system win32)
endif()
set(failed FALSE)
foreach(source IN LISTS sources)
  if(source MATCHES "/main\\.cc$")
    continue()  # a program's own file, outside the library
  endif()
  set(expected 1)
  # The other system's folder is not built, but for Windows' name rules,
  # which are built everywhere.
  if(source MATCHES "^platform/${other_system}/" AND NOT source STREQUAL "platform/win32/names.cc")
    set(expected 0)
  endif()
  set(count 0)
  foreach(object IN LISTS objects)
    if(object MATCHES "/src/${source}\\.o(bj)?$")
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  if(NOT count EQUAL expected)
    message(SEVERE_ERROR "src/${source} is compiled ${count} times, not ${expected}")
    set(failed TRUE)
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "the core library is not compiled once")
endif()
message(STATUS "each of the core's sources is compiled once")
