// The twelve elapsed-time bands of keel's phase timing, longest first; each
// band includes its lower bound.
#pragma once

#include <cstdint>

namespace keel {

inline constexpr int kMeasureBandCount = 12;

inline constexpr int64_t kMeasureBandFloorNs[kMeasureBandCount] = {
    3000000000LL, 2000000000LL, 1000000000LL, 100000000LL, 10000000LL, 1000000LL,
    100000LL,     10000LL,      1000LL,       100LL,       10LL,       0LL,
};

// Index of the counter an elapsed time in nanoseconds falls into.
constexpr int measure_band(int64_t elapsed_ns) {
    for (int i = 0; i < kMeasureBandCount; i++)
        if (elapsed_ns >= kMeasureBandFloorNs[i])
            return i;
    return kMeasureBandCount - 1;  // a clock step backwards counts as shortest
}

}  // namespace keel
