// A scalar metric: one double, either the last value given or the sum of
// all values given (accumulative).
#pragma once

#include "coroutines/wd_mutex.hpp"
#include "metrics/wd_base_metric.hpp"

extern const wd_class_record wd_scalar_metric__vtable;

class wd_scalar_metric : public wd_base_metric {
public:
    const wd_class_record *wd_class() const override { return &wd_scalar_metric__vtable; }
    int accumulate(double x) override;
    int clear() override;
    int get_value(wd_metric_value **out) override;

    bool accumulative = false;
    double value = 0;
    wd_mutex lock;  // guards value
};

int wd_scalar_metric__ctor(wd_scalar_metric *self, const char *name, bool accumulative);
// NULL when out of memory; freed with wd_delete.
wd_scalar_metric *wd_scalar_metric_new(const char *name, bool accumulative);
// Constructs in the given storage; NULL on failure (nothing left to undo).
wd_scalar_metric *wd_scalar_metric_place_new(void *storage, const char *name, bool accumulative);
