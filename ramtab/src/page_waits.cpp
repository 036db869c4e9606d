// Waits for page locks that sleep.  A page lock is a bit of the page's state
// word, held for a few microseconds, but the rightmost leaf of a key that
// grows is locked by every insert twice (to write, and to stamp the commit),
// and a holder that loses its processor keeps every other writer out.  A
// waiter spins briefly, then sleeps on the condition variable of the page's
// stripe until the holder's unlock wakes it; the unlock looks at the stripe's
// waiter count, so an unlock with nobody waiting costs one shared read.
#include <atomic>
#include <new>

#include "host/pg.hpp"

#include "ramtab.hpp"

CRV_PG_BEGIN
#include "miscadmin.h"
#include "pgstat.h"
#include "storage/condition_variable.h"
#include "storage/proc.h"
#include "storage/s_lock.h"
#include "storage/shmem.h"
CRV_PG_END

namespace ramtab {

namespace {

constexpr uint32_t kWaitStripes = 1024;
// About as long as a page lock is usually held; past that the holder has
// most likely been descheduled.
constexpr uint32_t kSpinsBeforeSleep = 100;
// A bound on each sleep: a wake-up can only be missed by a holder that died,
// and then the server restarts anyway.
constexpr long kSleepMs = 10;

struct alignas(64) WaitStripe {
    std::atomic<uint32_t> waiters;
    ConditionVariable cv;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

WaitStripe *stripes = nullptr;

WaitStripe &stripe_of(uint32_t page) { return stripes[page % kWaitStripes]; }

}  // namespace

Size page_waits_size() { return sizeof(WaitStripe) * kWaitStripes; }

void page_waits_init(void *region, bool found) {
    stripes = static_cast<WaitStripe *>(region);
    if (found)
        return;
    for (uint32_t i = 0; i < kWaitStripes; i++) {
        auto *s = new (&stripes[i]) WaitStripe;
        s->waiters.store(0);
        ConditionVariableInit(&s->cv);
    }
}

bool page_wait_can_sleep() { return stripes && MyProc; }

void page_wait(SpinWait &w, uint32_t page, uint32_t *state) {
    if (w.spins++ < kSpinsBeforeSleep) {
        SPIN_DELAY();
        return;
    }
    w.spins = 0;
    WaitStripe &s = stripe_of(page);
    std::atomic_ref<uint32_t> st(*state);
    // The waiter joins the queue before it looks at the lock for the last
    // time, and the holder clears the lock before it looks at the count
    // (both sequentially consistent): one of them sees the other.  No
    // interrupt is served here: the commit stamps its rows under page locks,
    // and an error there could not be undone.
    HOLD_INTERRUPTS();
    ConditionVariablePrepareToSleep(&s.cv);
    s.waiters.fetch_add(1);
    while (st.load() & 1)
        ConditionVariableTimedSleep(&s.cv, kSleepMs, PG_WAIT_EXTENSION);
    s.waiters.fetch_sub(1);
    ConditionVariableCancelSleep();
    RESUME_INTERRUPTS();
}

void page_wake(uint32_t page) {
    if (!stripes)
        return;
    WaitStripe &s = stripe_of(page);
    // One waiter at a time, as the lock goes to one writer at a time: a
    // broadcast would wake every writer queued on a busy page to find it
    // taken again.  A waiter that finds the page taken waits again at the
    // tail; one woken for another page of the stripe leaves its page's
    // waiter to the next unlock, or to the end of its bounded sleep.
    if (s.waiters.load() != 0)
        ConditionVariableSignal(&s.cv);
}

}  // namespace ramtab
