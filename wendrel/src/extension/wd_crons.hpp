// The pooler's periodic coroutines on the system thread, and the start-up
// step that starts them: the backend pool monitor, the keel updater and
// config poller (keel mode), the frontend connection count and the memory
// statistic (with wendrel.services_debug_enabled).
#pragma once

#include <atomic>

struct wd_coroutine;

// One periodic coroutine: its body clears started as its last action.
struct wd_cron_entry {
    wd_coroutine *coroutine = nullptr;
    std::atomic<bool> started{false};
};

// Creates the coroutine on the current thread with the entry as argument;
// false (logged) when it cannot.
bool wd_cron_entry_start(wd_cron_entry *cron, const char *name, void (*main)(void *));
// Cancels it and waits until its body has ended; nothing when not running.
void wd_cron_entry_stop(wd_cron_entry *cron);

bool wd_crons_start(void *);
void wd_crons_stop(void *);

// The keel updater and poller (keel mode only; true and nothing otherwise).
bool wd_keel_updater_start();
void wd_keel_updater_stop();
bool wd_keel_config_poller_start();
void wd_keel_config_poller_stop();

// Keel callback puller (keel mode only): creates and registers the
// callback functions until keel lists them.  Its coroutine ends by itself.
bool wd_keel_config_puller_create_and_start();
// Ends it when it still runs (nothing otherwise).
void wd_keel_config_puller_stop();

// SIGHUP in keel mode: wakes the updater when keel events are pending.
void wd_keel_wake_updater();
