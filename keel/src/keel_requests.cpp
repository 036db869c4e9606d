// Request slots.  A requester owns its slot (requester field, set under the
// slot's lock) from claiming it until the answer; it sleeps on its own latch
// without holding the lock, so it stays cancellable, and it withdraws the
// request when it gives up.  The worker reads a pending slot without the lock:
// the requester wrote the arguments before it set pending, and the worker
// stores the result before it clears pending.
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

void withdraw(int, Datum arg) {
    auto *slot = reinterpret_cast<KeelSlotState *>(DatumGetPointer(arg));
    LWLockAcquire(slot->lock, LW_EXCLUSIVE);
    if (slot->requester == MyProcNumber) {
        slot->pending = false;
        slot->requester = -1;
    }
    LWLockRelease(slot->lock);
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

// The worker's answer: result first, then pending, then the latch.
void answer(KeelSlotState *slot, bool result) {
    int requester = slot->requester;
    slot->result = result;
    pg_write_barrier();
    slot->pending = false;
    if (requester >= 0)
        SetLatch(&GetPGProcByNumber(requester)->procLatch);
}

void take_wal_heartbeat(NodeController *nc) {
    if (wal_msg_cxt == nullptr)
        wal_msg_cxt = AllocSetContextCreate(TopMemoryContext, "Keel WAL message memory context",
                                            0, 8192, 64 * 1024 * 1024);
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
    for (;;) {
        LWLockAcquire(slot->lock, LW_EXCLUSIVE);
        if (slot->requester == -1) {
            slot->requester = MyProcNumber;
            fill(arg);
            slot->result = false;
            pg_write_barrier();
            slot->pending = true;
            LWLockRelease(slot->lock);
            break;
        }
        LWLockRelease(slot->lock);
        // Another caller of the same function is being served.
        (void)WaitLatch(MyLatch, WL_LATCH_SET | WL_TIMEOUT | WL_EXIT_ON_PM_DEATH, kPollMs,
                        PG_WAIT_EXTENSION);
        ResetLatch(MyLatch);
        CHECK_FOR_INTERRUPTS();
        if (elapsed_ms(start) > kRequestTimeoutMs)
            timed_out();
    }

    bool result = false;
    PG_ENSURE_ERROR_CLEANUP(withdraw, PointerGetDatum(slot));
    {
        if (wake) {
            Latch *latch = keel_shared->worker_latch;
            if (latch != nullptr)
                SetLatch(latch);
        }
        for (;;) {
            pg_read_barrier();
            if (!slot->pending)
                break;
            (void)WaitLatch(MyLatch, WL_LATCH_SET | WL_TIMEOUT | WL_EXIT_ON_PM_DEATH, 100,
                            PG_WAIT_EXTENSION);
            ResetLatch(MyLatch);
            CHECK_FOR_INTERRUPTS();
            if (elapsed_ms(start) > kRequestTimeoutMs)
                timed_out();
        }
        pg_read_barrier();
        result = slot->result;
    }
    PG_END_ENSURE_ERROR_CLEANUP(withdraw, PointerGetDatum(slot));
    withdraw(0, PointerGetDatum(slot));
    return result;
}

void keel_post_node_error(const KsNodeError &error) {
    KeelNodeErrorRecord &ne = keel_shared->node_error;
    keel_seq_begin(&ne.seq);
    ne.error = error;
    keel_seq_end(&ne.seq);
    pg_write_barrier();
    pg_atomic_write_u32(&ne.handled, 0);
}

void check_external_events(NodeController *nc) {
    KeelShared *sh = keel_shared;
    ResetLatch(MyLatch);

    if (sh->fatal_restart.pending) {
        answer(&sh->fatal_restart, true);
        ereport(FATAL, (errmsg_internal("restarting as debug sql function event detected"),
                        errhidestmt(true), errhidecontext(true)));
    }
    if (sh->add_node.s.pending) {
        KeelAddNodeSlot &a = sh->add_node;
        a.host[kKeelHostSize - 1] = '\0';
        // The postgres controller's step after a change joins here with it.
        answer(&a.s, nc_add_node(nc, a.node_id, a.host, a.keel_port, a.pg_port, a.mode));
    }
    if (sh->remove_node.s.pending) {
        answer(&sh->remove_node.s, nc_remove_node(nc, sh->remove_node.node_id));
    }
    if (sh->offer_leader.s.pending) {
        bool ok = nc_offer_leader(nc, sh->offer_leader.node_id);
        answer(&sh->offer_leader.s, ok);
        pg_usleep(100 * 1000L);
    }
    KeelNodeErrorRecord &ne = sh->node_error;
    if (pg_atomic_read_u32(&ne.handled) == 0) {
        pg_read_barrier();
        int32 kind = ne.error.kind;
        bool fresh = nc_request_node_error(nc, kind);
        pg_atomic_write_u32(&ne.handled, 1);
        KEEL_MSG(LOG, "NODE_ERROR entry %s event handled: %s", nc_node_error_name(kind),
                 fresh ? "success" : "overwrite");
    }
    // The keel_db connection comes with the postgres controller.
    for (int kind = 0; kind < kKeelValueSlotCount; kind++) {
        KeelValueSlot &v = sh->values[kind];
        if (v.s.pending)
            answer(&v.s, nc_set_value(nc, kind, v.arg1, v.arg2));
    }
    take_wal_heartbeat(nc);
}

}  // namespace keel
