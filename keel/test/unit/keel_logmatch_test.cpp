// The stock messages that stand for divergence and removed WAL are recognised
// with their timelines and positions; other messages are not.
#include <gtest/gtest.h>

#include "host/keel_logmatch.hpp"

namespace {

using crv::host::KeelLogEvent;
using crv::host::KeelLogMatch;

// Feeds server log messages to keel_match_log_message and checks the event, timelines and
// positions it reports. One test tables messages that must match, the other near misses that must
// return false with event kNone.
TEST(KeelLogMatch, StockMessages) {
    struct Case {
        const char *message;
        const char *detail;
        KeelLogEvent event;
        // In the two-timeline cases tli_a is the server's own side and tli_b the other: recovery
        // timeline 2 against the primary's 1 gives 2, 1. A value the message lacks is expected as
        // 0.
        uint32_t tli_a, tli_b;
        uint64_t lsn_a, lsn_b;
    };
    // Positions join the two hex halves as high << 32 | low, so 1/A0000000 becomes 0x1A0000000.
    // The removed-segment case expects timeline 0 although the file name carries one.
    const Case cases[] = {
        {"new timeline 3 forked off current database system timeline 2 before current recovery "
         "point 0/5000028",
         nullptr, KeelLogEvent::kTimelineForked, 2, 3, 0x5000028, 0},
        {"requested timeline 2 is not a child of this server's history",
         "Latest checkpoint is at 0/3000060 on timeline 1, but in the history of the requested "
         "timeline, the server forked off from that timeline at 0/3000000.",
         KeelLogEvent::kTimelineNotChild, 1, 2, 0x3000060, 0x3000000},
        {"highest timeline 1 of the primary is behind recovery timeline 2", nullptr,
         KeelLogEvent::kPrimaryBehind, 2, 1, 0, 0},
        {"could not start WAL streaming: ERROR:  requested starting point 1/A0000000 on timeline 2 "
         "is not in this server's history\nDETAIL:  This server's history forked from timeline 2 "
         "at 1/9FFFFFF8.",
         nullptr, KeelLogEvent::kStartPointNotInHistory, 2, 2, 0x1A0000000ull, 0x19FFFFFF8ull},
        {"could not receive data from WAL stream: ERROR:  requested WAL segment "
         "000000010000000000000003 has already been removed",
         nullptr, KeelLogEvent::kWalMissing, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        KeelLogMatch m;
        // ASSERT stops here on a miss, since the fields of m mean nothing without a match.
        ASSERT_TRUE(crv::host::keel_match_log_message(c.message, c.detail, &m)) << c.message;
        EXPECT_EQ(m.event, c.event) << c.message;
        EXPECT_EQ(m.tli_a, c.tli_a) << c.message;
        EXPECT_EQ(m.tli_b, c.tli_b) << c.message;
        EXPECT_EQ(m.lsn_a, c.lsn_a) << c.message;
        EXPECT_EQ(m.lsn_b, c.lsn_b) << c.message;
    }
}

TEST(KeelLogMatch, OtherMessagesAreIgnored) {
    // The third message shares its wording with two real divergence messages, so matching on a
    // fragment such as "is not in this server's history" would fail here.
    const char *others[] = {
        "consistent recovery state reached at 0/1500940",
        "started streaming WAL from primary at 0/3000000 on timeline 1",
        "requested timeline 2 is not in this server's history",
        "",
    };
    for (const char *msg : others) {
        KeelLogMatch m;
        EXPECT_FALSE(crv::host::keel_match_log_message(msg, nullptr, &m)) << msg;
        EXPECT_EQ(m.event, KeelLogEvent::kNone);
    }
}

}  // namespace
