# The binary of the RPM (-DFOLVANE_PORTABLE=ON; scripts/package sets it for the
# RPM only): one that runs on RPM systems whose C++ runtime and libcurl are not
# Debian's. Included from the top CMakeLists.txt after find_package(CURL) and
# before any target; every program of the project is linked the same way.
#
#   - The C++ runtime (libstdc++, libgcc) is linked in: only the C library's
#     version then matters, not which GCC built the system.
#   - libcurl is linked against a stand-in that has libcurl's soname and
#     function names but no symbol versions. Debian's libcurl tags each
#     function CURL_OPENSSL_4, a tag other distributions' builds lack, so a
#     binary linked against it requires libcurl.so.4(CURL_OPENSSL_4), which
#     they do not provide. Linked against the stand-in, the binary asks for
#     libcurl.so.4 alone and binds to whichever build the system has. The
#     stand-in is made here at configure time from the real library's list of
#     functions; it is never installed, and each of its functions traps, so a
#     program that loaded it by mistake would stop at once.
#
# The .deb keeps the normal linking: Debian's own packages depend on the exact
# libraries Debian ships.

option(FOLVANE_PORTABLE
       "Link the C++ runtime in and libcurl without symbol versions (the RPM's binary)" OFF)
if(NOT FOLVANE_PORTABLE)
  return()
endif()

add_link_options(-static-libstdc++ -static-libgcc)

get_target_property(folvane_curl_type CURL::libcurl TYPE)
get_target_property(folvane_curl_aliased CURL::libcurl ALIASED_TARGET)
if(folvane_curl_aliased OR NOT folvane_curl_type MATCHES "^(UNKNOWN|SHARED)_LIBRARY$")
  message(FATAL_ERROR "FOLVANE_PORTABLE: CURL::libcurl is a ${folvane_curl_type} here; the "
                      "stand-in replaces only the library file of CMake's FindCURL")
endif()
find_library(FOLVANE_REAL_CURL NAMES curl REQUIRED)
execute_process(COMMAND ${CMAKE_NM} -D --defined-only ${FOLVANE_REAL_CURL}
                OUTPUT_VARIABLE folvane_curl_symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "FOLVANE_PORTABLE: ${CMAKE_NM} cannot list the functions of ${FOLVANE_REAL_CURL}")
endif()
string(REGEX MATCHALL "[0-9a-f]+ [TW] curl_[A-Za-z0-9_]+" folvane_curl_symbols
       "${folvane_curl_symbols}")
set(folvane_stub_source "// Made by cmake/PortableRuntime.cmake from ${FOLVANE_REAL_CURL}.\n")
foreach(line ${folvane_curl_symbols})
  string(REGEX REPLACE "^.* " "" name "${line}")
  string(APPEND folvane_stub_source "extern \"C\" void ${name}() { __builtin_trap(); }\n")
endforeach()
if(NOT folvane_stub_source MATCHES "curl_easy_perform")
  message(FATAL_ERROR "FOLVANE_PORTABLE: no libcurl functions found in ${FOLVANE_REAL_CURL}")
endif()

set(folvane_stub_dir ${CMAKE_BINARY_DIR}/curl-stand-in)
file(MAKE_DIRECTORY ${folvane_stub_dir})
file(WRITE ${folvane_stub_dir}/curl.cc "${folvane_stub_source}")
execute_process(
  COMMAND ${CMAKE_CXX_COMPILER} -shared -fPIC -Wl,-soname,libcurl.so.4 -o libcurl.so curl.cc
  WORKING_DIRECTORY ${folvane_stub_dir} RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "FOLVANE_PORTABLE: the libcurl stand-in did not build: ${errors}")
endif()
set_target_properties(CURL::libcurl PROPERTIES IMPORTED_LOCATION ${folvane_stub_dir}/libcurl.so)
get_target_property(folvane_curl_configs CURL::libcurl IMPORTED_CONFIGURATIONS)
foreach(config ${folvane_curl_configs})
  set_target_properties(CURL::libcurl PROPERTIES
                        IMPORTED_LOCATION_${config} ${folvane_stub_dir}/libcurl.so)
endforeach()
# A program run from the build tree finds the system's libcurl, not the
# stand-in: no run path to the stand-in's folder.
set(CMAKE_SKIP_BUILD_RPATH ON)

message(STATUS "Portable binary: C++ runtime linked in, libcurl.so.4 without symbol versions")
