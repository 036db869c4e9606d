// The memory metric: live blocks per size class, live bytes and allocations
// ever made, as the instrumented allocator counts them.  It lives in static
// storage; the metrics start-up step registers it.
#pragma once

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

    wd_allocator_counts *counts = nullptr;  // what it publishes
};

// Builds the metric, named "memory", over those counts in the given storage
// (neither may be NULL); NULL when the name cannot be copied.
wd_memory_metric *wd_memory_metric_place_new(void *storage, wd_allocator_counts *counts);

// The process's memory metric over the allocator's counts, built at the
// first call; NULL when it cannot be built.
wd_memory_metric *wd_memory_metric_get();
