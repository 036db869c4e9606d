// The scalar metric.
#include "metrics/wd_scalar_metric.hpp"

#include <new>

// Keeps one double per metric and either replaces it or adds to it with each new value, holding
// the metric's mutex while it does so. Both creation functions build the object first and then run
// the ctor function, and hand the object out only when that returns WD_OBJECT_OK.
static const wd_typeid k_scalar_metric_parents[] = {&wd_base_metric__vtable, &wd_i_object__vtable,
                                                    NULL};
const wd_class_record wd_scalar_metric__vtable = {k_scalar_metric_parents, "wd_scalar_metric_t",
                                                  "scalar metric"};

int wd_scalar_metric__ctor(wd_scalar_metric *self, const char *name, bool accumulative) {
    self->accumulative = accumulative;
    self->value = 0;
    return wd_base_metric__ctor(self, name);
}

wd_scalar_metric *wd_scalar_metric_new(const char *name, bool accumulative) {
    wd_scalar_metric *metric = wd_object_new<wd_scalar_metric>();
    // The object is fully constructed by now, so a failed ctor needs wd_delete to run the
    // destructor and free the memory.
    if (metric && wd_scalar_metric__ctor(metric, name, accumulative) != WD_OBJECT_OK) {
        wd_delete(metric);
        return nullptr;
    }
    return metric;
}

wd_scalar_metric *wd_scalar_metric_place_new(void *storage, const char *name, bool accumulative) {
    auto *metric = new (storage) wd_scalar_metric();
    if (wd_scalar_metric__ctor(metric, name, accumulative) != WD_OBJECT_OK) {
        // The storage belongs to the caller, so only the destructor runs here.
        metric->~wd_scalar_metric();
        return nullptr;
    }
    return metric;
}

int wd_scalar_metric::accumulate(double x) {
    wd_mutex_lock_ex(&lock);
    // Given 2 and then 3, an accumulative metric holds 5, a plain one 3.
    value = accumulative ? value + x : x;
    wd_mutex_unlock_ex(&lock);
    return WD_OBJECT_OK;
}

int wd_scalar_metric::clear() {
    wd_mutex_lock_ex(&lock);
    value = 0;
    wd_mutex_unlock_ex(&lock);
    return WD_OBJECT_OK;
}

int wd_scalar_metric::get_value(wd_metric_value **out) {
    // Allocated before locking, so running out of memory leaves *out unwritten.
    wd_metric_value *result = wd_metric_value_create(1);
    if (!result)
        return WD_OBJECT_NO_MEMORY;
    result->items[0].key = "value";
    wd_mutex_lock_ex(&lock);
    result->items[0].value.f64 = value;
    wd_mutex_unlock_ex(&lock);
    *out = result;
    return WD_OBJECT_OK;
}
