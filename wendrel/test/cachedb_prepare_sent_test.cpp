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

// A coroutine claiming an id that the test itself is preparing: it must
// still be waiting once the thread has settled.
wd_coroutine *start_waiter(waiter_args *args) {
    wd_coroutine *waiter = wd_test_spawn(claim_in_coroutine, args);
    wd_test_settle();
    EXPECT_EQ(args->result->status, -1);
    return waiter;
}

bool finished(const claim_result &result) {
    return wd_test_yield_until([&] { return result.status != -1; });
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
        start_waiter(&a);
        wd_redis_prepare_sent_settle(&set, 1, true);
        ASSERT_TRUE(finished(sent));
        EXPECT_EQ(sent.status, 0);
        EXPECT_FALSE(sent.preparer);

        // Failed: the waiter becomes the preparer instead.
        ASSERT_EQ(wd_redis_prepare_sent_claim(&set, 2, &preparer), 0);
        claim_result failed;
        waiter_args b{&set, 2, &failed};
        start_waiter(&b);
        wd_redis_prepare_sent_settle(&set, 2, false);
        ASSERT_TRUE(finished(failed));
        EXPECT_EQ(failed.status, 0);
        EXPECT_TRUE(failed.preparer);

        // Cancelled while waiting.
        ASSERT_EQ(wd_redis_prepare_sent_claim(&set, 3, &preparer), 0);
        claim_result cancelled;
        waiter_args c{&set, 3, &cancelled};
        wd_coroutine_cancel(start_waiter(&c));
        ASSERT_TRUE(finished(cancelled));
        EXPECT_EQ(cancelled.status, WD_OBJECT_CANCELED);
        wd_redis_prepare_sent_settle(&set, 3, true);
        wd_test_settle();
        wd_redis_prepare_sent_deinit(&set);
    });
}
