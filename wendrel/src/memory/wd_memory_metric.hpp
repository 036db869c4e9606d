// The memory metric: live blocks per size class, live bytes and allocations
// ever made, kept by the instrumented allocator.  It lives in static storage
// and registers with the metrics service when the services exist.
#pragma once

#include <atomic>
#include <stdint.h>

#include "memory/wd_allocator.hpp"
#include "metrics/wd_base_metric.hpp"

extern const wd_class_record wd_memory_metric__vtable;

class wd_memory_metric : public wd_base_metric {
public:
    const wd_class_record *wd_class() const override { return &wd_memory_metric__vtable; }
    int accumulate(double value) override;
    // Zeroes the class counters and the live bytes; the allocation count
    // ("traffic") goes on.
    int clear() override;
    // "lgist-0" .. "lgist-24", "usage", "traffic".
    int get_value(wd_metric_value **out) override;

    std::atomic<uint64_t> blocks_by_class[WD_ALLOCATOR_SIZE_CLASSES] = {};
    std::atomic<uint64_t> live_bytes{0};
    std::atomic<uint64_t> allocations{0};
};

// Builds the metric, named "memory", in the given storage (must not be
// NULL); NULL when the name cannot be copied.
wd_memory_metric *wd_memory_metric_place_new(void *storage);

// The process's memory metric (NULL before wd_allocator_init).
wd_memory_metric *wd_memory_metric_get();

bool wd_memory_metric_register();
void wd_memory_metric_unregister();
