// Time estimates of a long operation: seconds remaining and seconds elapsed,
// from its start and last-update times and its progress.  Plain arithmetic
// with no server dependency, so it is unit-tested on its own.
#pragma once

#include <cstdint>
#include <optional>

namespace dai {

struct LongopsTimes {
    std::optional<int64_t> remaining_secs;  // no estimate: nullopt
    int64_t elapsed_secs;
};

// Times are microseconds on one clock; now is when the table is read.
// Remaining time extrapolates the rate between start and last update; an
// operation whose work done reaches its total is complete, and its elapsed
// time stops at its last update.
LongopsTimes longops_times(int64_t start, int64_t last_update, int64_t now, double work_done,
                           double work_total);

// Serial number of a new record: the two 32-bit halves of the timestamp
// XORed.
int32_t longops_serial(int64_t now);

}  // namespace dai
