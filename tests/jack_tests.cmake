# Tests of the JACK MIDI system against private JACK servers (dummy driver,
# 48 kHz). Two fixtures: "jack256" with a period of 256 frames and
# "jack1024" with 1024 frames. Each test program runs with JACK_DEFAULT_SERVER
# naming its server. Where runs cannot overlap (CI: one run at a time on a
# machine, each in a fresh clone) the names are fixed, so that a run that was
# cut off leaves no entry in JACK's registry of servers that the next run does
# not take over; elsewhere the name carries a hash of the build directory, so
# that builds in other directories can run at the same time.
# Under PipeWire, fixtures "pw256" and "pw1024" run a PipeWire daemon each
# (default configuration, its own runtime directory, its quantum forced) and
# the cases of the programs that ask for it run against it with PipeWire's
# libjack.
if(NOT JACK_FOUND)
  return()
endif()
find_program(RUXO_JACKD jackd)
find_program(RUXO_JACK_WAIT jack_wait)
if(NOT RUXO_JACKD OR NOT RUXO_JACK_WAIT)
  message(STATUS "jackd not found: the JACK tests are left out")
  return()
endif()

if(DEFINED ENV{CI})
  set(RUXO_JACK_NAME_BASE ruxo-ci)
else()
  string(MD5 RUXO_JACK_HASH "${CMAKE_BINARY_DIR}")
  string(SUBSTRING "${RUXO_JACK_HASH}" 0 8 RUXO_JACK_HASH)
  set(RUXO_JACK_NAME_BASE ruxo-${RUXO_JACK_HASH})
endif()
set(RUXO_JACK_STATE ${CMAKE_CURRENT_BINARY_DIR}/jack-servers)
set(RUXO_JACK_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/jack_server.sh)

foreach(period 256 1024)
  set(server ${RUXO_JACK_NAME_BASE}-${period})
  set(RUXO_JACK_SERVER_${period} ${server})
  add_test(NAME jack_server_${period}_start
           COMMAND ${RUXO_JACK_SCRIPT} start ${server} ${period} ${RUXO_JACK_STATE})
  add_test(NAME jack_server_${period}_stop
           COMMAND ${RUXO_JACK_SCRIPT} stop ${server} ${RUXO_JACK_STATE})
  set_tests_properties(jack_server_${period}_start PROPERTIES FIXTURES_SETUP jack${period})
  set_tests_properties(jack_server_${period}_stop PROPERTIES FIXTURES_CLEANUP jack${period})
endforeach()

# A registry of JACK servers full of servers that were killed does not keep
# the fixtures from starting (in namespaces of its own: the machine's registry
# is not touched).
add_test(NAME jack_full_registry
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/jack_full_registry_test.sh ${RUXO_JACK_SCRIPT}
                 ${CMAKE_CURRENT_BINARY_DIR}/jack-full-registry)
set_tests_properties(jack_full_registry PROPERTIES TIMEOUT 60 SKIP_RETURN_CODE 77)

# PipeWire: its daemon and its libjack (what pw-jack puts first on the
# library path).
find_program(RUXO_PIPEWIRE pipewire)
find_program(RUXO_PW_METADATA pw-metadata)
find_path(RUXO_PIPEWIRE_JACK_DIR libjack.so.0
          PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pipewire-0.3/jack
                /usr/lib64/pipewire-0.3/jack /usr/lib/pipewire-0.3/jack
          NO_DEFAULT_PATH)
if(RUXO_PIPEWIRE AND RUXO_PW_METADATA AND RUXO_PIPEWIRE_JACK_DIR)
  foreach(period 256 1024)
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/pw-${period})
    # A client under pw-jack: the daemon's runtime directory, PipeWire's
    # libjack first on the library path. (Two properties of one value each:
    # gtest_discover_tests takes the properties as one flat list.)
    set(RUXO_PIPEWIRE_LIBRARY_PATH
        ENVIRONMENT_MODIFICATION "LD_LIBRARY_PATH=path_list_prepend:${RUXO_PIPEWIRE_JACK_DIR}")
    set(RUXO_PIPEWIRE_ENV_${period} ENVIRONMENT "XDG_RUNTIME_DIR=${dir}" ${RUXO_PIPEWIRE_LIBRARY_PATH})
    add_test(NAME jack_pipewire_${period}_start
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/pipewire_server.sh start ${dir} ${period}
                     ${RUXO_PIPEWIRE_JACK_DIR})
    add_test(NAME jack_pipewire_${period}_stop
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/pipewire_server.sh stop ${dir})
    set_tests_properties(jack_pipewire_${period}_start PROPERTIES FIXTURES_SETUP pw${period})
    set_tests_properties(jack_pipewire_${period}_stop PROPERTIES FIXTURES_CLEANUP pw${period})
  endforeach()
else()
  message(STATUS "pipewire or its libjack not found: the JACK tests under PipeWire are left out")
endif()

# One JACK test program: built from tests/test_jack_<name>.cpp, linked with
# the peer library (tests/jack_peer.h) for its own clients, its cases run
# against each server of PERIODS (the cases of the 1024-frame server carry
# the prefix "p1024.");
# with FIXTURE, its cases run against the server SERVER of that fixture;
# without either the program starts the servers it needs itself. PIPEWIRE
# names the periods at which its cases (those of PIPEWIRE_FILTER, a gtest
# filter, or all) run under PipeWire too, prefixed "pw256." and "pw1024.";
# with PIPEWIRE_OWN, a program that starts its servers itself runs under
# PipeWire too (prefix "pw."), starting daemons of its own.
function(ruxo_add_jack_test name)
  cmake_parse_arguments(ARG "PIPEWIRE_OWN" "PIPEWIRE_FILTER;FIXTURE;SERVER" "PERIODS;PIPEWIRE" ${ARGN})
  ruxo_add_test_program(${CMAKE_CURRENT_SOURCE_DIR}/test_jack_${name}.cpp)
  target_link_libraries(test_jack_${name} PRIVATE ruxo_jack_peer)
  # The server that a test kills has a fixed name for this build directory:
  # should the test end before it gives the server's entry in JACK's
  # registry back, the next run takes the entry over.
  target_compile_definitions(test_jack_${name} PRIVATE RUXO_HAVE_JACK=1
                             RUXO_JACKD="${RUXO_JACKD}"
                             RUXO_JACK_DOOMED_SERVER="${RUXO_JACK_NAME_BASE}-doomed")
  # JACK cases run alone (RUN_SERIAL): on a small, busy machine the other
  # tests would make the dummy driver's clock and the clients miss cycles.
  if(ARG_FIXTURE)
    gtest_discover_tests(test_jack_${name} DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 120 FIXTURES_REQUIRED ${ARG_FIXTURE} LABELS jack
                 ENVIRONMENT "JACK_DEFAULT_SERVER=${ARG_SERVER}"
                 RESOURCE_LOCK ${ARG_FIXTURE} RUN_SERIAL TRUE)
  elseif(NOT ARG_PERIODS)
    gtest_discover_tests(test_jack_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 RUN_SERIAL TRUE
      LABELS jack)
  endif()
  foreach(period ${ARG_PERIODS})
    set(prefix "")
    if(NOT period EQUAL 256)
      set(prefix "p${period}.")
    endif()
    gtest_discover_tests(test_jack_${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${prefix}"
      PROPERTIES TIMEOUT 120 FIXTURES_REQUIRED jack${period} LABELS jack
                 ENVIRONMENT "JACK_DEFAULT_SERVER=${RUXO_JACK_SERVER_${period}}"
                 RESOURCE_LOCK jack${period} RUN_SERIAL TRUE)
  endforeach()
  if(NOT DEFINED RUXO_PIPEWIRE_ENV_256)
    return()
  endif()
  set(filter "")
  if(ARG_PIPEWIRE_FILTER)
    set(filter TEST_FILTER "${ARG_PIPEWIRE_FILTER}")
  endif()
  if(ARG_PIPEWIRE_OWN)
    gtest_discover_tests(test_jack_${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "pw."
      PROPERTIES TIMEOUT 120 RUN_SERIAL TRUE LABELS jack
                 ENVIRONMENT "XDG_RUNTIME_DIR=${CMAKE_CURRENT_BINARY_DIR}/pw-own-${name}"
                 ${RUXO_PIPEWIRE_LIBRARY_PATH})
  endif()
  foreach(period ${ARG_PIPEWIRE})
    gtest_discover_tests(test_jack_${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "pw${period}." ${filter}
      PROPERTIES TIMEOUT 120 FIXTURES_REQUIRED pw${period} LABELS jack
                 ${RUXO_PIPEWIRE_ENV_${period}}
                 RESOURCE_LOCK pw${period} RUN_SERIAL TRUE)
  endforeach()
endfunction()

ruxo_add_jack_test(md PERIODS 256 1024 PIPEWIRE 256 1024
  PIPEWIRE_FILTER "JackMd.EventsLeave*:JackMd.EqualStamps*:JackMd.InputIsStamped*")
# The md contract against JACK: on jackd ("jackd.MdContract.<behaviour>/jack")
# and on PipeWire ("pipewire.MdContract.<behaviour>/jack").
gtest_discover_tests(test_md_contract DISCOVERY_TIMEOUT 60 TEST_PREFIX "jackd." TEST_FILTER "*/jack"
  PROPERTIES TIMEOUT 120 FIXTURES_REQUIRED jack256
             ENVIRONMENT "JACK_DEFAULT_SERVER=${RUXO_JACK_SERVER_256}"
             RESOURCE_LOCK jack256 RUN_SERIAL TRUE LABELS jack)
if(DEFINED RUXO_PIPEWIRE_ENV_256)
  gtest_discover_tests(test_md_contract DISCOVERY_TIMEOUT 60 TEST_PREFIX "pipewire." TEST_FILTER "*/jack"
    PROPERTIES TIMEOUT 120 FIXTURES_REQUIRED pw256 ${RUXO_PIPEWIRE_ENV_256}
               RESOURCE_LOCK pw256 RUN_SERIAL TRUE LABELS jack)
endif()
ruxo_timing_cases(jack MdContract.EventsLeaveInStampOrderEqualStampsInSendingOrder/jack
  MdContract.DropOfUndeliveredEventsKeepsOnlyNoteOffs/jack)

ruxo_add_jack_test(output PERIODS 256 1024 PIPEWIRE 256 1024)
ruxo_add_jack_test(input PERIODS 256 1024 PIPEWIRE 256 1024)
ruxo_add_jack_test(loop PERIODS 256 1024 PIPEWIRE 256 1024)
ruxo_timing_cases(jack
  JackMd.OwnLoopCarriesEveryMessageLengthAndSysex JackMd.EventsLeaveAtTheFrameOfTheirDueMoment
  JackMd.RandomStampsLeaveEachInItsCycleInOrder JackMd.EqualStampsLeaveInSendingOrder
  JackMd.UnregisteringDeliversWhatOpenPortsAcceptedAllInOneCycle
  JackMd.InputIsStampedWithThePlatformTimeOfItsFrame
  JackOutput.NotesTenMsApartArriveAt480FrameIntervalsOnTheirChannelsAndConnections
  JackOutput.NotesKeepTheirDurationToTheFrameAndSystemMessagesGoByRoute
  JackOutput.NotesWrittenInMicrosecondsLandOnTheFramesOfTheirMicroseconds
  JackOutput.CloseRightAfterWritingAheadKeepsTheFramesOfThePhrase
  JackOutput.ReconnectCarriesWhatWasHandedOverToTheNewInterface
  JackInput.MidiseqNotesArriveOnTheMappedLogicalChannelsWithIncreasingTimes
  JackLoop.EveryMessageLengthAndSysexSurviveTheRoundTripOnTime)
ruxo_add_jack_test(ports PERIODS 256 PIPEWIRE 256)
ruxo_add_jack_test(publish PERIODS 256 PIPEWIRE 256)
ruxo_add_jack_test(server_loss PIPEWIRE_OWN)
ruxo_add_jack_test(wait PERIODS 256 PIPEWIRE 256)
ruxo_add_jack_test(peer PERIODS 256)
ruxo_add_jack_test(client PERIODS 256 PIPEWIRE 256)

# Across machines, shown on this one: a master and a slave joined by JACK's
# network transport over the loopback (fixture "netjack"); the library runs
# on the slave.
string(MD5 port "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${port}" 0 4 port)
math(EXPR RUXO_NETJACK_UDP "0x${port} % 2000 + 19000")
set(RUXO_NETJACK_MASTER ${RUXO_JACK_NAME_BASE}-master)
set(RUXO_NETJACK_SLAVE ${RUXO_JACK_NAME_BASE}-slave)
add_test(NAME jack_netjack_start
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/netjack_servers.sh start ${RUXO_NETJACK_MASTER}
                 ${RUXO_NETJACK_SLAVE} 256 ${RUXO_NETJACK_UDP} ${RUXO_JACK_STATE})
add_test(NAME jack_netjack_stop
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/netjack_servers.sh stop ${RUXO_NETJACK_MASTER}
                 ${RUXO_NETJACK_SLAVE} ${RUXO_JACK_STATE})
set_tests_properties(jack_netjack_start PROPERTIES FIXTURES_SETUP netjack)
set_tests_properties(jack_netjack_stop PROPERTIES FIXTURES_CLEANUP netjack)
ruxo_add_jack_test(netjack FIXTURE netjack SERVER ${RUXO_NETJACK_SLAVE})
ruxo_timing_cases(jack JackNetjack.NotesAndSysexArriveOnTheMasterAsSentWithTheirSpacing
  JackNetjack.NotesPlayedOnTheMasterArriveAtTheSlavesCapturePort)
target_compile_definitions(test_jack_netjack PRIVATE RUXO_NETJACK_MASTER="${RUXO_NETJACK_MASTER}"
                           RUXO_NETJACK_SLAVE="${RUXO_NETJACK_SLAVE}")
