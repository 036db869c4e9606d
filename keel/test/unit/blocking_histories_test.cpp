// The timeline a history file puts a WAL position on, as recovery reads it:
// a switchpoint belongs to the newer timeline.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "blocking_histories.hpp"

namespace {

using keel_helper::timeline_of_point;

constexpr uint64_t lsn(uint32_t hi, uint32_t lo) { return (static_cast<uint64_t>(hi) << 32) | lo; }

TEST(BlockingHistories, TimelineOfAPoint) {
    const std::string three =
        "1\t0/3000000\tno recovery target specified\n"
        "\n"
        "# a comment\n"
        "2\t1/5000000\tno recovery target specified\n";
    struct Case {
        uint64_t point;
        uint32_t tli;
    } cases[] = {
        {lsn(0, 0x1000000), 1}, {lsn(0, 0x2FFFFFF), 1}, {lsn(0, 0x3000000), 2},
        {lsn(1, 0x4FFFFFF), 2}, {lsn(1, 0x5000000), 3}, {lsn(7, 0), 3},
    };
    for (const Case &c : cases)
        EXPECT_EQ(timeline_of_point(three, 3, c.point), c.tli) << std::hex << c.point;
}

TEST(BlockingHistories, EmptyAndMalformedHistories) {
    EXPECT_EQ(timeline_of_point("", 1, lsn(0, 0x5000000)), 1u);
    EXPECT_EQ(timeline_of_point("1\tnot an lsn\treason\n", 2, lsn(0, 1)), 0u);
    EXPECT_EQ(timeline_of_point("garbage\n", 2, lsn(0, 1)), 0u);
}

}  // namespace
