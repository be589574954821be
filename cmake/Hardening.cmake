# The hardening a distribution gives its own builds of a network-facing
# program (Debian's dpkg-buildflags with hardening=+all), for every target of
# the project: the tools, the tests and the corpus replays alike, so that the
# tests run the code as it ships. Included from the top CMakeLists.txt before
# any target is defined; add_compile_options and add_link_options reach every
# target below it, in any folder.
#
#   _FORTIFY_SOURCE=3 (2 where the compiler lacks __builtin_dynamic_object_size),
#       only in the optimised configurations: glibc's checked string and
#       memory functions need the optimiser to know the object sizes;
#   -fstack-protector-strong, -fstack-clash-protection;
#   -fcf-protection (x86-64) or -mbranch-protection=standard (64-bit ARM);
#   position-independent executables;
#   -Wl,-z,relro -Wl,-z,now: the relocations done at start and then read-only;
#   -Wformat -Werror=format-security.
#
# Not in the sanitizer and libFuzzer builds (FOLVANE_SANITIZE, FOLVANE_FUZZ):
# their instrumentation does these checks' work, and fortified functions hide
# the accesses that AddressSanitizer would report. A compiler that lacks one
# of the flags stops the configuration, rather than building a weaker binary
# that looks the same.

include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckPIESupported)

if(FOLVANE_SANITIZE OR FOLVANE_FUZZ)
  message(STATUS "Hardening flags: off (sanitizer or fuzzing build)")
  return()
endif()

# folvane_require_flag(FLAG VAR): FLAG must compile and link here.
function(folvane_require_flag flag var)
  check_cxx_compiler_flag(${flag} ${var})
  if(NOT ${var})
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not accept ${flag}, which every build "
                        "but the sanitizer and fuzzing ones uses (cmake/Hardening.cmake)")
  endif()
endfunction()

set(folvane_hardening_flags -fstack-protector-strong -fstack-clash-protection)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
  list(APPEND folvane_hardening_flags -fcf-protection)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  list(APPEND folvane_hardening_flags -mbranch-protection=standard)
endif()
set(i 0)
foreach(flag ${folvane_hardening_flags})
  folvane_require_flag(${flag} FOLVANE_CXX_HAS_HARDENING_FLAG_${i})
  math(EXPR i "${i} + 1")
endforeach()
add_compile_options(${folvane_hardening_flags} -Wformat -Werror=format-security)

# Level 3 checks sizes known only at run time too; older compilers get 2. Any
# level the compiler sets by itself is replaced, not redefined. A packager's
# flags that name _FORTIFY_SOURCE (CPPFLAGS, CXXFLAGS or CMAKE_CXX_FLAGS, as
# dpkg-buildflags and rpm's optflags give it) win: the project adds none then.
check_cxx_source_compiles([[
int main(int argc, char**) {
  char buffer[16];
  return static_cast<int>(__builtin_dynamic_object_size(buffer + argc, 0));
}
]] FOLVANE_CXX_HAS_DYNAMIC_OBJECT_SIZE)
string(TOUPPER "${CMAKE_BUILD_TYPE}" folvane_config)
if("${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${folvane_config}}" MATCHES "_FORTIFY_SOURCE")
  set(folvane_fortify_text "_FORTIFY_SOURCE as the packager's flags set it")
else()
  if(FOLVANE_CXX_HAS_DYNAMIC_OBJECT_SIZE)
    set(FOLVANE_FORTIFY_LEVEL 3)
  else()
    set(FOLVANE_FORTIFY_LEVEL 2)
  endif()
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>
                      $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=${FOLVANE_FORTIFY_LEVEL}>)
  set(folvane_fortify_text "_FORTIFY_SOURCE=${FOLVANE_FORTIFY_LEVEL} (optimised builds)")
endif()

check_pie_supported(OUTPUT_VARIABLE folvane_pie_output LANGUAGES CXX)
if(NOT CMAKE_CXX_LINK_PIE_SUPPORTED)
  message(FATAL_ERROR "the linker cannot make position-independent executables: "
                      "${folvane_pie_output}")
endif()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_link_options(LINKER:-z,relro LINKER:-z,now)

list(JOIN folvane_hardening_flags " " folvane_hardening_text)
message(STATUS "Hardening flags: ${folvane_hardening_text}, ${folvane_fortify_text}, PIE, "
               "-z relro -z now")
