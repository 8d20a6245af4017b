# Formats a manual page with every groff warning on; any warning fails.
#   cmake -DPAGE=... -P man_page_test.cmake
find_program(GROFF groff)
if(NOT GROFF)
  message("SKIPPED: groff is not installed, so ${PAGE} is not checked")
  return()
endif()
execute_process(COMMAND ${GROFF} -man -w all -z -Tutf8 ${PAGE}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE warnings)
if(NOT result EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff on ${PAGE} (${result}):\n${warnings}")
endif()

# And the page renders to plain text that names the program.
execute_process(COMMAND ${GROFF} -man -Tutf8 -P -cbou ${PAGE}
  RESULT_VARIABLE result OUTPUT_VARIABLE text ERROR_VARIABLE warnings)
get_filename_component(program ${PAGE} NAME_WE)
if(NOT result EQUAL 0 OR NOT text MATCHES "SYNOPSIS" OR NOT text MATCHES "${program}")
  message(FATAL_ERROR "${PAGE} does not render as a manual page:\n${text}${warnings}")
endif()
