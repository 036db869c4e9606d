// Eventfd latches (see efd_latch.hpp).
#include "weft/shm/efd_latch.hpp"

#include <sys/eventfd.h>

#include <cerrno>
#include <ctime>

#include "weft/shm/weft_platform.hpp"

namespace quillet {

EfdLatchTiming efd_latch_timing;

namespace {

bool is_pulse(const efd_latch *latch) { return (latch->mode & EFD_LATCH_PULSE) != 0; }

int my_descriptor(const efd_latch *latch, bool router) {
    return router ? latch->fd_router : latch->fd_owner;
}

uint64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void account(uint64_t elapsed_us, uint64_t *max, uint64_t *total, uint64_t *count) {
    *total += elapsed_us;
    if (elapsed_us > *max)
        *max = elapsed_us;
    ++*count;
}

}  // namespace

void efd_latch_init(efd_latch *latch, int32_t initial, int32_t mode) {
    WeftPlatform &p = weft_platform();
    if (!p.is_router())
        WEFT_CHECK_FAILED("weft_worker_type == SW_MP",
                          "you should not try to init efd latches outside of MP process");
    latch->is_set.store(initial != 0);
    int fd = eventfd(static_cast<unsigned int>(initial), 0);
    if (fd < 0)
        p.latch_create_failed(errno);
    latch->fd_router = fd;
    latch->fd_owner = -1;
    latch->mode = mode;
}

void set_efd_latch(efd_latch *latch) {
    WeftPlatform &p = weft_platform();
    if (!is_pulse(latch)) {
        // The waker's condition (a counter the waiter will re-check) was
        // stored before this point, and the waiter clears the mark before it
        // re-checks (wait_efd_latch).  With a full fence on both sides at
        // least one of them sees the other's store: either this side finds
        // the mark clear and writes, or the waiter finds the new condition.
        // A plain byte without the fences lets the store-load reordering of
        // the processor lose that wake-up.  The exchange also lets only one
        // of several wakers pay for the write.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (latch->is_set.exchange(true))
            return;
    }
    bool router = p.is_router();
    bool timed = router && p.router_timing();
    uint64_t start = timed ? monotonic_ns() : 0;
    int rc = eventfd_write(my_descriptor(latch, router), 1);
    int err = errno;
    if (timed)
        account((monotonic_ns() - start) / 1000, &efd_latch_timing.set_max,
                &efd_latch_timing.set_total, &efd_latch_timing.set_count);
    // A closed or never handed-over descriptor ends here, logged; the waiter
    // re-checks its condition whenever it wakes for any other reason.  No
    // wake-up went out, so a sticky latch must not stay marked as pending:
    // the mark would stop every later set from writing, and the waiter,
    // never woken, would never clear it.
    if (rc < 0) {
        if (!is_pulse(latch))
            latch->is_set.store(false);
        p.latch_write_failed(err);
    }
}

void wait_efd_latch(efd_latch *latch, uint32_t wait_event) {
    WeftPlatform &p = weft_platform();
    bool router = p.is_router();
    // The router's own clock wins where both apply: its counters are the
    // ones its statistics answer reports, and a wait counted twice would
    // skew both.
    bool mp_timing = router && p.router_timing();
    bool bk_timing = !mp_timing && p.backend_timing();
    uint64_t start = (mp_timing || bk_timing) ? monotonic_ns() : 0;

    p.wait_event_start(wait_event);
    eventfd_t value = 0;
    int fd = my_descriptor(latch, router);
    // Woken by the process's own latch instead: nothing was read, so a
    // sticky latch keeps its pending mark for the next wait.
    if (!p.wait_descriptor(fd, wait_event)) {
        p.wait_event_end();
        return;
    }
    if (eventfd_read(fd, &value) < 0)
        p.latch_read_failed(errno, value);
    p.wait_event_end();

    if (bk_timing)
        p.add_backend_wait_time(monotonic_ns() - start);
    else if (mp_timing)
        account((monotonic_ns() - start) / 1000, &efd_latch_timing.wait_max,
                &efd_latch_timing.wait_total, &efd_latch_timing.wait_count);

    if (!is_pulse(latch)) {
        latch->is_set.store(false);
        // Pairs with the fence in set_efd_latch: the caller's re-check of its
        // condition must not be read before the mark is clear.
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
}

}  // namespace quillet
