// The fields and waits every frontend shares.
#include "frontend/wd_base_frontend.hpp"

#include <atomic>

#include "backend/wd_base_backend.hpp"
#include "backend/wd_be_events.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "coroutines/wd_thread.hpp"
#include "logger/wd_log.hpp"
#include "metrics/wd_clients_metric.hpp"
#include "protocol/wd_pg_traffic_parser.hpp"
#include "utils/wd_assert.hpp"

namespace {

// Holds the life-cycle steps that frontends share: filling and freeing the common fields, creating
// and starting the two session coroutines, and waiting for their states. The main coroutine is
// created first and later moved to a given thread, while the write coroutine is created on the
// calling thread and reports through write_state. The waits poll these states and yield in
// between, so a coroutine body that never reports leaves its waiter looping. When the last
// reference goes, the counter's owner field leads back to the frontend to delete.
void internal__release(wd_refcount *refs) {
    wd_delete(static_cast<wd_base_frontend::frontend_refcount *>(refs)->owner);
}

// Pairs with the release stores of write_state: a waiter that sees the writer ENDED also sees the
// failed flag set before that store.
uint32_t internal__load(const uint32_t *field) { return __atomic_load_n(field, __ATOMIC_ACQUIRE); }

// The preset CREATED stands when a frontend's slot fills in nothing, as the base class's does, so
// such a frontend never appears started.
uint32_t internal__execution_state(wd_base_frontend *frontend) {
    uint32_t state = WD_FRONTEND_CREATED;
    (void)frontend->execution_state(&state);
    return state;
}

}  // namespace

// Relaxed order is enough, as only uniqueness counts. The first caller gets 1, so the serial
// field's initial 0 is no frontend's number.
uint64_t wd_base_frontend_next_serial() {
    static std::atomic<uint64_t> next_serial{1};
    return next_serial.fetch_add(1, std::memory_order_relaxed);
}

int wd_base_frontend__ctor(wd_base_frontend *frontend, const wd_frontend_settings *settings) {
    wd_list_init(&frontend->link);
    wd_refcount_init(&frontend->refs, internal__release);
    frontend->refs.owner = frontend;
    frontend->write_state = WD_FRONTEND_CREATED;
    frontend->session_mode = settings->session_mode;
    frontend->balancer_algorithm = settings->algorithm_index;
    frontend->serial = wd_base_frontend_next_serial();
    return WD_OBJECT_OK;
}

// Leaves a backend that is still held untouched, so wd_base_frontend_drop_backend has to run
// before the last reference goes.
void wd_base_frontend__dtor(wd_base_frontend *frontend) {
    wd_assert(frontend != NULL);
    wd_buffer_deinit(&frontend->server_refusal);
    wd_varcache_delete(frontend->client_defaults);
    frontend->client_defaults = nullptr;
}

void wd_base_frontend_drop_backend(wd_base_frontend *frontend) {
    wd_base_backend *held = frontend->backend;
    if (!held)
        return;
    wd_clients_metric *metric = wd_clients_metric_instance.load();
    if (held->dedicated && metric) {
        metric->transitions_from_dedicated.fetch_add(1);
        metric->dedicated.fetch_sub(1);
    }
    // The close event goes out while the two objects are still linked; both links are then cut
    // before the unref, which may destroy the backend.
    wd_object_event close{WD_BACKEND_EVENT_CLOSE, nullptr};
    (void)held->notify(&close);
    held->frontend = nullptr;
    frontend->backend = nullptr;
    // The pool's reference, which the session borrowed.
    wd_base_backend_unref(held);
}

void wd_base_frontend_wait_started(wd_base_frontend *frontend) {
    // A cancelled caller (the pooler stopping) waits no more: the worker
    // thread the coroutine went to may have stopped before running it.
    while (internal__execution_state(frontend) == WD_FRONTEND_CREATED &&
           !wd_coroutine_is_canceled())
        wd_coroutine_yield_notified();
}

// Unlike the wait for the start, this ignores cancellation, because the main coroutine may use the
// frontend until it reports ENDED.
void wd_base_frontend_wait_stopped(wd_base_frontend *frontend) {
    while (internal__execution_state(frontend) != WD_FRONTEND_ENDED)
        wd_coroutine_yield_notified();
}

// A writer that failed at once gives ENDED, so the caller has to compare the result with RUNNING.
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

int wd_base_frontend_start_main(wd_base_frontend *frontend, wd_thread *thread) {
    wd_assert(thread != NULL);
    if (frontend->main_running)
        return WD_OBJECT_OK;
    // The coroutine may run and end on the other thread before the wait below reads its state;
    // this reference keeps the frontend alive until then.
    wd_base_frontend_ref(frontend);
    if (!wd_scheduler_transfer(thread->scheduler, frontend->main_coroutine)) {
        wd_base_frontend_unref(frontend);
        return WD_OBJECT_NESTED_CALL_FAILED;
    }
    wd_base_frontend_wait_started(frontend);
    wd_base_frontend_unref(frontend);
    return WD_OBJECT_OK;
}

// Call it from another coroutine, with a reference held: it reads the frontend until the main
// coroutine has ended, and that coroutine would wait for itself.
int wd_base_frontend_stop_main(wd_base_frontend *frontend) {
    if (frontend->main_running) {
        wd_coroutine_cancel(frontend->main_coroutine);
        wd_base_frontend_wait_stopped(frontend);
    }
    return WD_OBJECT_OK;
}

// Has to run again for each backend taken, since a writer reuses one parser and redirect_arg would
// still point at the former backend.
int wd_base_frontend_attach_parser(wd_base_frontend *frontend, wd_pg_traffic_parser *parser,
                                   wd_base_backend *backend, bool to_node) {
    parser->redirect = wd_be_event_redirect_to_frontend;
    parser->redirect_arg = backend;
    // SENT is consumed here: the first attach after a sync request moves it to RUNNING and
    // installs the sync handlers, while a backend in any other state gets the relay handlers.
    if (backend->sync_state == WD_BACKEND_SYNC_SENT) {
        backend->sync_state = WD_BACKEND_SYNC_RUNNING;
        wd_log_verbose("%s: started varcache sync", wd_typeid_display_name(frontend));
        if (to_node)
            wd_be_event_set_remote_sync_handlers(backend, parser);
        else
            wd_be_event_set_sync_handlers(backend, parser);
    } else if (to_node) {
        wd_be_event_set_remote_relay_handlers(backend, parser);
    } else {
        wd_be_event_set_relay_handlers(backend, parser);
    }
    return WD_OBJECT_OK;
}

bool wd_base_frontend_create_main(wd_base_frontend *frontend, const char *name,
                                  void (*body)(void *)) {
    wd_coroutine_params params;
    wd_coroutine_params_init(&params);
    params.name = name;
    params.main = body;
    params.argument = frontend;
    params.detached = true;
    frontend->main_coroutine = wd_coroutine_new(&params);
    return frontend->main_coroutine != nullptr;
}

bool wd_base_frontend_start_writer(wd_base_frontend *frontend, const char *name,
                                   void (*body)(void *), const char *who) {
    wd_coroutine_params params;
    wd_coroutine_params_init(&params);
    params.name = name;
    params.main = body;
    params.argument = frontend;
    frontend->write_coroutine = wd_coroutine_new(&params);
    if (!frontend->write_coroutine) {
        wd_log_error("%s: failed to create write coroutine", who);
        return false;
    }
    // The body must move write_state on from CREATED, normally through
    // wd_base_frontend_writer_begin, or this wait does not end.
    if (wd_base_frontend_wait_writer_started(frontend) != WD_FRONTEND_RUNNING) {
        wd_log_error("%s: failed to start write coroutine", who);
        wd_base_frontend_wait_writer_stopped(frontend);
        return false;
    }
    return true;
}

bool wd_base_frontend_writer_begin(wd_base_frontend *frontend, wd_pg_traffic_parser *parser,
                                   const char *tag) {
    wd_log_info("%s: coroutine starting", tag);
    if (!wd_pg_traffic_parser_init(parser, nullptr, nullptr)) {
        frontend->failed = 1;
        wd_log_error("%s: cannot initialize postgres packet parser", tag);
        __atomic_store_n(&frontend->write_state, WD_FRONTEND_ENDED, __ATOMIC_RELEASE);
        return false;
    }
    // Stored only once the parser is ready, because it lets wd_base_frontend_start_writer report
    // success to its caller.
    __atomic_store_n(&frontend->write_state, WD_FRONTEND_RUNNING, __ATOMIC_RELEASE);
    return true;
}
