# Tests of the command-line tools: the Standard MIDI File reader as a
# GoogleTest program, and the tools themselves run from CTest with their exit
# status and output checked by tests/tools/check-tool.sh.
if(NOT TARGET ruxo-play)
  return()
endif()

add_executable(test_tool_smf ${CMAKE_CURRENT_SOURCE_DIR}/test_tool_smf.cpp)
target_link_libraries(test_tool_smf PRIVATE ruxo_smf GTest::gtest GTest::gtest_main)
target_compile_definitions(test_tool_smf PRIVATE RUXO_TUNE_FILE="${RUXO_TUNE_FILE}")
add_dependencies(test_tool_smf ruxo-tune)
gtest_discover_tests(test_tool_smf DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS quick)

add_executable(test_tool_common ${CMAKE_CURRENT_SOURCE_DIR}/test_tool_common.cpp)
target_link_libraries(test_tool_common PRIVATE ruxo_tool_common GTest::gtest GTest::gtest_main)
gtest_discover_tests(test_tool_common DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60 LABELS quick)

# ruxo-record-fed: ruxo-record with a thread inside that plays input into
# its virtual system (record_feeder.cpp), run by test_tool_record.
add_executable(ruxo-record-fed ${PROJECT_SOURCE_DIR}/tools/ruxo-record.cpp
               ${CMAKE_CURRENT_SOURCE_DIR}/record_feeder.cpp)
target_link_libraries(ruxo-record-fed PRIVATE ruxo_tool_common ruxo_recorder ruxo Threads::Threads)
# ruxo-monitor-fed: ruxo-monitor fed the same way.
add_executable(ruxo-monitor-fed ${PROJECT_SOURCE_DIR}/tools/ruxo-monitor.cpp
               ${CMAKE_CURRENT_SOURCE_DIR}/record_feeder.cpp)
target_link_libraries(ruxo-monitor-fed PRIVATE ruxo_tool_common ruxo Threads::Threads)

add_executable(test_tool_record ${CMAKE_CURRENT_SOURCE_DIR}/test_tool_record.cpp)
target_link_libraries(test_tool_record PRIVATE ruxo_recorder GTest::gtest GTest::gtest_main)
target_compile_definitions(test_tool_record PRIVATE RUXO_TUNE_FILE="${RUXO_TUNE_FILE}"
  RUXO_RECORD_FED="$<TARGET_FILE:ruxo-record-fed>" RUXO_PLAY="$<TARGET_FILE:ruxo-play>")
add_dependencies(test_tool_record ruxo-tune ruxo-record-fed ruxo-play)
gtest_discover_tests(test_tool_record DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS quick)

set(RUXO_CHECK_TOOL ${CMAKE_CURRENT_SOURCE_DIR}/tools/check-tool.sh)
set(RUXO_TOOL_FILES ${CMAKE_CURRENT_BINARY_DIR}/tool-files)

# tool_NAME: runs COMMAND... through check-tool.sh with the CHECKS before it.
function(ruxo_tool_test name)
  cmake_parse_arguments(ARG "" "" "CHECKS;COMMAND;FIXTURES" ${ARGN})
  add_test(NAME tool_${name} COMMAND ${RUXO_CHECK_TOOL} ${ARG_CHECKS} -- ${ARG_COMMAND})
  set_tests_properties(tool_${name} PROPERTIES TIMEOUT 60 FIXTURES_REQUIRED "${ARG_FIXTURES}")
endfunction()

# Broken files made from the tune: cut after 100 bytes, and a header that
# declares a format 0 file with two tracks. long.mid: a note on at 0 and its
# note off 30 days later (tempo 16.777215 s a quarter, one tick a quarter,
# off after 154500 ticks).
add_test(NAME tool_files_setup COMMAND sh -c
  "mkdir -p '${RUXO_TOOL_FILES}' && head -c 100 '${RUXO_TUNE_FILE}' > '${RUXO_TOOL_FILES}/truncated.mid' && printf 'MThd\\000\\000\\000\\006\\000\\000\\000\\002\\000\\140' > '${RUXO_TOOL_FILES}/malformed.mid' && printf 'MThd\\000\\000\\000\\006\\000\\000\\000\\001\\000\\001MTrk\\000\\000\\000\\025\\000\\377\\121\\003\\377\\377\\377\\000\\220\\074\\144\\211\\267\\004\\200\\074\\000\\000\\377\\057\\000' > '${RUXO_TOOL_FILES}/long.mid'")
set_tests_properties(tool_files_setup PROPERTIES FIXTURES_SETUP tool_files)

set(play $<TARGET_FILE:ruxo-play>)
set(monitor $<TARGET_FILE:ruxo-monitor>)
set(list $<TARGET_FILE:ruxo-list>)
set(record $<TARGET_FILE:ruxo-record>)

# --help, --version and usage errors of every tool.
foreach(tool ruxo-play ruxo-monitor ruxo-record ruxo-list)
  ruxo_tool_test(${tool}_help CHECKS --out "^usage: ${tool} " --out "--help +show this help"
                 --no-err COMMAND $<TARGET_FILE:${tool}> --help)
  ruxo_tool_test(${tool}_version CHECKS --out "^${tool} ${PROJECT_VERSION} \\(libruxo 1\\.3\\.0\\)$"
                 --no-err COMMAND $<TARGET_FILE:${tool}> --version)
  ruxo_tool_test(${tool}_bad_option CHECKS --status 2 --err "unrecognized option '--bogus'"
                 --err "^Try '${tool} --help' for more information\\.$" --no-out
                 COMMAND $<TARGET_FILE:${tool}> --bogus)
  ruxo_tool_test(${tool}_bad_system CHECKS --status 2
                 --err "^${tool}: unknown MIDI system 'alsa' \\(virtual or jack\\)$" --no-out
                 COMMAND $<TARGET_FILE:${tool}> --system alsa)
endforeach()

# --port: a name is needed, and it takes the place of --from or --to.
foreach(tool ruxo-monitor ruxo-record ruxo-play)
  ruxo_tool_test(${tool}_empty_port CHECKS --status 2
                 --err "^${tool}: invalid value '' for --port$" --no-out
                 COMMAND $<TARGET_FILE:${tool}> --port= x.mid)
endforeach()
ruxo_tool_test(monitor_port_and_from CHECKS --status 2
               --err "^ruxo-monitor: --port and --from do not go together$" --no-out
               COMMAND ${monitor} --port in --from "Virtual MIDI A")
ruxo_tool_test(play_port_and_to CHECKS --status 2
               --err "^ruxo-play: --port does not go with --to$" --no-out
               COMMAND ${play} --port out --to "Virtual MIDI A" ${RUXO_TUNE_FILE})
ruxo_tool_test(record_port CHECKS
               --out "^recording from \"ruxo-record:in\"$" --no-err
               COMMAND ${record} --port in --seconds 0.2 ${RUXO_TOOL_FILES}/port.mid)
set_tests_properties(tool_record_port PROPERTIES FIXTURES_REQUIRED tool_files)

# ruxo-play on the bundled tune: every event arrives at the loopback as sent.
ruxo_tool_test(play_tune
  CHECKS --out "tune\\.mid: format 1, 3 tracks, 40 events to send, length 0:03\\.875$"
         --out "^playing to \"Virtual MIDI A\" \\(virtual MIDI system\\). arrivals"
         --out "^system exclusive: +0 +[0-9]+ +[+-][0-9]+ ms$"
         --out "\\| 000000:  f07e 7f09 01f7 "
         --out "^ +Note On: +0 +60 +96 +[0-9]+ +[+-][0-9]+ ms$"
         --out "^ +Pitch Bend: +1 +0 +72 +[0-9]+ +[+-][0-9]+ ms$"
         --out "^40 events sent, 40 arrived as sent, timing error min [+-][0-9]+ ms"
         --not-out "not what was sent" --no-err
  COMMAND ${play} ${RUXO_TUNE_FILE})
ruxo_tool_test(play_to_second_interface
  CHECKS --out "^playing to \"Virtual MIDI B\" \\(virtual MIDI system\\)$" --out "^40 events sent$"
         --not-out "Note On" --no-err
  COMMAND ${play} --to "Virtual MIDI B" --no-arrivals ${RUXO_TUNE_FILE})
ruxo_tool_test(play_no_such_interface
  CHECKS --status 1 --err "^ruxo-play: no interface named \"Nowhere\" \\(ruxo-list shows them\\)$"
  COMMAND ${play} --to Nowhere ${RUXO_TUNE_FILE})
ruxo_tool_test(play_missing_file
  CHECKS --status 1 --no-out
         --err "^ruxo-play: ${RUXO_TOOL_FILES}/missing\\.mid: cannot open: No such file or directory$"
  COMMAND ${play} ${RUXO_TOOL_FILES}/missing.mid)
ruxo_tool_test(play_truncated_file FIXTURES tool_files
  CHECKS --status 1 --no-out
         --err "^ruxo-play: .*truncated\\.mid: truncated: chunk at offset 71 declares [0-9]+ bytes, 21 remain$"
  COMMAND ${play} ${RUXO_TOOL_FILES}/truncated.mid)
ruxo_tool_test(play_malformed_file FIXTURES tool_files
  CHECKS --status 1 --no-out --err "^ruxo-play: .*malformed\\.mid: malformed: format 0 with 2 tracks$"
  COMMAND ${play} ${RUXO_TOOL_FILES}/malformed.mid)
# A file longer than library times can be compared over (24.8 days): its
# note off waits for its time instead of leaving at once.
ruxo_tool_test(play_file_longer_than_24_days FIXTURES tool_files
  CHECKS --status 130 --out "long\\.mid: format 0, 1 track, 2 events to send, length 43201:"
         --err "^ruxo-play: interrupted after 1 of 2 events. all notes silenced$"
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tools/interrupt-play.sh ${play} ${RUXO_TOOL_FILES}/long.mid)
ruxo_tool_test(play_usage CHECKS --status 2 --no-out --err "^ruxo-play: no file given$"
  COMMAND ${play})
# Ctrl-C, SIGHUP (the terminal closed) and SIGTERM silence and stop alike,
# with 128 + the signal's number.
foreach(stop "INT;130" "HUP;129" "TERM;143")
  list(GET stop 0 signal)
  list(GET stop 1 status)
  ruxo_tool_test(play_stopped_by_SIG${signal}
    CHECKS --status ${status} --out "Note On"
           --err "^ruxo-play: interrupted after [0-9]+ of 40 events. all notes silenced$"
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tools/interrupt-play.sh -${signal} ${play}
            ${RUXO_TUNE_FILE})
endforeach()

# ruxo-monitor on the virtual system: nothing comes in from outside the process.
ruxo_tool_test(monitor_seconds
  CHECKS --out "^listening to \"Virtual MIDI A\": logical channels 0-15, route 0$"
         --err "^ruxo-monitor: 0 messages$"
  COMMAND ${monitor} --seconds 0.2)
ruxo_tool_test(monitor_two_interfaces
  CHECKS --out "^listening to \"Virtual MIDI A\": logical channels 0-15, route 0$"
         --out "^listening to \"Virtual MIDI B\": logical channels 16-31, route 1$"
  COMMAND ${monitor} --from "Virtual MIDI A" --from "Virtual MIDI B" --seconds 0.1)
ruxo_tool_test(monitor_bad_count CHECKS --status 2 --err "^ruxo-monitor: invalid value 'x' for --count$"
  COMMAND ${monitor} --count x)
ruxo_tool_test(monitor_same_interface_twice CHECKS --status 2
  --err "^ruxo-monitor: interface \"Virtual MIDI A\" given twice$"
  COMMAND ${monitor} --from "Virtual MIDI A" --from "Virtual MIDI A")
# An interface named by a part of its name; each message shows its source.
ruxo_tool_test(monitor_shows_each_source
  CHECKS --out "^listening to \"Virtual MIDI B\": logical channels 16-31, route 1$"
         --out "Note On: +16 +60 +100 +-?[0-9]+  from \"Virtual MIDI B\"$"
         --out "Program Change: +0 +5 +-?[0-9]+  from \"Virtual MIDI A\"$"
         --err "^ruxo-monitor: 2 messages$"
  COMMAND env "RUXO_FEED=0:Virtual MIDI B:903c64$<SEMICOLON>0:Virtual MIDI A:c005"
          $<TARGET_FILE:ruxo-monitor-fed> -f "MIDI A" -f "midi b" --count 2 --seconds 10)
# A name with control characters shows them escaped: it neither drives the
# terminal nor breaks the line.
ruxo_tool_test(monitor_name_with_control_characters
  CHECKS --out "^interface \"Evil\\\\x1bc\\\\x0aline\" appeared$" --err "^ruxo-monitor: 0 messages$"
  COMMAND sh -c "RUXO_FEED=\"$(printf '50:ADD:Evil\\033c\\nline$<SEMICOLON>300:SIGINT')\" exec \"$@\""
          sh $<TARGET_FILE:ruxo-monitor-fed> -f "MIDI A")
# Output that cannot be written ends the monitor with the reason, at once
# (a full device) or when the messages reach a file-size limit of one block.
ruxo_tool_test(monitor_output_on_a_full_device CHECKS --status 1 --no-out
  --err "^ruxo-monitor: standard output: No space left on device$"
  COMMAND sh -c "exec \"$@\" > /dev/full" sh ${monitor} --seconds 5)
# A closed standard output is reported as such: its number is not handed on
# to a descriptor of the library's that the lines would go to.
ruxo_tool_test(monitor_output_closed CHECKS --status 1 --no-out
  --err "^ruxo-monitor: standard output: Bad file descriptor$"
  COMMAND sh -c "exec \"$@\" >&-" sh ${monitor} --seconds 5)
ruxo_tool_test(monitor_output_over_a_file_size_limit CHECKS --status 1 --no-out
  --err "^ruxo-monitor: standard output: File too large$"
  COMMAND env "RUXO_FEED=0:Virtual MIDI A:903c64*40"
          sh -c "ulimit -f 1 && exec \"$@\" > '${CMAKE_CURRENT_BINARY_DIR}/monitor-limited.txt'" sh
          $<TARGET_FILE:ruxo-monitor-fed> -f "MIDI A" --count 40 --seconds 10)
# A read that fails once (input lost to a full buffer) is told, and the
# monitor goes on listening.
ruxo_tool_test(monitor_goes_on_after_a_read_that_fails_once
  CHECKS --out "Note On: +0 +62 +100 +-?[0-9]+  from \"Virtual MIDI A\"$"
         --err "^ruxo-monitor: reading input failed: what that read held is lost. listening goes on$"
         --err "^ruxo-monitor: 2 messages$"
  COMMAND env "RUXO_FEED=0:Virtual MIDI A:903c64$<SEMICOLON>100:FAILONCE:mdReceive$<SEMICOLON>150:Virtual MIDI A:903e64"
          $<TARGET_FILE:ruxo-monitor-fed> -f "MIDI A" --count 2 --seconds 10)
ruxo_tool_test(monitor_part_of_several_names CHECKS --status 1 --no-out
  --err "^ruxo-monitor: \"Virtual\" is part of 2 interface names: \"Virtual MIDI A\", \"Virtual MIDI B\" \\(give more of the name\\)$"
  COMMAND ${monitor} --from Virtual)
ruxo_tool_test(monitor_no_such_interface CHECKS --status 1
  --err "^ruxo-monitor: no interface named \"Nowhere\""
  COMMAND ${monitor} --from Nowhere --seconds 0.1)

# ruxo-record on the virtual system: a file of the chosen form is written
# (round trips through the loopback are in test_tool_record).
ruxo_tool_test(record_seconds FIXTURES tool_files
  CHECKS --out "^recording from \"Virtual MIDI A\"$"
         --out "/empty\\.mid: format 0, 1 track, 0 messages, last at 0:00\\.000$" --no-err
  COMMAND ${record} --seconds 0.2 ${RUXO_TOOL_FILES}/empty.mid)
ruxo_tool_test(record_two_interfaces FIXTURES tool_files
  CHECKS --out "^recording from \"Virtual MIDI B\" into track 2$"
         --out "/two\\.mid: format 1, 3 tracks, 0 messages" --no-err
  COMMAND ${record} -f "Virtual MIDI A" -f "Virtual MIDI B" --count 1 --seconds 0.1
          ${RUXO_TOOL_FILES}/two.mid)
ruxo_tool_test(record_usage CHECKS --status 2 --no-out --err "^ruxo-record: no file given$"
  COMMAND ${record})
ruxo_tool_test(record_format0_two_interfaces CHECKS --status 2 --no-out
  --err "^ruxo-record: format 0 has one track: record one interface, or use --format 1$"
  COMMAND ${record} --format 0 -f "Virtual MIDI A" -f "Virtual MIDI B" x.mid)
ruxo_tool_test(record_bad_division CHECKS --status 2 --no-out
  --err "^ruxo-record: invalid value '0' for --division$" COMMAND ${record} --division 0 x.mid)
# A file's tempo holds at most 16777215 us a quarter: 3.58 bpm is the slowest.
ruxo_tool_test(record_tempo_too_slow CHECKS --status 2 --no-out
  --err "^ruxo-record: invalid value '3.5' for --tempo$" COMMAND ${record} --tempo 3.5 --seconds 0.1
  /nonexistent-dir/slow.mid)
ruxo_tool_test(record_unwritable CHECKS --status 1
  --err "^ruxo-record: /nonexistent-dir/x\\.mid: cannot write: No such file or directory$"
  --no-out COMMAND ${record} /nonexistent-dir/x.mid)

# ruxo-list: the interfaces and the environment report.
ruxo_tool_test(list
  CHECKS --out "^MIDI system: virtual$" --out "^Interfaces: 2$"
         --out "^  0: \"Virtual MIDI A\" \\(input and output\\)$"
         --out "^  1: \"Virtual MIDI B\" \\(input and output\\)$"
         --out "^Max\\. Logical Channels: +16$" --out "^  5 -> \\(  0,   5\\) $"
         --out "^System Interfaces: +2$"
         --err "^Warning: ruxoCheckEnvironment: 1 connections in Routemap without an output interface$"
  COMMAND ${list})
ruxo_tool_test(list_names CHECKS --out "^Virtual MIDI A$" --out "^Virtual MIDI B$"
  --not-out "MIDI system" --no-err COMMAND ${list} --names)
ruxo_tool_test(list_bad_level CHECKS --status 2 --err "^ruxo-list: invalid level '3' \\(0, 1 or 2\\)$"
  COMMAND ${list} --level 3)
# A listing that cannot be written is an error, not a success.
foreach(option names level=2)
  ruxo_tool_test(list_${option}_on_a_full_device CHECKS --status 1 --no-out
    --err "^ruxo-list: standard output: No space left on device$"
    COMMAND sh -c "exec \"$@\" > /dev/full" sh ${list} --${option})
  ruxo_tool_test(list_${option}_output_closed CHECKS --status 1 --no-out
    --err "^ruxo-list: standard output: Bad file descriptor$"
    COMMAND sh -c "exec \"$@\" >&-" sh ${list} --${option})
endforeach()

# The MIDI system from RUXO_MIDI_SYSTEM when --system is not given.
ruxo_tool_test(list_bad_system_from_environment CHECKS --status 1 --no-out
  --err "^ruxo-list: RUXO_MIDI_SYSTEM names an unknown MIDI system 'alsa' \\(virtual or jack\\)$"
  COMMAND ${list})
ruxo_tool_test(list_system_option_outranks_environment CHECKS --out "^MIDI system: virtual$"
  --not-out "RUXO_MIDI_SYSTEM" COMMAND ${list} --system virtual)
set_tests_properties(tool_list_bad_system_from_environment tool_list_system_option_outranks_environment
  PROPERTIES ENVIRONMENT "RUXO_MIDI_SYSTEM=alsa")

# Installation into a temporary prefix and a consumer built against it with
# pkg-config and with find_package(ruxo).
set(RUXO_CONSUMER_FLAGS "")
if(RUXO_SANITIZE)
  set(RUXO_CONSUMER_FLAGS "-fsanitize=address,undefined")
elseif(RUXO_TSAN)
  set(RUXO_CONSUMER_FLAGS "-fsanitize=thread")
endif()
add_test(NAME install_consumer
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install/run-install-test.sh ${PROJECT_BINARY_DIR}
          ${CMAKE_COMMAND} ${CMAKE_C_COMPILER} "${RUXO_CONSUMER_FLAGS}")
set_tests_properties(install_consumer PROPERTIES TIMEOUT 300)

# On a private JACK server (the fixture of tests/jack_tests.cmake):
# ruxo-play heard by jack_midi_dump, ruxo-monitor fed by a JACK client.
if(JACK_FOUND)
  ruxo_tool_test(list_jack_without_server CHECKS --status 1 --no-out
    --err "^ruxo-list: cannot open the library on the jack MIDI system: ruxoErr \\(is a JACK server running\\?\\)$"
    COMMAND ${list} --system jack)
  set_tests_properties(tool_list_jack_without_server PROPERTIES
    ENVIRONMENT "JACK_DEFAULT_SERVER=ruxo-no-such-server-${PROJECT_VERSION}")
  ruxo_tool_test(list_jack_from_environment CHECKS --status 1 --no-out
    --err "^ruxo-list: cannot open the library on the jack MIDI system: ruxoErr"
    --err "^Error: mdRegister\\(3dm\\): the JACK server \"ruxo-no-such-server-${PROJECT_VERSION}\" is not running$"
    COMMAND ${list})
  set_tests_properties(tool_list_jack_from_environment PROPERTIES ENVIRONMENT
    "RUXO_MIDI_SYSTEM=jack;JACK_DEFAULT_SERVER=ruxo-no-such-server-${PROJECT_VERSION}")
endif()
find_program(RUXO_JACK_MIDI_DUMP jack_midi_dump)
if(DEFINED RUXO_JACK_SERVER_256 AND RUXO_JACK_MIDI_DUMP)
  ruxo_add_test_program(${CMAKE_CURRENT_SOURCE_DIR}/test_tool_jack.cpp)
  target_link_libraries(test_tool_jack PRIVATE ruxo_jack_peer ruxo_smf GTest::gmock)
  target_compile_definitions(test_tool_jack PRIVATE RUXO_TUNE_FILE="${RUXO_TUNE_FILE}"
    RUXO_PLAY="$<TARGET_FILE:ruxo-play>" RUXO_MONITOR="$<TARGET_FILE:ruxo-monitor>")
  add_dependencies(test_tool_jack ruxo-play ruxo-monitor ruxo-tune)
  ruxo_timing_cases(jack JackTools.PlayIsHeardAsSentByJackMidiDump)
  gtest_discover_tests(test_tool_jack DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 FIXTURES_REQUIRED jack256 RESOURCE_LOCK jack256 RUN_SERIAL TRUE LABELS jack
               ENVIRONMENT "JACK_DEFAULT_SERVER=${RUXO_JACK_SERVER_256}")
  if(DEFINED RUXO_PIPEWIRE_ENV_256)
    gtest_discover_tests(test_tool_jack DISCOVERY_TIMEOUT 60 TEST_PREFIX "pw256."
      PROPERTIES TIMEOUT 120 FIXTURES_REQUIRED pw256 RESOURCE_LOCK pw256 RUN_SERIAL TRUE LABELS jack
                 ${RUXO_PIPEWIRE_ENV_256})
  endif()
endif()

# ruxo-play at its limits: arrivals beyond the input ring, and the peak
# memory of the largest file the reader accepts.
add_executable(test_tool_play ${CMAKE_CURRENT_SOURCE_DIR}/test_tool_play.cpp)
target_include_directories(test_tool_play PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(test_tool_play PRIVATE GTest::gmock GTest::gtest GTest::gtest_main)
target_compile_definitions(test_tool_play PRIVATE RUXO_PLAY="$<TARGET_FILE:ruxo-play>")
add_dependencies(test_tool_play ruxo-play)
gtest_discover_tests(test_tool_play DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)

# ruxo-record against jack_midiseq and ruxo-monitor following a client that
# goes and comes back, on the same server.
find_program(RUXO_JACK_MIDISEQ jack_midiseq)
if(DEFINED RUXO_JACK_SERVER_256 AND RUXO_JACK_MIDISEQ)
  ruxo_add_test_program(${CMAKE_CURRENT_SOURCE_DIR}/test_tool_jack_record.cpp)
  target_link_libraries(test_tool_jack_record PRIVATE ruxo_jack_peer ruxo_smf GTest::gmock)
  target_compile_definitions(test_tool_jack_record PRIVATE
    RUXO_RECORD="$<TARGET_FILE:ruxo-record>" RUXO_MONITOR="$<TARGET_FILE:ruxo-monitor>")
  add_dependencies(test_tool_jack_record ruxo-record ruxo-monitor)
  ruxo_timing_cases(jack JackRecordTools.RecordsTheLoopOfJackMidiseqWithItsTiming)
  gtest_discover_tests(test_tool_jack_record DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 FIXTURES_REQUIRED jack256 RESOURCE_LOCK jack256 RUN_SERIAL TRUE LABELS jack
               ENVIRONMENT "JACK_DEFAULT_SERVER=${RUXO_JACK_SERVER_256}")
endif()

# The tools when the server goes away under them.
if(TARGET test_jack_server_loss)
  target_compile_definitions(test_jack_server_loss PRIVATE RUXO_TUNE_FILE="${RUXO_TUNE_FILE}"
    RUXO_PLAY="$<TARGET_FILE:ruxo-play>" RUXO_MONITOR="$<TARGET_FILE:ruxo-monitor>")
  add_dependencies(test_jack_server_loss ruxo-play ruxo-monitor ruxo-tune)
  if(RUXO_PIPEWIRE_ENV_256)
    target_compile_definitions(test_jack_server_loss PRIVATE
      RUXO_PIPEWIRE_JACK_DIR="${RUXO_PIPEWIRE_JACK_DIR}")
  endif()
endif()
