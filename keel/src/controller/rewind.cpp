// A follower whose timeline diverged from its leader's cannot stream: it is
// rewound against the leader (keel.autorewind) or waits for an administrator.
#include "host/pg.hpp"

#include "basics/settings.hpp"
#include "basics/shmem.hpp"
#include "config/keel_state.hpp"
#include "controller/internal.hpp"
#include "server/restart.hpp"
#include "server/slots.hpp"

namespace keel {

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
    ks_set_rewind_state(kRewindScheduled);
    ks_save();
    NC_MSG(LOG, nc, "autorewind scheduled against node %d", leader->id);
    char *source = keel_build_primary_conninfo(leader->host, leader->pg_port);
    pgc_request_restart_for_rewind(source);
    pfree(source);
    return true;
}

}  // namespace keel
