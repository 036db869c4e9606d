// The rules of the router's flow control that need no server: the orders in
// which the deferred reads of process channels are served, and the running
// block/notify time statistics.  The unit tests compile this file alone;
// flow_control.cpp applies it to the router's records.
#pragma once

#include <cstdint>

namespace quillet {

// Values of quillet.weft_flow_control.
enum FlowControlMode : int {
    FLOW_NONE = 0,
    FLOW_ROUND_ROBIN = 1,
    FLOW_SHORTEST_JOB_FIRST = 2,
    FLOW_EVERY_SHORTEST_JOB_FIRST = 3,
};

// What the orders look at in a process channel.
struct FlowOrderKey {
    bool is_worker;
    uint64_t bytes_sent;     // the size of the job so far
    int64_t last_read_time;  // monotonic nanoseconds
};

// True when `a` is served before `b` under `mode`.  Regular backends always
// come before executor workers; among the rest round_robin serves the one
// read longest ago, the shortest-job orders the one that has sent least.
bool flow_order_before(int mode, const FlowOrderKey &a, const FlowOrderKey &b);

// Count, minimum, maximum and total of a series of intervals in microseconds.
struct BlockStats {
    uint32_t count;
    uint64_t min_us;
    uint64_t max_us;
    uint64_t total_us;
    int64_t start_ns;  // monotonic start of the current interval
};

// Adds one interval; a series whose count or total would overflow restarts
// with this interval alone.
void block_stats_add(BlockStats *stats, uint64_t us);

}  // namespace quillet
