// The lines of hand-shakes before their proof: held, written when proven,
// and refusals written at most once a second as a count.
#include <gtest/gtest.h>

#include <string>

#include "coroutines/wd_scheduler.hpp"
#include "interconnect/wd_handshake_log.hpp"
#include "logger/wd_log.hpp"
#include "utils/wd_time.hpp"
#include "wd_test_support.hpp"

namespace {

// Counts lines, not occurrences: a line holding the needle twice adds one.
size_t count_of(wd_captured_log &log, const std::string &needle) {
    size_t n = 0;
    for (const std::string &line : log.lines())
        n += line.find(needle) != std::string::npos;
    return n;
}

// One stranger's hand-shake: two lines, then refused.
void refuse(wd_refusal_log *refusals, int n) {
    // held is new for each call while refusals outlives it, so the count carries over from one
    // refusal to the next.
    wd_handshake_log held = {};
    wd_handshake_log_hold(&held);
    wd_log_info("stranger %d: start-up read", n);
    wd_log_error("stranger %d: no proof", n);
    wd_handshake_log_refused(&held, refusals);
}

}  // namespace

TEST(HandshakeLog, AProvenHandshakeWritesWhatItHeldInOrder) {
    wd_captured_log log;
    wd_test_run([&] {
        wd_handshake_log held = {};
        wd_handshake_log_hold(&held);
        wd_log_info("peer: authentication process starting");
        wd_log_info("peer: authentication success");
        // Both lines are still in held; only the release below puts them in the log.
        EXPECT_EQ(count_of(log, "peer: authentication"), 0u);
        wd_handshake_log_release(&held);
        // Logged after the release, this goes straight to the log, which makes it the third line.
        wd_log_info("peer: attached");
    });
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("authentication process starting"), std::string::npos);
    EXPECT_NE(lines[1].find("authentication success"), std::string::npos);
    EXPECT_NE(lines[2].find("attached"), std::string::npos);
}

TEST(HandshakeLog, OnlyTheHoldingCoroutinesLinesAreHeld) {
    wd_captured_log log;
    wd_test_run([&] {
        wd_handshake_log held = {};
        wd_handshake_log_hold(&held);
        wd_test_spawn([](void *) { wd_log_info("another coroutine's line"); }, nullptr);
        // Lets the spawned coroutine log while the hold is still in place; otherwise the check
        // would not show whose lines are held.
        wd_test_settle();
        EXPECT_EQ(count_of(log, "another coroutine's line"), 1u);
        wd_refusal_log refusals = {};
        wd_handshake_log_refused(&held, &refusals);
        wd_refusal_log_flush(&refusals);
    });
}

TEST(HandshakeLog, RefusalsAreWrittenInFullOnceThenCountedOnceASecond) {
    wd_captured_log log;
    wd_test_run([&] {
        wd_refusal_log refusals = {};
        // Taken before the first refusal, so the time measured below also covers the loop and
        // starts no later than the first line written.
        double started = wd_time_now();
        for (int n = 0; n < 500; ++n)
            refuse(&refusals, n);
        // The first in full, none of the others yet.
        EXPECT_EQ(count_of(log, "stranger 0: start-up read"), 1u);
        EXPECT_EQ(count_of(log, "stranger 0: no proof"), 1u);
        // The colon keeps the needle from matching strangers 10 to 19 or 100 to 199.
        EXPECT_EQ(count_of(log, "stranger 1:"), 0u);
        EXPECT_EQ(count_of(log, "stranger 499:"), 0u);
        // The count is due a second after the line written, not before.
        ASSERT_TRUE(wd_test_yield_until([&] { return count_of(log, "more connections") > 0; }, 5));
        EXPECT_GE(wd_time_now() - started, 0.9);
        // 500 refusals less the first, written in full, leave 499.
        EXPECT_EQ(count_of(log,
                           "[wendrel server] 499 more connections refused before their "
                           "proof in the last"),
                  1u);
        // The count quotes the last line held by the last refusal.
        EXPECT_EQ(count_of(log, "the last: stranger 499: no proof"), 1u);
        // Within the next second they are counted again, not written.
        refuse(&refusals, 500);
        EXPECT_EQ(count_of(log, "stranger 500: no proof"), 0u);
        // The flush writes the pending count at once, without waiting for the second to pass.
        wd_refusal_log_flush(&refusals);
        EXPECT_EQ(count_of(log, "1 more connections refused"), 1u);
        // After a quiet second the next one is written in full again.
        wd_coroutine_sleep(1.1);
        refuse(&refusals, 501);
        EXPECT_EQ(count_of(log, "stranger 501: start-up read"), 1u);
        wd_refusal_log_flush(&refusals);
    });
}

TEST(HandshakeLog, TheReasonGivenFromOutsideNamesACountedRefusal) {
    wd_captured_log log;
    wd_test_run([&] {
        wd_refusal_log refusals = {};
        // This first refusal is the one written in full, so the two that follow are only counted.
        refuse(&refusals, 0);
        // A note counts as a refusal by itself, with no held lines behind it.
        wd_refusal_log_note(&refusals, WD_LOG_ERROR, "rejected at the accept");
        wd_handshake_log held = {};
        wd_handshake_log_hold(&held);
        // The error logged next comes later, and a refusal like those of refuse() would be named
        // by it, yet the count names this added reason.
        wd_handshake_log_add(&held, WD_LOG_WARNING, "dropped for a newcomer");
        wd_log_error("failed to read client startup message");
        wd_handshake_log_refused(&held, &refusals);
        EXPECT_EQ(count_of(log, "rejected at the accept"), 0u);
        wd_refusal_log_flush(&refusals);
        EXPECT_EQ(count_of(log, "2 more connections refused"), 1u);
        EXPECT_EQ(count_of(log, "the last: dropped for a newcomer"), 1u);
        EXPECT_EQ(count_of(log, "failed to read client startup message"), 0u);
    });
}
