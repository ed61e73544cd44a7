#include "asound.hpp"
#include "look_up.hpp"

#include <dlfcn.h>

asound_functions asound;

// alsa-lib's own messages would be the command's: it prints none. The
// library's handler type is variadic.
static void quiet( // NOLINT(cert-dcl50-cpp)
    const char * /*file*/, int /*line*/, const char * /*function*/, int /*err*/,
    const char * /*fmt*/, ...)
{
}

bool load_asound()
{
    void *library = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        return false;
    int missing = 0;
#define ASOUND_LOOK_UP(name) missing += static_cast<int>(!look_up(library, asound.name, #name));
    ASOUND_FUNCTIONS(ASOUND_LOOK_UP)
#undef ASOUND_LOOK_UP
    if (missing == 0)
        (void)asound.snd_lib_error_set_handler(quiet);
    return missing == 0;
}
