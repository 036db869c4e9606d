// The services link: absent until the services layer installs itself.
#include "services/wd_services_link.hpp"

#include <stddef.h>

static const wd_typeid k_metrics_service_parents[] = {&wd_base_service__vtable,
                                                      &wd_i_object__vtable, NULL};
const wd_class_record wd_metrics_service__vtable = {k_metrics_service_parents,
                                                    "wd_metric_service_t", "metric service"};

// With all three unset, lookups give NULL and the metric calls report that they are not supported.
static wd_services_link g_link = {NULL, NULL, NULL};

// Copies the struct, so the caller's own need not outlive the call. The assignment takes no lock.
void wd_services_link_set(const wd_services_link &link) { g_link = link; }

wd_i_object *wd_services_link_get(unsigned index) {
    // Indexes 0 to 2 are passed on; 3 gives NULL without calling the hook.
    if (index > 2 || !g_link.services_get)
        return NULL;
    return g_link.services_get(index);
}

int wd_services_link_metrics_add(wd_i_object *service, wd_i_object *metric) {
    return g_link.metrics_add ? g_link.metrics_add(service, metric) : WD_OBJECT_NOT_SUPPORTED;
}

int wd_services_link_metrics_remove(wd_i_object *service, wd_i_object *metric) {
    return g_link.metrics_remove ? g_link.metrics_remove(service, metric) : WD_OBJECT_NOT_SUPPORTED;
}
