// Slow paths of the coroutine mutex and the recursive mutex.  There is no
// first-come order: a woken exclusive waiter competes again, and an
// exclusive unlock prefers one exclusive waiter to the shared ones.
#include "coroutines/wd_mutex.hpp"

#include "utils/wd_current.hpp"
#include "utils/wd_assert.hpp"

namespace {

// A short spin before parking: the pool locks guard a few list operations,
// and a holder on another thread lets go far sooner than a park and a wake
// through the futex table and the waiter's scheduler would take.  Bounded,
// so a holder that waits itself (or was preempted) costs only the spin.
constexpr int k_spin_before_park = 100;

bool internal__spin_for_exclusive(wd_futex_val_t *word) {
    for (int spin = 0; spin < k_spin_before_park; ++spin) {
        uint64_t v = word->load(std::memory_order_relaxed);
        if ((v & 0xfffffffcULL) == 0) {
            uint64_t want = v | WD_MUTEX_EX_LOCK;
            if (v >> 32)
                want |= WD_MUTEX_EX_WAIT;  // parked waiters stay announced
            if (word->compare_exchange_strong(v, want))
                return true;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    return false;
}

}  // namespace

void wd_mutex_lock_ex_slow(wd_mutex *mutex) {
    wd_futex_val_t *word = &mutex->wdmx_futex;
    if (internal__spin_for_exclusive(word))
        return;
    for (;;) {
        uint64_t v = word->load();
        if ((v & 0xfffffffcULL) == 0) {
            uint64_t want = v | WD_MUTEX_EX_LOCK;
            if (v >> 32)
                want |= WD_MUTEX_EX_WAIT;
            if (word->compare_exchange_strong(v, want))
                return;
            continue;
        }
        if (!word->compare_exchange_strong(v, (v | WD_MUTEX_EX_WAIT) + WD_MUTEX_EX_WAITER))
            continue;
        int rc = wd_futex_wait(word, WD_MUTEX_EX_WAIT, WD_MUTEX_EX_WAIT, 0, 0);
        if (rc == WDFR_WAKED)
            continue;  // the waker took this waiter off the count
        wd_assert(rc == WDFR_DOESNT_MATCH);
        // Bit 0 was cleared before we parked: take ourselves off the count.
        word->fetch_sub(WD_MUTEX_EX_WAITER);
    }
}

void wd_mutex_unlock_wake(wd_mutex *mutex, uint64_t old) {
    wd_futex_val_t *word = &mutex->wdmx_futex;
    if (old & WD_MUTEX_EX_WAIT) {
        if (wd_futex_wake(word, WD_MUTEX_EX_WAIT, 1, (uint64_t)0 - WD_MUTEX_EX_WAITER) > 0)
            return;
    }
    if (old & WD_MUTEX_SH_WAIT) {
        word->fetch_and(~WD_MUTEX_SH_WAIT);
        wd_futex_wake(word, WD_MUTEX_SH_WAIT, WD_FUTEX_WAKE_ALL, 0);
    }
}

void wd_mutex_lock_sh_slow(wd_mutex *mutex) {
    wd_futex_val_t *word = &mutex->wdmx_futex;
    for (;;) {
        uint64_t v = word->load();
        if (v & WD_MUTEX_EX_LOCK) {
            wd_assert((v & WD_MUTEX_SH_MASK) == 0);
            if (!word->compare_exchange_strong(v, v | WD_MUTEX_SH_WAIT))
                continue;
            int rc = wd_futex_wait(word, WD_MUTEX_SH_WAIT, WD_MUTEX_SH_WAIT, 0, 0);
            wd_assert(rc <= WDFR_DOESNT_MATCH);
            continue;
        }
        bool had_waiters = v & WD_MUTEX_SH_WAIT;
        if (had_waiters)
            wd_assert((v & WD_MUTEX_SH_MASK) == 0);
        if (!word->compare_exchange_strong(v, (v & ~WD_MUTEX_SH_WAIT) + WD_MUTEX_SH_LOCK))
            continue;
        // Parked readers retry now that the exclusive holder is gone.
        if (had_waiters)
            wd_futex_wake(word, WD_MUTEX_SH_WAIT, WD_FUTEX_WAKE_ALL, 0);
        return;
    }
}

void wd_mutex_unlock_sh_wake(wd_mutex *mutex) {
    wd_futex_val_t *word = &mutex->wdmx_futex;
    if (word->fetch_and(~WD_MUTEX_EX_WAIT) & WD_MUTEX_EX_WAIT)
        wd_futex_wake(word, WD_MUTEX_EX_WAIT, 1, (uint64_t)0 - WD_MUTEX_EX_WAITER);
}

void wd_recursive_mutex_init(wd_recursive_mutex *mutex) {
    mutex->mutex.wdmx_futex.store(0);
    mutex->depth = 0;
    mutex->owner.store(nullptr);
}

void wd_recursive_mutex_lock_with_owner(wd_recursive_mutex *mutex, wd_coroutine *owner) {
    if (mutex->owner.load() == owner) {
        ++mutex->depth;
        return;
    }
    wd_mutex_lock_ex(&mutex->mutex);
    mutex->owner.store(owner, std::memory_order_seq_cst);
    ++mutex->depth;
}

void wd_recursive_mutex_unlock_with_owner(wd_recursive_mutex *mutex, wd_coroutine *owner) {
    if (mutex->owner.load() != owner)
        wd_panic("recursive mutex owned by another coroutine");
    if (--mutex->depth == 0) {
        mutex->owner.store(nullptr, std::memory_order_seq_cst);
        wd_mutex_unlock_ex(&mutex->mutex);
    }
}

void wd_recursive_mutex_lock(wd_recursive_mutex *mutex) {
    wd_recursive_mutex_lock_with_owner(mutex, wd_coroutine_current());
}

void wd_recursive_mutex_unlock(wd_recursive_mutex *mutex) {
    wd_recursive_mutex_unlock_with_owner(mutex, wd_coroutine_current());
}
