# Warnings are errors for every target of this project.
add_library(lumenio_warnings INTERFACE)
if(MSVC)
  target_compile_options(lumenio_warnings INTERFACE /W4 /WX)
else()
  target_compile_options(lumenio_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Werror
    -Wconversion -Wsign-conversion -Wshadow -Wcast-align -Wnull-dereference
    -Wdouble-promotion -Wformat=2 -Wundef
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual>)
endif()
