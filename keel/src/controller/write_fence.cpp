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
#include "core/fence_rules.hpp"
#include "server/write_fence.hpp"

namespace keel {

namespace {

NcTime last_pass = kNcUnset;
NcTime fenced_since = kNcUnset;
bool after_crash_restart = false;

}  // namespace

// Answers to this node's heartbeats of its current term sent since `since`:
// a message the peer sent before it saw such a heartbeat (held by a cut and
// released) may come from before it voted for another.
int nc_heard_following(NodeController *nc, NcTime since, NcTime votes_since) {
    int n = list_length(nc->peers);
    auto *peers = static_cast<NcFenceRecord *>(palloc(sizeof(NcFenceRecord) * (n + 1)));
    int npeers = 0;
    foreach_ptr(KeelNode, p, nc->peers) {
        NcFollowerReport r{p->term,        p->leader_id,
                           p->online,      p->state != NODE_ERROR && p->can_vote,
                           p->answered_at, p->answered_term};
        peers[npeers++] = {r, p->state == NODE_ERROR, p->vote_granted_at, p->vote_granted_term};
    }
    int heard = nc_count_following(peers, npeers, nc->self->id, nc->self->term, since, votes_since);
    pfree(peers);
    return heard;
}

namespace {

NcTime vote_credit_start(NodeController *nc) {
    return nc_vote_credit_start(nc_now(), nc->vote_wait_ms, nc->candidate_window_ms);
}

void raise_fence(NcTime now) {
    pg_atomic_exchange_u32(&keel_shared->write_fence, 1);
    fenced_since = now;
}

}  // namespace

void nc_fence_after_stall(NodeController *nc) {
    keel_exempt_from_write_fence();
    NcTime now = nc_now();
    int64 loss = keel_loss_time_ms(nc->self->hb_send_period, nc->self->hb_max_lost);
    // A worker that starts on a writable server (it was ended and started
    // again) has been away for an unknown time as well.  Any writable
    // server: the state may lag behind a promotion.
    bool away = nc_loop_stalled(last_pass, now, loss);
    // No worker ever ran in this shared memory, yet the server writes: the
    // postmaster reinitialized it in a crash restart (a first start is in
    // recovery).  A worker ended alone finds its predecessor's pass time.
    if (last_pass == kNcUnset) {
        after_crash_restart =
            !RecoveryInProgress() && pg_atomic_read_u64(&keel_shared->worker_pass_ms) == 0;
        // The fence a crash restart raised is this worker's from now on; a
        // standby has nothing to fence, and a promotion must not find it up.
        if (RecoveryInProgress())
            pg_atomic_exchange_u32(&keel_shared->write_fence, 0);
    }
    if (away && !RecoveryInProgress() && fenced_since == kNcUnset) {
        // Before the pass time moves on: the backends see one or the other.
        raise_fence(now);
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

void nc_fence_without_quorum(NodeController *nc) {
    if (fenced_since != kNcUnset || nc->state->number != LEADER_RW || RecoveryInProgress())
        return;
    NcTime now = nc_now();
    int64 loss = keel_loss_time_ms(nc->self->hb_send_period, nc->self->hb_max_lost);
    NcFenceWindow w =
        nc_quorum_fence_window(now, loss, nc->self->hb_send_period, vote_credit_start(nc));
    int heard = nc_heard_following(nc, w.since, w.votes_since);
    if (heard >= nc->self->nquorum)
        return;
    raise_fence(now);
    NC_MSG(WARNING, nc,
           "this leader has heard %d of the %d nodes of its quorum within the heartbeat loss "
           "time (%ld ms): no writes until it hears them again",
           heard, nc->self->nquorum, static_cast<long>(loss));
}

bool nc_started_after_crash_restart() { return after_crash_restart; }

void nc_fence_on_leaving_rw(NodeController *nc) {
    if (fenced_since != kNcUnset)
        return;
    raise_fence(nc_now());
    NC_MSG(LOG, nc, "this node no longer leads read-write: no writes from now on");
}

void nc_lift_fence(NodeController *nc) {
    if (fenced_since == kNcUnset || nc->state->number != LEADER_RW)
        return;
    NcTime now = nc_now();
    int64 loss = keel_loss_time_ms(nc->self->hb_send_period, nc->self->hb_max_lost);
    NcFenceWindow w = nc_fence_lift_window(now, fenced_since, loss, nc->self->hb_send_period,
                                           vote_credit_start(nc));
    int heard = nc_heard_following(nc, w.since, w.votes_since);
    if (!nc_fence_lifts(heard, nc->self->minnodes, nc->self->nquorum, nc->peers != NIL, now,
                        fenced_since, loss))
        return;
    NC_MSG(LOG, nc, "followers heard again (%d nodes with this one): writes allowed", heard);
    fenced_since = kNcUnset;
    pg_atomic_exchange_u32(&keel_shared->write_fence, 0);
}

}  // namespace keel
