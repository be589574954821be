# Run by CPack in the staged tree of each package, before it is packed: the
# binaries without their .comment section, the man page gzipped without name
# or time stamp, the documentation Debian and RPM users expect in
# /usr/share/doc/folvane-export/ and the licence: for the .deb as Debian's
# machine-readable copyright file there, for the RPM in
# /usr/share/licenses/folvane-export/. For the .deb it also gives
# dpkg-shlibdeps, which CPack runs next in the staged tree, the tool's own
# libcurl minimum.

set(root ${CPACK_TEMPORARY_INSTALL_DIRECTORY})
if(EXISTS ${root}${CPACK_PACKAGING_INSTALL_PREFIX})
  set(root ${root}${CPACK_PACKAGING_INSTALL_PREFIX})
endif()
set(src ${CPACK_FOLVANE_SOURCE_DIR})

# gzip [-n] -9 FILE: replaces FILE with FILE.gz.
function(compress file)
  execute_process(COMMAND gzip -n -9 -f ${file} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${file} failed")
  endif()
endfunction()

# Stripped already (CPACK_STRIP_FILES), but strip leaves the compilers' names
# in .comment, of no use in a package.
foreach(program folvane-export folvane-backup)
  execute_process(COMMAND ${CPACK_FOLVANE_STRIP} --remove-section=.comment ${root}/bin/${program}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${CPACK_FOLVANE_STRIP} --remove-section=.comment ${program} failed")
  endif()
endforeach()

compress(${root}/${CPACK_FOLVANE_MAN_DIR}/folvane-export.1)
compress(${root}/${CPACK_FOLVANE_MAN_DIR}/folvane-backup.1)

# The changelog is Debian's own: changelog.Debian in a .deb, which has a
# Debian revision; plain changelog in the RPM.
set(doc ${root}/${CPACK_FOLVANE_DOC_DIR})
file(MAKE_DIRECTORY ${doc})
if(CPACK_GENERATOR STREQUAL "RPM")
  set(changelog ${doc}/changelog)
else()
  set(changelog ${doc}/changelog.Debian)
endif()
file(COPY_FILE ${src}/packaging/changelog ${changelog})
if(NOT CPACK_GENERATOR STREQUAL "RPM")
  # Debian's changelog names the package's whole version, a packager's
  # --version and --revision included: its newest entry is this package's.
  file(READ ${changelog} text)
  string(REGEX REPLACE "^folvane-export \\([^)]+\\)" "folvane-export (${CPACK_FOLVANE_DEBIAN_VERSION})"
                       text "${text}")
  file(WRITE ${changelog} "${text}")
  # A package built outside Debian closes no bug of Debian's.
  file(MAKE_DIRECTORY ${root}/share/lintian/overrides)
  file(WRITE ${root}/share/lintian/overrides/folvane-export
       "# Not an upload to Debian: no bug of Debian's to close.\n"
       "folvane-export: initial-upload-closes-no-bugs\n")
endif()
compress(${changelog})

if(CPACK_GENERATOR STREQUAL "RPM")
  # Marked %license by CPACK_RPM_USER_FILELIST.
  file(MAKE_DIRECTORY ${root}/share/licenses/folvane-export)
  file(COPY_FILE ${src}/LICENSE ${root}/share/licenses/folvane-export/LICENSE)
else()
  # The licence in Debian's machine-readable copyright format: each line of
  # its text indented by one space, an empty line written as " .".
  file(READ ${src}/LICENSE license)
  if(NOT license MATCHES "Copyright \\(c\\) ([^\n]*)\n\n(.*[^\n])\n*$")
    message(FATAL_ERROR "LICENSE: no copyright line")
  endif()
  set(holder "${CMAKE_MATCH_1}")
  set(text "${CMAKE_MATCH_2}")
  string(REPLACE "\n\n" "\n.\n" text "${text}")
  string(REPLACE "\n" "\n " text "${text}")
  file(WRITE ${doc}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: folvane-export

Files: *
Copyright: ${holder}
License: Expat
 ${text}
")
  # dpkg-shlibdeps takes a library's dependency from debian/shlibs.local
  # rather than from the library's symbols file, whose minimum is that of the
  # newest function the binary calls, not the oldest libcurl the tool works
  # with. CPack removes debian/ again before it packs.
  file(WRITE ${CPACK_TEMPORARY_DIRECTORY}/debian/shlibs.local
       "libcurl 4 libcurl4 (>= ${CPACK_FOLVANE_CURL_MINIMUM})\n")
endif()

# Every file and folder the same mode and time on every build.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  file(GLOB_RECURSE staged LIST_DIRECTORIES true ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*)
  execute_process(COMMAND touch -h -d @$ENV{SOURCE_DATE_EPOCH} ${staged})
endif()
file(GLOB_RECURSE staged_dirs LIST_DIRECTORIES true ${root}/*)
foreach(path ${staged_dirs})
  if(IS_DIRECTORY ${path})
    file(CHMOD ${path} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
         WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
