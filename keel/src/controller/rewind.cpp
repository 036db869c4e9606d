// A follower whose timeline diverged from its leader's cannot stream: it is
// rewound against the leader (keel.autorewind) or waits for an administrator.
#include "host/pg.hpp"

#include "basics/settings.hpp"
#include "basics/shmem.hpp"
#include "config/keel_state.hpp"
#include "controller/internal.hpp"
#include "core/rewind_end.hpp"
#include "server/restart.hpp"
#include "server/slots.hpp"
#include "server/write_fence.hpp"

namespace keel {

namespace {

// Whether the pause before another try at a failed rewind is over: it
// runs from the first time this worker wanted one, and from each try.
bool retry_pause_over(NodeController *nc) {
    NcTime now = nc_now();
    if (nc->rewind_retry_at == kNcUnset)
        nc->rewind_retry_at = now + nc_rewind_retry_pause(keel_loss_time_ms(
                                        nc->self->hb_send_period, nc->self->hb_max_lost));
    return now >= nc->rewind_retry_at;
}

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
    // The rewind before this start failed and changed nothing: tried again
    // from this leader once the pause is over, as from NODE_ERROR.
    if (pgc_rewind_failed_unchanged() && !retry_pause_over(nc))
        return true;
    schedule_automatic_rewind(nc, leader);
    return true;
}

// A rewind that may have written before it failed (its source went away or
// refused it mid-run) holds the node in NODE_ERROR: it is tried again from
// whichever node leads read-write once the retry pause is over.
void nc_retry_failed_rewind(NodeController *nc) {
    if (!keel_autorewind || ks_get_rewind_state() != kRewindFailed || pgc_restart_pending())
        return;
    if (!retry_pause_over(nc))
        return;
    KeelNode *leader = nullptr;
    foreach_ptr(KeelNode, p, nc->peers) {
        bool leads = p->online && p->state == LEADER_RW && p->leader_id == p->id;
        if (leads && p->host != nullptr && (leader == nullptr || p->term > leader->term))
            leader = p;
    }
    if (leader == nullptr)
        return;
    nc->rewind_retry_at = kNcUnset;
    NC_MSG(LOG, nc, "trying the failed rewind again: node %d leads read-write", leader->id);
    // The error stays until the rewind succeeds (the verdict clears it): a
    // try that fails before it writes must not put a node whose data
    // directory an earlier run may have changed back in service.
    schedule_automatic_rewind(nc, leader);
}

}  // namespace keel
