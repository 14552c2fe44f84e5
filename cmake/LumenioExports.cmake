# The export lists of the shared libraries, made from the one list below:
#   exports.map       Linux version script of liblumenio (the twenty names)
#   lumenio_sim.map   Linux version script of liblumenio-sim (the twenty and
#                     the calls of lumenio_sim.h)
#   lumenio.def,      Windows module-definition files with ordinals
#   lumenio-sim.def
# all written into ${PROJECT_BINARY_DIR}/exports/.

# The twenty exports in ordinal order (@1 to @20), each with the number of
# argument bytes its stdcall form removes from the stack on 32-bit Windows
# (4 per argument).
set(LUMENIO_EXPORTS
  DMXINIT@12 DMXDRIVE@12 DMXSENSE@12 DMXCAPTURE@16 DMXSEND@8
  DMXPTCSND@44 DMXDELTACAP@16 DMXIDENT@24 DMXREV@12 LIBVER@4
  DMXSTANDARD@4 DMXRELAX@4 DMXPTCHSD@80 DMXDRIVE2@12 DMXSEND2@8
  DMXPTCSND2@44 DMXPTCHSD2@80 DMXCAPTURE2@16 DMXDELTACAP2@16 DMXDEMO@4)
# The test calls of lumenio_sim.h, which the simulated build exports after
# the twenty (@21 on).
set(LUMENIO_SIM_EXPORTS
  lumenio_sim_box_levels@12 lumenio_sim_box_received@4 lumenio_sim_box_timing@4
  lumenio_sim_card_levels@16 lumenio_sim_set_input@16 lumenio_sim_set_plugged@8
  lumenio_sim_reset@0)

set(LUMENIO_EXPORTS_DIR ${PROJECT_BINARY_DIR}/exports)

# lumenio_export_names(<out> <list>...): the names without their byte counts.
function(lumenio_export_names out)
  set(names)
  foreach(entry IN LISTS ARGN)
    string(REGEX REPLACE "@[0-9]+$" "" name "${entry}")
    list(APPEND names ${name})
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# A version script exporting the names of `entries` and nothing else.
function(lumenio_write_version_script file comment)
  lumenio_export_names(names ${ARGN})
  set(text "/* ${comment} */\n{\n  global:\n")
  foreach(name IN LISTS names)
    string(APPEND text "    ${name};\n")
  endforeach()
  string(APPEND text "  local: *;\n};\n")
  file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
endfunction()

# A module-definition file for the DLL `dll`: the entries of `exports` from
# ordinal 1 on, then those of `extra`. On 32-bit Windows the names keep their
# @N (the DLL is linked with --kill-at and exports them without it, while
# the import library keeps the decorated names); a 64-bit build has no
# stdcall decoration, and the @N are left out.
function(lumenio_write_def file dll)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "EXPORTS;EXTRA")
  set(text [=[
; lumenio.dll: the twenty exports with their ordinals. Each is stdcall on
; 32-bit Windows; @N is the number of argument bytes the function removes
; from the stack (4 per argument). The DLL exports the names without the @N
; (it is linked with --kill-at); the 64-bit build uses this table with the
; @N stripped.
]=])
  string(APPEND text "LIBRARY \"${dll}\"\nEXPORTS\n")
  set(ordinal 1)
  foreach(group IN ITEMS EXPORTS EXTRA)
    # The columns of the ordinals: after the longest name of each group.
    if(group STREQUAL "EXPORTS")
      set(width 18)
    else()
      set(width 28)
    endif()
    foreach(entry IN LISTS arg_${group})
      string(LENGTH "${entry}" length)
      math(EXPR pad "${width} - ${length}")
      string(REPEAT " " ${pad} spaces)
      string(APPEND text "    ${entry}${spaces}@${ordinal}\n")
      math(EXPR ordinal "${ordinal} + 1")
    endforeach()
  endforeach()
  if(NOT CMAKE_SIZEOF_VOID_P EQUAL 4)
    string(REGEX REPLACE "@[0-9]+( +@)" "\\1" text "${text}")
  endif()
  file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
endfunction()

lumenio_write_version_script(${LUMENIO_EXPORTS_DIR}/exports.map
  "The shared library exports the twenty entry points and nothing else."
  ${LUMENIO_EXPORTS})
lumenio_write_version_script(${LUMENIO_EXPORTS_DIR}/lumenio_sim.map
  "The simulated-hardware library exports the twenty entry points of the real library and the calls of lumenio_sim.h, nothing else."
  ${LUMENIO_EXPORTS} ${LUMENIO_SIM_EXPORTS})
lumenio_write_def(${LUMENIO_EXPORTS_DIR}/lumenio.def lumenio.dll EXPORTS ${LUMENIO_EXPORTS})
lumenio_write_def(${LUMENIO_EXPORTS_DIR}/lumenio-sim.def lumenio-sim.dll
  EXPORTS ${LUMENIO_EXPORTS} EXTRA ${LUMENIO_SIM_EXPORTS})
