// A leader dates a follower's answer by when its own heartbeat left, and
// only for heartbeats of its current term that it still remembers.
#include <gtest/gtest.h>

#include "core/heartbeat_rounds.hpp"

namespace {

using keel::NcSentHeartbeats;

TEST(NcSentHeartbeats, AnswersDateOnlyOwnHeartbeatsOfTheTerm) {
    NcSentHeartbeats sent;
    sent.record(-2, 7, 1000);  // numbers start anywhere, negative ones too
    sent.record(-1, 7, 1500);
    sent.record(0, 8, 2000);
    struct Case {
        const char *what;
        int32_t number, term;
        int64_t want;
    } const cases[] = {
        {"sent in that term", -1, 7, 1500},
        {"older one still remembered", -2, 7, 1000},
        {"same number, other term", 0, 7, NcSentHeartbeats::kUnknown},
        {"never sent", 5, 8, NcSentHeartbeats::kUnknown},
        {"sent later in the new term", 0, 8, 2000},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sent.sent_at(c.number, c.term), c.want) << c.what;
}

TEST(NcSentHeartbeats, ForgetsWhatItNoLongerKeeps) {
    NcSentHeartbeats sent;
    constexpr int32_t kMany = 100000;
    for (int32_t n = 0; n < kMany; n++)
        sent.record(n, 3, n);
    EXPECT_EQ(sent.sent_at(kMany - 1, 3), kMany - 1);
    EXPECT_EQ(sent.sent_at(kMany - 4096, 3), kMany - 4096);
    // Overwritten by a later heartbeat in its slot: an answer to it is too
    // old to date, and not taken for the later one.
    EXPECT_EQ(sent.sent_at(kMany - 4097, 3), NcSentHeartbeats::kUnknown);
}

// A leader's own cluster change raises its term: its heartbeats of the old
// term count as the new term's; another term's do not.
TEST(NcSentHeartbeats, ACarriedOverTermKeepsItsHeartbeats) {
    NcSentHeartbeats sent;
    sent.record(10, 4, 100);
    sent.record(11, 5, 200);
    sent.carry_over(5, 6);
    EXPECT_EQ(sent.sent_at(11, 6), 200);
    EXPECT_EQ(sent.sent_at(11, 5), NcSentHeartbeats::kUnknown);
    EXPECT_EQ(sent.sent_at(10, 6), NcSentHeartbeats::kUnknown);
}

}  // namespace
