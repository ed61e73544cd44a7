# The command must load nothing but libc and liblo: no C++ runtime, no libgcc_s,
# no libm. The dynamic loader may be named too, as some architectures' hardened
# builds name it (arm64's, for the stack protector's guard).
# readelf's words are translated: read them in the C locale.
set(ENV{LC_ALL} C)
execute_process(COMMAND readelf -d ${BINARY} OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dynamic}")
list(TRANSFORM needed REPLACE "Shared library: \\[(.*)\\]" "\\1")
list(FILTER needed EXCLUDE REGEX "^ld(-linux(-[a-z0-9_-]+)?|64)?\\.so\\.[0-9]+$")
list(SORT needed)
if(NOT needed STREQUAL "libc.so.6;liblo.so.7")
    message(FATAL_ERROR "stopDORV needs: ${needed}; expected only libc.so.6 and liblo.so.7 "
        "(and the dynamic loader)")
endif()
