# The programs of examples/: each runs on the virtual system (where nothing
# comes from outside the process) and ends as it should; on a JACK server
# (test_jack_examples) they are heard doing their work.
if(NOT TARGET transpose_thru)
  return()
endif()
set(RUXO_CHECK_EXAMPLE ${CMAKE_CURRENT_SOURCE_DIR}/tools/check-tool.sh)
set(thru $<TARGET_FILE:transpose_thru>)
set(metronome $<TARGET_FILE:metronome>)
set(watcher $<TARGET_FILE:device_watcher>)

function(ruxo_example_test name)
  cmake_parse_arguments(ARG "" "" "CHECKS;COMMAND" ${ARGN})
  add_test(NAME example_${name} COMMAND ${RUXO_CHECK_EXAMPLE} ${ARG_CHECKS} -- ${ARG_COMMAND})
  set_tests_properties(example_${name} PROPERTIES TIMEOUT 60)
endfunction()

ruxo_example_test(thru_virtual
  CHECKS --out "^playing what arrives at \"Virtual MIDI A\" an octave up on \"Virtual MIDI B\"$" --no-err
  COMMAND ${thru} virtual "Virtual MIDI A" "Virtual MIDI B" 0.2)
ruxo_example_test(thru_usage CHECKS --status 2 --err "^usage: .*transpose_thru \\[--fixed MS\\] SYSTEM FROM TO \\[SECONDS\\]$"
  COMMAND ${thru} virtual)
ruxo_example_test(thru_fixed_virtual
  CHECKS --out "^playing what arrives at \"Virtual MIDI A\" an octave up on \"Virtual MIDI B\"$" --no-err
  COMMAND ${thru} --fixed 2.5 virtual "Virtual MIDI A" "Virtual MIDI B" 0.2)
ruxo_example_test(thru_fixed_without_latency CHECKS --status 2 --err "--fixed needs a latency above 0 ms"
  COMMAND ${thru} --fixed 0 virtual "Virtual MIDI A" "Virtual MIDI B" 0.2)
ruxo_example_test(thru_no_such_interface CHECKS --status 1 --err "Nowhere"
  COMMAND ${thru} virtual Nowhere "Virtual MIDI B" 0.2)
ruxo_example_test(metronome_seconds
  CHECKS --out "^240 bpm: beats to \"Virtual MIDI A\", bars to \"Virtual MIDI B\"$"
         --out "^stopped after [45] of [0-9]+ beats written$" --no-err
  COMMAND ${metronome} virtual "Virtual MIDI A" "Virtual MIDI B" 240 1)
# Ctrl-C, SIGTERM and SIGHUP (the terminal closed) end it cleanly, with the
# note offs of the clicks sounding sent.
foreach(signal INT TERM HUP)
  ruxo_example_test(metronome_sig${signal}
    CHECKS --out "^stopped after [0-9]+ of [0-9]+ beats written$" --no-err
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tools/interrupt-after.sh -${signal} "bpm:"
            ${metronome} virtual "Virtual MIDI A" "Virtual MIDI B")
endforeach()
# Arguments out of range or not numbers are refused: a tempo that is not a
# number or below 1 bpm would write beats without end, a time limit past
# the millisecond clock's reach would end at once.
foreach(bpm nan inf 1e-300 0.5 1001 abc)
  ruxo_example_test(metronome_bpm_${bpm} CHECKS --status 2 --no-out --err "BPM from 1 to 1000$"
    COMMAND ${metronome} virtual "Virtual MIDI A" "Virtual MIDI B" ${bpm} 0.2)
endforeach()
foreach(seconds -1 abc nan 3000000)
  ruxo_example_test(metronome_seconds_${seconds} CHECKS --status 2 --no-out
    --err "SECONDS from 0 to 2000000$"
    COMMAND ${metronome} virtual "Virtual MIDI A" "Virtual MIDI B" 120 ${seconds})
  ruxo_example_test(thru_seconds_${seconds} CHECKS --status 2 --no-out
    --err "SECONDS from 0 to 2000000$"
    COMMAND ${thru} virtual "Virtual MIDI A" "Virtual MIDI B" ${seconds})
  ruxo_example_test(watcher_seconds_${seconds} CHECKS --status 2 --no-out
    --err "SECONDS from 0 to 2000000$"
    COMMAND ${watcher} virtual ${seconds})
endforeach()
ruxo_example_test(watcher_virtual
  CHECKS --out "^appeared: Virtual MIDI A \\(input and output\\)$"
         --out "^appeared: Virtual MIDI B \\(input and output\\)$" --no-err
  COMMAND ${watcher} virtual 0.2)

if(COMMAND ruxo_add_jack_test)
  ruxo_add_jack_test(examples PERIODS 256)
  target_compile_definitions(test_jack_examples PRIVATE RUXO_THRU="${thru}"
    RUXO_METRONOME="${metronome}" RUXO_WATCHER="${watcher}")
  add_dependencies(test_jack_examples transpose_thru metronome device_watcher)
endif()
