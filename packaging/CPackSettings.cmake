# The .deb and the .rpm (scripts/package makes both, each in a build tree of
# its own: the .deb's binary linked as Debian links its own packages, the
# RPM's with -DFOLVANE_PORTABLE=ON, cmake/PortableRuntime.cmake). Both hold the
# stripped binary, the man page compressed with gzip -n and, in
# /usr/share/doc/folvane-export/, the licence as a machine-readable copyright
# file and the changelog; packaging/prepare.cmake adds those to the staged tree.
# With SOURCE_DATE_EPOCH set (scripts/package takes it from the commit) two
# builds of one commit give the same bytes.

file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^folvane-export \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog does not start with version ${PROJECT_VERSION}")
endif()

set(FOLVANE_MAINTAINER "The folvane-export authors <folvane-export@example.org>" CACHE STRING
    "Maintainer of the packages, as \"Name <address>\"")

# A tree builds the one package its binary is linked for; packaging/
# cpack-check.cmake stops cpack when asked for the other.
if(FOLVANE_PORTABLE)
  set(CPACK_GENERATOR RPM)
else()
  set(CPACK_GENERATOR DEB)
endif()
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/packaging/cpack-check.cmake)
set(CPACK_FOLVANE_PORTABLE ${FOLVANE_PORTABLE})
set(CPACK_PACKAGE_NAME folvane-export)
set(CPACK_PACKAGE_VENDOR "The folvane-export authors")
set(CPACK_PACKAGE_CONTACT "${FOLVANE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "copy every page of a Folvane wiki to local files")
set(CPACK_PACKAGE_DESCRIPTION
    "folvane-export lists every book, chapter and page of a Folvane wiki through
its REST API and writes each page as a Markdown or HTML file into one folder
per book and chapter. folvane-backup runs the same export every night into
a history of hard-linked snapshots, promotes only a complete export that
passes its checks, and reports each night's outcome for monitoring.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/prepare.cmake)
set(CPACK_FOLVANE_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(CPACK_FOLVANE_DOC_DIR share/doc/folvane-export)
set(CPACK_FOLVANE_MAN_DIR ${CMAKE_INSTALL_MANDIR}/man1)

# Debian: dependencies from dpkg-shlibdeps (needs dpkg-dev and file).
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${FOLVANE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# RPM: rpm's own dependency finder names the shared libraries by soname
# (libcurl.so.4()(64bit) and so on), which any RPM system resolves.
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_GROUP "Applications/Internet")
set(CPACK_RPM_PACKAGE_AUTOREQPROV ON)
set(CPACK_RPM_PACKAGE_RELEASE 1)
# The changelog's entries, converted from packaging/changelog.
include(${CMAKE_SOURCE_DIR}/packaging/rpm-changelog.cmake)
folvane_rpm_changelog(${CMAKE_BINARY_DIR}/rpm-changelog ${CPACK_RPM_PACKAGE_RELEASE})
set(CPACK_RPM_CHANGELOG_FILE ${CMAKE_BINARY_DIR}/rpm-changelog)
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGE_RELOCATABLE OFF)
# The system owns these folders; the package owns only its own files and its
# documentation folder.
list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man1)
# No build host, build time or debug-info links of this machine in the package.
# The Packager tag is the same person as the .deb's Maintainer.
set(CPACK_RPM_SPEC_MORE_DEFINE
    "%define packager ${FOLVANE_MAINTAINER}
%define _buildhost reproducible
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _build_id_links none
%define source_date_epoch_from_changelog 0")

# A cross build names the target's architecture, not this machine's.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  set(CPACK_RPM_PACKAGE_ARCHITECTURE aarch64)
endif()

include(CPack)
