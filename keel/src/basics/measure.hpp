// Phase timing: a shared table of named phases with twelve elapsed-time bands.
#pragma once

#include "host/pg.hpp"
#include "basics/shmem.hpp"

namespace keel {

struct KeelMeasureTime {
    char name[kKeelMeasureNameSize];  // hash key
    int32 counters[kKeelMeasureBands];
    int64 start_sec;
    int64 start_nsec;
};

void measure_start(const char *name);
void measure_end(const char *name);
void measure_reset(const char *name);

}  // namespace keel
