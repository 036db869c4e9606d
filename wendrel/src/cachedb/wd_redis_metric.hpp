// CacheDB's work counters, the "cachedb" metric.  Client coroutines on every
// worker thread and the CacheDB main thread update it concurrently without
// a lock; counters are independent words with no consistency between them.
#pragma once

#include <stdint.h>

#include <atomic>

#include "metrics/wd_base_metric.hpp"

// In the order of the names table and of every value snapshot.
enum wd_redis_counter : unsigned {
    WD_REDIS_STORE_SIZE,    // set by the publisher only
    WD_REDIS_STORE_MEMORY,  // set by the publisher only
    WD_REDIS_CLIENT_CONNECT,
    WD_REDIS_CLIENT_DISCONNECT,
    WD_REDIS_CLIENT_REQUESTS,
    WD_REDIS_CLIENT_REQUEST_ERRORS,
    WD_REDIS_CLIENT_GETS,
    WD_REDIS_CLIENT_SETS,
    WD_REDIS_CLIENT_DELS,
    WD_REDIS_CACHE_HIT,
    WD_REDIS_CACHE_HIT_IN_MAIN,
    WD_REDIS_CACHE_MISS,
    WD_REDIS_CACHE_EVICT,
    WD_REDIS_PASS_TO_MAIN,
    WD_REDIS_SQL_META,
    WD_REDIS_SQL_GETS,
    WD_REDIS_SQL_SETS,
    WD_REDIS_SQL_DELS,
    WD_REDIS_SQL_RESULT_REUSES,
    WD_REDIS_COUNTERS,
};

extern const char *const wd_redis_counter_names[WD_REDIS_COUNTERS];
extern const wd_class_record wd_redis_metric__vtable;

// Named "cachedb" (the base part holds the name).
class wd_redis_metric : public wd_base_metric {
public:
    const wd_class_record *wd_class() const override { return &wd_redis_metric__vtable; }
    int accumulate(double value) override;  // not supported
    int clear() override;
    int get_value(wd_metric_value **out) override;

    std::atomic<uint64_t> counters[WD_REDIS_COUNTERS] = {};
};

// NULL when out of memory (or the name cannot be copied); freed with
// wd_delete.
wd_redis_metric *wd_redis_metric_new();
// Adds the metric to the metrics service; a warning when there is none.
void wd_redis_metric_register(wd_redis_metric *metric);
// Takes it out again (before it is freed: the registry only links it).
void wd_redis_metric_unregister(wd_redis_metric *metric);

// The two set counters have one writer; the store is a full fence, so
// readers on other threads see it promptly.
void wd_redis_metric_set(wd_redis_metric *metric, wd_redis_counter counter, uint64_t value);
void wd_redis_metric_add(wd_redis_metric *metric, wd_redis_counter counter, uint64_t amount);
uint64_t wd_redis_metric_get(const wd_redis_metric *metric, wd_redis_counter counter);
int wd_redis_metric__clear(wd_redis_metric *metric);
// 19 items in counter order, each counter as a double; WD_OBJECT_NO_MEMORY
// when the value cannot be made.  The caller destroys the value.
int wd_redis_metric__get_value(wd_redis_metric *metric, wd_metric_value **out);
