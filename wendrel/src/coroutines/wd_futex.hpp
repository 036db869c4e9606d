// User-space futex over 64-bit words: park the current coroutine while a
// masked word holds an expected value, wake the waiters of a word.  Waiters
// of any thread are handed back to their own schedulers.
#pragma once

#include <atomic>
#include <stdint.h>

using wd_futex_val_t = std::atomic<uint64_t>;

// Wait kinds.
constexpr int WDSW_CANCELLABLE = 1;

// Results of wd_futex_wait.
enum : int {
    WDFR_WAKED = 0,
    WDFR_DOESNT_MATCH = 1,
    WDFR_TIMEDOUT = 2,
    WDFR_CANCELLED = 3,
};

inline bool WD_FUTEX_OK(int result) { return result <= WDFR_DOESNT_MATCH; }

constexpr uint32_t WD_FUTEX_WAKE_ALL = 0xffffffffu;

// The lock of one futex bucket.  A parking coroutine takes it and its
// scheduler releases it after the switch, on the same thread but from
// another stack, so the lock has no owner.
struct wd_futex_bucket_lock {
    std::atomic<uint32_t> word{0};
};

bool wd_futex_bucket_lock_init(wd_futex_bucket_lock *lock);
void wd_futex_bucket_acquire(wd_futex_bucket_lock *lock);
void wd_futex_bucket_release(wd_futex_bucket_lock *lock);

bool wd_futex_buckets_init();
// deadline in monotonic seconds; 0 or less for none.
int wd_futex_wait(wd_futex_val_t *word, uint64_t mask, uint64_t expected, int kind,
                  double deadline);
uint32_t wd_futex_wake(wd_futex_val_t *word, uint64_t mask, uint32_t count, uint64_t add);
