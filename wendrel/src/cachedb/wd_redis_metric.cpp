// The "cachedb" metric: counters, clearing and registration.
#include "cachedb/wd_redis_metric.hpp"

#include "logger/wd_log.hpp"
#include "utils/wd_assert.hpp"
#include "services/wd_services_link.hpp"

// Keeps CacheDB's counters as one array indexed by the counter enum, and hands them out as a named
// list. Creation and registration are separate steps, and unregistering has to come before the
// delete. Updates touch one atomic word each, so a reader may see one counter already changed and
// another not yet.
static const wd_typeid k_redis_metric_parents[] = {&wd_base_metric__vtable, &wd_i_object__vtable,
                                                   NULL};
const wd_class_record wd_redis_metric__vtable = {k_redis_metric_parents, "wd_redis_metric_t",
                                                 "redis metrics"};

// The position is the link to the enum: index 9 is both WD_REDIS_CACHE_HIT and "cache_hit". A new
// counter needs its name at the same place in this table, or the later values appear under wrong
// names.
const char *const wd_redis_counter_names[WD_REDIS_COUNTERS] = {
    "store_size",        "store_memory",      "client_connect",
    "client_disconnect", "client_requests",   "client_request_errors",
    "client_gets",       "client_sets",       "client_dels",
    "cache_hit",         "cache_hit_in_main", "cache_miss",
    "cache_evict",       "pass_to_main",      "sql_meta",
    "sql_gets",          "sql_sets",          "sql_dels",
    "sql_result_reuses",
};

wd_redis_metric *wd_redis_metric_new() {
    wd_redis_metric *metric = wd_object_new<wd_redis_metric>();
    // A failed base constructor leaves an allocated object, which is deleted here so that the
    // caller sees only null.
    if (metric && wd_base_metric__ctor(metric, "cachedb") != WD_OBJECT_OK) {
        wd_delete(metric);
        return nullptr;
    }
    return metric;
}

void wd_redis_metric_register(wd_redis_metric *metric) {
    wd_i_object *service =
        wd_i_object_dynamic_cast(wd_services_link_get(2), &wd_metrics_service__vtable);
    if (service == NULL) {
        wd_log_warning("failed to register CacheDB metrics: invalid dynamic cast");
        return;
    }
    wd_services_link_metrics_add(service, metric);
}

void wd_redis_metric_unregister(wd_redis_metric *metric) {
    wd_i_object *service =
        wd_i_object_dynamic_cast(wd_services_link_get(2), &wd_metrics_service__vtable);
    // Without a metrics service there is nothing to take out, so this stays silent.
    if (service != NULL)
        (void)wd_services_link_metrics_remove(service, metric);
}

void wd_redis_metric_set(wd_redis_metric *metric, wd_redis_counter counter, uint64_t value) {
    // The first two counters hold current levels and are overwritten; the rest are running totals
    // that go through wd_redis_metric_add, whose assertion excludes these two.
    wd_assert(counter == WD_REDIS_STORE_SIZE || counter == WD_REDIS_STORE_MEMORY);
    // A sequentially consistent store carries the full fence.
    metric->counters[counter].store(value, std::memory_order_seq_cst);
}

void wd_redis_metric_add(wd_redis_metric *metric, wd_redis_counter counter, uint64_t amount) {
    wd_assert(counter > WD_REDIS_STORE_MEMORY && counter < WD_REDIS_COUNTERS);
    metric->counters[counter].fetch_add(amount);
}

uint64_t wd_redis_metric_get(const wd_redis_metric *metric, wd_redis_counter counter) {
    wd_assert(counter < WD_REDIS_COUNTERS);
    return metric->counters[counter].load();
}

int wd_redis_metric__clear(wd_redis_metric *metric) {
    // Clears the two store levels as well, which then read 0 until they are next set. An addition
    // made during the loop may survive it.
    for (std::atomic<uint64_t> &counter : metric->counters)
        counter.store(0, std::memory_order_seq_cst);
    return WD_OBJECT_OK;
}

int wd_redis_metric__get_value(wd_redis_metric *metric, wd_metric_value **out) {
    wd_metric_value *value = wd_metric_value_create(WD_REDIS_COUNTERS);
    if (!value)
        return WD_OBJECT_NO_MEMORY;
    // Each counter is loaded on its own, so the list is no picture of a single moment. A double is
    // exact up to 2^53: 9007199254740993 comes out as 9007199254740992.
    for (unsigned i = 0; i < WD_REDIS_COUNTERS; ++i) {
        value->items[i].key = wd_redis_counter_names[i];
        // An unsigned conversion: counts of 2^63 and above stay positive.
        value->items[i].value.f64 = static_cast<double>(metric->counters[i].load());
    }
    *out = value;
    return WD_OBJECT_OK;
}

int wd_redis_metric::accumulate(double) { return WD_OBJECT_NOT_SUPPORTED; }

int wd_redis_metric::clear() { return wd_redis_metric__clear(this); }

int wd_redis_metric::get_value(wd_metric_value **out) {
    return wd_redis_metric__get_value(this, out);
}
