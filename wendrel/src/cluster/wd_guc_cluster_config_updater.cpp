/*
 * Turns change notifications of a setting into reloads by way of a queue: the subscription
 * callback only pushes an item, and the coroutine that serves the queue does the reload work. One
 * heap record is shared by the callback, the coroutine and the start and stop functions; stop
 * finds it through a global pointer. Start returns success in guc mode only once the coroutine is
 * running, and stop frees the record only after the coroutine has unsubscribed and marked itself
 * finished.
 */
#include "cluster/wd_guc_cluster_config_updater.hpp"

#include <new>

#include "cluster/wd_i_cluster_manager.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_queue_thread.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "guc/wd_guc.hpp"
#include "interconnect/wd_interconnector_thread.hpp"
#include "logger/wd_log.hpp"
#include "memory/wd_allocator.hpp"
#include "router/wd_load_balancer.hpp"

namespace {

struct internal__updater {
    wd_coroutine *coroutine;
    bool started;
    bool finished;
    wd_mpsc_queue queue;
    wd_i_cluster_manager *manager;
    wd_load_balancer *balancer;
};

internal__updater *g_updater = nullptr;

// The item carries no value. It says only that something changed, and the coroutine has the
// manager rebuild from its source.
void internal__changed(wd_guc *, void *subscriber) {
    auto *updater = static_cast<internal__updater *>(subscriber);
    int status = wd_mpsc_queue_push(&updater->queue, 0, nullptr);
    // Closed: the updater is stopping and would not act on it anyway.
    if (status == WD_MPSC_NO_MEMORY)
        wd_log_error("failed to send GUC config changed notification: %s",
                     wd_object_status_name(WD_OBJECT_NO_MEMORY));
}

void internal__main(void *argument) {
    auto *updater = static_cast<internal__updater *>(argument);
    updater->started = true;
    if (!wd_guc_changed_subscribe(wd_gucs.cluster_config, updater, internal__changed, false))
        wd_log_error("failed to subscribe on 'wendrel.cluster_config' parameter change event");
    // A change left at the stop is not acted on.
    wd_queue_serve(
        &updater->queue,
        [updater](const wd_mpsc_item &) {
            // A failed rebuild is logged and skips both reloads below, so the interconnect and the
            // balancer are not told to reload when there is no new configuration.
            int status = updater->manager->reload_cluster_config();
            if (status != WD_OBJECT_OK) {
                wd_log_error("failed to reload guc cluster config (manager result: %s)",
                             wd_object_status_name(status));
                return true;
            }
            wd_wendrel_interconnector_reload_config();
            if (updater->balancer)
                wd_load_balancer_reload(updater->balancer, updater->manager);
            return true;
        },
        [](const wd_mpsc_item &) {});
    // Must come before finished is set: from then on stop may free the record, which the callback
    // would still be using.
    wd_guc_changed_unsubscribe(wd_gucs.cluster_config, updater, internal__changed);
    updater->finished = true;
}

}  // namespace

bool wd_guc_cluster_config_updater_start(wd_i_cluster_manager *manager,
                                         wd_load_balancer *balancer) {
    // The global pointer stays null on this path, so a later stop returns at once.
    if (!wd_guc_s_equals(wd_gucs.cluster_mode, "guc"))
        return true;
    void *memory = wd_calloc(sizeof(internal__updater));
    if (!memory) {
        wd_log_error("failed to start GUC cluster config updater: out of memory");
        return false;
    }
    // Built in place in wd_calloc memory, so stop ends it with an explicit destructor call and
    // wd_free, not with delete.
    auto *updater = new (memory) internal__updater();
    updater->manager = manager;
    updater->balancer = balancer;
    if (wd_mpsc_queue_init(&updater->queue) != WD_MPSC_OK) {
        wd_log_error("failed to start GUC cluster config updater: cannot initialize queue");
        wd_free(memory);
        return false;
    }
    wd_coroutine_params params;
    wd_coroutine_params_init(&params);
    params.name = "cluster-config-guc-updater";
    params.main = internal__main;
    params.argument = updater;
    updater->coroutine = wd_coroutine_new(&params);
    if (!updater->coroutine) {
        wd_log_error("failed to start GUC cluster config updater: failed to create coroutine");
        wd_mpsc_queue_close(&updater->queue);
        wd_mpsc_queue_deinit(&updater->queue);
        wd_free(memory);
        return false;
    }
    // Only internal__main sets finished, so stop must not cancel a coroutine that never entered
    // it; its wait for that flag might then not end.
    while (!updater->started)
        wd_scheduler_yield_briefly();
    g_updater = updater;
    return true;
}

void wd_guc_cluster_config_updater_stop() {
    internal__updater *updater = g_updater;
    if (!updater)
        return;
    if (!updater->finished)
        wd_coroutine_cancel(updater->coroutine);
    // The coroutine uses the queue and the record up to its last statement, so neither may be
    // released before finished is seen.
    while (!updater->finished)
        wd_scheduler_yield_briefly();
    wd_mpsc_queue_deinit(&updater->queue);
    g_updater = nullptr;
    updater->~internal__updater();
    wd_free(updater);
}
