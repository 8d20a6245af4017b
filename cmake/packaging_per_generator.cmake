# Read by cpack once per generator (CPACK_PROJECT_CONFIG_FILE): which
# install components go into which package, and its name. Each package is
# its components made into one, not one package per component.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL programs deb)
elseif(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_COMPONENTS_ALL tarball)
  set(CPACK_PACKAGE_FILE_NAME filerecv-${CPACK_FILERECV_VERSION}-linux-x86_64)
elseif(CPACK_GENERATOR STREQUAL "ZIP")
  set(CPACK_COMPONENTS_ALL zip)
  set(CPACK_PACKAGE_FILE_NAME filerecv-${CPACK_FILERECV_VERSION}-windows-x86_64)
else()
  message(FATAL_ERROR "no package is made with the CPack generator ${CPACK_GENERATOR}")
endif()
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  # Unpacked, an archive makes one directory, named as the archive.
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_ARCHIVE_FILE_NAME ${CPACK_PACKAGE_FILE_NAME})
endif()
