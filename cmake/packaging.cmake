# The release packages: cmake --workflow --preset package, into build/package.
#
#   deb      filerecv_VERSION-1_amd64.deb           this build's programs, for Debian
#   tarball  filerecv-VERSION-linux-x86_64.tar.gz   the programs of FILERECV_TARBALL_DIR
#   zip      filerecv-VERSION-windows-x86_64.zip    the programs of FILERECV_ZIP_DIR
#
# FILERECV_PACKAGES names those to make, all three unless told. The
# tarball's programs need Zig and the zip's MinGW-w64; the .deb needs
# neither: cmake --workflow --preset deb makes it alone, into build/deb.
#
# All three are made by CPack from install() rules, one component each
# (the .deb also takes the programs of this build). CPack rather than
# dpkg-buildpackage: one tool makes the three from the same rules and the
# version of project(), with no debian/ directory that repeats the file
# list, the version and the build steps. What Debian's tools would add is
# done here: manual pages and changelogs compressed with gzip -9n, a
# machine-readable copyright file, Depends computed by dpkg-shlibdeps,
# stripped programs. lintian checks the .deb in .ci/run.

option(FILERECV_PACKAGING "Make the release packages (the package preset)" OFF)
if(NOT FILERECV_PACKAGING)
  return()
endif()

set(FILERECV_PACKAGES deb tarball zip CACHE STRING "The packages to make: deb, tarball, zip")
set(generators)
foreach(package IN LISTS FILERECV_PACKAGES)
  if(package STREQUAL "deb")
    list(APPEND generators DEB)
  elseif(package STREQUAL "tarball")
    list(APPEND generators TGZ)
  elseif(package STREQUAL "zip")
    list(APPEND generators ZIP)
  else()
    message(FATAL_ERROR "FILERECV_PACKAGES: no package \"${package}\"; the packages are deb, tarball and zip")
  endif()
endforeach()
if(NOT generators)
  message(FATAL_ERROR "FILERECV_PACKAGES names no package")
endif()
message(STATUS "Packages to make: ${FILERECV_PACKAGES}")

# The tarball carries the static Linux programs of another build, and the
# zip the Windows ones. Before packaging, this build builds those programs
# with their presets, so that the one workflow works from a fresh clone; an
# empty preset takes the directory as it is.
set(FILERECV_TARBALL_DIR ${PROJECT_SOURCE_DIR}/build/musl CACHE PATH
  "The build whose filerecv and filesend go into the Linux tarball")
set(FILERECV_TARBALL_PRESET musl CACHE STRING
  "The preset that builds FILERECV_TARBALL_DIR before packaging; empty for none")
set(FILERECV_ZIP_DIR ${PROJECT_SOURCE_DIR}/build/windows CACHE PATH
  "The build whose filerecv.exe and filesend.exe go into the Windows zip")
set(FILERECV_ZIP_PRESET windows CACHE STRING
  "The preset that builds FILERECV_ZIP_DIR before packaging; empty for none")
set(FILERECV_PACKAGE_MAINTAINER
  "Seed e9b95447 maintainers <maintainers@users.noreply.c-seed-e9b95447.example>"
  CACHE STRING "The Maintainer field of the .deb and the signature of its changelog")

find_program(FILERECV_GZIP gzip REQUIRED)

set(deb_dir ${PROJECT_BINARY_DIR}/deb)

# The newest entry of CHANGELOG.md names this version and its date; the
# Debian changelog takes the date from there, so a rebuild makes the same
# package.
file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md newest REGEX "^## " LIMIT_COUNT 1)
if(NOT newest MATCHES "^## ([^ ]+) - ([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
  message(FATAL_ERROR "CHANGELOG.md: the newest entry \"${newest}\" is not \"## VERSION - YYYY-MM-DD\"")
endif()
set(changelog_version ${CMAKE_MATCH_1})
set(changelog_ymd ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4})
if(NOT changelog_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "CHANGELOG.md's newest entry is ${changelog_version}, project() says ${PROJECT_VERSION}")
endif()

# The date in the form Debian's changelog wants: Mon, 21 Dec 2026 00:00:00 +0000.
# The weekday from the days since 1970-01-01 (a Thursday), counted with
# the civil-calendar formula, since string(TIMESTAMP) only knows now.
function(filerecv_rfc2822_date year month day out)
  math(EXPR y "${year}")
  math(EXPR m "${month}")
  math(EXPR d "${day}")
  if(m LESS_EQUAL 2)
    math(EXPR y "${y} - 1")
    math(EXPR m "${m} + 9")
  else()
    math(EXPR m "${m} - 3")
  endif()
  math(EXPR era "${y} / 400")
  math(EXPR yoe "${y} - ${era} * 400")
  math(EXPR doy "(153 * ${m} + 2) / 5 + ${d} - 1")
  math(EXPR doe "${yoe} * 365 + ${yoe} / 4 - ${yoe} / 100 + ${doy}")
  math(EXPR days "${era} * 146097 + ${doe} - 719468")
  math(EXPR weekday "(${days} + 4) % 7")
  set(weekdays Sun Mon Tue Wed Thu Fri Sat)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET weekdays ${weekday} weekday_name)
  math(EXPR month_index "${month} - 1")
  list(GET months ${month_index} month_name)
  set(${out} "${weekday_name}, ${day} ${month_name} ${year} 00:00:00 +0000" PARENT_SCOPE)
endfunction()
filerecv_rfc2822_date(${changelog_ymd} changelog_date)

set(FILERECV_DEBIAN_REVISION 1)
file(CONFIGURE OUTPUT ${deb_dir}/changelog.Debian CONTENT
"filerecv (${PROJECT_VERSION}-${FILERECV_DEBIAN_REVISION}) unstable; urgency=medium

  * Release ${PROJECT_VERSION}, packaged by CPack from the project's own
    install rules. The changes are in /usr/share/doc/filerecv/changelog.gz.

 -- ${FILERECV_PACKAGE_MAINTAINER}  ${changelog_date}
" @ONLY)

# The copyright file in Debian's machine-readable format, with the text of
# LICENSE. Debian calls this license Expat, since "MIT" names several.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE license_notice REGEX "^Copyright " LIMIT_COUNT 1)
string(REGEX REPLACE "^Copyright (\\([cC]\\) )?" "" license_holder "${license_notice}")
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
string(REGEX REPLACE "^.*\nCopyright [^\n]*\n\n" "" license_text "${license_text}")
string(REGEX REPLACE "\n+$" "" license_text "${license_text}")
string(REPLACE "\n\n" "\n.\n" license_text "${license_text}")
string(REPLACE "\n" "\n " license_text " ${license_text}")
file(CONFIGURE OUTPUT ${deb_dir}/copyright CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: filerecv

Files: *
Copyright: ${license_holder}
License: Expat
${license_text}
" @ONLY)

# The units of the packages: that of contrib/ with a first comment of
# their own, whose steps work from where the unit stands (the .deb's
# installed, the tarball's unpacked: neither has contrib/ nor a build),
# and the program where the package puts it.
file(READ ${PROJECT_SOURCE_DIR}/contrib/filerecv.service unit)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/contrib/filerecv.service ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  ${PROJECT_SOURCE_DIR}/LICENSE)
if(NOT unit MATCHES "\nExecStart=/usr/local/bin/filerecv " OR NOT unit MATCHES "\n\\[Unit\\]\n")
  message(FATAL_ERROR "contrib/filerecv.service: no [Unit] or no ExecStart=/usr/local/bin/filerecv")
endif()
string(REGEX REPLACE "^.*\n\\[Unit\\]\n" "[Unit]\n" unit_body "${unit}")
set(unit_intro
"# filerecv as a service: it receives into /var/lib/filerecv, the only
# directory it may write, as the system user filerecv. What arrives has
# mode 0640 in a directory of mode 0750, of group filerecv: root and the
# group's members read it (sudo adduser alice filerecv, then alice logs in
# anew), no one else.
#")

string(REPLACE "\nExecStart=/usr/local/bin/filerecv " "\nExecStart=/usr/bin/filerecv " deb_unit_body
  "${unit_body}")
file(CONFIGURE OUTPUT ${deb_dir}/filerecv.service CONTENT
"${unit_intro}
# The package made the user and group (/usr/lib/sysusers.d/filerecv.conf)
# and installed this unit, which it neither enables nor starts:
#
#   sudo systemctl enable --now filerecv
#
# The console lines are in the journal: journalctl -u filerecv. For another
# port, sudo systemctl edit filerecv and give ExecStart anew in the
# override:
#
#   [Service]
#   ExecStart=
#   ExecStart=/usr/bin/filerecv 8080

${deb_unit_body}" @ONLY)

set(tarball_top filerecv-${PROJECT_VERSION}-linux-x86_64)
set(tarball_dir ${PROJECT_BINARY_DIR}/tarball)
file(CONFIGURE OUTPUT ${tarball_dir}/filerecv.service CONTENT
"${unit_intro}
# In the directory the tarball unpacks into, ${tarball_top}/,
# as root or with sudo:
#
#   sudo install -m 755 bin/filerecv bin/filesend /usr/local/bin/
#   sudo install -D -m 644 filerecv.sysusers /etc/sysusers.d/filerecv.conf
#   sudo systemd-sysusers filerecv.conf  # makes the user and group filerecv
#   sudo install -m 644 filerecv.service /etc/systemd/system/
#   sudo systemctl daemon-reload
#   sudo systemctl enable --now filerecv
#
# The console lines are in the journal: journalctl -u filerecv. To use
# another port, change the argument of ExecStart.

${unit_body}" @ONLY)

# The .deb makes the user and group when it is configured, as Debian's
# packages of daemons do; it never removes them, since files they own may
# stay. DPKG_ROOT is set when dpkg installs into another root.
file(CONFIGURE OUTPUT ${deb_dir}/postinst CONTENT
"#!/bin/sh
set -e
if [ \"$1\" = configure ]; then
  systemd-sysusers \${DPKG_ROOT:+--root=\"$DPKG_ROOT\"} filerecv.conf
fi
" @ONLY)

# Compressed as Debian compresses: best compression, no name or time in
# the gzip header.
set(deb_compressed)
foreach(pair IN ITEMS
    "man/filerecv.1|${PROJECT_SOURCE_DIR}/man/filerecv.1|filerecv.1.gz"
    "man/filesend.1|${PROJECT_SOURCE_DIR}/man/filesend.1|filesend.1.gz"
    "CHANGELOG.md|${PROJECT_SOURCE_DIR}/CHANGELOG.md|changelog.gz"
    "changelog.Debian|${deb_dir}/changelog.Debian|changelog.Debian.gz")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 what)
  list(GET pair 1 source)
  list(GET pair 2 target)
  add_custom_command(OUTPUT ${deb_dir}/${target}
    COMMAND ${FILERECV_GZIP} -9n -c ${source} > ${deb_dir}/${target}
    DEPENDS ${source}
    COMMENT "gzip -9n ${what}"
    VERBATIM)
  list(APPEND deb_compressed ${deb_dir}/${target})
endforeach()
add_custom_target(package_files ALL DEPENDS ${deb_compressed})

# A stripped program still has the compiler's .comment and the .note
# section; strip as dh_strip does, which takes both away.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(program filerecv filesend)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${program}\"
        COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()" COMPONENT programs)

install(FILES ${deb_dir}/filerecv.1.gz ${deb_dir}/filesend.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${deb_dir}/filerecv.service
  DESTINATION lib/systemd/system COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/contrib/filerecv.sysusers RENAME filerecv.conf
  DESTINATION lib/sysusers.d COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${deb_dir}/copyright ${deb_dir}/changelog.gz ${deb_dir}/changelog.Debian.gz
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/filerecv COMPONENT deb EXCLUDE_FROM_ALL)
# What lintian reports that stays, each with its reason.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides RENAME filerecv
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT deb EXCLUDE_FROM_ALL)

set(documents ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  ${PROJECT_SOURCE_DIR}/LICENSE)
install(PROGRAMS ${FILERECV_TARBALL_DIR}/filerecv ${FILERECV_TARBALL_DIR}/filesend
  DESTINATION bin COMPONENT tarball EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/man/filerecv.1 ${PROJECT_SOURCE_DIR}/man/filesend.1
  DESTINATION man/man1 COMPONENT tarball EXCLUDE_FROM_ALL)
install(FILES ${tarball_dir}/filerecv.service ${PROJECT_SOURCE_DIR}/contrib/filerecv.sysusers
  ${documents} DESTINATION . COMPONENT tarball EXCLUDE_FROM_ALL)

install(PROGRAMS ${FILERECV_ZIP_DIR}/filerecv.exe ${FILERECV_ZIP_DIR}/filesend.exe
  DESTINATION . COMPONENT zip EXCLUDE_FROM_ALL)
install(FILES ${documents} DESTINATION . COMPONENT zip EXCLUDE_FROM_ALL)

# The other builds' programs, built with their presets before packaging,
# for the packages that carry them.
set(presets)
if("tarball" IN_LIST FILERECV_PACKAGES)
  list(APPEND presets ${FILERECV_TARBALL_PRESET})
endif()
if("zip" IN_LIST FILERECV_PACKAGES)
  list(APPEND presets ${FILERECV_ZIP_PRESET})
endif()
set(build_commands)
foreach(preset IN LISTS presets)
  list(APPEND build_commands
    COMMAND ${CMAKE_COMMAND} --preset ${preset}
    COMMAND ${CMAKE_COMMAND} --build --preset ${preset} --target filerecv filesend)
endforeach()
if(build_commands)
  add_custom_target(package_programs ALL ${build_commands}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "Building the programs of the packages from the presets ${presets}"
    USES_TERMINAL
    VERBATIM)
endif()

set(CPACK_PACKAGE_NAME filerecv)
set(CPACK_PACKAGE_CONTACT ${FILERECV_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "receive files over TCP into a directory, and send them")
set(CPACK_PACKAGE_DESCRIPTION
"filerecv listens on one TCP port and stores the one file that each
connection carries in its working directory, under the name the sender
gave, cleaned of path separators. A file appears under its name only when
it has arrived whole; a failed transfer never replaces a good file.
filesend sends files to it, and exits with success only when the receiver
has stored them.

There is no authentication and no encryption: anyone who can reach the
port can write a file of any name into the directory, and anyone on the
way can read or change what is sent. Let only the machines that should
send reach the port.

The package makes the system user and group filerecv and installs a
systemd unit, filerecv.service, that receives into /var/lib/filerecv as
that user, sandboxed, for the group to read; it is neither enabled nor
started.")
set(CPACK_GENERATOR ${generators})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${FILERECV_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The one maintainer script makes the user and group; none enables or
# starts the unit. systemd-sysusers is systemd's, or the package of its
# own that a system without systemd may have.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${deb_dir}/postinst)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd | systemd-standalone-sysusers")
set(CPACK_FILERECV_VERSION ${PROJECT_VERSION})
# A source package, if one is ever made, without the builds and Git.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\.git/" "/\\.git$" "/build/")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/packaging_per_generator.cmake)
include(CPack)
