// Condition variable over one futex word (low 32 bits: registered waiters,
// high 32 bits: generation), and the same-thread rendezvous.
#pragma once

#include <stdint.h>

#include "coroutines/wd_futex.hpp"
#include "coroutines/wd_mutex.hpp"

struct wd_coroutine;

constexpr uint64_t WD_CONDVAR_WAITERS = 0xffffffffULL;

struct wd_condvar {
    wd_futex_val_t word{0};
};

struct wd_condvar_wait {
    uint32_t generation;
    bool wdcw_set;
};

// 0 notified, 1 timed out, 2 cancelled or the thread is stopping.  The mutex
// is held in the given mode on entry and again on return.
int wd_condvar_wait_mutex(wd_condvar *condvar, wd_mutex *mutex, bool exclusive, double deadline);
int wd_condvar_do_wait_slow(wd_condvar *condvar, wd_condvar_wait *wait, double deadline);
void wd_condvar_notify(wd_condvar *condvar, uint32_t count);

struct wd_simple_condvar {
    wd_coroutine *wdr_coro;
};

int wd_simple_condvar_wait(wd_simple_condvar *rendezvous);
void wd_simple_condvar_notify_impl(wd_simple_condvar *rendezvous);
inline void wd_simple_condvar_notify(wd_simple_condvar *rendezvous) {
    if (rendezvous->wdr_coro)
        wd_simple_condvar_notify_impl(rendezvous);
}
