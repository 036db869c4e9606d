// Request slots, the requester's side.  A requester claims its slot under the
// slot's lock, which gives it a ticket, and fills the arguments; it sleeps on
// its own latch without holding the lock, so it stays cancellable, and gives
// the slot back when it has its answer or gives up.  The worker copies the
// arguments with the ticket under the lock and answers that ticket
// (worker/external_events.cpp): an answer for a request withdrawn in the
// meantime is dropped (see core/request_slot.hpp).
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "miscadmin.h"
#include "pgstat.h"
#include "storage/ipc.h"
#include "storage/latch.h"
#include "storage/proc.h"
#include "utils/memutils.h"
CRV_PG_END

#include <unistd.h>

#include "basics/settings.hpp"
#include "basics/log.hpp"
#include "basics/requests.hpp"

namespace keel {

namespace {

// A request is served at the worker's next loop pass, which comes at least
// once per heartbeat period; this leaves room for slow operations.
constexpr long kRequestTimeoutMs = 30000;
constexpr long kPollMs = 10;

struct Claim {
    KeelSlotState *slot;
    uint64 ticket;
};

void withdraw(int, Datum arg) {
    auto *claim = reinterpret_cast<Claim *>(DatumGetPointer(arg));
    LWLockAcquire(claim->slot->lock, LW_EXCLUSIVE);
    claim->slot->t.release(MyProcNumber, claim->ticket);
    LWLockRelease(claim->slot->lock);
}

long elapsed_ms(TimestampTz start) {
    return static_cast<long>((GetCurrentTimestamp() - start) / 1000);
}

void timed_out() {
    ereport(ERROR, (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                    errmsg("[Keel] the keel worker did not answer the request within %ld ms",
                           kRequestTimeoutMs),
                    errhint("Check that keel.id, keel.host and keel.port are set and that the "
                            "keel worker runs.")));
}

}  // namespace

bool keel_slot_request(KeelSlotState *slot, void (*fill)(void *arg), void *arg, bool wake) {
    TimestampTz start = GetCurrentTimestamp();
    Claim claim{slot, 0};
    for (;;) {
        LWLockAcquire(slot->lock, LW_EXCLUSIVE);
        claim.ticket = slot->t.claim(MyProcNumber);
        if (claim.ticket != 0)
            fill(arg);
        LWLockRelease(slot->lock);
        if (claim.ticket != 0)
            break;
        // Another caller of the same function is being served.
        (void)WaitLatch(MyLatch, WL_LATCH_SET | WL_TIMEOUT | WL_EXIT_ON_PM_DEATH, kPollMs,
                        PG_WAIT_EXTENSION);
        ResetLatch(MyLatch);
        CHECK_FOR_INTERRUPTS();
        if (elapsed_ms(start) > kRequestTimeoutMs)
            timed_out();
    }

    bool result = false;
    PG_ENSURE_ERROR_CLEANUP(withdraw, PointerGetDatum(&claim));
    {
        if (wake) {
            Latch *latch = keel_shared->worker_latch;
            if (latch != nullptr)
                SetLatch(latch);
        }
        for (;;) {
            LWLockAcquire(slot->lock, LW_SHARED);
            bool answered = slot->t.is_answered(claim.ticket);
            result = slot->t.result;
            LWLockRelease(slot->lock);
            if (answered)
                break;
            (void)WaitLatch(MyLatch, WL_LATCH_SET | WL_TIMEOUT | WL_EXIT_ON_PM_DEATH, 100,
                            PG_WAIT_EXTENSION);
            ResetLatch(MyLatch);
            CHECK_FOR_INTERRUPTS();
            if (elapsed_ms(start) > kRequestTimeoutMs)
                timed_out();
        }
    }
    PG_END_ENSURE_ERROR_CLEANUP(withdraw, PointerGetDatum(&claim));
    withdraw(0, PointerGetDatum(&claim));
    return result;
}

void keel_post_node_error(const KsNodeError &error) {
    KeelNodeErrorRecord &ne = keel_shared->node_error;
    // A reset that waits is never overwritten: the error after it would
    // otherwise swallow the operator's request.
    if (pg_atomic_read_u32(&ne.handled) == 0 && ne.error.kind == 0 && error.kind != 0)
        return;
    keel_seq_begin(&ne.seq);
    ne.error = error;
    keel_seq_end(&ne.seq);
    pg_write_barrier();
    pg_atomic_write_u32(&ne.handled, 0);
}

void keel_post_node_error_local(const KsNodeError &error) {
    KeelNodeErrorRecord &ne = keel_shared->node_error;
    keel_seq_begin(&ne.seq);
    ne.error = error;
    keel_seq_end(&ne.seq);
}

}  // namespace keel
