// The "cachedb" metric: counter names and order, clearing, registration
// without a metrics service, and increments from many threads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cachedb/wd_redis_metric.hpp"
#include "collections/wd_buffer.hpp"
#include "services/wd_base_service.hpp"
#include "coroutines/wd_thread.hpp"
#include "wd_test_support.hpp"

namespace {

// Checks the cachedb metric through its own functions, then through a metrics service that dumps
// it. A counter's enum value is also its index in wd_redis_counter_names and in the items of a
// metric value, so the loops walk these in step and a change of order in one alone fails. Counts
// are read back as integers and turn into doubles only in the metric value. Each test creates its
// own metric and deletes it at the end.
TEST(CacheDbMetric, FreshMetricClearAndNames) {
    wd_redis_metric *m = wd_redis_metric_new();
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->name, "cachedb");
    EXPECT_TRUE(wd_is(m, wd_base_metric));
    const char *expected[] = {"store_size",        "store_memory",      "client_connect",
                              "client_disconnect", "client_requests",   "client_request_errors",
                              "client_gets",       "client_sets",       "client_dels",
                              "cache_hit",         "cache_hit_in_main", "cache_miss",
                              "cache_evict",       "pass_to_main",      "sql_meta",
                              "sql_gets",          "sql_sets",          "sql_dels",
                              "sql_result_reuses"};
    // A counter added to the enum but not to this list stops the build, so the loop below cannot
    // read past the list.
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
    // Counters changed by set and by add are both nonzero here, so the clear has to reset either
    // kind.
    EXPECT_EQ(wd_redis_metric__clear(m), WD_OBJECT_OK);
    for (unsigned i = 0; i < WD_REDIS_COUNTERS; ++i)
        EXPECT_EQ(wd_redis_metric_get(m, wd_redis_counter(i)), 0u) << wd_redis_counter_names[i];
    // No metrics service in a unit test: a warning, nothing else.
    wd_redis_metric_register(m);
    wd_delete(m);
}

TEST(CacheDbMetric, ValueHasEveryCounterAsADoubleInTableOrder) {
    wd_redis_metric *m = wd_redis_metric_new();
    ASSERT_NE(m, nullptr);
    wd_metric_value *value = nullptr;
    ASSERT_EQ(wd_redis_metric__get_value(m, &value), WD_OBJECT_OK);
    ASSERT_EQ(value->count, uint64_t{WD_REDIS_COUNTERS});
    for (unsigned i = 0; i < WD_REDIS_COUNTERS; ++i) {
        EXPECT_STREQ(value->items[i].key, wd_redis_counter_names[i]);
        // The keys are borrowed, not owned by the value, so destroying it must leave the name
        // strings alone.
        EXPECT_FALSE(value->items[i].key_owned);
        EXPECT_EQ(value->items[i].value.f64, 0.0);
    }
    wd_metric_value_destory(value);
    // Counts of 2^63 and above stay positive.
    wd_redis_metric_set(m, WD_REDIS_STORE_MEMORY, (uint64_t{1} << 63) + 4096);
    wd_redis_metric_add(m, WD_REDIS_SQL_DELS, 7);
    ASSERT_EQ(m->get_value(&value), WD_OBJECT_OK);
    // Doubles just above 2^63 are 2048 apart, so 2^63 + 4096 is held exactly and can be compared
    // for equality. A conversion through a signed integer would give a negative number.
    EXPECT_EQ(value->items[WD_REDIS_STORE_MEMORY].value.f64, 9223372036854779904.0);
    EXPECT_EQ(value->items[WD_REDIS_SQL_DELS].value.f64, 7.0);
    wd_metric_value_destory(value);
    EXPECT_EQ(m->accumulate(1), WD_OBJECT_NOT_SUPPORTED);
    // The metrics service dumps it by its name with its 19 items.
    wd_metrics_service *service = wd_metrics_service_new();
    ASSERT_EQ(wd_metrics_service_add(service, m), WD_OBJECT_OK);
    wd_buffer request{};
    const char dump[] = {2, 0};
    // The size is given by hand because the request contains a zero byte, where a string length
    // would stop.
    ASSERT_TRUE(wd_buffer_append(&request, wd_memref{dump, 2}));
    wd_buffer *response = nullptr;
    ASSERT_EQ(service->process_request(&request, &response), WD_OBJECT_OK);
    std::string got(response->ptr, response->size);
    uint32_t name_length = 7, items = WD_REDIS_COUNTERS;
    // From offset 3 the dump holds a 4-byte name length (7), the name and a 4-byte item count, 15
    // bytes in all. Both integers are compared in the machine's own byte order.
    EXPECT_EQ(got.substr(3, 4 + 7 + 4), std::string(reinterpret_cast<char *>(&name_length), 4) +
                                            "cachedb" +
                                            std::string(reinterpret_cast<char *>(&items), 4));
    wd_buffer_destroy(response);
    wd_buffer_deinit(&request);
    // The service goes before the metric it lists; adding m to it left the deletion of m to this
    // test.
    wd_delete(service);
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
                    // The step of 2 gives the counters different totals, 80000 and 160000, so adds
                    // that land in the wrong counter show up as well as lost ones.
                    wd_redis_metric_add(m, WD_REDIS_CACHE_HIT, 2);
                }
            },
            "adder"));
        ASSERT_NE(threads.back(), nullptr);
    }
    // All threads must be joined before the totals are read and m is deleted, since they add to it
    // until they end.
    for (wd_thread *t : threads)
        ASSERT_EQ(wd_thread_join(t), 0);
    EXPECT_EQ(wd_redis_metric_get(m, WD_REDIS_CLIENT_REQUESTS), uint64_t{k_threads} * k_adds);
    EXPECT_EQ(wd_redis_metric_get(m, WD_REDIS_CACHE_HIT), uint64_t{k_threads} * k_adds * 2);
    wd_delete(m);
}

}  // namespace
