// The fields and waits every frontend shares.
#include "frontend/wd_base_frontend.hpp"

#include <atomic>

#include "coroutines/wd_scheduler.hpp"
#include "utils/wd_assert.hpp"

namespace {

void internal__release(wd_refcount *refs) {
    wd_delete(static_cast<wd_base_frontend::frontend_refcount *>(refs)->owner);
}

uint32_t internal__load(const uint32_t *field) { return __atomic_load_n(field, __ATOMIC_ACQUIRE); }

uint32_t internal__execution_state(wd_base_frontend *frontend) {
    uint32_t state = WD_FRONTEND_CREATED;
    (void)frontend->execution_state(&state);
    return state;
}

}  // namespace

int wd_base_frontend__ctor(wd_base_frontend *frontend, const wd_frontend_settings *settings) {
    wd_list_init(&frontend->link);
    wd_refcount_init(&frontend->refs, internal__release);
    frontend->refs.owner = frontend;
    frontend->write_state = WD_FRONTEND_CREATED;
    frontend->session_mode = settings->session_mode;
    frontend->balancer_algorithm = settings->algorithm_index;
    return WD_OBJECT_OK;
}

void wd_base_frontend__dtor(wd_base_frontend *frontend) {
    wd_assert(frontend != NULL);
    wd_buffer_deinit(&frontend->server_refusal);
}

void wd_base_frontend_wait_started(wd_base_frontend *frontend) {
    while (internal__execution_state(frontend) == WD_FRONTEND_CREATED)
        wd_coroutine_yield_notified();
}

void wd_base_frontend_wait_stopped(wd_base_frontend *frontend) {
    while (internal__execution_state(frontend) != WD_FRONTEND_ENDED)
        wd_coroutine_yield_notified();
}

uint32_t wd_base_frontend_wait_writer_started(wd_base_frontend *frontend) {
    uint32_t state;
    while ((state = internal__load(&frontend->write_state)) == WD_FRONTEND_CREATED)
        wd_coroutine_yield_notified();
    return state;
}

void wd_base_frontend_wait_writer_stopped(wd_base_frontend *frontend) {
    while (internal__load(&frontend->write_state) != WD_FRONTEND_ENDED)
        wd_coroutine_yield_notified();
}
