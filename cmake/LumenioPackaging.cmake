# Install rules, the CMake package, the pkg-config files and CPack.
#
#   cmake --install <build> --prefix <dir>   header, libraries, the lumenio tool,
#                                              CMake package, .pc files
#   cpack --config <build>/CPackConfig.cmake  Debian packages (Linux builds) or a
#                                              zip (Windows builds)
#
# What goes where (relative to the prefix; <lib> is CMAKE_INSTALL_LIBDIR):
#   include/lumenio.h, include/lumenio/*.hpp, include/lumenio_sim.h
#   <lib>/liblumenio.so*, <lib>/liblumenio-sim.so*          (Windows: bin/*.dll,
#   <lib>/liblumenio_core.a                                  lib/*.lib, lib/*.def)
#   <lib>/lumenio-sim/liblumenio.so.<major>  the simulated build under the real
#                                            name: put this directory on
#                                            LD_LIBRARY_PATH to test without hardware
#   <lib>/cmake/lumenio/                     lumenioConfig.cmake and friends
#   <lib>/pkgconfig/lumenio.pc, lumenio-sim.pc
#   bin/lumenio (Windows: bin/lumenio.exe)   the command-line tool, where it is
#                                            built (tools/lumenio/CMakeLists.txt)
#
# Each file belongs to one install component, and each component is one
# Debian package:
#   runtime  liblumenio0      the shared libraries under their run-time names
#                             and the simulated drop-in directory
#   dev      liblumenio-dev   headers, the link-time .so names, the static
#                             core, the CMake package and the .pc files
#   tool     lumenio          bin/lumenio and its manual page
# A Windows zip holds all three.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(lumenio_install_targets lumenio lumenio-sim lumenio_core lumenio_warnings)

if(NOT WIN32)
  set_target_properties(lumenio PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endif()
# C++ users of lumenio::core compile <lumenio/library.hpp>, which is C++20.
target_compile_features(lumenio_core PUBLIC cxx_std_20)
set_target_properties(lumenio_core PROPERTIES EXPORT_NAME core OUTPUT_NAME lumenio_core)
# lumenio_core names the warning set as a private (link-only) dependency, so
# the export carries it; it adds nothing to what a consumer compiles.
set_target_properties(lumenio_warnings PROPERTIES EXPORT_NAME detail_warnings)

install(TARGETS ${lumenio_install_targets} EXPORT lumenioTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/lumenio.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/lumenio DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT dev FILES_MATCHING PATTERN "*.hpp")

set(lumenio_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/lumenio)
set(LUMENIO_DROPIN_DIR ${CMAKE_INSTALL_LIBDIR}/lumenio-sim)

if(WIN32)
  # Next to each import library its module-definition file.
  install(FILES $<TARGET_FILE_DIR:lumenio>/lumenio.def DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT dev)
  install(FILES $<TARGET_FILE_DIR:lumenio-sim>/lumenio-sim.def
    DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
else()
  # The simulated build under the real library's run-time name, in a
  # directory of its own: LD_LIBRARY_PATH=<lib>/lumenio-sim runs any program
  # linked against liblumenio against the simulated box and card. The build
  # tree has the same directory, sim-dropin/ (src/platform/sim), for in-tree tests.
  set(soname liblumenio${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION_MAJOR})
  set(sim_soname liblumenio-sim${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION_MAJOR})
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/install-dropin)
  file(CREATE_LINK ../${sim_soname} ${CMAKE_CURRENT_BINARY_DIR}/install-dropin/${soname} SYMBOLIC)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/install-dropin/${soname}
    DESTINATION ${LUMENIO_DROPIN_DIR} COMPONENT runtime)
endif()

# CMake package.
install(EXPORT lumenioTargets NAMESPACE lumenio:: DESTINATION ${lumenio_cmake_dir} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/lumenioConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/lumenioConfig.cmake
  INSTALL_DESTINATION ${lumenio_cmake_dir}
  PATH_VARS LUMENIO_DROPIN_DIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/lumenioConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/lumenioConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/lumenioConfigVersion.cmake
  DESTINATION ${lumenio_cmake_dir} COMPONENT dev)

# pkg-config files, relocatable: every path is relative to the .pc file, so
# the same files serve a staging prefix, /usr/local and the Debian package.
set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR} OR IS_ABSOLUTE ${CMAKE_INSTALL_INCLUDEDIR})
  message(FATAL_ERROR "lumenio's pkg-config files need relative install directories")
endif()
file(RELATIVE_PATH PC_PREFIX_FROM_PCDIR /${pc_dir} /)
string(REGEX REPLACE "/$" "" PC_PREFIX_FROM_PCDIR "${PC_PREFIX_FROM_PCDIR}")
set(PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
set(PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
foreach(pc lumenio lumenio-sim)
  if(pc STREQUAL "lumenio")
    set(PC_NAME lumenio)
    set(PC_DESCRIPTION "${PROJECT_DESCRIPTION}: the twenty C exports of <lumenio.h>")
    set(PC_WHAT "lumenio: link against the real library")
  else()
    set(PC_NAME lumenio-sim)
    set(PC_DESCRIPTION "lumenio over simulated interface hardware, with <lumenio_sim.h>")
    set(PC_WHAT "lumenio-sim: the same exports over a simulated box and card, for tests")
  endif()
  set(PC_LIBRARY ${pc})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/lumenio.pc.in
    ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc DESTINATION ${pc_dir} COMPONENT dev)
endforeach()

# CPack: Debian packages of a Linux build, a zip of a Windows build.
set(CPACK_PACKAGE_NAME lumenio)
set(CPACK_PACKAGE_VENDOR "lumenio")
set(CPACK_PACKAGE_CONTACT "lumenio maintainers <maintainers@lumenio.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "lumenio drives DMX512 interface hardware for lighting-control programs: a box on\n"
  "a PC parallel port and a memory-mapped interface card, through twenty C functions.\n"
  "Includes the C header, the C++ core, a simulated-hardware build for tests, a\n"
  "CMake package and pkg-config files.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
if(WIN32)
  set(CPACK_STRIP_FILES OFF)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(CPACK_SYSTEM_NAME win32)
  else()
    set(CPACK_SYSTEM_NAME win64)
  endif()
  set(CPACK_PACKAGE_FILE_NAME lumenio-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  include(LumenioDebian)
endif()
include(CPack)
