// The endpoint's life: init and deinit (the enabling flags and the service
// objects, which exist whether or not the endpoint listens), start and stop
// (the listener and the coroutines), and the service lookup.
#include "services/wd_services.hpp"

#include <new>

#include "collections/wd_buffer.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_io.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "guc/wd_guc.hpp"
#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"
#include "services/wd_services_state.hpp"
#include "utils/wd_assert.hpp"
#include "services/wd_services_link.hpp"

// Non-null from a successful init until deinit; lookups, start and stop all begin from it.
std::atomic<wd_services_state *> wd_services_state_ptr{nullptr};

namespace {

// Mirrors of the three enabling settings.
std::atomic<bool> g_enabled{false};
std::atomic<bool> g_debug_enabled{false};
std::atomic<bool> g_metrics_enabled{false};

// `subscriber` is the address of one of the flags above, as given at subscription; passing
// anything else would make the cast invalid.
void internal__flag_changed(wd_guc *mirror, void *subscriber) {
    static_cast<std::atomic<bool> *>(subscriber)->store(wd_guc_get_b(mirror));
}

struct internal__flag {
    wd_guc *setting;
    std::atomic<bool> *flag;
};

// The setting and flag pairs must match those in wd_services_init. It also runs when only some
// subscriptions succeeded, so it may be asked to remove ones that were never made.
void internal__unsubscribe_all() {
    const internal__flag flags[] = {{wd_gucs.services_enabled, &g_enabled},
                                    {wd_gucs.services_debug_enabled, &g_debug_enabled},
                                    {wd_gucs.services_metrics_enabled, &g_metrics_enabled}};
    for (const internal__flag &f : flags)
        wd_guc_changed_unsubscribe(f.setting, f.flag, internal__flag_changed);
}

// With the two functions below, this fills the services link, through which the metrics registry
// reaches the services.
wd_i_object *internal__link_get(unsigned index) { return wd_services_get(index); }

// The link passes plain objects, so the class is checked here before the static cast; another kind
// of object gives an argument error.
int internal__link_add(wd_i_object *service, wd_i_object *metric) {
    auto *metrics = static_cast<wd_metrics_service *>(
        wd_i_object_dynamic_cast(service, &wd_metrics_service__vtable));
    return metrics ? wd_metrics_service_add(metrics, metric) : WD_OBJECT_ARGUMENT_ERROR;
}

int internal__link_remove(wd_i_object *service, wd_i_object *metric) {
    auto *metrics = static_cast<wd_metrics_service *>(
        wd_i_object_dynamic_cast(service, &wd_metrics_service__vtable));
    return metrics ? wd_metrics_service_remove(metrics, metric) : WD_OBJECT_ARGUMENT_ERROR;
}

// The state was built by placement new in wd_calloc memory, so its destructor is called by hand
// and the memory goes back through wd_free. The services are deleted first, while the array that
// holds them still exists.
void internal__free_state(wd_services_state *state) {
    for (wd_base_service *&service : state->services) {
        wd_delete(service);
        service = nullptr;
    }
    state->~wd_services_state();
    wd_free(state);
}

// Start's steps 2 to 5, under the lock; false when anything failed (undone).
bool internal__start_locked(wd_services_state *state) {
    // A private copy, freed on each way out of this function. If it cannot be made, the listener
    // stays null and the failure branch below handles both cases.
    char *address = wd_guc_dup_s(wd_gucs.address);
    int port = wd_guc_get_i(wd_gucs.services_port);
    state->listener = address ? wd_coroutine_listen(address, (uint16_t)port, 4) : nullptr;
    if (!state->listener) {
        wd_log_error("[services] failed to start listening on wendrel services port %i", port);
        wd_free(address);
        return false;
    }
    // The services exist either way; this table holds those switched on when the endpoint starts.
    // A disabled metrics service can therefore still collect registrations. The flags are read
    // once here, so a later change of setting does not alter the table by itself.
    state->active_services[WD_SERVICE_CONTROL] = nullptr;
    state->active_services[WD_SERVICE_DEBUG] =
        g_debug_enabled.load() ? state->services[WD_SERVICE_DEBUG] : nullptr;
    state->active_services[WD_SERVICE_METRICS] =
        g_metrics_enabled.load() ? state->services[WD_SERVICE_METRICS] : nullptr;
    // Both coroutines are created before either is made active, so if the second cannot be
    // created, the first can be deleted without ever having run.
    state->accept.coroutine =
        wd_services_coroutine_new("services-accept", wd_services_accept_main, state);
    if (!state->accept.coroutine)
        wd_log_error("[services] failed to create wendrel services accept coroutine");
    else if (!(state->notifier.coroutine = wd_services_coroutine_new(
                   "services-notification", wd_services_notification_main, state))) {
        wd_log_error("[services] failed to create wendrel services notification coroutine");
        wd_coroutine_delete(state->accept.coroutine);
        state->accept.coroutine = nullptr;
    }
    // One test covers both failures: the notifier is only attempted after the accept coroutine
    // exists, and wd_services_start set both pointers to null beforehand.
    if (!state->notifier.coroutine) {
        wd_io_free(state->listener);
        state->listener = nullptr;
        wd_free(address);
        return false;
    }
    wd_scheduler *scheduler = wd_scheduler_current();
    wd_scheduler_set_state(scheduler, state->accept.coroutine, WD_COROUTINE_ACTIVE);
    wd_scheduler_set_state(scheduler, state->notifier.coroutine, WD_COROUTINE_ACTIVE);
    // Activation alone does not mean they have run. Yielding lets this scheduler run them, and
    // start returns only after both have reported in; the caller must therefore itself be in a
    // coroutine.
    while (!state->accept.started.load() || !state->notifier.started.load())
        wd_coroutine_yield();
    wd_log_info("[services] wendrel debug services started and listening on '%s:%i'", address,
                port);
    wd_free(address);
    return true;
}

}  // namespace

// Needs both settings on. The relaxed loads order no other memory, so the answer is just a
// snapshot of the two flags.
bool wd_services_debug_on() {
    return g_enabled.load(std::memory_order_relaxed) &&
           g_debug_enabled.load(std::memory_order_relaxed);
}

// Subscribes to the settings, builds the state and its two services, then publishes them. Any
// failure undoes the earlier steps, so false leaves neither a state nor a subscription behind.
bool wd_services_init() {
    const internal__flag flags[] = {{wd_gucs.services_enabled, &g_enabled},
                                    {wd_gucs.services_debug_enabled, &g_debug_enabled},
                                    {wd_gucs.services_metrics_enabled, &g_metrics_enabled}};
    for (const internal__flag &f : flags) {
        if (!wd_guc_changed_subscribe(f.setting, f.flag, internal__flag_changed, true)) {
            wd_log_error("[services] failed to allocate memory for wendrel services");
            internal__unsubscribe_all();
            return false;
        }
    }
    auto *state = static_cast<wd_services_state *>(wd_calloc(sizeof(wd_services_state)));
    if (!state) {
        wd_log_error("[services] failed to allocate memory for wendrel services");
        internal__unsubscribe_all();
        return false;
    }
    // The constructor must run before the list head is set up, and both before the state is
    // published.
    new (state) wd_services_state();
    wd_list_init(&state->clients);
    const char *failure = nullptr;
    if (!(state->services[WD_SERVICE_DEBUG] = wd_debug_service_new()))
        failure = "[services] failed to create debug wendrel service";
    else if (!(state->services[WD_SERVICE_METRICS] = wd_metrics_service_new()))
        failure = "[services] failed to create metrics wendrel service";
    // The chain above stops at the first failure, so the metrics service may not have been tried;
    // freeing the state covers whichever service was made.
    if (failure) {
        wd_log_error("%s", failure);
        internal__free_state(state);
        internal__unsubscribe_all();
        return false;
    }
    // Published only when complete, and before the link is set, because the link's lookup goes
    // through this pointer.
    wd_services_state_ptr.store(state);
    wd_services_link_set(
        wd_services_link{internal__link_get, internal__link_add, internal__link_remove});
    return true;
}

// The pointer and the link are emptied before anything is freed, so new lookups find nothing.
// wd_services_stop has to run earlier: it finds the state through the same pointer and returns at
// once when that is null.
void wd_services_deinit() {
    wd_services_state *state = wd_services_state_ptr.exchange(nullptr);
    wd_services_link_set(wd_services_link{nullptr, nullptr, nullptr});
    internal__unsubscribe_all();
    if (state)
        internal__free_state(state);
}

// Gives the service object whether or not its setting is on. Id 0 passes the range check, although
// init creates no object for the control service.
wd_base_service *wd_services_get(uint32_t id) {
    wd_services_state *state = wd_services_state_ptr.load();
    if (id > WD_SERVICE_MAX || !state)
        return nullptr;
    return state->services[id];
}

bool wd_services_start() {
    // A disabled endpoint counts as success, so the caller can treat false as a real failure.
    if (!g_enabled.load())
        return true;
    wd_services_state *state = wd_services_state_ptr.load();
    if (!state)
        wd_panic("failed to start wendrel services, use 'wd_services_init' method first");
    wd_mutex_lock_ex(&state->lock);
    // Cleared on each start: `started` left true by an earlier run would end the start-up wait too
    // soon, and `finished` left true would make stop skip the cancel.
    for (wd_services_coroutine *c : {&state->accept, &state->notifier}) {
        c->coroutine = nullptr;
        c->started.store(false);
        c->finished.store(false);
    }
    wd_list_init(&state->clients);
    state->clients_count.store(0);
    bool ok = wd_mpsc_queue_init(&state->notifications) == WD_MPSC_OK;
    // The queue is drained only if its own init succeeded and a later step failed.
    if (ok && !(ok = internal__start_locked(state))) {
        wd_services_queue_drain_and_free(&state->notifications);
    }
    // Tells stop whether there is anything to take down; a failed start has already undone itself.
    state->started = ok;
    wd_mutex_unlock_ex(&state->lock);
    return ok;
}

// Cancels the coroutines, waits for them to end, then releases what they shared. Does nothing if
// the endpoint never started, and a second call finds `started` false.
void wd_services_stop() {
    wd_services_state *state = wd_services_state_ptr.load();
    if (!state)
        return;
    wd_mutex_lock_ex(&state->lock);
    if (state->started) {
        if (!state->accept.finished.load())
            wd_coroutine_cancel(state->accept.coroutine);
        if (!state->notifier.finished.load())
            wd_coroutine_cancel(state->notifier.coroutine);
        // This walk only requests cancellation and unlinks nothing; the clients leave the list
        // during the wait below.
        for (wd_list *at = state->clients.next; at != &state->clients; at = at->next) {
            wd_services_client *client = wd_container_of(at, wd_services_client, link);
            if (!client->reader.finished.load())
                wd_coroutine_cancel(client->reader.coroutine);
            if (!client->writer.finished.load())
                wd_coroutine_cancel(client->writer.coroutine);
        }
        // Nothing shared may be released until the list is empty and both main coroutines have
        // finished. The yields give them the chance to do so, while the state's lock stays held.
        while (!wd_list_empty(&state->clients) || !state->accept.finished.load() ||
               !state->notifier.finished.load())
            wd_coroutine_yield();
        wd_services_queue_drain_and_free(&state->notifications);
        // Only the table of active services is emptied; the objects, and the metrics registered in
        // them, stay until deinit, so the endpoint can be started again.
        for (wd_base_service *&active : state->active_services)
            active = nullptr;
        wd_io_free(state->listener);
        state->listener = nullptr;
        state->started = false;
    }
    wd_mutex_unlock_ex(&state->lock);
}
