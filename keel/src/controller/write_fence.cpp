#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/xact.h"
#include "access/xlog.h"
#include "miscadmin.h"
#include "port/atomics.h"
CRV_PG_END

#include "basics/settings.hpp"
#include "basics/log.hpp"
#include "basics/shmem.hpp"
#include "controller/internal.hpp"
#include "controller/write_fence.hpp"

namespace keel {

namespace {

bool is_keel_worker = false;
NcTime last_pass = kNcUnset;
NcTime fenced_since = kNcUnset;

int64 loss_time_ms(int32 period, int32 max_lost) {
    return static_cast<int64>(period) * static_cast<int64>(max_lost);
}

// Whatever state the node took since: a node that stepped down is still
// writable until its restart as a standby.
bool fenced_now() {
    if (pg_atomic_read_u32(&keel_shared->write_fence) != 0)
        return true;
    // A worker stopped with the rest of the server has not fenced yet: its
    // silence counts the same.
    pg_read_barrier();
    int64 pass = static_cast<int64>(pg_atomic_read_u64(&keel_shared->worker_pass_ms));
    return pass != 0 &&
           nc_now() - pass > loss_time_ms(keel_heartbeat_send_period, keel_heartbeat_max_lost);
}

void refuse_if_fenced() {
    if (is_keel_worker || keel_shared == nullptr || !fenced_now())
        return;
    ereport(ERROR, (errcode(ERRCODE_READ_ONLY_SQL_TRANSACTION),
                    errmsg("[Keel] this leader cannot commit a write now"),
                    errdetail("It was out of touch with its peers for longer than the "
                              "heartbeat loss time and has not heard them since; another "
                              "node may lead.")));
}

void refuse_write_commit(XactEvent event, void *) {
    if (event != XACT_EVENT_PRE_COMMIT && event != XACT_EVENT_PRE_PREPARE)
        return;
    if (TransactionIdIsValid(GetTopTransactionIdIfAny()))
        refuse_if_fenced();
}

}  // namespace

void keel_install_write_fence() { RegisterXactCallback(refuse_write_commit, nullptr); }

void keel_refuse_commit_prepared_if_fenced() { refuse_if_fenced(); }

void nc_fence_after_stall(NodeController *nc) {
    is_keel_worker = true;
    NcTime now = nc_now();
    int64 loss = loss_time_ms(nc->self->hb_send_period, nc->self->hb_max_lost);
    // A worker that starts on a writable server (it was ended and started
    // again) has been away for an unknown time as well.  Any writable
    // server: the state may lag behind a promotion.
    bool away = last_pass == kNcUnset || now - last_pass > loss;
    if (away && !RecoveryInProgress() && fenced_since == kNcUnset) {
        // Before the pass time moves on: the backends see one or the other.
        pg_atomic_exchange_u32(&keel_shared->write_fence, 1);
        fenced_since = now;
        if (last_pass == kNcUnset)
            NC_MSG(WARNING, nc,
                   "the worker started on a writable server: no writes until its "
                   "followers are heard again");
        else
            NC_MSG(WARNING, nc,
                   "this node's loop stood still for %ld ms, longer than the heartbeat loss "
                   "time (%ld ms): no writes until its followers are heard again",
                   static_cast<long>(now - last_pass), static_cast<long>(loss));
    }
    last_pass = now;
    pg_write_barrier();
    pg_atomic_write_u64(&keel_shared->worker_pass_ms, static_cast<uint64>(now));
}

void nc_lift_fence(NodeController *nc) {
    if (fenced_since == kNcUnset || nc->state->number != LEADER_RW)
        return;
    // Heard a period after waking: sent after they could see this node
    // awake, not queued while it stood still.
    NcTime since = fenced_since + nc->self->hb_send_period;
    int heard = 1;
    foreach_ptr(KeelNode, p, nc->peers) {
        if (p->online && p->last_hb >= since && p->term == nc->self->term &&
            p->leader_id == nc->self->id && p->state != NODE_ERROR)
            heard++;
    }
    if (heard < nc->self->minnodes)
        return;
    // A leader that may write alone still waits to hear a peer, which would
    // tell it of a newer leader; peers silent for a whole loss time after
    // the wake count as lost, as they would for any leader.
    if (heard == 1 && nc->peers != NIL &&
        nc_now() - fenced_since <= loss_time_ms(nc->self->hb_send_period, nc->self->hb_max_lost))
        return;
    NC_MSG(LOG, nc, "followers heard again (%d nodes with this one): writes allowed", heard);
    fenced_since = kNcUnset;
    pg_atomic_exchange_u32(&keel_shared->write_fence, 0);
}

}  // namespace keel
