// Reader-writer mutex for coroutines over one futex word, and a recursive
// mutex owned by a coroutine.  A zero word is an unlocked mutex.
//   bit 0  WD_MUTEX_EX_WAIT  exclusive waiters may be parked
//   bit 1  WD_MUTEX_SH_WAIT  shared waiters are parked
//   bit 2  WD_MUTEX_EX_LOCK  held exclusively
//   bits 3..31               shared holders, in steps of WD_MUTEX_SH_LOCK
//   bits 32..63              exclusive waiters
#pragma once

#include <stdint.h>

#include "coroutines/wd_futex.hpp"
#include "utils/wd_assert.hpp"

struct wd_coroutine;

constexpr uint64_t WD_MUTEX_EX_WAIT = 1;
constexpr uint64_t WD_MUTEX_SH_WAIT = 2;
constexpr uint64_t WD_MUTEX_EX_LOCK = 4;
constexpr uint64_t WD_MUTEX_SH_LOCK = 8;
constexpr uint64_t WD_MUTEX_SH_MASK = 0xfffffff8ULL;
constexpr uint64_t WD_MUTEX_EX_WAITER = 1ULL << 32;

struct wd_mutex {
    wd_futex_val_t wdmx_futex{0};
};

void wd_mutex_lock_ex_slow(wd_mutex *mutex);
void wd_mutex_lock_sh_slow(wd_mutex *mutex);
void wd_mutex_unlock_wake(wd_mutex *mutex, uint64_t old);
void wd_mutex_unlock_sh_wake(wd_mutex *mutex);

inline void wd_mutex_lock_ex(wd_mutex *mutex) {
    uint64_t v = mutex->wdmx_futex.load();
    if ((v & 0xfffffffcULL) == 0 &&
        mutex->wdmx_futex.compare_exchange_strong(v, v | WD_MUTEX_EX_LOCK))
        return;
    wd_mutex_lock_ex_slow(mutex);
}

inline void wd_mutex_unlock_ex(wd_mutex *mutex) {
    uint64_t old = mutex->wdmx_futex.fetch_and(~(WD_MUTEX_EX_LOCK | WD_MUTEX_EX_WAIT));
    wd_assert((old & WD_MUTEX_EX_LOCK) && (old & WD_MUTEX_SH_MASK) == 0);
    if (old & (WD_MUTEX_EX_WAIT | WD_MUTEX_SH_WAIT))
        wd_mutex_unlock_wake(mutex, old);
}

inline void wd_mutex_lock_sh(wd_mutex *mutex) {
    uint64_t v = mutex->wdmx_futex.load();
    if ((v & (WD_MUTEX_SH_WAIT | WD_MUTEX_EX_LOCK)) == 0 &&
        mutex->wdmx_futex.compare_exchange_strong(v, v + WD_MUTEX_SH_LOCK))
        return;
    wd_mutex_lock_sh_slow(mutex);
}

inline void wd_mutex_unlock_sh(wd_mutex *mutex) {
    uint64_t old = mutex->wdmx_futex.fetch_sub(WD_MUTEX_SH_LOCK);
    wd_assert((old & WD_MUTEX_SH_MASK) != 0 && (old & WD_MUTEX_EX_LOCK) == 0 &&
              (old & WD_MUTEX_SH_WAIT) == 0);
    uint64_t now = old - WD_MUTEX_SH_LOCK;
    if ((now & 0xffffffffULL & ~WD_MUTEX_SH_WAIT) == WD_MUTEX_EX_WAIT)
        wd_mutex_unlock_sh_wake(mutex);
}

struct wd_recursive_mutex {
    wd_mutex mutex;
    uint32_t depth;
    std::atomic<wd_coroutine *> owner;
};

void wd_recursive_mutex_init(wd_recursive_mutex *mutex);
void wd_recursive_mutex_lock_with_owner(wd_recursive_mutex *mutex, wd_coroutine *owner);
void wd_recursive_mutex_unlock_with_owner(wd_recursive_mutex *mutex, wd_coroutine *owner);
void wd_recursive_mutex_lock(wd_recursive_mutex *mutex);
void wd_recursive_mutex_unlock(wd_recursive_mutex *mutex);
