# Checks the unit in contrib/ with systemd-analyze verify. The unit names
# the program at its default install place; here that is a fresh install
# prefix, and the manual page that the unit names is looked up there too.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DUNIT=... -P systemd_unit_test.cmake
find_program(SYSTEMD_ANALYZE systemd-analyze)
if(NOT SYSTEMD_ANALYZE)
  message("SKIPPED: systemd-analyze is not installed, so the unit is not checked")
  return()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/install_into.cmake)
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
install_into(${prefix})

file(READ ${UNIT} unit)
if(NOT unit MATCHES "\nExecStart=/usr/local/bin/filerecv ")
  message(FATAL_ERROR "${UNIT}: ExecStart does not run /usr/local/bin/filerecv")
endif()
string(REPLACE "\nExecStart=/usr/local/bin/filerecv " "\nExecStart=${prefix}/bin/filerecv " unit "${unit}")
get_filename_component(unit_name ${UNIT} NAME)
file(WRITE ${WORK_DIR}/${unit_name} "${unit}")

execute_process(COMMAND ${CMAKE_COMMAND} -E env MANPATH=${prefix}/share/man
    ${SYSTEMD_ANALYZE} verify ${WORK_DIR}/${unit_name}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0 OR NOT output STREQUAL "")
  message(FATAL_ERROR "systemd-analyze verify ${unit_name} (${result}):\n${output}")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
