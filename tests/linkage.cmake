# The command must load nothing but libc and liblo: no C++ runtime.
# readelf's words are translated: read them in the C locale.
set(ENV{LC_ALL} C)
execute_process(COMMAND readelf -d ${BINARY} OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dynamic}")
list(TRANSFORM needed REPLACE "Shared library: \\[(.*)\\]" "\\1")
list(SORT needed)
if(NOT needed STREQUAL "libc.so.6;liblo.so.7")
    message(FATAL_ERROR "stopDORV needs: ${needed}; expected only libc.so.6 and liblo.so.7")
endif()
