// Monotonic clock helpers.
#include "utils/wd_time.hpp"

#include <stdlib.h>
#include <time.h>

double wd_time_now() {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        abort();  // nothing in the pooler can run without a clock
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

double wd_time_deadline(double seconds) { return seconds < 0 ? 0.0 : wd_time_now() + seconds; }

double wd_time_diff(double a, double b) { return a > b ? a - b : b - a; }
