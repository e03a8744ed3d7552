# clang 14 with GCC 12's C++ library: the library's <expected> is hidden from clang (it needs
# conditionally trivial special members, which clang 14 lacks). This writes a copy of that header
# into the build folder, with the two destructors of each specialisation merged into the
# non-trivial one, and puts it ahead of the library on the include path. Behaviour is unchanged;
# only triviality is lost, which none of the code relies on.
#
# Used by the fuzz configuration only; it fails the configuration when the library's header is not
# the one this was written for.

include(CheckCXXSourceCompiles)
check_cxx_source_compiles("#include <expected>
#include <string>
int main() { std::expected<std::string, int> value; return value ? 0 : 1; }" KORVANE_HAS_EXPECTED)
if(KORVANE_HAS_EXPECTED)
  return()
endif()

set(_std_header "")
foreach(_dir IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
  if(EXISTS "${_dir}/expected" AND EXISTS "${_dir}/bits/c++config.h")
    set(_std_header "${_dir}/expected")
    break()
  endif()
endforeach()
if(NOT _std_header)
  foreach(_dir IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    if(EXISTS "${_dir}/expected" AND _dir MATCHES "c\\+\\+/[0-9]+$")
      set(_std_header "${_dir}/expected")
      break()
    endif()
  endforeach()
endif()
if(NOT _std_header)
  message(FATAL_ERROR "KORVANE_FUZZ: no <expected> of the C++ library found in ${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES}")
endif()

file(READ "${_std_header}" _text)
# Replaces one exact passage (the text holds semicolons, so no lists here).
macro(_korvane_patch from to)
  string(FIND "${_text}" "${from}" _at)
  if(_at EQUAL -1)
    message(FATAL_ERROR "KORVANE_FUZZ: ${_std_header} is not the header fuzz/compat_expected.cmake "
                        "knows; use a compiler that has <expected> of its own")
  endif()
  string(REPLACE "${from}" "${to}" _text "${_text}")
endmacro()
# Shown to clang as well.
_korvane_patch("#if __cplusplus > 202002L && __cpp_concepts >= 202002L" "#if __cplusplus > 202002L")
# expected<T, E>
_korvane_patch("      constexpr ~expected() = default;\n\n      constexpr ~expected()\n      requires (!is_trivially_destructible_v<_Tp>)\n\t    || (!is_trivially_destructible_v<_Er>)\n"
               "      constexpr ~expected()\n")
# expected<void, E>
_korvane_patch("      constexpr ~expected() = default;\n\n      constexpr ~expected() requires (!is_trivially_destructible_v<_Er>)\n"
               "      constexpr ~expected()\n")

set(KORVANE_COMPAT_INCLUDE "${CMAKE_BINARY_DIR}/compat-include")
file(WRITE "${KORVANE_COMPAT_INCLUDE}/expected" "${_text}")
include_directories(BEFORE SYSTEM "${KORVANE_COMPAT_INCLUDE}")
