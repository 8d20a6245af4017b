# Installs the build into a fresh prefix and checks what lands there:
# both programs in bin/, which run, and both manual pages in
# share/man/man1.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -P install_test.cmake
include(${CMAKE_CURRENT_LIST_DIR}/install_into.cmake)
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
install_into(${prefix})

foreach(path bin/filerecv bin/filesend share/man/man1/filerecv.1 share/man/man1/filesend.1)
  if(NOT EXISTS ${prefix}/${path})
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()

# Only the two programs: no test builds.
file(GLOB installed_programs RELATIVE ${prefix}/bin ${prefix}/bin/*)
list(SORT installed_programs)
if(NOT installed_programs STREQUAL "filerecv;filesend")
  message(FATAL_ERROR "bin/ holds ${installed_programs}, not filerecv;filesend")
endif()

execute_process(COMMAND ${prefix}/bin/filesend --version
  RESULT_VARIABLE result OUTPUT_VARIABLE version)
if(NOT result EQUAL 0 OR NOT version MATCHES "^filesend [0-9]+\\.[0-9]+\\.[0-9]+\n$")
  message(FATAL_ERROR "installed filesend --version: ${result} '${version}'")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
