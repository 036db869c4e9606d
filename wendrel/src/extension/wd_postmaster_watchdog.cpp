// The postmaster watchdog.  Nothing is ever written to the death pipe: a
// read only ends when its write end closes, that is when the postmaster dies.
#include "extension/wd_postmaster_watchdog.hpp"

#include <new>

#include "coroutines/wd_io.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "extension/wd_startup_steps.hpp"
#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"
#include "utils/wd_assert.hpp"

namespace {

void internal__watchdog_main(void *argument) {
    auto *watchdog = static_cast<wd_postmaster_watchdog *>(argument);
    for (;;) {
        char byte;
        size_t count = 0;
        // A read that returns true only starts the loop again; the code below runs once the read
        // has failed.
        if (wd_coroutine_read(watchdog->io, &byte, 1, 1, &count, nullptr))
            continue;
        // Cancellation also makes the read fail, so it is ruled out first; otherwise an ordinary
        // stop would be reported as the postmaster's death.
        if (wd_coroutine_is_canceled()) {
            wd_log_warning("[watchdog]: coroutine is interrupted");
        } else {
            wd_log_error("[watchdog]: postmaster is dead");
            // Cleared before the wakeup, so that the woken coroutine already finds it false.
            watchdog->postmaster_alive.store(false);
            wd_coroutine_wakeup(watchdog->wake);
        }
        break;
    }
    // The last use of the watchdog here: once this is clear, a waiting stop returns and the struct
    // may be freed.
    watchdog->running.store(false);
}

}  // namespace

wd_postmaster_watchdog *wd_postmaster_watchdog_new(wd_coroutine *wake, int death_pipe) {
    void *memory = wd_calloc(sizeof(wd_postmaster_watchdog));
    if (!memory)
        return nullptr;
    auto *watchdog = new (memory) wd_postmaster_watchdog();
    watchdog->io = wd_io_new_fd(death_pipe, false);
    if (!watchdog->io) {
        wd_free(watchdog);
        return nullptr;
    }
    watchdog->wake = wake;
    watchdog->postmaster_alive.store(true);
    return watchdog;
}

bool wd_postmaster_watchdog_start(wd_postmaster_watchdog *watchdog) {
    wd_coroutine_params params;
    wd_coroutine_params_init(&params);
    params.name = "postmaster-watchdog";
    params.main = internal__watchdog_main;
    params.argument = watchdog;
    // Set before the coroutine exists: set afterwards, it could overwrite the false of a coroutine
    // that had already ended, and stop would wait forever.
    watchdog->running.store(true);
    watchdog->coroutine = wd_coroutine_new(&params);
    if (!watchdog->coroutine) {
        watchdog->running.store(false);
        return false;
    }
    return true;
}

// Does nothing if the watchdog never started or has already ended, since running is then false.
void wd_postmaster_watchdog_stop(wd_postmaster_watchdog *watchdog) {
    if (watchdog->running.load())
        wd_coroutine_cancel(watchdog->coroutine);
    wd_wait_until_clear(&watchdog->running);
}

// Call only after stop has returned, because a running coroutine still uses both the io and the
// struct.
void wd_postmaster_watchdog_destroy(wd_postmaster_watchdog *watchdog) {
    wd_assert(watchdog != NULL);
    wd_io_free(watchdog->io);
    wd_free(watchdog);
}
