// The sent-statement set of a CacheDB SQL session: one preparer per id,
// others wait for its outcome; a failed preparation hands the job on.
#include <gtest/gtest.h>

#include <atomic>

#include "cachedb/wd_redis_prepare_sent.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "object/wd_i_object.hpp"
#include "wd_test_support.hpp"

namespace {

struct claim_result {
    std::atomic<int> status{-1};
    std::atomic<bool> preparer{false};
};

struct waiter_args {
    wd_redis_prepare_sent *set;
    uint64_t id;
    claim_result *result;
};

void claim_in_coroutine(void *arg) {
    auto *a = static_cast<waiter_args *>(arg);
    bool preparer = false;
    int status = wd_redis_prepare_sent_claim(a->set, a->id, &preparer);
    a->result->preparer = preparer;
    a->result->status = status;
}

}  // namespace

TEST(CacheDbPrepareSent, SplitMixSlots) {
    EXPECT_EQ(wd_redis_prepare_sent_hash(0), 0u);
    EXPECT_EQ(wd_redis_prepare_sent_hash(1), 0x5692161d100b05e5ULL);
}

TEST(CacheDbPrepareSent, FirstClaimPreparesLaterOnesDoNot) {
    wd_test_run([] {
        wd_redis_prepare_sent set;
        wd_redis_prepare_sent_init(&set);
        bool preparer = false;
        ASSERT_EQ(wd_redis_prepare_sent_claim(&set, 7, &preparer), 0);
        EXPECT_TRUE(preparer);
        wd_redis_prepare_sent_settle(&set, 7, true);
        ASSERT_EQ(wd_redis_prepare_sent_claim(&set, 7, &preparer), 0);
        EXPECT_FALSE(preparer);
        ASSERT_EQ(wd_redis_prepare_sent_claim(&set, 7ULL << 16 | 1, &preparer), 0);
        EXPECT_TRUE(preparer);
        // Many ids: the set grows past its first 2048 slots and keeps them all.
        for (uint64_t id = 100; id < 5100; ++id) {
            ASSERT_EQ(wd_redis_prepare_sent_claim(&set, id, &preparer), 0);
            ASSERT_TRUE(preparer);
            wd_redis_prepare_sent_settle(&set, id, true);
        }
        for (uint64_t id = 100; id < 5100; ++id) {
            ASSERT_EQ(wd_redis_prepare_sent_claim(&set, id, &preparer), 0);
            ASSERT_FALSE(preparer) << id;
        }
        wd_redis_prepare_sent_deinit(&set);
    });
}

TEST(CacheDbPrepareSent, WaiterFollowsThePreparersOutcome) {
    wd_test_run([] {
        wd_redis_prepare_sent set;
        wd_redis_prepare_sent_init(&set);
        bool preparer = false;
        ASSERT_EQ(wd_redis_prepare_sent_claim(&set, 1, &preparer), 0);
        ASSERT_TRUE(preparer);

        // Queued: the waiter sends no Parse.
        claim_result sent;
        waiter_args a{&set, 1, &sent};
        wd_test_spawn(claim_in_coroutine, &a);
        wd_test_settle();
        EXPECT_EQ(sent.status, -1);  // still waiting for the preparer
        wd_redis_prepare_sent_settle(&set, 1, true);
        ASSERT_TRUE(wd_test_yield_until([&] { return sent.status != -1; }));
        EXPECT_EQ(sent.status, 0);
        EXPECT_FALSE(sent.preparer);

        // Failed: the waiter becomes the preparer instead.
        ASSERT_EQ(wd_redis_prepare_sent_claim(&set, 2, &preparer), 0);
        claim_result failed;
        waiter_args b{&set, 2, &failed};
        wd_test_spawn(claim_in_coroutine, &b);
        wd_test_settle();
        EXPECT_EQ(failed.status, -1);
        wd_redis_prepare_sent_settle(&set, 2, false);
        ASSERT_TRUE(wd_test_yield_until([&] { return failed.status != -1; }));
        EXPECT_EQ(failed.status, 0);
        EXPECT_TRUE(failed.preparer);

        // Cancelled while waiting.
        ASSERT_EQ(wd_redis_prepare_sent_claim(&set, 3, &preparer), 0);
        claim_result cancelled;
        waiter_args c{&set, 3, &cancelled};
        wd_coroutine *waiter = wd_test_spawn(claim_in_coroutine, &c);
        wd_test_settle();
        wd_coroutine_cancel(waiter);
        ASSERT_TRUE(wd_test_yield_until([&] { return cancelled.status != -1; }));
        EXPECT_EQ(cancelled.status, WD_OBJECT_CANCELED);
        wd_redis_prepare_sent_settle(&set, 3, true);
        wd_test_settle();
        wd_redis_prepare_sent_deinit(&set);
    });
}
