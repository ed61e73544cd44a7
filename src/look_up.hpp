#ifndef STOPDORV_LOOK_UP_HPP
#define STOPDORV_LOOK_UP_HPP

#include <dlfcn.h>

// Points `function` at the function `name` of the library that dlopen()
// gave as `library`: false where it has none of that name.
template <typename F> bool look_up(void *library, F *&function, const char *name)
{
    function = reinterpret_cast<F *>(dlsym(library, name));
    return function != nullptr;
}

#endif
