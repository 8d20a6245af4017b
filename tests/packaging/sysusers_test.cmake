# Makes the user and group of contrib/filerecv.sysusers with
# systemd-sysusers in an empty root, as the .deb's postinst makes them on
# the system: a system user filerecv of its own group filerecv, whose home
# is the unit's state directory and who cannot log in.
#   cmake -DWORK_DIR=... -DSYSUSERS=... -P sysusers_test.cmake
find_program(SYSTEMD_SYSUSERS systemd-sysusers)
if(NOT SYSTEMD_SYSUSERS)
  message("SKIPPED: systemd-sysusers is not installed, so the sysusers.d file is not checked")
  return()
endif()

set(root ${WORK_DIR}/root)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${root}/etc)
configure_file(${SYSUSERS} ${root}/usr/lib/sysusers.d/filerecv.conf COPYONLY)
execute_process(COMMAND ${SYSTEMD_SYSUSERS} --root ${root}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "systemd-sysusers --root ${root} (${result}):\n${output}")
endif()

file(READ ${root}/etc/passwd passwd)
file(READ ${root}/etc/group group)
set(user_line "^filerecv:x:([0-9]+):([0-9]+):[^:\n]*:/var/lib/filerecv:/usr/sbin/nologin\n$")
if(NOT passwd MATCHES "${user_line}")
  message(FATAL_ERROR "etc/passwd has not the one user filerecv:\n${passwd}")
endif()
set(uid ${CMAKE_MATCH_1})
set(gid ${CMAKE_MATCH_2})
if(NOT group MATCHES "^filerecv:x:${gid}:\n$")
  message(FATAL_ERROR "etc/group has not the one group filerecv, GID ${gid}:\n${group}")
endif()
# Debian's system users are below 1000 (SYS_UID_MAX of login.defs).
if(uid GREATER_EQUAL 1000 OR gid GREATER_EQUAL 1000)
  message(FATAL_ERROR "filerecv is not a system user: UID ${uid}, GID ${gid}")
endif()
message("filerecv: UID ${uid}, GID ${gid}")

file(REMOVE_RECURSE ${WORK_DIR})
