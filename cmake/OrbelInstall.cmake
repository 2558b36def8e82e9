# The installable package: both shared libraries with their SONAME version,
# the public headers, a CMake package (find_package(orbel): orbel::orbel for
# the gesture library, orbel::frameport for the sensor bridge) and a
# pkg-config file for each library. Paths follow GNUInstallDirs, so the
# libraries go to the platform's library folder (lib/x86_64-linux-gnu on
# Debian with the default prefix /usr, lib64 or lib elsewhere).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ORBEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/orbel)

install(EXPORT orbelTargets NAMESPACE orbel:: DESTINATION ${ORBEL_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/orbelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/orbelConfig.cmake INSTALL_DESTINATION ${ORBEL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/orbelConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/orbelConfig.cmake ${PROJECT_BINARY_DIR}/orbelConfigVersion.cmake
  DESTINATION ${ORBEL_CMAKE_DIR})

# pkg-config: orbel.pc, and frameport.pc when the bridge is built.
# Relocatable: the prefix is found from the .pc file's own folder, so a
# package installed with --prefix or DESTDIR elsewhere still points at itself.
file(RELATIVE_PATH ORBEL_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" ORBEL_PC_TO_PREFIX "${ORBEL_PC_TO_PREFIX}")
function(orbel_pkg_config name description library version)
  set(PC_NAME ${name})
  set(PC_DESCRIPTION ${description})
  set(PC_LIBRARY ${library})
  set(PC_VERSION ${version})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/library.pc.in ${PROJECT_BINARY_DIR}/${name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${name}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()
orbel_pkg_config(orbel "orbel gesture library (hand poses, panels, depth fingertips)"
                 vantiro-orbel-x86 ${PROJECT_VERSION})
if(TARGET frameport)
  get_target_property(_frameport_version frameport VERSION)
  orbel_pkg_config(frameport "orbel sensor bridge" frameport ${_frameport_version})
endif()
