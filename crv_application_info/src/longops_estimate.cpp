// Time estimates and serial numbers of long-operation records.
#include "longops_estimate.hpp"

#include <cmath>

namespace dai {

namespace {

constexpr int64_t kUsecsPerSec = 1000000;

std::optional<int64_t> remaining_usecs(int64_t start, int64_t last_update, double done,
                                       double total) {
    const int64_t ran = last_update - start;
    if (total < 0 || done < 0 || ran <= 0 || (done == 0 && total > done) ||
        std::isnan(total / done))
        return std::nullopt;
    if (done >= total)
        return 0;
    // Projected total duration.  With an infinite total or a tiny rate it
    // does not fit in 64 bits: no estimate rather than an undefined
    // conversion.
    const double projected = static_cast<double>(ran) * total / done;
    if (!(projected < 9.2e18))
        return std::nullopt;
    return static_cast<int64_t>(projected) + start - last_update;
}

}  // namespace

LongopsTimes longops_times(int64_t start, int64_t last_update, int64_t now, double work_done,
                           double work_total) {
    LongopsTimes times;
    std::optional<int64_t> remaining = remaining_usecs(start, last_update, work_done, work_total);
    if (remaining)
        times.remaining_secs = *remaining / kUsecsPerSec;
    const bool complete = remaining && work_done >= work_total;
    times.elapsed_secs = ((complete ? last_update : now) - start) / kUsecsPerSec;
    return times;
}

int32_t longops_serial(int64_t now) {
    const auto bits = static_cast<uint64_t>(now);
    return static_cast<int32_t>(static_cast<uint32_t>(bits >> 32) ^ static_cast<uint32_t>(bits));
}

}  // namespace dai
