// Timing helpers shared by the benchmarks that compile a program: a
// monotonic clock in seconds, the median of repeated runs, and a way out
// that names the program.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <vector>

namespace bench {

[[noreturn]] inline void give_up(const char *program, const char *what) {
    fprintf(stderr, "%s: %s\n", program, what);
    exit(1);
}

inline double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace bench
