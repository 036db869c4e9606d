// Request slots.  A requester claims its slot under the slot's lock, which
// gives it a ticket, and fills the arguments; it sleeps on its own latch
// without holding the lock, so it stays cancellable, and gives the slot back
// when it has its answer or gives up.  The worker copies the arguments with
// the ticket under the lock and answers that ticket: an answer for a request
// withdrawn in the meantime is dropped (see keel_slot.hpp).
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

#include "kcp_messages.hpp"
#include "keel_guc.hpp"
#include "keel_hb.hpp"
#include "keel_log.hpp"
#include "keel_measure.hpp"
#include "keel_requests.hpp"
#include "nc_controller.hpp"

namespace keel {

namespace {

// A request is served at the worker's next loop pass, which comes at least
// once per heartbeat period; this leaves room for slow operations.
constexpr long kRequestTimeoutMs = 30000;
constexpr long kPollMs = 10;

MemoryContext wal_msg_cxt = nullptr;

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

// Worker: copies the arguments of the pending request (size bytes at args,
// none when size is 0) into copy under the lock; the request's ticket, or 0
// when nothing waits.
uint64 take(KeelSlotState *slot, void *copy, const void *args, size_t size) {
    LWLockAcquire(slot->lock, LW_SHARED);
    uint64 ticket = slot->t.take();
    if (ticket != 0 && size > 0)
        memcpy(copy, args, size);
    LWLockRelease(slot->lock);
    return ticket;
}

// Worker: answers ticket; the requester's latch is set last.
void answer(KeelSlotState *slot, uint64 ticket, bool result) {
    LWLockAcquire(slot->lock, LW_EXCLUSIVE);
    int requester = slot->t.requester;
    bool taken = slot->t.answer(ticket, result);
    LWLockRelease(slot->lock);
    if (!taken)
        KEEL_MSG(LOG, "the caller of a request gave up before its answer; answer dropped");
    else if (requester >= 0)
        SetLatch(&GetPGProcByNumber(requester)->procLatch);
}

void take_wal_heartbeat(NodeController *nc) {
    if (wal_msg_cxt == nullptr)
        wal_msg_cxt = AllocSetContextCreate(TopMemoryContext, "Keel WAL message memory context", 0,
                                            8192, 64 * 1024 * 1024);
    MemoryContext old = MemoryContextSwitchTo(wal_msg_cxt);
    PG_TRY();
    {
        auto *buf = static_cast<uint8_t *>(palloc(kKeelHbBufferSize));
        size_t len = 0;
        if (keel_hb_take(reinterpret_cast<char *>(buf), &len))
            kcp_handle_wal_message(buf, len, nc);
    }
    PG_CATCH();
    {
        MemoryContextSwitchTo(wal_msg_cxt);
        KEEL_MSG(WARNING, "WAL HB is incorrect");
        EmitErrorReport();
        FlushErrorState();
    }
    PG_END_TRY();
    MemoryContextSwitchTo(old);
    MemoryContextReset(wal_msg_cxt);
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

void check_external_events(NodeController *nc) {
    KeelShared *sh = keel_shared;
    ResetLatch(MyLatch);

    if (uint64 ticket = take(&sh->fatal_restart, nullptr, nullptr, 0)) {
        answer(&sh->fatal_restart, ticket, true);
        ereport(FATAL, (errmsg_internal("restarting as debug sql function event detected"),
                        errhidestmt(true), errhidecontext(true)));
    }
    KeelAddNodeSlot add;
    if (uint64 ticket = take(&sh->add_node.s, &add, &sh->add_node, sizeof add)) {
        add.host[kKeelHostSize - 1] = '\0';
        // The postgres controller's step after a change joins here with it.
        answer(&sh->add_node.s, ticket,
               nc_add_node(nc, add.node_id, add.host, add.keel_port, add.pg_port, add.mode));
    }
    KeelIdSlot id;
    if (uint64 ticket = take(&sh->remove_node.s, &id, &sh->remove_node, sizeof id))
        answer(&sh->remove_node.s, ticket, nc_remove_node(nc, id.node_id));
    if (uint64 ticket = take(&sh->offer_leader.s, &id, &sh->offer_leader, sizeof id)) {
        bool ok = nc_offer_leader(nc, id.node_id);
        answer(&sh->offer_leader.s, ticket, ok);
        pg_usleep(100 * 1000L);
    }
    KeelNodeErrorRecord &ne = sh->node_error;
    if (pg_atomic_read_u32(&ne.handled) == 0) {
        pg_read_barrier();
        int32 kind = ne.error.kind;
        // A diverged timeline is mended by a rewind; the node leaves service
        // when there is none to run, or when it fails or waits for an
        // operator.
        if ((kind == TIMELINE_ERROR || kind == WALRCV_TIMELINE_ERROR) && nc_schedule_rewind(nc)) {
            pg_atomic_write_u32(&ne.handled, 1);
        } else {
            bool fresh = nc_request_node_error(nc, kind);
            pg_atomic_write_u32(&ne.handled, 1);
            KEEL_MSG(LOG, "NODE_ERROR %s %s event handled: %s", kind == NO_ERROR ? "exit" : "entry",
                     nc_node_error_name(kind), fresh ? "success" : "overwrite");
        }
    }
    // The keel_db connection comes with the postgres controller.
    for (int kind = 0; kind < kKeelValueSlotCount; kind++) {
        KeelValueSlot v;
        if (uint64 ticket = take(&sh->values[kind].s, &v, &sh->values[kind], sizeof v))
            answer(&sh->values[kind].s, ticket, nc_set_value(nc, kind, v.arg1, v.arg2));
    }
    take_wal_heartbeat(nc);
}

}  // namespace keel
