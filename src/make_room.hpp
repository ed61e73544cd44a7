#ifndef STOPDORV_MAKE_ROOM_HPP
#define STOPDORV_MAKE_ROOM_HPP

#include <stdlib.h>

// Makes room in `array`, of `room` items, for one more after its `count`:
// false, with nothing changed, where memory is short.
template <typename T> bool make_room(T *&array, int &room, int count)
{
    if (count < room)
        return true;
    const int more = room == 0 ? 16 : room * 2;
    auto *grown = static_cast<T *>(realloc(array, sizeof(T) * static_cast<size_t>(more)));
    if (grown == nullptr)
        return false;
    array = grown;
    room = more;
    return true;
}

#endif
