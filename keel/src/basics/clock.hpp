// Wall-clock milliseconds: the clock of the node controller's timers, of the
// transport's deadlines and of the worker's pass time that backends compare
// with their own reading.
#pragma once

#include <ctime>

#include "host/pg.hpp"

namespace keel {

inline int64 keel_now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace keel
