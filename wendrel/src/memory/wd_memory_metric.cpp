// The memory metric object and its registration with the metrics service.
#include "memory/wd_memory_metric.hpp"

#include <new>

#include "logger/wd_log.hpp"
#include "utils/wd_assert.hpp"
#include "services/wd_services_link.hpp"

// Adds the process's memory metric to the metrics service and removes it again, looking the
// service up afresh for each call and checking its class by a cast, so that when the cast gives
// NULL registration returns false and unregistration does nothing.
static const wd_typeid k_memory_metric_parents[] = {&wd_base_metric__vtable,
                                                    &wd_i_object__vtable, NULL};
const wd_class_record wd_memory_metric__vtable = {k_memory_metric_parents,
                                                  "wd_memory_metrics_t", "memory metrics"};

wd_memory_metric *wd_memory_metric_place_new(void *storage) {
    wd_assert(storage != NULL);
    return new (storage) wd_memory_metric();
}

// The metrics service, checked to be one; NULL (with a warning) otherwise.
static wd_i_object *internal__metrics_service() {
    wd_i_object *service =
        wd_i_object_dynamic_cast(wd_services_link_get(2), &wd_metrics_service__vtable);
    if (!service)
        wd_log_warning("failed to register memory metrics: invalid dynamic cast");
    return service;
}

bool wd_memory_metric_register() {
    wd_i_object *service = internal__metrics_service();
    if (!service)
        return false;
    // Any status but WD_OBJECT_OK becomes a plain false, so a caller cannot tell a refused metric
    // from a service that failed the cast.
    return wd_services_link_metrics_add(service, wd_memory_metric_get()) == WD_OBJECT_OK;
}

void wd_memory_metric_unregister() {
    wd_i_object *service = internal__metrics_service();
    if (service)
        wd_services_link_metrics_remove(service, wd_memory_metric_get());
}
