# One way to declare a test, with a tier that sets its labels and time limit:
#   pure      no sockets, no processes besides itself           (seconds)
#   loopback  real sockets on 127.0.0.0/8, simulator processes  (tens of seconds)
#   namespace network namespaces it creates (root; skips without) (minutes)
#   window    the real program under Xvfb                        (minutes)
#   page      the page in headless Chromium                      (minutes)
#   ffmpeg    the real FFmpeg on a generated clip                (minutes)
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

# add_console_test(NAME TIER tier SOURCES a.cpp ... [LIBS lib ...])
function(add_console_test name)
  cmake_parse_arguments(T "" "TIER" "SOURCES;LIBS" ${ARGN})
  _velmora_tier_timeout(${T_TIER} timeout)
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest_main GTest::gmock ${T_LIBS} velmora_warnings)
  target_compile_definitions(${name} PRIVATE
    VELMORA_BUILD_DIR="${CMAKE_BINARY_DIR}" VELMORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${T_TIER} TIMEOUT ${timeout})
endfunction()

# add_console_script_test(NAME TIER tier COMMAND cmd args...) for tests driven by a script.
function(add_console_script_test name)
  cmake_parse_arguments(T "" "TIER" "COMMAND" ${ARGN})
  _velmora_tier_timeout(${T_TIER} timeout)
  add_test(NAME ${name} COMMAND ${T_COMMAND})
  set_tests_properties(${name} PROPERTIES LABELS ${T_TIER} TIMEOUT ${timeout}
    SKIP_RETURN_CODE 77
    ENVIRONMENT "VELMORA_BUILD_DIR=${CMAKE_BINARY_DIR};VELMORA_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
