# Shared part of the MinGW-w64 cross toolchains (Debian's g++-mingw-w64-*).
# Included by mingw-w64-i686.cmake and mingw-w64-x86_64.cmake after they set
# LUMENIO_MINGW_TRIPLE.
#
# The -posix compiler variants are used: their libstdc++ has std::thread and
# std::mutex (the simulator and the tests need them). Everything is linked
# statically (see src/platform/windows), so no MinGW runtime DLL is needed at
# run time.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 5.1)

set(CMAKE_C_COMPILER ${LUMENIO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LUMENIO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${LUMENIO_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${LUMENIO_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${LUMENIO_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${LUMENIO_MINGW_TRIPLE}-objdump CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${LUMENIO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine, in a prefix of the build's own (see
# wine-run.sh; src/platform/windows prepares it at configure time).
# GoogleTest cases are listed when ctest runs, not at build time, so
# building needs no Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh")
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# Link the C and C++ runtimes (and winpthread) into every program and DLL.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
