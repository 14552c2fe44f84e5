# Fails unless the shared library defines exactly the twenty exports.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE table RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[0-9a-fA-F]+ [A-Za-z] [^\n]+" entries "${table}")
set(found "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^[0-9a-fA-F]+ [A-Za-z] " "" name "${entry}")
  list(APPEND found "${name}")
endforeach()
list(SORT found)
set(expected DMXCAPTURE DMXCAPTURE2 DMXDELTACAP DMXDELTACAP2 DMXDEMO DMXDRIVE DMXDRIVE2
    DMXIDENT DMXINIT DMXPTCHSD DMXPTCHSD2 DMXPTCSND DMXPTCSND2 DMXRELAX DMXREV DMXSEND
    DMXSEND2 DMXSENSE DMXSTANDARD LIBVER)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ:\n  found:    ${found}\n  expected: ${expected}")
endif()
message(STATUS "exactly the twenty exports")
