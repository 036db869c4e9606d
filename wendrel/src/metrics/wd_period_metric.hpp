// A period metric: a sliding window of timed samples (at most `capacity`,
// none older than `period` seconds) reported either as min/max/avg (mode 0)
// or as percentiles from a logarithmic histogram (mode 1).  Samples may be
// added from any worker thread while a service client reads the metric.
#pragma once

#include <stdint.h>

#include "collections/wd_rbvec.hpp"
#include "coroutines/wd_mutex.hpp"
#include "metrics/wd_base_metric.hpp"

extern const wd_class_record wd_period_metric__vtable;

enum : int32_t {
    WD_PERIOD_METRIC_MIN_MAX_AVG = 0,
    WD_PERIOD_METRIC_PERCENTILES = 1,
};

struct wd_period_sample {
    double time;  // monotonic seconds
    double value;
};

class wd_period_metric : public wd_base_metric {
public:
    ~wd_period_metric() override;
    const wd_class_record *wd_class() const override { return &wd_period_metric__vtable; }
    int accumulate(double value) override;
    int clear() override;
    int get_value(wd_metric_value **out) override;

    int32_t mode = 0;
    int32_t min_exponent = 0;  // decimal exponents of the value range
    int32_t max_exponent = 0;
    double period = 1.0;              // seconds
    uint32_t *percentiles = nullptr;  // owned, each 0..100
    int32_t percentiles_count = 0;
    wd_mutex lock;       // guards samples
    wd_rbvec samples{};  // of wd_period_sample
};

int wd_period_metric__ctor(wd_period_metric *self, const char *name, int32_t mode,
                           int32_t exponent_a, int32_t exponent_b, size_t capacity, double period,
                           const uint32_t *percentiles, int32_t percentiles_count);
// NULL when out of memory; freed with wd_delete.
wd_period_metric *wd_period_metric_new(const char *name, int32_t mode, int32_t exponent_a,
                                       int32_t exponent_b, size_t capacity, double period,
                                       const uint32_t *percentiles, int32_t percentiles_count);
wd_period_metric *wd_period_metric_place_new(void *storage, const char *name, int32_t mode,
                                             int32_t exponent_a, int32_t exponent_b,
                                             size_t capacity, double period,
                                             const uint32_t *percentiles,
                                             int32_t percentiles_count);

// Drops the samples older than the period (takes the lock).
void wd_period_metric_purge(wd_period_metric *metric);
// The same two steps at a given time, for callers that own the clock.
void wd_period_metric_accumulate_at(wd_period_metric *metric, double now, double value);
void wd_period_metric_purge_at(wd_period_metric *metric, double now);

// Mode 1's percentiles of the values (P[0..100], in units of 10^min_exponent)
// from the histogram over [10^min_exponent, 10^max_exponent]; false when
// out of memory.
bool wd_period_percentiles(const double *values, size_t count, int32_t min_exponent,
                           int32_t max_exponent, double out[101]);
