# folvane_rpm_changelog(OUT VERSION RELEASE): writes the RPM's %changelog to
# OUT, made from packaging/changelog (Debian's format), every entry, newest
# first; the newest names the package's VERSION (the changelog's, or a
# packager's form of it) and RELEASE:
#
#   folvane-export (0.2.0) unstable; urgency=medium     * Tue Jan 5 2027 Name <mail> - 0.2.0-1
#                                                  ->   - What changed, which may go on
#     * What changed, which may go                        on the next line.
#       on the next line.
#
#    -- Name <mail>  Tue, 05 Jan 2027 12:00:00 +0000
#
# A line of another form stops the configuration: a changelog that does not
# convert cleanly is a mistake to mend, not to pass on.
function(folvane_rpm_changelog out package_version release)
  # One list element a line; the semicolons and brackets of the text, which a
  # CMake list would take as its own, held as tokens until a line is written.
  file(READ ${CMAKE_SOURCE_DIR}/packaging/changelog content)
  string(REPLACE ";" "<semicolon>" content "${content}")
  string(REPLACE "[" "<open>" content "${content}")
  string(REPLACE "]" "<close>" content "${content}")
  string(REPLACE "\n" ";" lines "${content}")
  set(text "")
  set(items "")
  set(version "")
  set(n 0)
  foreach(line IN LISTS lines)
    math(EXPR n "${n} + 1")
    if(line MATCHES "^folvane-export \\(([^)]+)\\) ")
      set(version "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  \\* (.*)$")
      string(APPEND items "- ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^    +(.*)$")
      string(APPEND items "  ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^ -- (.+)  ([A-Z][a-z][a-z]), +([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ")
      if(version STREQUAL "" OR items STREQUAL "")
        message(FATAL_ERROR "packaging/changelog:${n}: a trailer without a version or an entry")
      endif()
      # RPM: "* Wdy Mon D YYYY who - version-release", then the entry's lines.
      if(text STREQUAL "")
        set(version "${package_version}")
      endif()
      math(EXPR day "${CMAKE_MATCH_3}")
      string(APPEND text "* ${CMAKE_MATCH_2} ${CMAKE_MATCH_4} ${day} ${CMAKE_MATCH_5} "
                         "${CMAKE_MATCH_1} - ${version}-${release}\n${items}\n")
      set(version "")
      set(items "")
    elseif(NOT line MATCHES "^ *$")
      message(FATAL_ERROR "packaging/changelog:${n}: not a line of Debian's changelog format: ${line}")
    endif()
  endforeach()
  if(text STREQUAL "" OR NOT version STREQUAL "")
    message(FATAL_ERROR "packaging/changelog: no complete entry, or one without its trailer")
  endif()
  string(STRIP "${text}" text)
  string(REPLACE "<semicolon>" ";" text "${text}")
  string(REPLACE "<open>" "[" text "${text}")
  string(REPLACE "<close>" "]" text "${text}")
  file(WRITE ${out} "${text}\n")
endfunction()
