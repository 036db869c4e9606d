// The address resolver: literals on the calling thread, names on the
// resolver's thread, requests after the stop, and requests queued behind it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "coroutines/wd_completion.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "coroutines/wd_thread.hpp"
#include "interconnect/wd_address_resolver.hpp"
#include "memory/wd_allocator.hpp"
#include "netid/wd_netid.hpp"
#include "wd_test_support.hpp"

TEST(AddressResolver, LiteralsNeverReachTheQueue) {
    wd_test_run([] {
        wd_address_resolver *resolver = wd_address_resolver_create();
        ASSERT_NE(resolver, nullptr);
        // Once the thread has taken the stop request its queue is closed,
        // and every request that would go through it fails at once.
        wd_address_request stop = {nullptr, nullptr, {}};
        ASSERT_EQ(wd_mpsc_queue_push(&resolver->served.queue, 0, &stop), 0);
        ASSERT_EQ(wd_thread_join(resolver->served.thread), 0);
        for (const char *literal : {"127.0.0.1", "::1", "10.0.0.7"}) {
            wd_netid *n = wd_address_resolver_getaddr(resolver, literal);
            ASSERT_NE(n, nullptr) << literal;
            EXPECT_STREQ(wd_netid_get_address(n), literal);
            wd_netid_destroy(n);
        }
        EXPECT_EQ(wd_address_resolver_getaddr(resolver, "localhost"), nullptr);
        EXPECT_EQ(wd_address_resolver_getaddr(resolver, nullptr), nullptr);
        EXPECT_EQ(wd_address_resolver_request(resolver, nullptr), nullptr);
        wd_mpsc_queue_deinit(&resolver->served.queue);
        wd_free(resolver);
    });
}

TEST(AddressResolver, NamesResolveOnItsThreadFromManyThreads) {
    wd_address_resolver *resolver = wd_address_resolver_create();
    ASSERT_NE(resolver, nullptr);
    static wd_address_resolver *shared;
    static std::atomic<int> resolved, unresolved;
    shared = resolver;
    resolved = 0;
    unresolved = 0;
    wd_thread *threads[3];
    for (wd_thread *&t : threads) {
        t = wd_test_thread_start(
            [] {
                for (int i = 0; i < 5; ++i) {
                    wd_netid *n = wd_address_resolver_getaddr(shared, "localhost");
                    if (n && wd_netid_get_address(n)[0] != '\0')
                        ++resolved;
                    wd_netid_destroy(n);
                }
                // ".invalid" never resolves (RFC 6761); asked once per thread,
                // as the answer may come from a slow name server.
                if (!wd_address_resolver_getaddr(shared, "no-such-node.invalid"))
                    ++unresolved;
            },
            "asker");
        ASSERT_NE(t, nullptr);
    }
    for (wd_thread *t : threads)
        ASSERT_EQ(wd_thread_join(t), 0);
    EXPECT_EQ(resolved, 15);
    EXPECT_EQ(unresolved, 3);
    wd_address_resolver_destroy(resolver);
}

TEST(AddressResolver, RequestsQueuedBehindTheStopAreAnswered) {
    wd_address_resolver *resolver = wd_address_resolver_create();
    ASSERT_NE(resolver, nullptr);
    // Requests pushed as the callers push them, some behind the stop request;
    // the thread must answer all of them before it ends.
    wd_address_request before = {"localhost", nullptr, {}}, stop = {nullptr, nullptr, {}},
                       after = {"localhost", nullptr, {}};
    // Whether the last push comes before or after the thread closes the
    // queue, every request that got in must be answered.
    ASSERT_EQ(wd_mpsc_queue_push(&resolver->served.queue, 0, &before), 0);
    ASSERT_EQ(wd_mpsc_queue_push(&resolver->served.queue, 0, &stop), 0);
    int pushed = wd_mpsc_queue_push(&resolver->served.queue, 0, &after);
    ASSERT_EQ(wd_thread_join(resolver->served.thread), 0);
    EXPECT_TRUE(before.completion.word.load() & WDC_SET);
    EXPECT_NE(before.result, nullptr);
    if (pushed == 0) {
        EXPECT_TRUE(after.completion.word.load() & WDC_SET);
        EXPECT_NE(after.result, nullptr);
    }
    wd_netid_destroy(before.result);
    wd_netid_destroy(after.result);
    EXPECT_TRUE(wd_mpsc_queue_is_closed(&resolver->served.queue));
    // After the stop every request fails at once.
    wd_test_run(
        [resolver] { EXPECT_EQ(wd_address_resolver_request(resolver, "localhost"), nullptr); });
    wd_mpsc_queue_deinit(&resolver->served.queue);
    wd_free(resolver);
}

TEST(AddressResolver, ProcessLookupUsesThePoolersResolver) {
    // Before the pooler's resolver exists only literals are understood.
    EXPECT_EQ(wd_address_resolver_lookup("localhost"), nullptr);
    wd_netid *literal = wd_address_resolver_lookup("10.1.1.1");
    ASSERT_NE(literal, nullptr);
    wd_netid_destroy(literal);
    wd_address_resolver *resolver = wd_address_resolver_create();
    ASSERT_NE(resolver, nullptr);
    wd_address_resolver_set_process(resolver);
    wd_test_run([] {
        wd_netid *n = wd_address_resolver_lookup("localhost");
        EXPECT_NE(n, nullptr);
        wd_netid_destroy(n);
    });
    wd_address_resolver_set_process(nullptr);
    wd_address_resolver_destroy(resolver);
}

TEST(AddressResolver, AWaitingRequesterLetsItsThreadRunOn) {
    wd_address_resolver *resolver = wd_address_resolver_create();
    ASSERT_NE(resolver, nullptr);
    static wd_address_resolver *shared;
    static std::atomic<bool> done;
    static std::atomic<int> turns;
    shared = resolver;
    done = false;
    turns = 0;
    wd_test_run([] {
        // A sibling coroutine of the requester: it runs only while the
        // requester is parked, never while the thread is blocked.
        wd_test_spawn(
            [](void *) {
                while (!done) {
                    ++turns;
                    wd_coroutine_yield();
                }
            },
            nullptr);
        // A wait short enough is spun through without parking; one of
        // several look-ups waits longer.  A requester that blocked its
        // thread would leave the sibling no turn in any of them.
        for (int i = 0; i < 50 && turns == 0; ++i) {
            wd_netid *n = wd_address_resolver_getaddr(shared, "localhost");
            EXPECT_NE(n, nullptr);
            wd_netid_destroy(n);
        }
        int seen = turns;
        done = true;
        EXPECT_GT(seen, 0);
    });
    wd_address_resolver_destroy(resolver);
}
