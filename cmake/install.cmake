# Installs the header, the exported target corvane::corvane with corvaneConfig.cmake and its
# version file, corvane.pc and the license. Nothing depends on the architecture, so the CMake
# package and the pkg-config file go under the data directory. The CMake package finds its
# prefix from where it lies, so an installed tree may be moved.
include(CMakePackageConfigHelpers)

set(CORVANE_CMAKE_DIR ${CMAKE_INSTALL_DATADIR}/cmake/corvane
  CACHE STRING "Where corvaneConfig.cmake is installed, relative to the prefix")
set(CORVANE_PKGCONFIG_DIR ${CMAKE_INSTALL_DATADIR}/pkgconfig
  CACHE STRING "Where corvane.pc is installed, relative to the prefix")
mark_as_advanced(CORVANE_CMAKE_DIR CORVANE_PKGCONFIG_DIR)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.hpp")
install(TARGETS corvane EXPORT corvaneTargets)
install(EXPORT corvaneTargets
  NAMESPACE corvane::
  DESTINATION ${CORVANE_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/corvaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/corvaneConfig.cmake
  INSTALL_DESTINATION ${CORVANE_CMAKE_DIR})
# A 0.x release may break the interface in its minor number; SameMajorVersion still refuses a
# different major version, which is what a request such as find_package(corvane 1) relies on.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/corvaneConfigVersion.cmake
  COMPATIBILITY SameMajorVersion
  ARCH_INDEPENDENT)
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
set(CORVANE_PC_PREFIX "@CORVANE_PC_PREFIX@") # filled in by the install step below
configure_file(${CMAKE_CURRENT_LIST_DIR}/corvane.pc.in ${PROJECT_BINARY_DIR}/corvane.pc.in @ONLY)
install(CODE "
  set(CORVANE_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/corvane.pc.in\" \"${PROJECT_BINARY_DIR}/corvane.pc\" @ONLY)
")
install(FILES ${PROJECT_BINARY_DIR}/corvane.pc DESTINATION ${CORVANE_PKGCONFIG_DIR})

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
