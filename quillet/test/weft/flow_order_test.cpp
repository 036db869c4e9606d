// The orders in which the router serves deferred reads of process channels,
// and its block/notify interval statistics.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "weft/router/flow_order.hpp"

namespace quillet {
namespace {

struct OrderCase {
    const char *name;
    int mode;
    FlowOrderKey a;
    FlowOrderKey b;
    bool a_first;
};

constexpr FlowOrderKey Backend(uint64_t sent, int64_t read) { return {false, sent, read}; }
constexpr FlowOrderKey Worker(uint64_t sent, int64_t read) { return {true, sent, read}; }

const OrderCase kOrderCases[] = {
    // A regular backend before any worker, whatever the other keys say.
    {"rr_backend_before_worker", FLOW_ROUND_ROBIN, Backend(900, 50), Worker(1, 10), true},
    {"rr_worker_after_backend", FLOW_ROUND_ROBIN, Worker(1, 10), Backend(900, 50), false},
    {"sjf_backend_before_worker", FLOW_SHORTEST_JOB_FIRST, Backend(900, 50), Worker(1, 10), true},
    {"esjf_backend_before_worker", FLOW_EVERY_SHORTEST_JOB_FIRST, Backend(9, 9), Worker(0, 0),
     true},
    // round_robin: the one read longest ago, sent bytes ignored.
    {"rr_read_longest_ago_first", FLOW_ROUND_ROBIN, Worker(500, 10), Worker(1, 20), true},
    {"rr_read_later_second", FLOW_ROUND_ROBIN, Worker(1, 20), Worker(500, 10), false},
    // Shortest job first: fewer bytes sent wins; equal bytes fall back to
    // the last read.
    {"sjf_fewer_bytes_first", FLOW_SHORTEST_JOB_FIRST, Worker(100, 30), Worker(200, 10), true},
    {"sjf_more_bytes_second", FLOW_SHORTEST_JOB_FIRST, Worker(200, 10), Worker(100, 30), false},
    {"sjf_tie_by_read_time", FLOW_SHORTEST_JOB_FIRST, Worker(100, 10), Worker(100, 30), true},
    {"esjf_fewer_bytes_first", FLOW_EVERY_SHORTEST_JOB_FIRST, Worker(1, 99), Worker(2, 1), true},
    {"sjf_backends_by_bytes", FLOW_SHORTEST_JOB_FIRST, Backend(5, 99), Backend(6, 1), true},
    // Equal keys: neither comes first (a strict order).
    {"rr_equal_not_before", FLOW_ROUND_ROBIN, Worker(1, 5), Worker(1, 5), false},
    {"sjf_equal_not_before", FLOW_SHORTEST_JOB_FIRST, Worker(1, 5), Worker(1, 5), false},
};

class FlowOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(FlowOrder, ComparesAsTheModeSays) {
    const OrderCase &c = GetParam();
    EXPECT_EQ(flow_order_before(c.mode, c.a, c.b), c.a_first);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlowOrder, ::testing::ValuesIn(kOrderCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(BlockStats, KeepsCountMinMaxAndTotal) {
    BlockStats s{};
    for (uint64_t us : {30u, 10u, 50u, 10u})
        block_stats_add(&s, us);
    EXPECT_EQ(s.count, 4u);
    EXPECT_EQ(s.total_us, 100u);
    EXPECT_EQ(s.min_us, 10u);
    EXPECT_EQ(s.max_us, 50u);
}

TEST(BlockStats, ZeroIntervalsKeepTheMinimumAtZero) {
    BlockStats s{};
    block_stats_add(&s, 0);
    block_stats_add(&s, 7);
    // A minimum of 0 counts as unset: the next interval takes its place.
    EXPECT_EQ(s.min_us, 7u);
    EXPECT_EQ(s.count, 2u);
}

TEST(BlockStats, RestartsBeforeCountOrTotalOverflows) {
    BlockStats full_count{};
    full_count.count = std::numeric_limits<uint32_t>::max();
    full_count.total_us = 1000;
    block_stats_add(&full_count, 5);
    EXPECT_EQ(full_count.count, 1u);
    EXPECT_EQ(full_count.total_us, 5u);

    BlockStats full_total{};
    full_total.count = 3;
    full_total.total_us = std::numeric_limits<uint64_t>::max() - 2;
    block_stats_add(&full_total, 3);
    EXPECT_EQ(full_total.count, 1u);
    EXPECT_EQ(full_total.total_us, 3u);
    EXPECT_EQ(full_total.max_us, 3u);
}

}  // namespace
}  // namespace quillet
