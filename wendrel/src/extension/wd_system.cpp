// The system thread's main coroutine: signals, the postmaster watchdog, and
// the pooler's life through the start-up steps (run again whenever
// wendrel.enabled is turned back on).  Every server call it makes goes
// through wd_host_call.
#include "host/pg.hpp"

// Drives the pooler as a state machine on one coroutine, which waits for signals and for word that
// the postmaster has died. wd_system_main subscribes to the signals, starts the watchdog, then
// loops: the top of the loop carries out a pending start or disable, and the rest waits and turns
// what woke it into the next state. States up to WD_SYSTEM_DISABLED keep the loop going; the later
// ones end it.
CRV_PG_BEGIN
#include "miscadmin.h"
#include "postmaster/bgworker.h"
#include "postmaster/postmaster.h"
#include "storage/procsignal.h"
CRV_PG_END

#include <signal.h>

#include "coroutines/wd_scheduler.hpp"
#include "coroutines/wd_thread.hpp"
#include "extension/wd_host_call.hpp"
#include "extension/wd_crons.hpp"
#include "extension/wd_host_glue.hpp"
#include "extension/wd_postmaster_watchdog.hpp"
#include "extension/wd_startup_steps.hpp"
#include "frontend/wd_local_frontend.hpp"
#include "extension/wd_system.hpp"
#include "guc/wd_guc.hpp"
#include "logger/wd_log.hpp"
#include "varcache/wd_varcache.hpp"
#include "utils/wd_assert.hpp"

namespace {

std::atomic<int> g_state{WD_SYSTEM_STARTING};
// Stays -1 when the pooler ends through a failure or the postmaster's death.
int g_stop_signal = -1;

// Each signal listed here needs a case in wd_system_main's switch, whose default branch panics.
constexpr int k_signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGUSR1};
constexpr int k_signal_count = sizeof k_signals / sizeof k_signals[0];

// Drops only the first count subscriptions, so a loop that failed part way can undo its work: a
// failure at SIGTERM passes 2, and SIGINT and SIGQUIT are dropped.
void internal__unsubscribe(int count) {
    for (int i = 0; i < count; ++i)
        wd_signal_unsubscribe(k_signals[i]);
}

void internal__unblock_signals() { BackgroundWorkerUnblockSignals(); }

void internal__sigusr1() { procsignal_sigusr1_handler(SIGUSR1); }

// Absorbs a pending PostgreSQL barrier; the process that emitted it may be waiting for every
// server process to do so.
void internal__barrier() {
    if (ProcSignalBarrierPending)
        ProcessProcSignalBarrier();
}

// Stop: every coroutine of this thread is cancelled and the thread ends
// once none remains; the pooler's parts are taken down first.
void internal__stop_procedure() {
    wd_local_frontend_set_stopping(true);
    // This cancels the calling coroutine too, so the undo below runs in a cancelled coroutine
    // whose sleeps return at once.
    wd_thread_stop(wd_thread_current());
    wd_startup_steps_undo_all();
    wd_log_deinit();
}

// Disable: the thread goes on; only its other coroutines end.
void internal__disable() {
    wd_local_frontend_set_stopping(true);
    wd_scheduler_cancel_all();
    // Cancelling all coroutines marks this one as well; were the flag left set, the next signal
    // wait could report 3 and the main loop would panic.
    wd_coroutine_current()->canceled.store(false);
    wd_startup_steps_undo_all();
    wd_log_deinit();
}

}  // namespace

int wd_system_state() { return g_state.load(); }

int wd_system_stop_signal() { return g_stop_signal; }

void wd_system_main(void *) {
    wd_host_thread_take_over();
    int delay = wd_guc_get_i(wd_gucs.debug_startup_delay);
    if (delay > 0) {
        wd_log_info("[system] (debug) delaying startup for %i seconds ...", delay);
        wd_coroutine_sleep(delay);
    }
    // PostgreSQL starts a background worker with its signals blocked, so none would arrive without
    // this.
    wd_host_call0(internal__unblock_signals);

    for (int i = 0; i < k_signal_count; ++i) {
        if (wd_signal_subscribe(k_signals[i]) != 0) {
            internal__unsubscribe(i);
            wd_log_error("cannot subscribe to signals");
            g_state = WD_SYSTEM_FAILED;
            return;
        }
    }
    wd_postmaster_watchdog *watchdog = wd_postmaster_watchdog_new(
        wd_coroutine_current(), postmaster_alive_fds[POSTMASTER_FD_WATCH]);
    if (!watchdog) {
        internal__unsubscribe(k_signal_count);
        wd_log_error("cannot create postmaster watchdog");
        g_state = WD_SYSTEM_FAILED;
        return;
    }
    if (!wd_postmaster_watchdog_start(watchdog)) {
        internal__unsubscribe(k_signal_count);
        wd_postmaster_watchdog_destroy(watchdog);
        wd_log_error("cannot start postmaster watchdog");
        g_state = WD_SYSTEM_FAILED;
        return;
    }

    if (!wd_varcache_follow_settings()) {
        internal__unsubscribe(k_signal_count);
        wd_postmaster_watchdog_stop(watchdog);
        wd_postmaster_watchdog_destroy(watchdog);
        wd_log_error("cannot follow wendrel.protect_startup_params");
        g_state = WD_SYSTEM_FAILED;
        return;
    }

    g_state = wd_guc_get_b(wd_gucs.enabled) ? WD_SYSTEM_STARTING : WD_SYSTEM_DISABLED;
    while (g_state <= WD_SYSTEM_DISABLED) {
        if (g_state == WD_SYSTEM_STARTING) {
            wd_log_init();
            wd_local_frontend_set_stopping(false);
            // A failed run has already undone its own steps, so only the log and the thread's
            // coroutines are left to end.
            if (!wd_startup_steps_execute()) {
                wd_log_deinit();
                g_state = WD_SYSTEM_FAILED;
                wd_thread_stop(wd_thread_current());
                break;
            }
            g_state = WD_SYSTEM_RUNNING;
        } else if (g_state == WD_SYSTEM_STOPPING) {
            internal__disable();
            g_state = WD_SYSTEM_DISABLED;
            // The disable ended the watchdog with the other coroutines.
            if (!watchdog->running.load() && watchdog->postmaster_alive.load() &&
                !wd_postmaster_watchdog_start(watchdog))
                wd_log_error("cannot start postmaster watchdog");
        }

        int signal = -1;
        int result = wd_signal_wait_any(&signal);
        if (result == 3)
            wd_panic("[system]: system thread canceled");
        if (result == 1)
            wd_panic("[system]: system thread not subscribed to receive signals");
        // Tested before the result is used, because a wake without a signal (2) would otherwise go
        // back to waiting and miss the death.
        if (!watchdog->postmaster_alive.load()) {
            wd_log_error("[system]: postmaster is dead, finishing");
            if (g_state == WD_SYSTEM_RUNNING)
                internal__stop_procedure();
            g_state = WD_SYSTEM_POSTMASTER_DEAD;
            break;
        }
        if (result == 2)
            continue;
        switch (signal) {
        case SIGHUP:
            if (g_state == WD_SYSTEM_RUNNING && wd_guc_s_equals(wd_gucs.cluster_mode, "keel"))
                wd_keel_wake_updater();
            // wendrel.enabled is read after the switch, so the reload must come first for a
            // changed value to count on this pass.
            wd_host_config_reload();
            break;
        case SIGINT:
        case SIGQUIT:
        case SIGTERM:
            wd_log_warning("[system]: received interrupt request");
            if (g_state == WD_SYSTEM_RUNNING)
                internal__stop_procedure();
            // Neither test of the enabled setting below matches this state, so it stands and the
            // loop ends after the barrier check.
            g_state = WD_SYSTEM_INTERRUPTED;
            g_stop_signal = signal;
            break;
        case SIGUSR1: wd_host_call0(internal__sigusr1); break;
        default: wd_panic("[system]: received unexpected signal");
        }
        wd_host_call0(internal__barrier);
        // Turning the setting off while running moves 1 to 2, and the next pass undoes the steps
        // and sets 3; turning it on moves 3 to 0, and the next pass runs the steps and sets 1.
        bool enabled = wd_guc_get_b(wd_gucs.enabled);
        if (enabled && g_state == WD_SYSTEM_DISABLED)
            g_state = WD_SYSTEM_STARTING;
        else if (!enabled && g_state == WD_SYSTEM_RUNNING)
            g_state = WD_SYSTEM_STOPPING;
    }
    // Every way out of the loop comes through here; the early returns above release only what was
    // set up by then.
    wd_varcache_unfollow_settings();
    internal__unsubscribe(k_signal_count);
    wd_postmaster_watchdog_stop(watchdog);
    wd_postmaster_watchdog_destroy(watchdog);
}
