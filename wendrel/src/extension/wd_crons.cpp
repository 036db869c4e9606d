// Periodic tasks: one coroutine each, started and stopped by one step.
#include <atomic>

#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "extension/wd_crons.hpp"
#include "extension/wd_global.hpp"
#include "extension/wd_startup_steps.hpp"
#include "guc/wd_guc.hpp"
#include "logger/wd_log.hpp"
#include "pool/wd_backend_pool.hpp"
#include "services/wd_services_link.hpp"

namespace {

wd_cron_entry g_pool_monitor;
wd_cron_entry g_frontend_statistic;
wd_coroutine *g_memory_statistic = nullptr;

}  // namespace

// Publishes the handle and the flag that wd_cron_entry_stop relies on. The entry is also the
// body's argument, so it must outlive the coroutine.
bool wd_cron_entry_start(wd_cron_entry *cron, const char *name, void (*main)(void *)) {
    wd_coroutine_params params;
    wd_coroutine_params_init(&params);
    params.name = name;
    params.main = main;
    params.argument = cron;
    // Set before the coroutine exists: a body that ran and ended first would clear the flag, and a
    // later store of true would leave the stop waiting for good.
    cron->started.store(true);
    cron->coroutine = wd_coroutine_new(&params);
    if (!cron->coroutine) {
        cron->started.store(false);
        wd_log_error("failed to start %s", name);
        return false;
    }
    return true;
}

void wd_cron_entry_stop(wd_cron_entry *cron) {
    // Null covers an entry never started, one whose creation failed and one already stopped, so a
    // second stop is harmless.
    if (!cron->coroutine)
        return;
    // A body that ended by itself may have left its record to another
    // coroutine: only a running one is cancelled.
    if (cron->started.load()) {
        wd_coroutine_cancel(cron->coroutine);
        // The cancel only asks; the body still uses the entry until it clears the flag, so the
        // handle is dropped after this wait.
        wd_wait_until_clear(&cron->started);
    }
    cron->coroutine = nullptr;
}

namespace {

void internal__pool_monitor_main(void *argument) {
    auto *cron = static_cast<wd_cron_entry *>(argument);
    wd_log_verbose("[cron: %s] started", "backend-pool");
    while (!wd_coroutine_is_canceled()) {
        // Either pool may be null, so both are tested again on every pass.
        if (global->local_backend_pool)
            wd_base_backend_pool_log_stat(
                static_cast<wd_base_backend_pool *>(global->local_backend_pool));
        if (global->remote_backend_pool)
            wd_base_backend_pool_log_stat(
                static_cast<wd_base_backend_pool *>(global->remote_backend_pool));
        // The result is not needed: the loop condition tests for cancellation after each sleep,
        // whether it ran its 5 seconds or not.
        wd_coroutine_sleep(5.0);
    }
    wd_log_verbose("[cron: %s] finished", "backend-pool");
    // Must stay the last use of the entry, since a waiting stop may return as soon as this is
    // false.
    cron->started.store(false);
}

void internal__frontend_statistic_main(void *argument) {
    auto *cron = static_cast<wd_cron_entry *>(argument);
    while (!wd_coroutine_is_canceled()) {
        wd_log_verbose("[cron: %s] %zu connections now", "frontend-connection-statistic",
                       static_cast<size_t>(global->live_frontends.load()));
        wd_coroutine_sleep(10.0);
    }
    cron->started.store(false);
}

bool wd_backend_pool_monitor_start() {
    return wd_cron_entry_start(&g_pool_monitor, "cron-backend-pool-monitor",
                               internal__pool_monitor_main);
}

void wd_backend_pool_monitor_stop() { wd_cron_entry_stop(&g_pool_monitor); }

bool wd_frontend_statistic_start() {
    return wd_cron_entry_start(&g_frontend_statistic, "cron-frontend-connections-statistic",
                               internal__frontend_statistic_main);
}

void wd_frontend_statistic_stop() { wd_cron_entry_stop(&g_frontend_statistic); }

// The allocation counts exist only with the instrumented allocator.
bool wd_allocator_statistic_start() {
    // Disabled counts as success, or wd_crons_start would undo the other crons. The handle stays
    // null, so the stop does nothing.
    if (!wd_guc_get_b(wd_gucs.services_debug_enabled))
        return true;
    wd_coroutine_params params;
    wd_coroutine_params_init(&params);
    params.name = "cron-memory-stat";
    params.main = [](void *) { wd_allocator_statistic_main(); };
    // The body takes no argument, so its running flag lives in wd_crons() instead of a
    // wd_cron_entry; the stop waits on this same flag.
    wd_crons().allocator_statistic_started.store(true);
    g_memory_statistic = wd_coroutine_new(&params);
    if (!g_memory_statistic) {
        wd_crons().allocator_statistic_started.store(false);
        wd_log_error("failed to start cron-memory-stat");
        return false;
    }
    return true;
}

void wd_allocator_statistic_stop() {
    if (!g_memory_statistic)
        return;
    wd_coroutine_cancel(g_memory_statistic);
    wd_wait_until_clear(&wd_crons().allocator_statistic_started);
    g_memory_statistic = nullptr;
}

}  // namespace

bool wd_crons_start(void *) {
    // The chain ends at the first failure. If the config poller fails, for example, the two
    // statistics are never tried, and wd_crons_stop ends the monitor and updater already started.
    if (wd_backend_pool_monitor_start() && wd_keel_updater_start() &&
        wd_keel_config_poller_start() && wd_frontend_statistic_start() &&
        wd_allocator_statistic_start())
        return true;
    wd_crons_stop(nullptr);
    return false;
}

// Every stop does nothing for a cron that is not running.
void wd_crons_stop(void *) {
    wd_keel_config_poller_stop();
    wd_keel_updater_stop();
    wd_backend_pool_monitor_stop();
    wd_allocator_statistic_stop();
    wd_frontend_statistic_stop();
}
