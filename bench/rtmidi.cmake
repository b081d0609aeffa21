# The comparison with RtMidi through JACK (bench/jack_compare.cpp): built
# only when libjack and, through pkg-config, rtmidi are found. RtMidi is used
# by this benchmark alone, never by the library.
if(NOT TARGET ruxo_jack_peer OR NOT PkgConfig_FOUND)
  return()
endif()
pkg_check_modules(RTMIDI IMPORTED_TARGET rtmidi)
if(NOT RTMIDI_FOUND)
  message(STATUS "rtmidi not found: jack_compare is left out")
  return()
endif()
add_executable(jack_compare ${CMAKE_CURRENT_SOURCE_DIR}/jack_compare.cpp)
target_include_directories(jack_compare PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(jack_compare PRIVATE ruxo_core ruxo_jack_peer PkgConfig::RTMIDI Threads::Threads)
