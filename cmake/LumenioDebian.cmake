# The Debian packages of a Linux build (included by LumenioPackaging.cmake
# before include(CPack)), one per install component:
#
#   liblumenio<major>  section libs       liblumenio.so.<major>[.<minor>],
#                                          liblumenio-sim.so.<major>[.<minor>],
#                                          lumenio-sim/liblumenio.so.<major>
#   liblumenio-dev     section libdevel   headers, liblumenio.so, liblumenio-sim.so,
#                                          liblumenio_core.a, CMake package, .pc files
#   lumenio            section electronics /usr/bin/lumenio, its manual page
#
# Each has /usr/share/doc/<package>/copyright and changelog.gz
# (cmake/debian/), installed only for a component install (which is how
# cpack installs) so that a plain `cmake --install` does not get them.
# Binaries are stripped (the static core of its debugging information);
# dpkg-shlibdeps finds the dependencies; the run-time package carries a
# shlibs file and the ldconfig trigger; Installed-Size is counted as dpkg
# counts it (cmake/debian/finish-packages.cmake).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/debian/cpack-options.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/finish-packages.cmake)

set(lumenio_runtime_package liblumenio${PROJECT_VERSION_MAJOR})
set(CPACK_COMPONENTS_ALL runtime dev)
if(TARGET lumenio-tool)
  list(APPEND CPACK_COMPONENTS_ALL tool)
endif()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${lumenio_runtime_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "DMX512 interface hardware library\n"
  "lumenio drives DMX512 interface hardware for lighting-control programs: a box\n"
  "on a PC parallel port and a memory-mapped interface card, through twenty C\n"
  "functions.\n"
  ".\n"
  "This package holds the shared library, and a build of it over simulated\n"
  "hardware: run a program with LD_LIBRARY_PATH=/usr/lib/lumenio-sim to test it\n"
  "against a simulated box and card.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME liblumenio-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "pkg-config, cmake")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "DMX512 interface hardware library (development files)\n"
  "lumenio drives DMX512 interface hardware for lighting-control programs: a box\n"
  "on a PC parallel port and a memory-mapped interface card, through twenty C\n"
  "functions.\n"
  ".\n"
  "This package holds the C header, the C++ core as a static library, a CMake\n"
  "package and pkg-config files.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME lumenio)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION electronics)
set(CPACK_COMPONENT_TOOL_DESCRIPTION
  "drive and check DMX512 interface hardware\n"
  "The lumenio command probes DMX512 interfaces (a box on a PC parallel port,\n"
  "a memory-mapped card) and says why one cannot be reached, sends and captures\n"
  "levels, shows input live, traces the register accesses of an operation and\n"
  "bridges an Open Lighting Architecture universe to an interface. lumenio demo\n"
  "runs a session on built-in simulated hardware.")

# With the bridge, the package runs it as a service (tools/lumenio/bridge/
# service/): postinst makes its user, its configuration is a conffile, and
# olad is what it talks to.
if(TARGET lumenio_bridge)
  set(_service ${PROJECT_SOURCE_DIR}/tools/lumenio/bridge/service)
  set(CPACK_DEBIAN_TOOL_PACKAGE_CONTROL_EXTRA ${_service}/postinst ${_service}/conffiles)
  set(CPACK_DEBIAN_TOOL_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_TOOL_PACKAGE_RECOMMENDS ola)
  set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "adduser")
endif()

foreach(component runtime dev tool)
  if(NOT component IN_LIST CPACK_COMPONENTS_ALL)
    continue()
  endif()
  string(TOUPPER ${component} upper)
  # cpack takes the first line as the synopsis and the rest, indented, as
  # the extended description.
  string(REPLACE ";" "" CPACK_COMPONENT_${upper}_DESCRIPTION "${CPACK_COMPONENT_${upper}_DESCRIPTION}")
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_BINARY_DIR}/debian/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# changelog.gz as Debian wants it: gzip -9, no name or time stamp inside.
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/debian)
execute_process(COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/cmake/debian/changelog
  OUTPUT_FILE ${PROJECT_BINARY_DIR}/debian/changelog.gz RESULT_VARIABLE gzip_status)
if(NOT gzip_status EQUAL 0)
  message(FATAL_ERROR "gzip of cmake/debian/changelog failed: ${gzip_status}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/cmake/debian/changelog)

# cpack strips programs and shared libraries; the static core keeps its
# symbols (a linker needs them) but not its debugging information.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --remove-section=.comment --enable-deterministic-archives
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:lumenio_core>\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()" COMPONENT dev)
