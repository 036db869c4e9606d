// The memory metric object over the allocator's counts.
#include "metrics/wd_memory_metric.hpp"

#include <new>

#include "utils/wd_assert.hpp"

// Publishes the allocator's counts as a metric without keeping a copy: reading loads them and
// clearing writes to them directly. The single instance is built in static storage on the first
// wd_memory_metric_get call and tied there to the process's counts.
static const wd_typeid k_memory_metric_parents[] = {&wd_base_metric__vtable, &wd_i_object__vtable,
                                                    NULL};
const wd_class_record wd_memory_metric__vtable = {k_memory_metric_parents, "wd_memory_metrics_t",
                                                  "memory metrics"};

wd_memory_metric *wd_memory_metric_place_new(void *storage, wd_allocator_counts *counts) {
    wd_assert(storage != NULL && counts != NULL);
    auto *metric = new (storage) wd_memory_metric();
    metric->counts = counts;
    if (wd_base_metric__ctor(metric, "memory") != WD_OBJECT_OK) {
        // The storage belongs to the caller, so the object is destroyed in place and no memory is
        // released for it.
        metric->~wd_memory_metric();
        return nullptr;
    }
    return metric;
}

int wd_memory_metric::accumulate(double) { return WD_OBJECT_NOT_SUPPORTED; }

int wd_memory_metric::clear() {
    // These are the allocator's own counters, so the reset shows to everything else that reads
    // them.
    for (std::atomic<uint64_t> &counter : counts->blocks_by_class)
        counter.store(0);
    counts->live_bytes.store(0);
    return WD_OBJECT_OK;
}

int wd_memory_metric::get_value(wd_metric_value **out) {
    // Indexed by size class: a block of 100 bytes is counted under "lgist-6", since 64 <= 100 <
    // 128. The array is static because the items keep pointers to its strings.
    static const char *const k_class_keys[WD_ALLOCATOR_SIZE_CLASSES] = {
        "lgist-0",  "lgist-1",  "lgist-2",  "lgist-3",  "lgist-4",  "lgist-5",  "lgist-6",
        "lgist-7",  "lgist-8",  "lgist-9",  "lgist-10", "lgist-11", "lgist-12", "lgist-13",
        "lgist-14", "lgist-15", "lgist-16", "lgist-17", "lgist-18", "lgist-19", "lgist-20",
        "lgist-21", "lgist-22", "lgist-23", "lgist-24",
    };
    // 25 classes plus "usage" at index 25 and "traffic" at index 26 make 27 items.
    wd_metric_value *value = wd_metric_value_create(WD_ALLOCATOR_SIZE_CLASSES + 2);
    if (!value)
        return WD_OBJECT_NO_MEMORY;
    for (unsigned i = 0; i < WD_ALLOCATOR_SIZE_CLASSES; ++i) {
        value->items[i].key = k_class_keys[i];
        value->items[i].value.u64 = counts->blocks_by_class[i].load();
    }
    value->items[WD_ALLOCATOR_SIZE_CLASSES].key = "usage";
    value->items[WD_ALLOCATOR_SIZE_CLASSES].value.u64 = counts->live_bytes.load();
    value->items[WD_ALLOCATOR_SIZE_CLASSES + 1].key = "traffic";
    value->items[WD_ALLOCATOR_SIZE_CLASSES + 1].value.u64 = counts->allocations.load();
    *out = value;
    return WD_OBJECT_OK;
}

// A failed build is remembered as well: the static pointer then stays NULL and later calls do not
// try again.
wd_memory_metric *wd_memory_metric_get() {
    alignas(wd_memory_metric) static unsigned char storage[sizeof(wd_memory_metric)];
    // Built once, by whichever thread asks first.
    static wd_memory_metric *metric =
        wd_memory_metric_place_new(storage, wd_allocator_counts_get());
    return metric;
}
