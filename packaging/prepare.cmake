# Run by CPack in the staged tree of each package, before it is packed: the man
# page gzipped without name or time stamp, and the documentation Debian and
# RPM users expect in /usr/share/doc/folvane-export/.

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

compress(${root}/${CPACK_FOLVANE_MAN_DIR}/folvane-export.1)
compress(${root}/${CPACK_FOLVANE_MAN_DIR}/folvane-backup.1)

set(doc ${root}/${CPACK_FOLVANE_DOC_DIR})
file(MAKE_DIRECTORY ${doc})
file(COPY_FILE ${src}/packaging/changelog ${doc}/changelog)
compress(${doc}/changelog)

# The licence in Debian's machine-readable copyright format: each line of its
# text indented by one space, an empty line written as " .".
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
