# Set-up of a Windows cross build's tests (included by tests/CMakeLists.txt
# before it looks for GoogleTest).

# GoogleTest: Debian ships no MinGW build of it, but the googletest package
# has its sources; build them here, and let find_package(GTest) find these
# targets.
if(NOT TARGET GTest::gtest)
  set(LUMENIO_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for cross builds")
  if(NOT EXISTS ${LUMENIO_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${LUMENIO_GOOGLETEST_SOURCE} (Debian package googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  add_subdirectory(${LUMENIO_GOOGLETEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set(config_dir ${PROJECT_BINARY_DIR}/googletest-config)
  file(WRITE ${config_dir}/GTestConfig.cmake
    "# Written by tests/windows/setup.cmake: GoogleTest is built in this tree.\n"
    "set(GTest_FOUND TRUE)\n")
  file(WRITE ${config_dir}/GTestConfigVersion.cmake
    "set(PACKAGE_VERSION 1.12.1)\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n")
  set(GTest_DIR ${config_dir} CACHE PATH "" FORCE)
endif()

# The tests run under Wine. Boot the build's Wine prefix now, once, so that
# listing the GoogleTest cases at ctest time does not wait for it.
if(CMAKE_CROSSCOMPILING_EMULATOR MATCHES "wine-run")
  find_program(LUMENIO_WINE wine)
  if(NOT LUMENIO_WINE)
    message(WARNING "wine not found: the Windows test programs build but cannot run")
  elseif(NOT EXISTS ${PROJECT_BINARY_DIR}/wineprefix/.lumenio-booted)
    message(STATUS "Booting the Wine prefix ${PROJECT_BINARY_DIR}/wineprefix")
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
      set(wine_arch win64)
    else()
      set(wine_arch win32)
    endif()
    execute_process(COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --boot ${PROJECT_BINARY_DIR} ${wine_arch}
      RESULT_VARIABLE boot_result)
    if(NOT boot_result EQUAL 0)
      message(WARNING "Booting the Wine prefix failed (${boot_result})")
    endif()
  endif()
endif()
