// The period metric: construction, the sample window and its two reports.
#include "metrics/wd_period_metric.hpp"

#include <math.h>
#include <new>
#include <string.h>

#include "memory/wd_allocator.hpp"
#include "utils/wd_assert.hpp"
#include "utils/wd_string.hpp"
#include "utils/wd_time.hpp"

// Collects timed samples in a ring and reports them as min/max/avg or as chosen percentiles.
// Adding a sample stamps it, pushes it and drops expired ones under one lock. Reading purges
// again, creates a value record sized for the mode and lets one of two helpers fill it. The
// samples are shared between threads and touched under the metric's lock, while mode, exponents,
// period and percentile list are set by the constructor and only read afterwards.
static const wd_typeid k_period_metric_parents[] = {&wd_base_metric__vtable, &wd_i_object__vtable,
                                                    NULL};
const wd_class_record wd_period_metric__vtable = {k_period_metric_parents, "wd_period_metric_t",
                                                  "period metric"};

namespace {

// Beyond these a double's decimal range or a bucket count is of no use.
constexpr int32_t k_lowest_exponent = -9;
constexpr int32_t k_highest_exponent = 18;

// Drops, under a lock the caller holds, what fell out of the window.
void internal__purge_locked(wd_period_metric *metric, double now) {
    // Early on the clock the window would reach back to zero or before, so nothing can have
    // expired. Otherwise, with now 100 and period 60, samples timed before 40 go and one at
    // exactly 40 stays. The loop stops at the first sample young enough, which relies on the ring
    // being in time order.
    if (now <= metric->period)
        return;
    double oldest = now - metric->period;
    while (wd_rbvec_size(&metric->samples) > 0 &&
           static_cast<wd_period_sample *>(wd_rbvec_front(&metric->samples))->time < oldest)
        wd_rbvec_pop_front(&metric->samples);
}

int internal__min_max_avg(wd_period_metric *metric, wd_metric_value *value) {
    // An empty window reports 0 for all three numbers.
    double low = 0, high = 0, sum = 0;
    wd_mutex_lock_ex(&metric->lock);
    size_t n = wd_rbvec_size(&metric->samples);
    for (size_t i = 0; i < n; ++i) {
        double x = static_cast<wd_period_sample *>(wd_rbvec_at(&metric->samples, i))->value;
        // The first sample seeds both bounds; starting from the zeros above would give a wrong
        // minimum for positive samples and a wrong maximum for negative ones.
        if (i == 0 || x < low)
            low = x;
        if (i == 0 || x > high)
            high = x;
        sum += x;
    }
    wd_mutex_unlock_ex(&metric->lock);
    const char *keys[] = {"min", "max", "avg"};
    double numbers[] = {low, high, n ? sum / (double)n : 0};
    for (int i = 0; i < 3; ++i) {
        value->items[i].key = keys[i];
        value->items[i].value.f64 = numbers[i];
    }
    return WD_OBJECT_OK;
}

int internal__percentiles(wd_period_metric *metric, wd_metric_value *value) {
    // The values are copied under the lock so that the histogram, which
    // allocates, is built after it is released.
    wd_mutex_lock_ex(&metric->lock);
    size_t n = wd_rbvec_size(&metric->samples);
    double *values = n ? static_cast<double *>(wd_malloc(n * sizeof(double))) : nullptr;
    if (values)
        for (size_t i = 0; i < n; ++i)
            values[i] = static_cast<wd_period_sample *>(wd_rbvec_at(&metric->samples, i))->value;
    wd_mutex_unlock_ex(&metric->lock);
    // NULL is normal for an empty window; it means out of memory only when there were samples to
    // copy.
    if (n && !values)
        return WD_OBJECT_NO_MEMORY;
    double p[101];
    bool ok = wd_period_percentiles(values, values ? n : 0, metric->min_exponent,
                                    metric->max_exponent, p);
    wd_free(values);
    if (!ok)
        return WD_OBJECT_NO_MEMORY;
    // The percentiles come in units of 10^min_exponent: with min_exponent -3, a p[95] of 250 is
    // reported as about 0.25.
    double base = pow(10.0, metric->min_exponent);
    for (int32_t i = 0; i < metric->percentiles_count; ++i) {
        uint32_t percent = metric->percentiles[i];
        char *key = wd_sprintf("p%u", percent);
        if (!key)
            return WD_OBJECT_NO_MEMORY;
        // Ownership is marked as soon as the key is stored, so if a later key cannot be made,
        // get_value's cleanup frees the earlier ones.
        value->items[i].key = key;
        value->items[i].key_owned = true;
        value->items[i].value.f64 = base * p[percent];
    }
    return WD_OBJECT_OK;
}

}  // namespace

wd_period_metric::~wd_period_metric() {
    wd_free(percentiles);
    percentiles = nullptr;
    // The ring is released only if it has storage, because the destructor also runs on a metric
    // whose constructor function failed before or after setting it up.
    if (samples.items)
        wd_rbvec_deinit(&samples);
}

int wd_period_metric__ctor(wd_period_metric *self, const char *name, int32_t mode,
                           int32_t exponent_a, int32_t exponent_b, size_t capacity, double period,
                           const uint32_t *percentiles, int32_t percentiles_count) {
    wd_assert(name != NULL);
    if (mode == WD_PERIOD_METRIC_PERCENTILES) {
        wd_assert(percentiles != NULL && percentiles_count >= 1 && percentiles_count <= 101);
        // Each percentile is later used as an index into an array of 101 entries, so a value above
        // 100 would read past its end.
        for (int32_t i = 0; i < percentiles_count; ++i)
            wd_assert(percentiles[i] <= 100);
    }
    self->mode = mode;
    // The exponents may come in either order: 3 and -20 become a minimum of -20, raised to -9
    // below, and a maximum of 3.
    self->min_exponent = exponent_a < exponent_b ? exponent_a : exponent_b;
    self->max_exponent = exponent_a < exponent_b ? exponent_b : exponent_a;
    if (self->min_exponent < k_lowest_exponent)
        self->min_exponent = k_lowest_exponent;
    if (self->max_exponent > k_highest_exponent)
        self->max_exponent = k_highest_exponent;
    // The window is at least one second long, whatever the caller passes.
    self->period = period > 1.0 ? period : 1.0;
    if (percentiles && percentiles_count > 0) {
        self->percentiles = static_cast<uint32_t *>(
            wd_memdup(percentiles, (size_t)percentiles_count * sizeof(uint32_t)));
        if (!self->percentiles)
            return WD_OBJECT_NO_MEMORY;
        self->percentiles_count = percentiles_count;
    }
    if (!wd_rbvec_init(&self->samples, sizeof(wd_period_sample), capacity)) {
        wd_free(self->percentiles);
        self->percentiles = nullptr;
        self->percentiles_count = 0;
        return WD_OBJECT_NO_MEMORY;
    }
    int status = wd_base_metric__ctor(self, name);
    if (status != WD_OBJECT_OK) {
        wd_rbvec_deinit(&self->samples);
        // Resetting the ring to its empty state keeps the destructor, which callers run after a
        // failure, from releasing it a second time.
        self->samples = wd_rbvec{};
        wd_free(self->percentiles);
        self->percentiles = nullptr;
    }
    return status;
}

wd_period_metric *wd_period_metric_new(const char *name, int32_t mode, int32_t exponent_a,
                                       int32_t exponent_b, size_t capacity, double period,
                                       const uint32_t *percentiles, int32_t percentiles_count) {
    wd_period_metric *metric = wd_object_new<wd_period_metric>();
    if (metric && wd_period_metric__ctor(metric, name, mode, exponent_a, exponent_b, capacity,
                                         period, percentiles, percentiles_count) != WD_OBJECT_OK) {
        wd_delete(metric);
        return nullptr;
    }
    return metric;
}

wd_period_metric *wd_period_metric_place_new(void *storage, const char *name, int32_t mode,
                                             int32_t exponent_a, int32_t exponent_b,
                                             size_t capacity, double period,
                                             const uint32_t *percentiles,
                                             int32_t percentiles_count) {
    auto *metric = new (storage) wd_period_metric();
    if (wd_period_metric__ctor(metric, name, mode, exponent_a, exponent_b, capacity, period,
                               percentiles, percentiles_count) != WD_OBJECT_OK) {
        // Runs the destructor without freeing, since the storage stays the caller's.
        metric->~wd_period_metric();
        return nullptr;
    }
    return metric;
}

void wd_period_metric_accumulate_at(wd_period_metric *metric, double now, double value) {
    wd_period_sample sample = {now, value};
    wd_mutex_lock_ex(&metric->lock);
    // The new sample goes in before the purge; its own time is now and the period is at least 1,
    // so the purge cannot expire it.
    wd_rbvec_push_back(&metric->samples, &sample);
    internal__purge_locked(metric, now);
    wd_mutex_unlock_ex(&metric->lock);
}

void wd_period_metric_purge_at(wd_period_metric *metric, double now) {
    wd_mutex_lock_ex(&metric->lock);
    internal__purge_locked(metric, now);
    wd_mutex_unlock_ex(&metric->lock);
}

void wd_period_metric_purge(wd_period_metric *metric) {
    wd_period_metric_purge_at(metric, wd_time_now());
}

int wd_period_metric::accumulate(double value) {
    wd_period_metric_accumulate_at(this, wd_time_now(), value);
    return WD_OBJECT_OK;
}

int wd_period_metric::clear() {
    wd_mutex_lock_ex(&lock);
    // Drops the samples but keeps mode, range, period and percentile list, so collecting goes on
    // as before.
    wd_rbvec_clear(&samples);
    wd_mutex_unlock_ex(&lock);
    return WD_OBJECT_OK;
}

int wd_period_metric::get_value(wd_metric_value **out) {
    if (mode != WD_PERIOD_METRIC_MIN_MAX_AVG && mode != WD_PERIOD_METRIC_PERCENTILES)
        return WD_OBJECT_INCORRECT_MODE;
    // Samples otherwise expire only when new ones arrive, so a metric left idle would still report
    // old ones. The lock is released before the helper takes it again, and samples added in
    // between are included.
    wd_period_metric_purge(this);
    // Percentile mode has at least one entry, as the constructor asserts; a count of 0 would make
    // the creation return NULL and look like lack of memory.
    wd_metric_value *value = wd_metric_value_create(
        mode == WD_PERIOD_METRIC_MIN_MAX_AVG ? 3 : (uint64_t)percentiles_count);
    if (!value)
        return WD_OBJECT_NO_MEMORY;
    int status = mode == WD_PERIOD_METRIC_MIN_MAX_AVG ? internal__min_max_avg(this, value)
                                                      : internal__percentiles(this, value);
    if (status != WD_OBJECT_OK) {
        // The helpers leave a partly filled value to be freed here, and *out is written only on
        // success.
        wd_metric_value_destory(value);
        return status;
    }
    *out = value;
    return WD_OBJECT_OK;
}
