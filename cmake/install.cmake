# Installs the headers, the exported targets corvane::corvane (header-only) and
# corvane::compiled (the static library libcorvane.a), with corvaneConfig.cmake and its
# version file, corvane.pc (header-only), corvane-compiled.pc and the license. The static library
# depends on the architecture, so the CMake package and the pkg-config files go under the
# library directory. The CMake package finds its prefix from where it lies, so an installed tree
# may be moved.
include(CMakePackageConfigHelpers)

set(CORVANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/corvane
  CACHE STRING "Where corvaneConfig.cmake is installed, relative to the prefix")
set(CORVANE_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  CACHE STRING "Where corvane.pc is installed, relative to the prefix")
mark_as_advanced(CORVANE_CMAKE_DIR CORVANE_PKGCONFIG_DIR)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.hpp" PATTERN "*.ipp")
install(TARGETS corvane corvane_compiled EXPORT corvaneTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT corvaneTargets
  NAMESPACE corvane::
  DESTINATION ${CORVANE_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/corvaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/corvaneConfig.cmake
  INSTALL_DESTINATION ${CORVANE_CMAKE_DIR})
# A 0.x release may break the interface in its minor number; SameMajorVersion still refuses a
# different major version, which is what a request such as find_package(corvane 1) relies on.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/corvaneConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/corvaneConfig.cmake
  ${PROJECT_BINARY_DIR}/corvaneConfigVersion.cmake
  DESTINATION ${CORVANE_CMAKE_DIR})

# corvane.pc names its prefix as an absolute path, as pkg-config users expect (a relative one would
# defeat pkg-config's filtering of -I/usr/include). The prefix is the one in force when
# installing, so `cmake --install --prefix DIR` writes DIR even where the configured prefix differs.
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(CORVANE_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(CORVANE_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(CORVANE_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(CORVANE_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
set(CORVANE_PC_PREFIX "@CORVANE_PC_PREFIX@") # filled in by the install step below
foreach(pc IN ITEMS corvane corvane-compiled)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc.in @ONLY)
  install(CODE "
    set(CORVANE_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${PROJECT_BINARY_DIR}/${pc}.pc.in\" \"${PROJECT_BINARY_DIR}/${pc}.pc\" @ONLY)
  ")
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CORVANE_PKGCONFIG_DIR})
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
