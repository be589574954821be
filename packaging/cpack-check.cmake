# Read by cpack for each package it makes (CPACK_PROJECT_CONFIG_FILE). The RPM
# is made only from a tree configured with -DFOLVANE_PORTABLE=ON, and the .deb
# only from one without: the other binary would install on the wrong systems
# (an RPM asking for Debian's C++ runtime and libcurl symbol versions) or
# carry what Debian links as shared libraries inside it.
# A source package of CPack's would take the build folders beside the
# sources; the release tarball is git's archive of the commit.
if(NOT CPACK_GENERATOR MATCHES "^(DEB|RPM)$")
  message(FATAL_ERROR "cpack makes only the .deb and the RPM; the source tarball is made by "
                      "scripts/package --source")
elseif(CPACK_GENERATOR STREQUAL "RPM" AND NOT CPACK_FOLVANE_PORTABLE)
  message(FATAL_ERROR "the RPM is made from a build configured with -DFOLVANE_PORTABLE=ON "
                      "(scripts/package does this)")
elseif(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_FOLVANE_PORTABLE)
  message(FATAL_ERROR "the .deb is made from a build configured without FOLVANE_PORTABLE")
endif()
