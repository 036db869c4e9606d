// The node controller's upkeep of the slots it keeps for its peers: the
// leader watches them move as its followers confirm WAL; every other node
// moves its peers' slots up to the peers' own redo positions, so that WAL a
// peer may still need after a change of leader stays on this node.
#include "host/pg.hpp"

#include "basics/log.hpp"
#include "basics/measure.hpp"
#include "controller/internal.hpp"
#include "server/slots.hpp"

namespace keel {

void update_received_lsn(NodeController *nc) {
    foreach_ptr(KeelNode, p, nc->peers) {
        uint64 pos = keel_get_replication_slot_pos(p->id);
        if (pos == p->slot_lsn)
            continue;
        NC_LOG(NodeControllerDebug, nc, "lsn on node %d: %X/%X %X/%X (difference %X/%x),", p->id,
               KEEL_LSN(p->slot_lsn), KEEL_LSN(pos), KEEL_LSN(pos - p->slot_lsn));
        if (p->slot_lsn != 0 && pos > p->slot_lsn)
            p->lsn_deadline = nc_now() + nc->self->no_wal_on_follower;
        p->slot_lsn = pos;
    }
}

void nc_refresh_slot_positions(NodeController *nc) {
    foreach_ptr(KeelNode, p, nc->peers) p->slot_lsn = keel_get_replication_slot_pos(p->id);
}

void nc_advance_replication_slots(NodeController *nc) {
    measure_start("advance_replication_slots");
    bool leader = nc->self->leader_id == nc->self->id;
    uint64 lowest = 0;
    foreach_ptr(KeelNode, p, nc->peers) {
        uint64 pos = keel_get_replication_slot_pos(p->id);
        if (pos == 0)
            continue;
        if (p->redo_lsn == 0)
            continue;
        if (!leader && pos < p->redo_lsn)
            pgc_request_slot_advancement(p->id, p->redo_lsn);
        uint64 low = Min(pos, p->redo_lsn);
        if (lowest == 0 || low < lowest)
            lowest = low;
    }
    uint64 node0 = keel_get_replication_slot_pos(0);
    if (lowest != 0 && node0 != 0 && node0 < lowest)
        pgc_request_slot_advancement(0, lowest);
    measure_end("advance_replication_slots");
}

}  // namespace keel
