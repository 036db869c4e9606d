// The service classes behind the services endpoint: each numbered service
// answers the requests addressed to it with a response payload.
#pragma once

#include <stdint.h>

#include "object/wd_i_object.hpp"
#include "collections/wd_list.hpp"
#include "coroutines/wd_mutex.hpp"

struct wd_buffer;

extern const wd_class_record wd_debug_service__vtable;
extern const wd_class_record wd_metrics_service__vtable;

enum : uint32_t {
    WD_SERVICE_CONTROL = 0,
    WD_SERVICE_DEBUG = 1,
    WD_SERVICE_METRICS = 2,
    WD_SERVICE_MAX = 2,
};

class wd_base_service : public wd_i_object {
public:
    // A request payload (service id, command, arguments) in; a response
    // payload the caller owns out, or none.  The status decides what the
    // client is sent.
    virtual int process_request(const wd_buffer *request, wd_buffer **response) = 0;

    uint32_t id = 0;
};

int wd_base_service__ctor(wd_base_service *self, uint32_t id);

// Service 1: its notifications are the test points; requests are not
// served.
class wd_debug_service : public wd_base_service {
public:
    const wd_class_record *wd_class() const override { return &wd_debug_service__vtable; }
    int process_request(const wd_buffer *request, wd_buffer **response) override;
};

int wd_debug_service__ctor(wd_debug_service *self);

// Only the test build's copy of the pooler installs one: it serves debug
// requests that drive components with no client path of their own.
using wd_debug_request_handler = int (*)(const wd_buffer *request, wd_buffer **response);
void wd_debug_service_set_request_handler(wd_debug_request_handler handler);
wd_debug_service *wd_debug_service_new();

// Service 2: the registry of metrics and its dump command.
class wd_metrics_service : public wd_base_service {
public:
    ~wd_metrics_service() override;
    const wd_class_record *wd_class() const override { return &wd_metrics_service__vtable; }
    int process_request(const wd_buffer *request, wd_buffer **response) override;

    wd_list metrics;  // wd_base_metric::link, in registration order
    wd_mutex lock;    // guards metrics
};

int wd_metrics_service__ctor(wd_metrics_service *self);
wd_metrics_service *wd_metrics_service_new();

// WD_OBJECT_ALREADY_LINKED when the metric is in a registry already.
int wd_metrics_service_add(wd_metrics_service *service, wd_i_object *metric);
// WD_OBJECT_NOT_LINKED when it is in none.
int wd_metrics_service_remove(wd_metrics_service *service, wd_i_object *metric);
// Unlinks every metric; the metrics themselves are not freed.
void wd_metrics_service_clear(wd_metrics_service *service);

// Payload of an error reply: service, command, 1, u32 text length, text.
wd_buffer *wd_services_protocol_create_error(uint8_t service, uint8_t command, const char *text);
