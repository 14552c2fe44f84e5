# tool.manual_page: docs/lumenio.1 is the page the tool prints from its own
# help (`lumenio help --man`), so that it names every command and option in
# the same words. When a command's help changes, copy the new page:
#   build/default/tools/lumenio/lumenio help --man > docs/lumenio.1
#   cmake -DPRINTED=<build>/tools/lumenio/lumenio.1 -DCOPY=docs/lumenio.1 -DBRIDGE=1 \
#     -P check_manual.cmake
if(NOT BRIDGE)
  message(STATUS "tool built without the bridge: its page is not docs/lumenio.1; skipped")
  return()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${PRINTED} ${COPY} RESULT_VARIABLE differs)
if(differs)
  execute_process(COMMAND diff -u ${COPY} ${PRINTED})
  message(FATAL_ERROR "docs/lumenio.1 is not the page the tool prints; copy it with\n"
    "  lumenio help --man > docs/lumenio.1")
endif()
