// The request-slot hand-over: scripted orders of callers and the worker.
#include <gtest/gtest.h>

#include "core/request_slot.hpp"

namespace {

using keel::KeelSlotTicket;

KeelSlotTicket fresh() {
    KeelSlotTicket t;
    t.init();
    return t;
}

TEST(KeelSlot, OneCallerIsServedAndFreesTheSlot) {
    KeelSlotTicket t = fresh();
    uint64_t a = t.claim(7);
    ASSERT_NE(a, 0u);
    EXPECT_EQ(t.claim(8), 0u) << "the slot is held";
    EXPECT_EQ(t.take(), a);
    EXPECT_TRUE(t.answer(a, true));
    EXPECT_TRUE(t.is_answered(a));
    EXPECT_TRUE(t.result);
    t.release(7, a);
    EXPECT_NE(t.claim(8), 0u);
}

// The fault: caller A gives up while the worker serves it; caller B claims
// the slot; the worker's late answer for A must not count as B's.
TEST(KeelSlot, AnAnswerForAWithdrawnRequestDoesNotReachTheNextCaller) {
    KeelSlotTicket t = fresh();
    uint64_t a = t.claim(7);
    uint64_t served = t.take();
    ASSERT_EQ(served, a);
    t.release(7, a);  // A's statement was cancelled
    uint64_t b = t.claim(8);
    ASSERT_NE(b, 0u);
    EXPECT_FALSE(t.answer(served, true)) << "A's answer must be dropped";
    EXPECT_FALSE(t.is_answered(b));
    EXPECT_TRUE(t.pending) << "B still waits to be served";
    // The worker's next pass serves B with B's own arguments.
    EXPECT_EQ(t.take(), b);
    EXPECT_TRUE(t.answer(b, false));
    EXPECT_TRUE(t.is_answered(b));
    EXPECT_FALSE(t.result);
}

TEST(KeelSlot, AStaleReleaseDoesNotFreeTheNextCallersSlot) {
    KeelSlotTicket t = fresh();
    uint64_t a = t.claim(7);
    t.release(7, a);
    uint64_t b = t.claim(7);  // the same process calls again
    t.release(7, a);          // a late clean-up of the first call
    EXPECT_EQ(t.requester, 7);
    EXPECT_TRUE(t.pending);
    EXPECT_EQ(t.take(), b);
}

TEST(KeelSlot, NothingPendingGivesNoTicket) {
    KeelSlotTicket t = fresh();
    EXPECT_EQ(t.take(), 0u);
    EXPECT_FALSE(t.answer(0, true));
}

}  // namespace
