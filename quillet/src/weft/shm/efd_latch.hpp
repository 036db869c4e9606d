// Eventfd latches: how the router and one backend or executor worker wake
// each other.  A latch in shared memory names one eventfd by two descriptor
// numbers, the router's and the slot owner's; setting writes 1, waiting
// blocks in a read.  The router watches the same descriptors in its event
// loop, so one latch serves blocking waits in backends and wake-ups of the
// router alike.
//
// Sticky latches (mode bit 0 clear) skip the write while a set is pending;
// pulse latches write on every set.  The pending mark is read and written by
// both processes without a lock: see set_efd_latch for why no wake-up is
// lost.
#pragma once

#include <atomic>
#include <cstdint>

namespace quillet {

inline constexpr int32_t EFD_LATCH_PULSE = 0x1;

struct efd_latch {
    int32_t fd_router;         // the eventfd in the router
    int32_t fd_owner;          // the same eventfd in the slot's owner; -1 until handed over
    std::atomic<bool> is_set;  // a set not yet consumed by a wait (sticky latches)
    int32_t mode;
};
static_assert(sizeof(std::atomic<bool>) == 1 && std::atomic<bool>::is_always_lock_free);

// Process-local timings of latch calls in the router, in microseconds.
struct EfdLatchTiming {
    uint64_t wait_max;
    uint64_t wait_total;
    uint64_t wait_count;
    uint64_t set_max;
    uint64_t set_total;
    uint64_t set_count;
};
extern EfdLatchTiming efd_latch_timing;

// Router only: creates the eventfd with its counter at `initial`.
void efd_latch_init(efd_latch *latch, int32_t initial, int32_t mode);
// Wakes the other side; never blocks.
void set_efd_latch(efd_latch *latch);
// Blocks until the latch is set.  No timeout: callers loop and re-check.
void wait_efd_latch(efd_latch *latch, uint32_t wait_event);

}  // namespace quillet
