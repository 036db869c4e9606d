// The worker's side of the write fence: it fences after a stall of its own
// loop and lifts the fence once its followers are heard again.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/xlog.h"
#include "port/atomics.h"
CRV_PG_END

#include "basics/log.hpp"
#include "basics/shmem.hpp"
#include "controller/internal.hpp"
#include "controller/write_fence.hpp"
#include "server/write_fence.hpp"

namespace keel {

namespace {

NcTime last_pass = kNcUnset;
NcTime fenced_since = kNcUnset;

}  // namespace

void nc_fence_after_stall(NodeController *nc) {
    keel_exempt_from_write_fence();
    NcTime now = nc_now();
    int64 loss = keel_loss_time_ms(nc->self->hb_send_period, nc->self->hb_max_lost);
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
        nc_now() - fenced_since <=
            keel_loss_time_ms(nc->self->hb_send_period, nc->self->hb_max_lost))
        return;
    NC_MSG(LOG, nc, "followers heard again (%d nodes with this one): writes allowed", heard);
    fenced_since = kNcUnset;
    pg_atomic_exchange_u32(&keel_shared->write_fence, 0);
}

}  // namespace keel
