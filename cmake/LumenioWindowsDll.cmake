# lumenio_windows_dll(<target> NAME <module> DEF <file>
#                     [NO_CRT_STARTUP ENTRY <function> ENTRY_SOURCE <file>])
#
# Makes the shared library <target> a module applications load by name:
# <module>.dll (no "lib" prefix), exporting the names and ordinals of the
# module-definition file <file> (cmake/LumenioExports.cmake writes them),
# with the whole runtime linked in statically so that only Windows system
# DLLs are imported. Next to the DLL the build leaves <module>.def and the
# import library <module>.lib (for the MinGW linker).
#
# NO_CRT_STARTUP: no C runtime start-up; the DLL's entry point is ENTRY
# (defined in ENTRY_SOURCE), and nothing of the C++ runtime is linked in.
function(lumenio_windows_dll target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_CRT_STARTUP" "NAME;DEF;ENTRY;ENTRY_SOURCE" "")
  set(def ${arg_DEF})
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    # stdcall symbols are decorated (_DMXINIT@12); --kill-at exports them
    # as DMXINIT while the import library keeps the decorated name that
    # callers compiled against the header refer to.
    set(kill_at -Wl,--kill-at)
  else()
    set(kill_at)
  endif()
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME ${arg_NAME} IMPORT_PREFIX "" IMPORT_SUFFIX ".lib"
    LINK_DEPENDS ${def})
  if(arg_NO_CRT_STARTUP)
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
      # The entry point is stdcall too, with its three arguments.
      set(entry _${arg_ENTRY}@12)
    else()
      set(entry ${arg_ENTRY})
    endif()
    target_sources(${target} PRIVATE ${arg_ENTRY_SOURCE})
    # The exports' seams are polymorphic: without RTTI they refer to no
    # libstdc++ type-info objects, and without exception tables to no
    # personality routine, so nothing of the C++ runtime is linked in.
    # No tail calls either: each export ends in its own `ret N`, so the byte
    # count it removes can be read off its code.
    target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti -fno-optimize-sibling-calls)
    target_link_options(${target} PRIVATE
      -nostartfiles "-Wl,-e,${entry}" ${kill_at} ${def}
      -static -static-libgcc -static-libstdc++
      # Without C runtime start-up nobody would apply runtime pseudo-
      # relocations: fail the link instead of needing one.
      -Wl,--disable-auto-import -Wl,--disable-runtime-pseudo-reloc
      -Wl,--no-undefined)
  else()
    target_link_options(${target} PRIVATE ${kill_at} ${def}
      -static -static-libgcc -static-libstdc++ -Wl,--no-undefined)
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${def} $<TARGET_FILE_DIR:${target}>/${arg_NAME}.def
    VERBATIM)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    # With --kill-at the linker's import library names the plain exports
    # (_DMXINIT), while callers compiled against the header refer to
    # _DMXINIT@12: dlltool --kill-at writes one with the stdcall symbols.
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_DLLTOOL} --kill-at -d ${def} -D ${arg_NAME}.dll -l $<TARGET_LINKER_FILE:${target}>
      VERBATIM)
  endif()
endfunction()
