# Which platform's hardware backend this build has, decided here once:
#   linux     ppdev / direct I/O and /dev/mem (src/platform/linux)
#   windows   the port-I/O helper or direct access (src/platform/windows)
#   floating  no backend: every port and window floats (src/platform/floating)
# The library, the tool and the test suites read LUMENIO_PLATFORM.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(LUMENIO_PLATFORM linux)
elseif(WIN32)
  set(LUMENIO_PLATFORM windows)
else()
  set(LUMENIO_PLATFORM floating)
endif()
message(STATUS "lumenio platform backend: ${LUMENIO_PLATFORM}")
