# Installation: the shared library with its SONAME, both public headers, the
# tools, the bundled tune, a pkg-config file and a CMake package, so that
# consumers use either `pkg-config ruxo` or `find_package(ruxo)` with the
# target ruxo::ruxo. Everything is placed relative to the prefix given at
# install time (cmake --install BUILD --prefix DIR).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(RUXO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ruxo)

install(TARGETS ruxo EXPORT ruxoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT ruxoTargets NAMESPACE ruxo:: FILE ruxoTargets.cmake
  DESTINATION ${RUXO_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ruxoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ruxoConfig.cmake INSTALL_DESTINATION ${RUXO_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ruxoConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ruxoConfig.cmake ${PROJECT_BINARY_DIR}/ruxoConfigVersion.cmake
  DESTINATION ${RUXO_CMAKE_DIR})

# ruxo.pc finds the prefix from its own place (${pcfiledir}), so the file is
# right under whatever prefix it is installed.
set(RUXO_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
set(RUXO_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(RUXO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(RUXO_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(RUXO_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  set(RUXO_PC_PREFIX "\${pcfiledir}/..")
  string(REGEX MATCHALL "[^/]+" RUXO_LIBDIR_PARTS "${CMAKE_INSTALL_LIBDIR}")
  foreach(part ${RUXO_LIBDIR_PARTS})
    string(APPEND RUXO_PC_PREFIX "/..")
  endforeach()
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/ruxo.pc.in ${PROJECT_BINARY_DIR}/ruxo.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ruxo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The tools find the library next to them in the prefix.
if(TARGET ruxo-play)
  set(RUXO_TOOLS ruxo-play ruxo-monitor ruxo-record ruxo-list)
  file(RELATIVE_PATH RUXO_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(${RUXO_TOOLS} PROPERTIES INSTALL_RPATH "$ORIGIN/${RUXO_BIN_TO_LIB}")
  install(TARGETS ${RUXO_TOOLS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${RUXO_TUNE_FILE} DESTINATION ${CMAKE_INSTALL_DATADIR}/ruxo)
endif()
