# The .deb and the .rpm (scripts/package makes both, each in a build tree of
# its own: the .deb's binary linked as Debian links its own packages, the
# RPM's with -DFOLVANE_PORTABLE=ON, cmake/PortableRuntime.cmake). Both hold the
# stripped binary, the man page compressed with gzip -n and, in
# /usr/share/doc/folvane-export/, the licence as a machine-readable copyright
# file and the changelog; packaging/prepare.cmake adds those to the staged tree.
# With SOURCE_DATE_EPOCH set (scripts/package takes it from the commit unless
# the packager sets it) two builds of one commit give the same bytes.

file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^folvane-export \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog does not start with version ${PROJECT_VERSION}")
endif()

set(FOLVANE_MAINTAINER "The folvane-export authors <folvane-export@example.org>" CACHE STRING
    "Maintainer of the packages, as \"Name <address>\"")
set(FOLVANE_HOMEPAGE "https://folvane-export.example.org/" CACHE STRING
    "The project's home page: the .deb's Homepage and the RPM's URL")
# The packages' version: the project's, or a packager's form of it that
# begins with it (0.1.0+git20261221); and the packaging revision, the .deb's
# <version>-<revision> and the RPM's Release.
set(FOLVANE_PACKAGE_VERSION "" CACHE STRING
    "The packages' version (empty: the project's; else it begins with it, then + or ~ and more)")
set(FOLVANE_PACKAGE_REVISION 1 CACHE STRING
    "The packaging revision: the .deb's Debian revision and the RPM's Release")
set(folvane_package_version "${FOLVANE_PACKAGE_VERSION}")
if(folvane_package_version STREQUAL "")
  set(folvane_package_version "${PROJECT_VERSION}")
endif()
if(NOT folvane_package_version MATCHES "^[0-9][A-Za-z0-9.+~]*$")
  message(FATAL_ERROR "FOLVANE_PACKAGE_VERSION: \"${FOLVANE_PACKAGE_VERSION}\" is not a version "
                      "that both package formats take (digits, letters, . + ~)")
endif()
string(LENGTH "${PROJECT_VERSION}" folvane_length)
string(SUBSTRING "${folvane_package_version}" 0 ${folvane_length} folvane_prefix)
string(SUBSTRING "${folvane_package_version}" ${folvane_length} 1 folvane_next)
if(NOT folvane_prefix STREQUAL PROJECT_VERSION OR NOT folvane_next MATCHES "^([+~]|)$")
  # The binaries, their User-Agent and the man pages name the project's version.
  message(FATAL_ERROR "FOLVANE_PACKAGE_VERSION \"${FOLVANE_PACKAGE_VERSION}\" does not begin with "
                      "the project's version ${PROJECT_VERSION} (followed by nothing, + or ~)")
endif()
if(NOT FOLVANE_PACKAGE_REVISION MATCHES "^[0-9][A-Za-z0-9.+~]*$")
  message(FATAL_ERROR "FOLVANE_PACKAGE_REVISION: \"${FOLVANE_PACKAGE_REVISION}\" is not a "
                      "revision that both package formats take (a digit, then digits, letters, . + ~)")
endif()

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
set(CPACK_PACKAGE_VERSION "${folvane_package_version}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${FOLVANE_HOMEPAGE}")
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
# The .comment section (the compilers' names) is of no use in a stripped
# binary; packaging/prepare.cmake removes it with this strip.
set(CPACK_FOLVANE_STRIP "${CMAKE_STRIP}")
set(CPACK_FOLVANE_CURL_MINIMUM ${FOLVANE_CURL_MINIMUM})

# Debian: dependencies from dpkg-shlibdeps (needs dpkg-dev and file). Its
# libcurl4 minimum would be that of the newest function the binary calls
# (7.83.0); packaging/prepare.cmake gives it the tool's own instead.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE "${FOLVANE_PACKAGE_REVISION}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${FOLVANE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The trusted roots that HTTPS needs by default (without them every HTTPS run
# stops at "error setting certificate file"); a recommendation, as a wiki
# reached over plain HTTP or with its own --cacert needs none.
# The RPMs recommend the same (packaging/rpm-template.in and the source recipe).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
set(CPACK_FOLVANE_RPM_RECOMMENDS ${CPACK_DEBIAN_PACKAGE_RECOMMENDS})
set(CPACK_FOLVANE_DEBIAN_VERSION "${folvane_package_version}-${FOLVANE_PACKAGE_REVISION}")

# RPM: rpm's own dependency finder names the shared libraries by soname
# (libcurl.so.4()(64bit) and so on), which any RPM system resolves; the
# libcurl minimum is asked for by package name, as Fedora and RHEL (libcurl)
# and openSUSE (libcurl4) call it. The build recipe is CPack's own
# (packaging/rpm-template.in), with a Group tag, which rpm itself no longer
# reads but rpmlint's default configuration asks for.
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_USER_BINARY_SPECFILE ${CMAKE_SOURCE_DIR}/packaging/rpm-template.in)
set(CPACK_RPM_PACKAGE_SUMMARY "Copy every page of a Folvane wiki to local files")
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_GROUP Applications/Internet)
set(CPACK_RPM_PACKAGE_AUTOREQPROV ON)
set(CPACK_RPM_PACKAGE_REQUIRES
    "(libcurl >= ${FOLVANE_CURL_MINIMUM} or libcurl4 >= ${FOLVANE_CURL_MINIMUM})")
set(CPACK_RPM_PACKAGE_RELEASE "${FOLVANE_PACKAGE_REVISION}")
# The licence where RPM systems keep licences, marked as one.
set(CPACK_RPM_USER_FILELIST "%license /usr/share/licenses/folvane-export/LICENSE")
# The changelog's entries, converted from packaging/changelog.
include(${CMAKE_SOURCE_DIR}/packaging/rpm-changelog.cmake)
folvane_rpm_changelog(${CMAKE_BINARY_DIR}/rpm-changelog ${folvane_package_version}
                      ${CPACK_RPM_PACKAGE_RELEASE})
set(CPACK_RPM_CHANGELOG_FILE ${CMAKE_BINARY_DIR}/rpm-changelog)
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# The recipe that rebuilds the RPM from the source tarball (rpmbuild -ta),
# with the same version, release, texts and changelog. rpmbuild -ta finds the
# recipe in a tarball by its ".spec" suffix, so that is the suffix it is given.
set(FOLVANE_SPEC_VERSION "${folvane_package_version}")
set(FOLVANE_SPEC_RELEASE "${FOLVANE_PACKAGE_REVISION}")
file(READ ${CMAKE_BINARY_DIR}/rpm-changelog FOLVANE_SPEC_CHANGELOG)
string(STRIP "${FOLVANE_SPEC_CHANGELOG}" FOLVANE_SPEC_CHANGELOG)
configure_file(${CMAKE_SOURCE_DIR}/packaging/rpm-source-recipe.in
               ${CMAKE_BINARY_DIR}/folvane-export.spec @ONLY)
set(CPACK_PACKAGE_RELOCATABLE OFF)
# The system owns these folders; the package owns only its own files and its
# documentation folder.
list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man1
     /usr/share/licenses)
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
