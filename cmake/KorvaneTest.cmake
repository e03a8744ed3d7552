# korvane_test(<source> [LIBS <lib>...] [LABELS <label>] [TIMEOUT <seconds>] [SERIAL])
#
# Turns one test source `foo_test.cc` into an executable `foo_test` registered with
# CTest through gtest_discover_tests, so that every TEST is its own CTest case.
# Tests labelled "slow" really wait for a long time-out; the sanitizer runs skip them.
include(GoogleTest)

function(korvane_test source)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "LIBS;LABELS" ${ARGN})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # One label per test: a list would not survive gtest_discover_tests' argument forwarding.
  set(label unit)
  if(ARG_LABELS)
    list(GET ARG_LABELS 0 label)
  endif()
  # SERIAL: no other test runs beside these (they reach into what the others do).
  set(serial FALSE)
  if(ARG_SERIAL)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS ${label} RUN_SERIAL ${serial})
endfunction()
