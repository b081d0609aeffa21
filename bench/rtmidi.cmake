# The comparisons with RtMidi through JACK (bench/jack_compare.cpp and the
# RtMidi player of bench/bench_play_tempo.cpp): built only when libjack and,
# through pkg-config, rtmidi are found. RtMidi is used
# by these benchmarks alone, never by the library.
if(NOT TARGET ruxo_jack_peer OR NOT PkgConfig_FOUND)
  return()
endif()
pkg_check_modules(RTMIDI IMPORTED_TARGET rtmidi)
if(NOT RTMIDI_FOUND)
  message(STATUS "rtmidi not found: jack_compare and the RtMidi player of bench_play_tempo are left out")
  return()
endif()
add_executable(jack_compare ${CMAKE_CURRENT_SOURCE_DIR}/jack_compare.cpp)
target_include_directories(jack_compare PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(jack_compare PRIVATE ruxo_core ruxo_bench_bare PkgConfig::RTMIDI Threads::Threads)
# The tempo file's RtMidi player (bench/bench_play_tempo.cpp).
target_link_libraries(bench_play_tempo PRIVATE PkgConfig::RTMIDI)
target_compile_definitions(bench_play_tempo PRIVATE RUXO_BENCH_RTMIDI=1)
