// The pooler-wide "clients" metric: counters every worker thread changes
// with atomic adds only.  The metrics start-up creates the one instance;
// until then the pointer is NULL and nothing is counted.
#pragma once

#include <atomic>
#include <stdint.h>

#include "metrics/wd_base_metric.hpp"

extern const wd_class_record wd_clients_metric__vtable;

class wd_clients_metric : public wd_base_metric {
public:
    const wd_class_record *wd_class() const override { return &wd_clients_metric__vtable; }
    int accumulate(double value) override;
    int clear() override;
    int get_value(wd_metric_value **out) override;

    std::atomic<uint64_t> connected{0};
    std::atomic<uint64_t> dedicated{0};
    std::atomic<uint64_t> transitions_to_dedicated{0};
    std::atomic<uint64_t> transitions_from_dedicated{0};
};

// Named "clients", counters 0.
int wd_clients_metric__ctor(wd_clients_metric *self);
// NULL when out of memory; freed with wd_delete.
wd_clients_metric *wd_clients_metric_new();

extern std::atomic<wd_clients_metric *> wd_clients_metric_instance;
