# SPDX-License-Identifier: MIT
# One way to declare a test, with a tier that sets its labels and time limit:
#   pure      no sockets, no processes besides itself           (seconds)
#   loopback  real sockets on 127.0.0.0/8, simulator processes  (tens of seconds)
#   namespace network namespaces it creates (root; skips without) (minutes)
#   window    the real program under Xvfb                        (minutes)
#   page      the page in headless Chromium                      (minutes)
#   ffmpeg    the real FFmpeg on a generated clip                (minutes)
#   package   the Debian packages built, linted and installed      (minutes)
function(_velmora_tier_timeout tier out)
  if(tier STREQUAL "pure")
    set(${out} 60 PARENT_SCOPE)
  elseif(tier STREQUAL "loopback")
    set(${out} 300 PARENT_SCOPE)
  else()
    set(${out} 900 PARENT_SCOPE)
  endif()
endfunction()

include(GoogleTest)

# The options both kinds of test share; sets T_* in the caller and `timeout`, `labels` and
# `environment` for its set_tests_properties / gtest_discover_tests.
#   TIER tier          the tier above: its label and its time limit
#   LABELS l ...       more labels (e.g. "reliability" for the long runs)
#   TIMEOUT seconds    a limit for a test longer than its tier allows
#   ENVIRONMENT k=v .. more variables for the test's environment
macro(_velmora_test_options)
  cmake_parse_arguments(T "" "TIER;TIMEOUT" "SOURCES;LIBS;DEPENDS;LABELS;ENVIRONMENT;COMMAND"
                        ${ARGN})
  if(NOT T_TIER)
    message(FATAL_ERROR "${name}: a test needs a TIER")
  endif()
  if(T_TIMEOUT)
    set(timeout ${T_TIMEOUT})
  else()
    _velmora_tier_timeout(${T_TIER} timeout)
  endif()
  set(labels ${T_TIER} ${T_LABELS})
  # Job logs of the distributions and previews a test runs stay in the build tree, not in the
  # user's ~/.local/state, and so does the wall record every scan and setting writes (tests that
  # read it choose a folder of their own).
  set(environment VELMORA_BUILD_DIR=${CMAKE_BINARY_DIR} VELMORA_SOURCE_DIR=${CMAKE_SOURCE_DIR}
                  XDG_STATE_HOME=${CMAKE_BINARY_DIR}/test-state
                  XDG_DATA_HOME=${CMAKE_BINARY_DIR}/test-data ${T_ENVIRONMENT})
endmacro()

# gtest_discover_tests flattens list values in its PROPERTIES ("tier;reliability" would become
# a label and a stray property name), so the properties are set by a script of our own that
# ctest runs after the discovered tests are defined; ${name}_TESTS lists them.
function(_velmora_discovered_test_properties name)
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
  set(properties "LABELS [==[${labels}]==] TIMEOUT ${timeout}")
  if(T_ENVIRONMENT)
    string(APPEND properties " ENVIRONMENT [==[${T_ENVIRONMENT}]==]")
  endif()
  file(WRITE "${file}"
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES ${properties})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()

# add_console_test(NAME TIER tier SOURCES a.cpp ... [LIBS lib ...] [DEPENDS target ...]
#                  [LABELS label ...] [TIMEOUT seconds] [ENVIRONMENT VAR=value ...])
# DEPENDS names programs the test runs (velmora-devsim, velmoractl), built before it.
function(add_console_test name)
  _velmora_test_options(${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest_main GTest::gmock ${T_LIBS} velmora_warnings)
  target_compile_definitions(${name} PRIVATE
    VELMORA_BUILD_DIR="${CMAKE_BINARY_DIR}" VELMORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  _velmora_discovered_test_properties(${name})
endfunction()

# add_console_script_test(NAME TIER tier COMMAND cmd args... [LABELS ...] [TIMEOUT seconds]
#                         [ENVIRONMENT VAR=value ...]) for tests driven by a script.
function(add_console_script_test name)
  _velmora_test_options(${ARGN})
  add_test(NAME ${name} COMMAND ${T_COMMAND})
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout}
    SKIP_RETURN_CODE 77
    ENVIRONMENT "${environment}")
endfunction()
