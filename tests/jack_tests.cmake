# Tests of the JACK MIDI system against private JACK servers (dummy driver,
# 48 kHz). Two fixtures: "jack256" with a period of 256 frames and
# "jack1024" with 1024 frames. Each test program runs with JACK_DEFAULT_SERVER
# naming its server; the server name carries a hash of the build directory so
# that builds in other directories can run at the same time.
if(NOT JACK_FOUND)
  return()
endif()
find_program(RUXO_JACKD jackd)
find_program(RUXO_JACK_WAIT jack_wait)
if(NOT RUXO_JACKD OR NOT RUXO_JACK_WAIT)
  message(STATUS "jackd not found: the JACK tests are left out")
  return()
endif()

string(MD5 RUXO_JACK_HASH "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${RUXO_JACK_HASH}" 0 8 RUXO_JACK_HASH)
set(RUXO_JACK_STATE ${CMAKE_CURRENT_BINARY_DIR}/jack-servers)
set(RUXO_JACK_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/jack_server.sh)

foreach(period 256 1024)
  set(server ruxo-${RUXO_JACK_HASH}-${period})
  set(RUXO_JACK_SERVER_${period} ${server})
  add_test(NAME jack_server_${period}_start
           COMMAND ${RUXO_JACK_SCRIPT} start ${server} ${period} ${RUXO_JACK_STATE})
  add_test(NAME jack_server_${period}_stop
           COMMAND ${RUXO_JACK_SCRIPT} stop ${server} ${RUXO_JACK_STATE})
  set_tests_properties(jack_server_${period}_start PROPERTIES FIXTURES_SETUP jack${period})
  set_tests_properties(jack_server_${period}_stop PROPERTIES FIXTURES_CLEANUP jack${period})
endforeach()

# One JACK test program: built from tests/test_jack_<name>.cpp, linked with
# libjack for its own helper clients, its cases run against each server of
# PERIODS (the cases of the 1024-frame server carry the prefix "p1024.");
# without PERIODS the program starts the servers it needs itself.
function(ruxo_add_jack_test name)
  cmake_parse_arguments(ARG "" "" "PERIODS" ${ARGN})
  ruxo_add_test_program(${CMAKE_CURRENT_SOURCE_DIR}/test_jack_${name}.cpp)
  target_link_libraries(test_jack_${name} PRIVATE PkgConfig::JACK)
  # The server that a test kills has a fixed name for this build directory:
  # should the test end before it gives the server's entry in JACK's
  # registry back, the next run takes the entry over.
  target_compile_definitions(test_jack_${name} PRIVATE RUXO_HAVE_JACK=1
                             RUXO_JACKD="${RUXO_JACKD}"
                             RUXO_JACK_DOOMED_SERVER="ruxo-${RUXO_JACK_HASH}-doomed")
  # JACK cases run alone (RUN_SERIAL): on a small, busy machine the other
  # tests would make the dummy driver's clock and the clients miss cycles.
  if(NOT ARG_PERIODS)
    gtest_discover_tests(test_jack_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 RUN_SERIAL TRUE)
  endif()
  foreach(period ${ARG_PERIODS})
    set(prefix "")
    if(NOT period EQUAL 256)
      set(prefix "p${period}.")
    endif()
    gtest_discover_tests(test_jack_${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${prefix}"
      PROPERTIES TIMEOUT 120 FIXTURES_REQUIRED jack${period}
                 ENVIRONMENT "JACK_DEFAULT_SERVER=${RUXO_JACK_SERVER_${period}}"
                 RESOURCE_LOCK jack${period} RUN_SERIAL TRUE)
  endforeach()
endfunction()

ruxo_add_jack_test(md PERIODS 256 1024)
ruxo_add_jack_test(output PERIODS 256 1024)
ruxo_add_jack_test(input PERIODS 256 1024)
ruxo_add_jack_test(loop PERIODS 256 1024)
ruxo_add_jack_test(ports PERIODS 256)
ruxo_add_jack_test(server_loss)
