// Futex table: 256 buckets, each a three-level skip list of waiters ordered
// by word address (descending) and then by sequence number (ascending), so
// the waiters of one word are woken oldest first.
#include "coroutines/wd_futex.hpp"

#include <linux/futex.h>
#include <sched.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "coroutines/wd_scheduler.hpp"
#include "hash/wd_murmur.hpp"
#include "utils/wd_assert.hpp"
#include "utils/wd_time.hpp"

namespace {

constexpr int k_levels = 3;
constexpr unsigned k_buckets = 256;

// Waiter states; a waiter leaves WDWS_WAIT exactly once, by compare-and-swap.
enum : uint32_t {
    WDWS_WAIT = 0,
    WDWS_TIMEDOUT = 1,
    WDWS_WAKED = 2,
    WDWS_CANCELLED = 3,
};

struct wdwh_node {
    wdwh_node *wdwsl_links[k_levels];
};

// Lives on the waiting coroutine's stack for the length of the wait.
struct wd_futex_waiter {
    uintptr_t key;
    wd_coroutine *coroutine;
    uint64_t mask;
    std::atomic<uint32_t> state;
    uint64_t seqn;
    wdwh_node wdwh;
    ev_timer timer;
};

struct wd_futex_bucket {
    wd_futex_bucket_lock mutex;
    wdwh_node heads;           // the three level heads
    wd_futex_waiter sentinel;  // key 0: ends every level
    uint64_t seqn;             // 256 + index, +256 per waiter
};

wd_futex_bucket g_buckets[k_buckets];

// For each level, the link slot after which the searched position lies.
struct wdwst_links {
    wdwh_node **slot[k_levels];
};

wd_futex_waiter *internal__waiter(wdwh_node *node) {
    return wd_container_of(node, wd_futex_waiter, wdwh);
}

wd_futex_bucket *internal__bucket(const void *word) {
    return &g_buckets[wd_splitmix64_mix(reinterpret_cast<uintptr_t>(word)) & 0xff];
}

// Fills the trace with the position before the first waiter for which
// `before` is false (the sentinel is never before anything).
template <class Before>
void internal__search(wd_futex_bucket *b, wdwst_links *trace, Before before) {
    wdwh_node *x = &b->heads;
    for (int level = k_levels - 1; level >= 0; --level) {
        for (;;) {
            wd_futex_waiter *next = internal__waiter(x->wdwsl_links[level]);
            if (next == &b->sentinel || !before(next))
                break;
            x = &next->wdwh;
        }
        trace->slot[level] = &x->wdwsl_links[level];
    }
}

void internal__remove_at(wdwst_links *trace, wd_futex_waiter *w) {
    for (int level = 0; level < k_levels; ++level)
        if (*trace->slot[level] == &w->wdwh)
            *trace->slot[level] = w->wdwh.wdwsl_links[level];
}

void internal__remove(wd_futex_bucket *b, wd_futex_waiter *w) {
    wdwst_links trace;
    internal__search(b, &trace, [w](wd_futex_waiter *m) {
        return m->key > w->key || (m->key == w->key && m->seqn < w->seqn);
    });
    wd_assert(*trace.slot[0] == &w->wdwh);
    internal__remove_at(&trace, w);
}

void internal__futex_timeout_cb(struct ev_loop *, ev_timer *timer, int) {
    wd_futex_waiter *w = wd_container_of(timer, wd_futex_waiter, timer);
    uint32_t expected = WDWS_WAIT;
    if (w->state.compare_exchange_strong(expected, WDWS_TIMEDOUT))
        wd_coroutine_wakeup_futex(w->coroutine);
}

}  // namespace

// A three-state lock (0 free, 1 held, 2 held with sleepers) over the kernel
// futex.  It has no owner, so the scheduler may release it after the switch
// away from the parking coroutine, and ThreadSanitizer checks it through its
// atomics in every build.
bool wd_futex_bucket_lock_init(wd_futex_bucket_lock *lock) {
    lock->word.store(0);
    return true;
}

void wd_futex_bucket_acquire(wd_futex_bucket_lock *lock) {
    uint32_t c = 0;
    if (lock->word.compare_exchange_strong(c, 1, std::memory_order_acquire))
        return;
    for (int spin = 0; spin < 64 && c != 0; ++spin) {
        sched_yield();
        c = 0;
        if (lock->word.compare_exchange_strong(c, 1, std::memory_order_acquire))
            return;
    }
    if (c != 2)
        c = lock->word.exchange(2, std::memory_order_acquire);
    while (c != 0) {
        syscall(SYS_futex, reinterpret_cast<uint32_t *>(&lock->word), FUTEX_WAIT_PRIVATE, 2,
                nullptr, nullptr, 0);
        c = lock->word.exchange(2, std::memory_order_acquire);
    }
}

void wd_futex_bucket_release(wd_futex_bucket_lock *lock) {
    if (lock->word.exchange(0, std::memory_order_release) == 2)
        syscall(SYS_futex, reinterpret_cast<uint32_t *>(&lock->word), FUTEX_WAKE_PRIVATE, 1,
                nullptr, nullptr, 0);
}

bool wd_futex_buckets_init() {
    for (unsigned i = 0; i < k_buckets; ++i) {
        wd_futex_bucket *b = &g_buckets[i];
        if (!wd_futex_bucket_lock_init(&b->mutex))
            return false;
        memset(&b->sentinel.wdwh, 0, sizeof b->sentinel.wdwh);
        b->sentinel.key = 0;
        for (int level = 0; level < k_levels; ++level)
            b->heads.wdwsl_links[level] = &b->sentinel.wdwh;
        b->seqn = k_buckets + i;
    }
    return true;
}

int wd_futex_wait(wd_futex_val_t *word, uint64_t mask, uint64_t expected, int kind,
                  double deadline) {
    wd_futex_bucket *b = internal__bucket(word);
    wd_coroutine *co = wd_coroutine_current();
    wd_scheduler *s = wd_scheduler_current();
    wd_assert(co != NULL && s != NULL && co != s->stub_coroutine);
    bool cancellable = kind == WDSW_CANCELLABLE;

    wd_futex_bucket_acquire(&b->mutex);
    if (cancellable && co->canceled.load()) {
        wd_futex_bucket_release(&b->mutex);
        return WDFR_CANCELLED;
    }
    if ((word->load() & mask) != (expected & mask)) {
        wd_futex_bucket_release(&b->mutex);
        return WDFR_DOESNT_MATCH;
    }
    double now = wd_time_now();
    if (deadline > 0 && now >= deadline) {
        wd_futex_bucket_release(&b->mutex);
        return WDFR_TIMEDOUT;
    }

    wd_futex_waiter w;
    w.key = reinterpret_cast<uintptr_t>(word);
    w.coroutine = co;
    w.mask = mask;
    w.state.store(WDWS_WAIT);
    w.seqn = b->seqn;
    b->seqn += k_buckets;
    memset(&w.wdwh, 0, sizeof w.wdwh);

    // Behind every waiter of this word: before the first key below it.
    wdwst_links trace;
    uintptr_t below = w.key - 1;
    internal__search(b, &trace, [below](wd_futex_waiter *m) { return m->key > below; });
    uint64_t h = wd_splitmix64_mix(w.seqn);
    int levels = 1;
    if ((h & 0x1f) == 0)
        levels = (h & 0x3e0) == 0 ? 3 : 2;
    for (int level = 0; level < levels; ++level) {
        w.wdwh.wdwsl_links[level] = *trace.slot[level];
        *trace.slot[level] = &w.wdwh;
    }

    bool timed = deadline > 0;
    if (timed) {
        ev_timer_init(&w.timer, internal__futex_timeout_cb, deadline - now, 0.);
        ev_timer_start(s->loop, &w.timer);
    }

    // Parks; the bucket mutex is released once the coroutine has switched away.
    wd_scheduler_sleep_on_futex(s, co, cancellable, &b->mutex);

    // The wait never moves threads, so `s` is still this thread's scheduler.
    for (;;) {
        uint32_t state = w.state.load();
        if (state == WDWS_WAKED) {
            if (timed)
                ev_timer_stop(s->loop, &w.timer);
            // The waker sets the state under the bucket lock and keeps
            // using this record (it lives on this stack) until it lets go:
            // a waiter that a cancellation resumed meanwhile must not leave
            // before that.
            wd_futex_bucket_acquire(&b->mutex);
            wd_futex_bucket_release(&b->mutex);
            return WDFR_WAKED;
        }
        if (state == WDWS_TIMEDOUT) {
            wd_futex_bucket_acquire(&b->mutex);
            internal__remove(b, &w);
            wd_futex_bucket_release(&b->mutex);
            return WDFR_TIMEDOUT;
        }
        // Still WDWS_WAIT: only a cancellation resumes a parked waiter.
        wd_assert(cancellable && co->canceled.load());
        uint32_t expected_state = WDWS_WAIT;
        if (!w.state.compare_exchange_strong(expected_state, WDWS_CANCELLED))
            continue;  // a waker or the timer won: handle its state
        if (timed)
            ev_timer_stop(s->loop, &w.timer);
        wd_futex_bucket_acquire(&b->mutex);
        internal__remove(b, &w);
        wd_futex_bucket_release(&b->mutex);
        return WDFR_CANCELLED;
    }
}

uint32_t wd_futex_wake(wd_futex_val_t *word, uint64_t mask, uint32_t count, uint64_t add) {
    wd_assert(count != 0);
    wd_futex_bucket *b = internal__bucket(word);
    uintptr_t key = reinterpret_cast<uintptr_t>(word);
    wd_futex_bucket_acquire(&b->mutex);

    wdwst_links trace;
    internal__search(b, &trace, [key](wd_futex_waiter *m) { return m->key > key; });

    wdwh_node *woken_head = nullptr, **woken_tail = &woken_head;
    uint32_t woken = 0;
    wd_futex_waiter *w = internal__waiter(*trace.slot[0]);
    while (w != &b->sentinel && w->key == key && (count == WD_FUTEX_WAKE_ALL || woken < count)) {
        wd_futex_waiter *next = internal__waiter(w->wdwh.wdwsl_links[0]);
        uint32_t expected = WDWS_WAIT;
        if ((w->mask & mask) != 0 && w->state.compare_exchange_strong(expected, WDWS_WAKED)) {
            internal__remove_at(&trace, w);
            // The local list reuses the level-0 link of the removed node.
            w->wdwh.wdwsl_links[0] = nullptr;
            *woken_tail = &w->wdwh;
            woken_tail = &w->wdwh.wdwsl_links[0];
            ++woken;
        } else {
            for (int level = 0; level < k_levels; ++level)
                if (*trace.slot[level] == &w->wdwh)
                    trace.slot[level] = &w->wdwh.wdwsl_links[level];
        }
        w = next;
    }
    if (woken * add != 0)
        word->fetch_add(woken * add);
    // A woken waiter's record disappears once its coroutine runs: read the
    // successor before waking it.
    for (wdwh_node *n = woken_head; n;) {
        wdwh_node *next = n->wdwsl_links[0];
        wd_coroutine_wakeup_futex(internal__waiter(n)->coroutine);
        n = next;
    }
    wd_futex_bucket_release(&b->mutex);
    return woken;
}
