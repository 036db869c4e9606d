// The worker's side of the request slots: each loop pass it takes every
// waiting request and event, copying a request's arguments with its ticket
// under the slot's lock, acts on it through the node controller and answers
// that ticket (see basics/requests.cpp for the requester's side).
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "miscadmin.h"
#include "storage/latch.h"
#include "storage/proc.h"
#include "utils/memutils.h"
CRV_PG_END

#include <unistd.h>

#include "basics/log.hpp"
#include "basics/shmem.hpp"
#include "basics/wal_heartbeat.hpp"
#include "controller/node_controller.hpp"
#include "transport/messages.hpp"
#include "worker/external_events.hpp"

namespace keel {

namespace {

MemoryContext wal_msg_cxt = nullptr;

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
        if (keel_hb_take(reinterpret_cast<char *>(buf), &len)) {
            if (KcpHeartbeat *hb = kcp_decode_wal_heartbeat(buf, len))
                nc_handle_wal_message(nc, hb);
        }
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
