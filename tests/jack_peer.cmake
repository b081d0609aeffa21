# The JACK peer of the tests and benchmarks (tests/jack_peer.h): a static
# library linked by every JACK test and JACK benchmark. It starts and stops
# private servers through the scripts beside it.
if(NOT JACK_FOUND)
  return()
endif()
add_library(ruxo_jack_peer STATIC ${CMAKE_CURRENT_LIST_DIR}/jack_peer.cpp)
target_include_directories(ruxo_jack_peer PUBLIC ${CMAKE_CURRENT_LIST_DIR}
                           PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(ruxo_jack_peer PUBLIC PkgConfig::JACK Threads::Threads)
target_compile_definitions(ruxo_jack_peer PRIVATE RUXO_SERVER_SCRIPTS="${CMAKE_CURRENT_LIST_DIR}")
