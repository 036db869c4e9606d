// Keel mode: the updater, which takes keel's events and rebuilds the
// cluster configuration (then the interconnect and the load balancer), and
// the poller, which asks for a full rebuild every 5 seconds in any case.
#include <atomic>
#include <limits.h>
#include <string.h>

#include "cluster/wd_i_cluster_manager.hpp"
#include "cluster/wd_keel_events.hpp"
#include "coroutines/wd_condvar.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "extension/wd_crons.hpp"
#include "extension/wd_global.hpp"
#include "extension/wd_host_call.hpp"
#include "extension/wd_keel_shmem.hpp"
#include "extension/wd_startup_steps.hpp"
#include "guc/wd_guc.hpp"
#include "interconnect/wd_interconnector_thread.hpp"
#include "logger/wd_log.hpp"
#include "router/wd_load_balancer.hpp"
#include "services/wd_testpoint.hpp"

namespace {

// Runs two coroutines that keep the cluster configuration current. The poller raises a reload flag
// on a timer and notifies a condition variable; the updater waits on that variable and takes
// either the flag or an event popped from shared memory. Whatever the event type, the work is the
// same internal__reload, and failed work is kept and tried again. wd_keel_wake_updater wakes the
// updater when shared memory holds events. The event record is reached through wd_host_call.
constexpr const char *k_updater = "keel-config-updater";
constexpr double k_retry_seconds = 3.0;
constexpr double k_poll_seconds = 5.0;

wd_cron_entry g_updater;
wd_cron_entry g_poller;

bool internal__keel_mode() { return wd_guc_s_equals(wd_gucs.cluster_mode, "keel"); }

wd_keel_events *internal__events() { return static_cast<wd_keel_events *>(global->keel_shmem); }

void internal__pop(wd_keel_event *out) {
    // Set first, so that missing event memory or a failed host call reads as no event.
    out->type = WD_KEEL_EVENT_NONE;
    // The callback is a plain function with one pointer argument, so the lambda cannot capture and
    // both pointers travel in this struct.
    struct call {
        wd_keel_events *events;
        wd_keel_event *out;
    } c = {internal__events(), out};
    if (c.events)
        (void)wd_host_call(
            [](void *a) {
                auto *cc = static_cast<call *>(a);
                wd_keel_shmem_pop_event(cc->events, cc->out);
            },
            &c);
}

void internal__untrigger() {
    if (wd_keel_events *events = internal__events())
        (void)wd_host_call(
            [](void *a) { wd_keel_shmem_untrigger_events(static_cast<wd_keel_events *>(a)); },
            events);
}

// The next piece of work: a full rebuild when one was asked for, else the
// oldest event.  The waiter is registered before the checks, so a wake-up
// between a check and the wait is not lost.  False when cancelled.
bool internal__wait_for_work(wd_keel_event *current) {
    wd_condvar *condvar = global->cluster_config_event_condvar;
    wd_condvar_wait wait;
    // The added 1 counts this waiter in the low half of the word, and the upper 32 bits are the
    // generation at that moment: 0x0000000500000000 becomes 0x0000000500000001, and the shift
    // gives 5.
    wait.generation = static_cast<uint32_t>((condvar->word.fetch_add(1) + 1) >> 32);
    wait.wdcw_set = true;
    bool running = true;
    for (;;) {
        if (global->keel_full_reload_requested) {
            // Cleared before the rebuild starts, so a request made while it runs raises the flag
            // again and gets a round of its own.
            global->keel_full_reload_requested = false;
            internal__untrigger();
            memset(current, 0, sizeof *current);
            current->type = WD_KEEL_EVENT_FULL_RELOAD;
            break;
        }
        internal__pop(current);
        if (current->type != WD_KEEL_EVENT_NONE)
            break;
        // A result of 2 ends the wait just as cancellation does. After any other result both
        // checks run again, so a wake-up with nothing to do leads back to waiting.
        if (wd_coroutine_is_canceled() || wd_condvar_do_wait_slow(condvar, &wait, 0) == 2) {
            running = false;
            break;
        }
    }
    wait.wdcw_set = false;
    // Takes back the 1 added at the start; every way out of the loop passes here, so the waiter
    // count stays balanced.
    condvar->word.fetch_sub(1);
    return running;
}

bool internal__testpoint_fields(wd_buffer *payload, void *argument) {
    return wd_testpoint_add_string(payload, "name", static_cast<const char *>(argument));
}

bool internal__reload() {
    // Done before the rebuild, not after it, so an event posted while the rebuild runs is not
    // untriggered along with the earlier ones.
    internal__untrigger();
    int status = global->cluster_manager->reload_cluster_config();
    if (status != WD_OBJECT_OK) {
        wd_log_error("[cron: %s]: cluster manager failed to update config", k_updater);
        return false;
    }
    // Reached only after the manager has reloaded; on failure the interconnect and the load
    // balancer are not told to reload.
    wd_wendrel_interconnector_reload_config();
    if (global->load_balancer)
        wd_load_balancer_reload(static_cast<wd_load_balancer *>(global->load_balancer),
                                global->cluster_manager);
    return true;
}

void internal__updater_main(void *) {
    wd_log_verbose("[cron: %s]: started", k_updater);
    wd_keel_event current;
    memset(&current, 0, sizeof current);
    current.type = WD_KEEL_EVENT_NONE;
    bool callbacks_trusted = false;
    while (!wd_coroutine_is_canceled()) {
        // After a failed reload current keeps its type, so the wait is skipped and the same work
        // is tried again; only success sets it back to NONE.
        if (current.type == WD_KEEL_EVENT_NONE && !internal__wait_for_work(&current))
            break;
        wd_log_debug("[cron: %s]: got event %d", k_updater, current.type);
        // Until the puller has seen this pooler's functions registered, an
        // event may come from a function of an older library.
        if (!callbacks_trusted && current.type != WD_KEEL_EVENT_FULL_RELOAD) {
            current.type = WD_KEEL_EVENT_FULL_RELOAD;
            // Read after the replacement, so the event in hand becomes a full reload even if the
            // functions are registered by now. The first LEADER_CHANGED after registration is
            // still replaced, the second keeps its type, and the flag then stays true for the rest
            // of this run.
            callbacks_trusted = global->keel_callbacks_registered;
            // This round is already the full rebuild that the flag would ask for.
            global->keel_full_reload_requested = false;
            internal__untrigger();
            wd_log_debug(
                "[cron: %s]: event was created by an old callback. Replaced with a safe function",
                k_updater);
        }
        wd_testpoint("keel-event", internal__testpoint_fields,
                     const_cast<char *>(wd_keel_event_name(current.type)));
        if (internal__reload()) {
            current.type = WD_KEEL_EVENT_NONE;
            continue;
        }
        wd_log_error("[cron: %s]: failed to update cluster config. Try again in few seconds...",
                     k_updater);
        wd_coroutine_sleep(k_retry_seconds);
    }
    wd_log_verbose("[cron: %s]: finished", k_updater);
    g_updater.started.store(false);
}

void internal__poller_main(void *) {
    wd_log_info("[keel: config poller] started");
    while (!wd_coroutine_is_canceled()) {
        // The sleep comes first, so the first request is made about 5 seconds after the start.
        // Cancellation is tested again afterwards, so a stop during the sleep asks for no further
        // rebuild.
        wd_coroutine_sleep(k_poll_seconds);
        if (wd_coroutine_is_canceled())
            break;
        // If the updater is busy and not waiting, the flag stays up and is found at its next wait,
        // so the request does not depend on the notify.
        global->keel_full_reload_requested = true;
        wd_condvar_notify(global->cluster_config_event_condvar, 1);
    }
    g_poller.started.store(false);
}

// Outside keel mode nothing is started and the result is true, so a cron that is not needed does
// not count as a failed start.
bool internal__start(wd_cron_entry *cron, const char *name, void (*main)(void *)) {
    return !internal__keel_mode() || wd_cron_entry_start(cron, name, main);
}

}  // namespace

bool wd_keel_updater_start() {
    return internal__start(&g_updater, "cron-keel-updater", internal__updater_main);
}

void wd_keel_updater_stop() { wd_cron_entry_stop(&g_updater); }

bool wd_keel_config_poller_start() {
    return internal__start(&g_poller, "cron-keel-config-poller", internal__poller_main);
}

void wd_keel_config_poller_stop() { wd_cron_entry_stop(&g_poller); }

void wd_keel_wake_updater() {
    wd_keel_events *events = internal__events();
    if (!events)
        return;
    struct call {
        wd_keel_events *events;
        // Starts as false, so a host call that fails wakes nobody.
        bool pending;
    } c = {events, false};
    if (wd_host_call(
            [](void *a) {
                auto *cc = static_cast<call *>(a);
                // Only looks; the event stays in shared memory until the updater pops it.
                cc->pending = wd_keel_shmem_has_events(cc->events);
            },
            &c) &&
        c.pending)
        wd_condvar_notify(global->cluster_config_event_condvar, UINT32_MAX);
}
