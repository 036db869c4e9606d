// The "cachedb" metric: counter names and order, clearing, registration
// without a metrics service, and increments from many threads.
#include <gtest/gtest.h>

#include <vector>

#include "cachedb/wd_redis_metric.hpp"
#include "coroutines/wd_thread.hpp"
#include "wd_test_support.hpp"

namespace {

TEST(CacheDbMetric, FreshMetricClearAndNames) {
    wd_redis_metric *m = wd_redis_metric_new();
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->name, "cachedb");
    EXPECT_TRUE(wd_is(m, wd_base_metric));
    const char *expected[] = {"store_size", "store_memory", "client_connect", "client_disconnect",
                              "client_requests", "client_request_errors", "client_gets",
                              "client_sets", "client_dels", "cache_hit", "cache_hit_in_main",
                              "cache_miss", "cache_evict", "pass_to_main", "sql_meta", "sql_gets",
                              "sql_sets", "sql_dels", "sql_result_reuses"};
    static_assert(std::size(expected) == WD_REDIS_COUNTERS);
    for (unsigned i = 0; i < WD_REDIS_COUNTERS; ++i) {
        EXPECT_STREQ(wd_redis_counter_names[i], expected[i]);
        EXPECT_EQ(wd_redis_metric_get(m, wd_redis_counter(i)), 0u);
    }
    wd_redis_metric_set(m, WD_REDIS_STORE_SIZE, 10);
    wd_redis_metric_set(m, WD_REDIS_STORE_MEMORY, 1u << 20);
    wd_redis_metric_add(m, WD_REDIS_SQL_RESULT_REUSES, 3);
    wd_redis_metric_add(m, WD_REDIS_CLIENT_CONNECT, 1);
    EXPECT_EQ(wd_redis_metric_get(m, WD_REDIS_STORE_MEMORY), 1u << 20);
    EXPECT_EQ(wd_redis_metric_get(m, WD_REDIS_SQL_RESULT_REUSES), 3u);
    EXPECT_EQ(wd_redis_metric__clear(m), WD_OBJECT_OK);
    for (unsigned i = 0; i < WD_REDIS_COUNTERS; ++i)
        EXPECT_EQ(wd_redis_metric_get(m, wd_redis_counter(i)), 0u) << wd_redis_counter_names[i];
    // No metrics service in a unit test: a warning, nothing else.
    wd_redis_metric_register(m);
    wd_delete(m);
}

TEST(CacheDbMetric, AddsFromManyThreadsAreAllCounted) {
    wd_redis_metric *m = wd_redis_metric_new();
    ASSERT_NE(m, nullptr);
    constexpr int k_threads = 4, k_adds = 20000;
    std::vector<wd_thread *> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.push_back(wd_test_thread_start(
            [m] {
                for (int i = 0; i < k_adds; ++i) {
                    wd_redis_metric_add(m, WD_REDIS_CLIENT_REQUESTS, 1);
                    wd_redis_metric_add(m, WD_REDIS_CACHE_HIT, 2);
                }
            },
            "adder"));
        ASSERT_NE(threads.back(), nullptr);
    }
    for (wd_thread *t : threads)
        ASSERT_EQ(wd_thread_join(t), 0);
    EXPECT_EQ(wd_redis_metric_get(m, WD_REDIS_CLIENT_REQUESTS), uint64_t{k_threads} * k_adds);
    EXPECT_EQ(wd_redis_metric_get(m, WD_REDIS_CACHE_HIT), uint64_t{k_threads} * k_adds * 2);
    wd_delete(m);
}

}  // namespace
