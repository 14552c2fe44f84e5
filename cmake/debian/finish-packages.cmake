# Run by cpack after it has built the Debian packages
# (CPACK_POST_BUILD_SCRIPTS). Mends two things of cpack's packages in place:
#  - Installed-Size: cpack adds file sizes with symbolic links followed and
#    4 KiB per directory; dpkg counts each regular file in KiB rounded up
#    and every other entry (directory, symbolic link) as 1.
#  - ldconfig: cpack calls ldconfig from postinst and postrm; a Debian
#    library package activates the ldconfig trigger instead (a "triggers"
#    control file), so those two scripts are replaced by it.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
find_program(dpkg_deb dpkg-deb REQUIRED)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND ${dpkg_deb} --raw-extract ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)

  set(ldconfig_scripts "")
  foreach(script postinst postrm)
    if(EXISTS ${tree}/DEBIAN/${script})
      file(READ ${tree}/DEBIAN/${script} body)
      string(REGEX REPLACE "[ \t\n]+" " " body "${body}")
      if(body MATCHES "^#!/bin/sh set -e if \\[ \"\\$1\" = \"[a-z]+\" \\]; then ldconfig fi $")
        list(APPEND ldconfig_scripts ${script})
      endif()
    endif()
  endforeach()
  if(ldconfig_scripts)
    file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
    file(WRITE ${tree}/DEBIAN/triggers "activate-noawait ldconfig\n")
  endif()

  set(size 0)
  file(GLOB_RECURSE entries LIST_DIRECTORIES true ${tree}/*)
  foreach(entry IN LISTS entries)
    if(entry MATCHES "^${tree}/DEBIAN(/|$)")
      continue()
    endif()
    if(IS_SYMLINK ${entry} OR IS_DIRECTORY ${entry})
      math(EXPR size "${size} + 1")
    else()
      file(SIZE ${entry} bytes)
      math(EXPR size "${size} + (${bytes} + 1023) / 1024")
    endif()
  endforeach()
  file(READ ${tree}/DEBIAN/control control)
  string(REGEX REPLACE "Installed-Size: [0-9]+" "Installed-Size: ${size}" control "${control}")
  file(WRITE ${tree}/DEBIAN/control "${control}")

  file(REMOVE ${deb})
  execute_process(COMMAND ${dpkg_deb} --root-owner-group -Zxz --build ${tree} ${deb}
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
