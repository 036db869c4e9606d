// The metrics service: a registry of metrics that any thread may join or
// leave, and the dump that sends all of them in their binary form.  The
// registry lock is held for the whole dump, so a metric cannot leave while
// it is read.
#include "collections/wd_buffer.hpp"
#include "metrics/wd_base_metric.hpp"
#include "services/wd_base_service.hpp"
#include "utils/wd_assert.hpp"

// The class record lives with the runtime's link to this layer
// (utils/wd_services_link.cpp), which the allocator already names.

int wd_metrics_service__ctor(wd_metrics_service *self) {
    wd_list_init(&self->metrics);
    self->lock.wdmx_futex.store(0);
    return wd_base_service__ctor(self, WD_SERVICE_METRICS);
}

wd_metrics_service *wd_metrics_service_new() {
    wd_metrics_service *service = wd_object_new<wd_metrics_service>();
    if (service)
        wd_metrics_service__ctor(service);
    return service;
}

wd_metrics_service::~wd_metrics_service() { wd_metrics_service_clear(this); }

int wd_metrics_service_add(wd_metrics_service *service, wd_i_object *object) {
    wd_assert(service != NULL);
    wd_base_metric *metric = wd_base_metric_cast(object);
    if (!metric)
        return WD_OBJECT_ARGUMENT_ERROR;
    wd_mutex_lock_ex(&service->lock);
    int status = WD_OBJECT_ALREADY_LINKED;
    if (wd_list_empty(&metric->link)) {
        wd_list_push_back(&service->metrics, &metric->link);
        status = WD_OBJECT_OK;
    }
    wd_mutex_unlock_ex(&service->lock);
    return status;
}

int wd_metrics_service_remove(wd_metrics_service *service, wd_i_object *object) {
    wd_assert(service != NULL);
    wd_base_metric *metric = wd_base_metric_cast(object);
    if (!metric)
        return WD_OBJECT_ARGUMENT_ERROR;
    wd_mutex_lock_ex(&service->lock);
    int status = WD_OBJECT_NOT_LINKED;
    if (!wd_list_empty(&metric->link)) {
        wd_list_pop(&metric->link);
        status = WD_OBJECT_OK;
    }
    wd_mutex_unlock_ex(&service->lock);
    return status;
}

void wd_metrics_service_clear(wd_metrics_service *service) {
    wd_mutex_lock_ex(&service->lock);
    while (!wd_list_empty(&service->metrics))
        wd_list_pop_front(&service->metrics);
    wd_mutex_unlock_ex(&service->lock);
}

namespace {

// Response 2, 0, 0 and every metric's binary form; NULL when out of memory
// or a metric cannot give its value.
wd_buffer *internal__dump(wd_metrics_service *service) {
    wd_buffer *response = wd_buffer_create(256);
    const uint8_t head[] = {WD_SERVICE_METRICS, 0, 0};
    if (!response)
        return nullptr;
    if (!wd_buffer_append(response, wd_memref{head, sizeof head})) {
        wd_buffer_destroy(response);
        return nullptr;
    }
    bool ok = true;
    wd_mutex_lock_ex(&service->lock);
    for (wd_list *at = service->metrics.next; ok && at != &service->metrics; at = at->next) {
        wd_base_metric *metric = static_cast<wd_metric_link *>(at)->metric;
        ok = wd_base_metric_serialize_as_binary(metric, response) == WD_OBJECT_OK;
    }
    wd_mutex_unlock_ex(&service->lock);
    if (!ok) {
        wd_buffer_destroy(response);
        return nullptr;
    }
    return response;
}

}  // namespace

int wd_metrics_service::process_request(const wd_buffer *request, wd_buffer **response) {
    *response = nullptr;
    uint8_t command = request->size >= 2 ? (uint8_t)request->ptr[1] : 0xff;
    if (command != 0) {
        *response =
            wd_services_protocol_create_error(WD_SERVICE_METRICS, command, "Unknown command.");
        return WD_OBJECT_UNKNOWN_COMMAND;
    }
    *response = internal__dump(this);
    return *response ? WD_OBJECT_OK : WD_OBJECT_NO_MEMORY;
}
