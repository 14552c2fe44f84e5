# The distribution's hardening flags, as Debian builds its own packages:
# dpkg-buildflags with every hardening feature (DEB_BUILD_MAINT_OPTIONS=
# hardening=+all), e.g. -D_FORTIFY_SOURCE=2, -fstack-protector-strong,
# -fstack-clash-protection and -Wl,-z,relro -Wl,-z,now. The Debian packages
# are made from a build with these (preset default, which the packaging check
# packs); lintian then reports no hardening-no-bindnow nor
# hardening-no-fortify-functions.
#
# Optimisation and debugging information stay the build type's: -O and -g
# are left out, and so is dpkg-buildflags' -ffile-prefix-map (it would name
# the directory cmake runs in).
option(LUMENIO_DISTRIBUTION_FLAGS
  "Compile and link with the hardening flags of dpkg-buildflags (Debian)" OFF)
if(NOT LUMENIO_DISTRIBUTION_FLAGS OR CMAKE_CROSSCOMPILING OR WIN32)
  return()
endif()
find_program(LUMENIO_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT LUMENIO_DPKG_BUILDFLAGS)
  message(FATAL_ERROR "LUMENIO_DISTRIBUTION_FLAGS needs dpkg-buildflags (Debian: dpkg-dev, "
    "scripts/packages.d/packaging.txt)")
endif()

function(lumenio_buildflags name out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
      ${LUMENIO_DPKG_BUILDFLAGS} --get ${name}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^-(O[0-9sgz]?|g[0-9]?|ffile-prefix-map=.*|fdebug-prefix-map=.*)$")
  list(JOIN flags " " flags)
  set(${out} "${flags}" PARENT_SCOPE)
endfunction()

lumenio_buildflags(CPPFLAGS cppflags)
lumenio_buildflags(CFLAGS cflags)
lumenio_buildflags(CXXFLAGS cxxflags)
lumenio_buildflags(LDFLAGS ldflags)
string(APPEND CMAKE_C_FLAGS " ${cppflags} ${cflags}")
string(APPEND CMAKE_CXX_FLAGS " ${cppflags} ${cxxflags}")
foreach(kind EXE SHARED MODULE)
  string(APPEND CMAKE_${kind}_LINKER_FLAGS " ${ldflags}")
endforeach()
message(STATUS "lumenio: distribution flags: ${cppflags} ${cxxflags}; linker: ${ldflags}")
