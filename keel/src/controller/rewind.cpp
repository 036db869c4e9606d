// A follower whose timeline diverged from its leader's cannot stream: it is
// rewound against the leader (keel.autorewind) or waits for an administrator.
#include "host/pg.hpp"

#include "basics/settings.hpp"
#include "basics/shmem.hpp"
#include "config/keel_state.hpp"
#include "controller/internal.hpp"
#include "server/restart.hpp"
#include "server/slots.hpp"
#include "server/write_fence.hpp"

namespace keel {

namespace {

void schedule_automatic_rewind(NodeController *nc, const KeelNode *leader) {
    ks_set_rewind_state(kRewindScheduled);
    ks_save();
    NC_MSG(LOG, nc, "autorewind scheduled against node %d", leader->id);
    char *source = keel_build_primary_conninfo(leader->host, leader->pg_port);
    pgc_request_restart_for_rewind(source);
    pfree(source);
}

}  // namespace

bool nc_schedule_rewind(NodeController *nc) {
    if (pgc_restart_pending())
        return true;
    int32 rewind_state = ks_get_rewind_state();
    // A failed or manual rewind is the administrator's to resolve.
    if (rewind_state == kRewindFailed || rewind_state == kRewindManual)
        return true;
    KeelNode *leader = i_am_leader(nc) ? nullptr : nc_find_peer(nc, nc->self->leader_id);
    if (leader == nullptr || leader->host == nullptr) {
        NC_MSG(LOG, nc, "diverged timeline, but no leader to rewind from");
        return false;
    }
    // Nothing streams before the histories agree: the server restarts with
    // no conninfo, and the rewind gets its source directly.  Only the
    // replication gate (or a rewind that succeeded) writes one again.
    pgc_block_walreceiver();
    if (!keel_autorewind) {
        ks_set_rewind_state(kRewindManual);
        ks_save();
        NC_MSG(WARNING, nc, "manual rewind required: the timeline diverged from node %d's",
               leader->id);
        return true;
    }
    schedule_automatic_rewind(nc, leader);
    return true;
}

// A rewind fails when its source goes away (killed, demoted) or refuses it
// (rights): it is tried again from whichever node leads read-write, not
// sooner than twice the heartbeat loss time after this worker started or
// last tried, so that a source that keeps refusing costs one restart a pause.
void nc_retry_failed_rewind(NodeController *nc) {
    if (!keel_autorewind || ks_get_rewind_state() != kRewindFailed || pgc_restart_pending())
        return;
    NcTime now = nc_now();
    int64 pause = 2 * keel_loss_time_ms(nc->self->hb_send_period, nc->self->hb_max_lost);
    if (nc->rewind_retry_at == kNcUnset)
        nc->rewind_retry_at = now + pause;
    if (now < nc->rewind_retry_at)
        return;
    KeelNode *leader = nullptr;
    foreach_ptr(KeelNode, p, nc->peers) {
        bool leads = p->online && p->state == LEADER_RW && p->leader_id == p->id;
        if (leads && p->host != nullptr && (leader == nullptr || p->term > leader->term))
            leader = p;
    }
    if (leader == nullptr)
        return;
    nc->rewind_retry_at = now + pause;
    NC_MSG(LOG, nc, "trying the failed rewind again: node %d leads read-write", leader->id);
    // A rewind that succeeds leaves nothing for the operator: the error
    // would otherwise hold the rewound node at its next start.
    KsNodeError none{};
    ks_set_node_error(none);
    schedule_automatic_rewind(nc, leader);
}

}  // namespace keel
