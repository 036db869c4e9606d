// The postmaster watchdog: a coroutine that reads the server's
// postmaster-death pipe and wakes the system coroutine when it closes.
#pragma once

#include <atomic>

struct wd_io;
struct wd_coroutine;

struct wd_postmaster_watchdog {
    wd_io *io;
    wd_coroutine *coroutine;
    wd_coroutine *wake;
    std::atomic<bool> running;
    std::atomic<bool> postmaster_alive;
};

// death_pipe: the read end of the postmaster-death pipe (not owned).
wd_postmaster_watchdog *wd_postmaster_watchdog_new(wd_coroutine *wake, int death_pipe);
bool wd_postmaster_watchdog_start(wd_postmaster_watchdog *watchdog);
void wd_postmaster_watchdog_stop(wd_postmaster_watchdog *watchdog);
void wd_postmaster_watchdog_destroy(wd_postmaster_watchdog *watchdog);
