// Metrics: the period metric's window and percentiles, the scalar, memory
// and clients metrics, the binary form, and updates from many threads.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "collections/wd_buffer.hpp"
#include "coroutines/wd_thread.hpp"
#include "metrics/wd_memory_metric.hpp"
#include "metrics/wd_clients_metric.hpp"
#include "metrics/wd_period_metric.hpp"
#include "metrics/wd_scalar_metric.hpp"
#include "utils/wd_time.hpp"
#include "wd_test_support.hpp"

namespace {

// The ratio between the two edges of a bucket, about 0.7 percent. Its natural logarithm is the
// divisor in bucket_edges, so the range 10^-6 to 10^6 takes ln(10^12) / ln(k_r) = 4000 buckets.
constexpr double k_r = 1.0069316688518042;

// Key -> value of a fresh get_value, as doubles or counters.
std::vector<std::pair<std::string, wd_metric_item>> values_of(wd_base_metric *metric) {
    // Stays NULL if the metric refuses. The EXPECT below only records that, so the check for NULL
    // is what keeps the loop from reading a missing value.
    wd_metric_value *value = nullptr;
    EXPECT_EQ(metric->get_value(&value), WD_OBJECT_OK);
    std::vector<std::pair<std::string, wd_metric_item>> out;
    if (!value)
        return out;
    for (uint64_t i = 0; i < value->count; ++i)
        out.emplace_back(value->items[i].key, value->items[i]);
    // The value belongs to the caller, so it is released here once the items are copied out.
    wd_metric_value_destory(value);
    return out;
}

// Reads the items as f64, which suits the period and scalar metrics. The memory and clients
// metrics hold u64 counters, so their tests go through values_of.
std::map<std::string, double> doubles_of(wd_base_metric *metric) {
    std::map<std::string, double> out;
    for (auto &[key, item] : values_of(metric))
        out[key] = item.value.f64;
    return out;
}

// The bucket of x in the range 10^-6 .. 10^6 and its edges.
void bucket_edges(double x, double *lower, double *upper) {
    double base = 1e-6;
    // The cast drops the fraction, which picks the bucket at or below x. For 0.5, ln(500000) /
    // 0.0069078 is about 1899.66, so q is 1899 and the edges are about 0.4977 and 0.5012.
    int q = (int)(log(x / base) / 0.006907755278982151);
    *lower = base * pow(k_r, q);
    *upper = *lower * k_r;
}

wd_period_metric *percentile_metric(std::vector<uint32_t> percentiles, double period = 60,
                                    size_t capacity = 100) {
    // The exponents are passed the wrong way round on purpose: the first test checks that the
    // metric puts them in order.
    return wd_period_metric_new("p", WD_PERIOD_METRIC_PERCENTILES, 6, -6, capacity, period,
                                percentiles.data(), (int32_t)percentiles.size());
}

TEST(PeriodMetric, OneSampleFallsInsideItsBucketAtEveryPercentile) {
    wd_period_metric *m = percentile_metric({0, 5, 25, 50, 75, 95, 100});
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->min_exponent, -6);  // the exponents are ordered
    EXPECT_EQ(m->max_exponent, 6);
    m->accumulate(0.5);
    double lower, upper;
    bucket_edges(0.5, &lower, &upper);
    auto v = values_of(m);
    ASSERT_EQ(v.size(), 7u);
    const char *keys[] = {"p0", "p5", "p25", "p50", "p75", "p95", "p100"};
    for (size_t i = 0; i < v.size(); ++i) {
        EXPECT_EQ(v[i].first, keys[i]);
        // A percentile is known only to the width of a bucket, so the result may differ from the
        // sample by a factor of up to k_r either way.
        EXPECT_GE(v[i].second.value.f64, 0.5 / k_r) << keys[i];
        EXPECT_LE(v[i].second.value.f64, 0.5 * k_r) << keys[i];
    }
    // p100 is the upper edge of the bucket, not the sample itself. The tolerance is relative and
    // covers rounding in the power.
    EXPECT_NEAR(v[6].second.value.f64, upper, upper * 1e-9);
    wd_delete(m);
}

TEST(PeriodMetric, PercentilesOfFourSamplesAreBucketEdges) {
    wd_period_metric *m = percentile_metric({0, 50, 100});
    ASSERT_NE(m, nullptr);
    for (double x : {1.0, 2.0, 3.0, 4.0})
        m->accumulate(x);
    auto p = doubles_of(m);
    double l1, u1, l3, u3, l4, u4;
    bucket_edges(1, &l1, &u1);
    bucket_edges(3, &l3, &u3);
    bucket_edges(4, &l4, &u4);
    EXPECT_NEAR(p["p0"], l1, l1 * 1e-9);
    // With samples 1, 2, 3 and 4 the median is the lower edge of the bucket of 3; it is neither 2
    // nor a mean of the middle two.
    EXPECT_NEAR(p["p50"], l3, l3 * 1e-9);
    EXPECT_NEAR(p["p100"], u4, u4 * 1e-9);
    wd_delete(m);
}

TEST(PeriodMetric, ValuesOutsideTheRangeLandInTheEndBuckets) {
    wd_period_metric *m = percentile_metric({0, 100});
    ASSERT_NE(m, nullptr);
    m->accumulate(1e-9);  // at or below the base: bucket 0
    m->accumulate(1e12);  // above 10^6: the last bucket, at most its upper edge
    auto p = doubles_of(m);
    // The sample was 1e-9, but the answer is the lower edge of bucket 0, which is the base of the
    // range.
    EXPECT_NEAR(p["p0"], 1e-6, 1e-12);
    // The small factor allows for rounding when the last upper edge is computed. Together with the
    // next line it pins the result to the last bucket.
    EXPECT_LE(p["p100"], 1e6 * 1.0000001);
    EXPECT_GT(p["p100"], 1e6 / k_r);
    wd_delete(m);
}

TEST(PeriodMetric, OldSamplesLeaveTheWindow) {
    wd_period_metric *mean =
        wd_period_metric_new("m", WD_PERIOD_METRIC_MIN_MAX_AVG, 0, 0, 100, 0.25, nullptr, 0);
    wd_period_metric *pct = percentile_metric({50}, 5);
    ASSERT_NE(mean, nullptr);
    ASSERT_NE(pct, nullptr);
    EXPECT_EQ(mean->period, 1.0);  // at least one second
    // One fixed time for the samples below, so their ages are known: 10 seconds is past both the
    // 1-second and the 5-second window.
    double now = wd_time_now();
    wd_period_metric_accumulate_at(mean, now - 10, 7);
    wd_period_metric_accumulate_at(pct, now - 10, 7);
    auto m = doubles_of(mean);
    // An empty window reads as zeros, and the average doesn't divide by the count of 0.
    EXPECT_EQ(m["min"], 0);
    EXPECT_EQ(m["max"], 0);
    EXPECT_EQ(m["avg"], 0);
    EXPECT_EQ(doubles_of(pct)["p50"], 0);
    // Inside the window: kept, and min/max/avg computed over them.
    wd_period_metric_accumulate_at(mean, now, 2);
    wd_period_metric_accumulate_at(mean, now, 6);
    m = doubles_of(mean);
    EXPECT_EQ(m["min"], 2);
    EXPECT_EQ(m["max"], 6);
    EXPECT_EQ(m["avg"], 4);
    // The two samples are still inside the window, so the zero after this comes from the clear and
    // not from their age.
    EXPECT_EQ(mean->clear(), WD_OBJECT_OK);
    EXPECT_EQ(doubles_of(mean)["max"], 0);
    wd_delete(mean);
    wd_delete(pct);
}

TEST(PeriodMetric, AFullRingDropsItsOldestSample) {
    wd_period_metric *m =
        wd_period_metric_new("ring", WD_PERIOD_METRIC_MIN_MAX_AVG, -6, 6, 10000, 600, nullptr, 0);
    ASSERT_NE(m, nullptr);
    // One sample more than the ring holds: 10001 pushes out 1, so the minimum becomes 2. The
    // window of 600 seconds keeps age from removing any.
    for (int i = 1; i <= 10001; ++i)
        m->accumulate(i);
    auto v = doubles_of(m);
    EXPECT_EQ(v["min"], 2);
    EXPECT_EQ(v["max"], 10001);
    wd_delete(m);
}

TEST(PeriodMetric, AnUnknownModeIsRefusedAtRead) {
    // The constructor accepts the unknown mode 2, so the error appears only when the value is
    // read. No value is handed out then, and there is none to release.
    wd_period_metric *m = wd_period_metric_new("bad", 2, 0, 1, 10, 1, nullptr, 0);
    ASSERT_NE(m, nullptr);
    wd_metric_value *value = nullptr;
    EXPECT_EQ(m->get_value(&value), WD_OBJECT_INCORRECT_MODE);
    EXPECT_EQ(value, nullptr);
    wd_delete(m);
}

TEST(ScalarMetric, AccumulativeSumsAndPlainKeepsTheLast) {
    wd_scalar_metric *sum = wd_scalar_metric_new("sum", true);
    wd_scalar_metric *last = wd_scalar_metric_new("last", false);
    ASSERT_NE(sum, nullptr);
    ASSERT_NE(last, nullptr);
    // Both samples and their sum 4.0 are exact in binary, so the results can be compared without a
    // tolerance.
    for (double x : {1.5, 2.5}) {
        sum->accumulate(x);
        last->accumulate(x);
    }
    EXPECT_EQ(doubles_of(sum)["value"], 4.0);
    EXPECT_EQ(doubles_of(last)["value"], 2.5);
    sum->clear();
    EXPECT_EQ(doubles_of(sum)["value"], 0.0);
    wd_delete(sum);
    wd_delete(last);
}

TEST(MemoryMetric, ClearKeepsTheTrafficCounter) {
    // The metric is built in this raw memory, which has to be aligned for it. It is therefore
    // ended with a direct destructor call and not with wd_delete, which would try to free the
    // stack.
    alignas(wd_memory_metric) unsigned char storage[sizeof(wd_memory_metric)];
    // The metric reads these counters through the pointer, so they have to outlive it. Values set
    // after it was made show up in the next read.
    wd_allocator_counts counts;
    wd_memory_metric *m = wd_memory_metric_place_new(storage, &counts);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->name, "memory");
    counts.blocks_by_class[3] = 5;
    counts.live_bytes = 100;
    counts.allocations = 42;
    auto v = values_of(m);
    // The 25 items lgist-0 to lgist-24, then usage and traffic.
    ASSERT_EQ(v.size(), 27u);
    EXPECT_EQ(v[0].first, "lgist-0");
    EXPECT_EQ(v[3].second.value.u64, 5u);
    EXPECT_EQ(v[24].first, "lgist-24");
    EXPECT_EQ(v[25].first, "usage");
    EXPECT_EQ(v[25].second.value.u64, 100u);
    EXPECT_EQ(v[26].first, "traffic");
    EXPECT_EQ(m->accumulate(1), WD_OBJECT_NOT_SUPPORTED);
    EXPECT_EQ(m->clear(), WD_OBJECT_OK);
    v = values_of(m);
    EXPECT_EQ(v[3].second.value.u64, 0u);
    EXPECT_EQ(v[25].second.value.u64, 0u);
    // The clear resets the block counts and the usage, but traffic still reads 42.
    EXPECT_EQ(v[26].second.value.u64, 42u);
    m->~wd_memory_metric();
}

TEST(ClientsMetric, ItemsInOrderAndClear) {
    wd_clients_metric *m = wd_clients_metric_new();
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->name, "clients");
    EXPECT_STREQ(m->wd_class()->type_name, "wd_clients_metric_t");
    m->connected = 3;
    m->transitions_from_dedicated = 9;
    auto v = values_of(m);
    ASSERT_EQ(v.size(), 4u);
    const char *keys[] = {"connected", "dedicated", "transitions_to_dedicated",
                          "transitions_from_dedicated"};
    // Only two counters are set, to different numbers, so a mixed-up order of the items would
    // show; the others have to start at 0.
    const uint64_t expected[] = {3, 0, 0, 9};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(v[i].first, keys[i]);
        EXPECT_EQ(v[i].second.value.u64, expected[i]);
    }
    EXPECT_EQ(m->accumulate(1), WD_OBJECT_NOT_SUPPORTED);
    m->clear();
    EXPECT_EQ(values_of(m)[0].second.value.u64, 0u);
    wd_delete(m);
}

TEST(MetricBinary, OneLetterNameAndKeyTakeTwentyTwoBytes) {
    wd_metric_value *value = wd_metric_value_create(1);
    ASSERT_NE(value, nullptr);
    value->items[0].key = "k";
    value->items[0].value.u64 = 0x0102030405060708ull;
    wd_buffer buffer{};
    ASSERT_TRUE(wd_metric_value_append_binary("n", value, &buffer));
    // Name length 4 and name 1, item count 4, key length 4 and key 1, value 8: 22 bytes in all.
    // The numbers have their lowest byte first, so the value ends in 1.
    const unsigned char expected[] = {1, 0, 0,   0, 'n', 1, 0, 0, 0, 1, 0,
                                      0, 0, 'k', 8, 7,   6, 5, 4, 3, 2, 1};
    ASSERT_EQ(buffer.size, sizeof expected);
    EXPECT_EQ(memcmp(buffer.ptr, expected, sizeof expected), 0);
    wd_buffer_deinit(&buffer);
    wd_metric_value_destory(value);
    // A value without items can't be made, so callers have to expect NULL for a count of 0.
    EXPECT_EQ(wd_metric_value_create(0), nullptr);
}

TEST(MetricBinary, SerializeReturnsTheMetricsOwnFailure) {
    wd_period_metric *m = wd_period_metric_new("bad", 7, 0, 1, 10, 1, nullptr, 0);
    ASSERT_NE(m, nullptr);
    wd_buffer buffer{};
    EXPECT_EQ(wd_base_metric_serialize_as_binary(m, &buffer), WD_OBJECT_INCORRECT_MODE);
    // A failed read leaves nothing in the buffer, not even the metric's name.
    EXPECT_EQ(buffer.size, 0u);
    wd_buffer_deinit(&buffer);
    wd_delete(m);
}

// Counters and samples from several worker threads while a reader takes the
// values: nothing is lost (and ThreadSanitizer sees no race).
TEST(MetricsThread, UpdatesFromManyThreadsAreAllCounted) {
    wd_clients_metric *clients = wd_clients_metric_new();
    constexpr int k_threads = 4, k_rounds = 5000;
    // The ring has room for all 4 * 5000 = 20000 samples and the window lasts 600 seconds, so a
    // missing sample can only mean a lost update.
    wd_period_metric *samples = wd_period_metric_new("s", WD_PERIOD_METRIC_MIN_MAX_AVG, -6, 6,
                                                     k_threads * k_rounds, 600, nullptr, 0);
    ASSERT_NE(clients, nullptr);
    ASSERT_NE(samples, nullptr);
    // Counts the writers that have finished; the reader runs until it reaches k_threads.
    std::atomic<int> done{0};
    std::vector<wd_thread *> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.push_back(wd_test_thread_start(
            [&] {
                for (int i = 0; i < k_rounds; ++i) {
                    clients->connected.fetch_add(1);
                    clients->transitions_to_dedicated.fetch_add(1);
                    // The samples run through 1, 2 and 3, which gives the reader an upper bound to
                    // check at any moment.
                    samples->accumulate(1.0 + (i % 3));
                }
                done.fetch_add(1);
            },
            "metric-writer"));
        ASSERT_NE(threads.back(), nullptr);
    }
    threads.push_back(wd_test_thread_start(
        [&] {
            while (done.load() < k_threads) {
                auto v = doubles_of(samples);
                // Only the maximum is checked, because before the first sample it reads as 0 and a
                // lower bound would fail.
                EXPECT_LE(v["max"], 3.0);
                // The result is dropped: the read only has to overlap with the writers' updates.
                values_of(clients);
            }
        },
        "metric-reader"));
    // The threads use this function's locals by reference, so they have to be joined before the
    // final counts are read and the metrics deleted.
    for (wd_thread *t : threads)
        ASSERT_EQ(wd_thread_join(t), 0);
    auto v = values_of(clients);
    EXPECT_EQ(v[0].second.value.u64, uint64_t{k_threads} * k_rounds);
    EXPECT_EQ(v[2].second.value.u64, uint64_t{k_threads} * k_rounds);
    EXPECT_EQ(wd_rbvec_size(&samples->samples), size_t{k_threads} * k_rounds);
    auto s = doubles_of(samples);
    EXPECT_EQ(s["min"], 1.0);
    EXPECT_EQ(s["max"], 3.0);
    wd_delete(samples);
    wd_delete(clients);
}

}  // namespace
