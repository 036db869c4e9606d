// The service base and the debug service.
#include "services/wd_base_service.hpp"

#include <atomic>

#include "utils/wd_assert.hpp"

// Ancestors from nearest to farthest, ended by NULL; a new base class has to be added before the
// terminator.
static const wd_typeid k_debug_service_parents[] = {&wd_base_service__vtable, &wd_i_object__vtable,
                                                    NULL};
const wd_class_record wd_debug_service__vtable = {k_debug_service_parents, "wd_debug_service_t",
                                                  "debug service"};

int wd_base_service__ctor(wd_base_service *self, uint32_t id) {
    wd_assert(self != NULL);
    self->id = id;
    return WD_OBJECT_OK;
}

int wd_debug_service__ctor(wd_debug_service *self) {
    return wd_base_service__ctor(self, WD_SERVICE_DEBUG);
}

// Allocation and set-up are two steps: the id is 0, the control service's number, until the
// constructor function sets it.
wd_debug_service *wd_debug_service_new() {
    wd_debug_service *service = wd_object_new<wd_debug_service>();
    if (service)
        wd_debug_service__ctor(service);
    return service;
}

namespace {
std::atomic<wd_debug_request_handler> g_debug_handler{nullptr};
}  // namespace

// Passing null removes the handler, and requests are again answered as not implemented.
void wd_debug_service_set_request_handler(wd_debug_request_handler handler) {
    g_debug_handler.store(handler);
}

int wd_debug_service::process_request(const wd_buffer *request, wd_buffer **response) {
    *response = nullptr;
    // Loaded once into a local, so a handler cleared by another thread cannot turn null between
    // the test and the call.
    if (wd_debug_request_handler handler = g_debug_handler.load())
        return handler(request, response);
    return WD_OBJECT_NOT_IMPLEMENTED;
}
