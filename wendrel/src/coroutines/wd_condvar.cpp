// Condition variables: every registration is matched by one removal, so the
// waiter count returns to 0 when nobody waits.
#include "coroutines/wd_condvar.hpp"

#include <limits.h>

#include "coroutines/wd_scheduler.hpp"
#include "coroutines/wd_thread.hpp"
#include "utils/wd_assert.hpp"

// Lets coroutines sleep until notified, with a mutex released meanwhile, and lets one coroutine
// wait for a notification from its own scheduler without a lock. A condvar waiter adds itself to
// the low half of the word and remembers the generation in the high half; a notifier raises the
// generation and goes to the futex only if a waiter was counted. A generation that has moved on
// counts as a notification, so the waiter returns without sleeping.
static uint32_t internal__generation(uint64_t word) { return (uint32_t)(word >> 32); }

int wd_condvar_do_wait_slow(wd_condvar *condvar, wd_condvar_wait *wait, double deadline) {
    wd_assert(wait->wdcw_set);
    uint64_t v = condvar->word.load();
    if (internal__generation(v) != wait->generation) {
        wait->generation = internal__generation(v);
        return 0;
    }
    // The mask leaves just the generation to compare, so other waiters joining or leaving the
    // count do not make a mismatch.
    int rc = wd_futex_wait(&condvar->word, ~WD_CONDVAR_WAITERS, (uint64_t)wait->generation << 32,
                           WDSW_CANCELLABLE, deadline);
    if (rc == WDFR_WAKED) {
        // The notifier took this waiter off the count: register again.
        wait->generation = internal__generation(condvar->word.fetch_add(1) + 1);
        return 0;
    }
    wait->generation = internal__generation(condvar->word.load());
    if (rc == WDFR_CANCELLED)
        return 2;
    if (rc == WDFR_TIMEDOUT)
        return 1;
    return 0;
}

int wd_condvar_wait_mutex(wd_condvar *condvar, wd_mutex *mutex, bool exclusive, double deadline) {
    wd_thread *thread = wd_thread_current();
    if (thread && thread->stop_requested.load())
        return 2;
    uint64_t m = mutex->wdmx_futex.load();
    wd_assert(exclusive ? (m & WD_MUTEX_EX_LOCK) != 0 : (m & WD_MUTEX_SH_MASK) != 0);

    wd_condvar_wait wait;
    // Registering before the unlock loses no wakeup: a notifier that takes the mutex next finds
    // this waiter counted and moves the generation past the one stored here.
    wait.generation = internal__generation(condvar->word.fetch_add(1) + 1);
    wait.wdcw_set = true;
    if (exclusive)
        wd_mutex_unlock_ex(mutex);
    else
        wd_mutex_unlock_sh(mutex);

    int result = wd_coroutine_is_canceled() ? 2 : wd_condvar_do_wait_slow(condvar, &wait, deadline);

    wait.wdcw_set = false;
    uint64_t before = condvar->word.fetch_sub(1);
    // A count of 0 wraps to the largest 64-bit value after the subtraction and trips the
    // assertion.
    wd_assert((before & WD_CONDVAR_WAITERS) - 1 < (uint64_t)INT32_MAX);
    if (exclusive)
        wd_mutex_lock_ex(mutex);
    else
        wd_mutex_lock_sh(mutex);
    return result;
}

void wd_condvar_notify(wd_condvar *condvar, uint32_t count) {
    uint64_t old = condvar->word.fetch_add(1ULL << 32);
    if ((old & WD_CONDVAR_WAITERS) != 0)
        wd_futex_wake(&condvar->word, ~(uint64_t)0, count, (uint64_t)-1);
}

int wd_simple_condvar_wait(wd_simple_condvar *rendezvous) {
    wd_assert(rendezvous->wdr_coro == NULL);
    if (wd_coroutine_is_canceled())
        return 2;
    rendezvous->wdr_coro = wd_coroutine_current();
    wd_scheduler_set_current_state(WD_COROUTINE_INACTIVE);
    wd_coroutine_yield();
    return wd_coroutine_is_canceled() ? 2 : 0;
}

void wd_simple_condvar_notify_impl(wd_simple_condvar *rendezvous) {
    wd_coroutine *co = rendezvous->wdr_coro;
    wd_scheduler *s = wd_scheduler_current();
    int state = co->state.load();
    wd_assert(co->scheduler == s);
    wd_assert(state == WD_COROUTINE_INACTIVE || co->canceled.load());
    // A cancelled waiter may have left the inactive state already; then just the slot is cleared.
    if (state == WD_COROUTINE_INACTIVE) {
        wd_scheduler_set_state(s, co, WD_COROUTINE_ACTIVE);
        wd_scheduler_notify(s);
    }
    rendezvous->wdr_coro = nullptr;
}
