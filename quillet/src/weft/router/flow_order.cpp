// The orders and interval statistics of the router's flow control (see
// flow_order.hpp).
#include "weft/router/flow_order.hpp"

#include <limits>

namespace quillet {

bool flow_order_before(int mode, const FlowOrderKey &a, const FlowOrderKey &b) {
    if (a.is_worker != b.is_worker)
        return !a.is_worker;
    if (mode == FLOW_SHORTEST_JOB_FIRST || mode == FLOW_EVERY_SHORTEST_JOB_FIRST) {
        // Equal byte counts fall through to the read time, so two jobs at 4096 bytes are served
        // oldest read first.
        if (a.bytes_sent != b.bytes_sent)
            return a.bytes_sent < b.bytes_sent;
    }
    return a.last_read_time < b.last_read_time;
}

void block_stats_add(BlockStats *stats, uint64_t us) {
    // Subtracting from the maximum keeps the test itself from wrapping, as total_us + us could.
    if (stats->count == std::numeric_limits<uint32_t>::max() ||
        stats->total_us > std::numeric_limits<uint64_t>::max() - us) {
        stats->count = 1;
        stats->total_us = us;
    } else {
        stats->count++;
        stats->total_us += us;
    }
    // A minimum of zero counts as unset, so the next interval replaces it.
    if (stats->min_us == 0 || stats->min_us >= us)
        stats->min_us = us;
    if (us > stats->max_us)
        stats->max_us = us;
}

}  // namespace quillet
