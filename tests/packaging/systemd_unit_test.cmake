# Checks the unit in contrib/: the files that the steps of its first
# comment install, from the top of the source tree, are there; and
# systemd-analyze verify finds nothing wrong with it, alone or with each
# drop-in that DOC writes with "sudo tee .../filerecv.service.d/NAME" (the
# lines up to EOF). The unit names the program at its default install
# place; here that is a fresh install prefix, and the manual page that the
# unit names is looked up there too.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE_DIR=... -DUNIT=... -DDOC=...
#     -P systemd_unit_test.cmake
file(STRINGS ${UNIT} install_lines REGEX "^#   sudo install ")
set(installed)
foreach(line IN LISTS install_lines)
  separate_arguments(words UNIX_COMMAND "${line}")
  list(SUBLIST words 3 -1 words)
  list(POP_BACK words)
  foreach(word IN LISTS words)
    if(NOT word MATCHES "^[-0-9]")
      if(NOT EXISTS ${SOURCE_DIR}/${word})
        message(FATAL_ERROR "${UNIT} installs ${word}, which the source tree lacks")
      endif()
      list(APPEND installed ${word})
    endif()
  endforeach()
endforeach()
if(NOT installed STREQUAL "contrib/filerecv.sysusers;contrib/filerecv.service")
  message(FATAL_ERROR "${UNIT} installs '${installed}', not its sysusers.d file and itself")
endif()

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

# verify(DIR WHAT): systemd-analyze verify on DIR's unit, which reads the
# drop-ins of DIR/${unit_name}.d too; any complaint fails the test.
function(verify dir what)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env MANPATH=${prefix}/share/man
      ${SYSTEMD_ANALYZE} verify ${dir}/${unit_name}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0 OR NOT output STREQUAL "")
    message(FATAL_ERROR "systemd-analyze verify ${unit_name}, ${what} (${result}):\n${output}")
  endif()
  message("verified: ${unit_name}, ${what}")
endfunction()
verify(${WORK_DIR} "alone")

file(READ ${DOC} rest)
set(drop_ins)
set(start_pattern "sudo tee /etc/systemd/system/${unit_name}\\.d/([a-z-]+\\.conf) <<'EOF'\n")
foreach(attempt RANGE 20)
  string(REGEX MATCH "${start_pattern}" start "${rest}")
  if(NOT start)
    break()
  endif()
  set(name ${CMAKE_MATCH_1})
  string(FIND "${rest}" "${start}" at)
  string(LENGTH "${start}" length)
  math(EXPR at "${at} + ${length}")
  string(SUBSTRING "${rest}" ${at} -1 rest)
  string(FIND "${rest}" "\nEOF\n" end)
  if(end LESS 0)
    message(FATAL_ERROR "${DOC}: no EOF after the drop-in ${name}")
  endif()
  string(SUBSTRING "${rest}" 0 ${end} drop_in)
  set(dir ${WORK_DIR}/with-${name})
  file(WRITE ${dir}/${unit_name}.d/${name} "${drop_in}\n")
  file(COPY ${WORK_DIR}/${unit_name} DESTINATION ${dir})
  verify(${dir} "with the drop-in ${name} of ${DOC}")
  list(APPEND drop_ins ${name})
endforeach()
if(NOT drop_ins STREQUAL "more-transfers.conf;dynamic-user.conf;senders.conf")
  message(FATAL_ERROR
    "${DOC}: drop-ins '${drop_ins}', not more-transfers.conf, dynamic-user.conf and senders.conf")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
