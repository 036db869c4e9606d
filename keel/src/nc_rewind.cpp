// A follower whose timeline diverged from its leader's cannot stream: it is
// rewound against the leader (keel.autorewind) or waits for an administrator.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "port/atomics.h"
CRV_PG_END

#include "keel_guc.hpp"
#include "keel_shmem.hpp"
#include "ks_state.hpp"
#include "nc_internal.hpp"
#include "pgc_restart.hpp"
#include "pgc_slots.hpp"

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
    pg_atomic_exchange_u32(&keel_shared->walreceiver_blocked, 1);
    keel_alter_primary_conninfo(leader->id, leader->host, leader->pg_port);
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
    pgc_request_restart_for_rewind();
    return true;
}

}  // namespace keel
