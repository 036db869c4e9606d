// The postgres controller's two slot lists: what the node controller wants
// (desired) and what exists on this node (current), reconciled once per
// worker pass.
#include "host/pg.hpp"

#include "basics/log.hpp"
#include "core/slot_plan.hpp"
#include "server/slots.hpp"

namespace keel {

namespace {

// Both lists are plain process memory, not shared memory, so a request counts only if made in the
// process that runs pgc_process_slots().
PgcSlotList current_slots;
PgcSlotList desired_slots;

// The server side of reconciliation, with its log lines.
struct ServerSlotOps final : PgcSlotOps {
    // A server error while creating is caught and logged further down, so a normal return does not
    // prove that the slot exists.
    void create(int32_t id, bool exists_ok) override {
        keel_create_replication_slot(id, exists_ok);
    }
    // True also when there was no slot; false means it still exists, for instance because a WAL
    // sender holds it.
    bool drop(int32_t id) override { return keel_drop_replication_slot(id); }
    // 0 stands for a slot that is missing, not physical, not persistent or not reserved.
    uint64_t position(int32_t id) override { return keel_get_replication_slot_pos(id); }
    // May stop short of lsn: with the slot at 0/2000, lsn 0/5000 and WAL flushed to 0/3000, it
    // ends at 0/3000.
    void advance(int32_t id, uint64_t lsn) override { keel_advance_replication_slot(id, lsn); }
    void creating(int32_t id) override { elog(DEBUG2, "[Keel] creating slot keel_node_%d", id); }
    void created(int32_t id) override { elog(DEBUG1, "[Keel] created slot keel_node_%d", id); }
    void dropping(int32_t id) override { elog(DEBUG2, "[Keel] dropping slot keel_node_%d", id); }
    void dropped(int32_t id) override { elog(DEBUG1, "[Keel] dropped slot keel_node_%d", id); }
    void recreating(int32_t id) override {
        elog(DEBUG2, "[Keel] re-creating slot keel_node_%d", id);
    }
    void recreated(int32_t id) override { elog(DEBUG1, "[Keel] re-created slot keel_node_%d", id); }
    void advancing(int32_t id) override { elog(DEBUG2, "[Keel] advancing keel_node_%d", id); }
    void advanced(int32_t id, uint64_t lsn) override {
        elog(DEBUG1, "[Keel] advanced slot keel_node_%d: %X/%X", id, KEEL_LSN(lsn));
    }
};

}  // namespace

void pgc_request_slot_creation(int32 id, uint32 flags) {
    if (!desired_slots.add_or_reset(id, flags))
        KEEL_MSG(WARNING, "no room for slot keel_node_%d in the slot list", id);
    elog(DEBUG1, "[Keel] requested creation of slot keel_node_%d", id);
}

// The entry is only marked, and an id that is not in the list is ignored.
void pgc_request_slot_removal(int32 id) {
    if (PgcSlotEntry *e = desired_slots.find(id))
        e->dropped = true;
    elog(DEBUG1, "[Keel] requested removal of slot keel_node_%d", id);
}

// The last request wins, even with a lower lsn; keel_advance_replication_slot() is what keeps the
// slot from moving backwards.
void pgc_request_slot_advancement(int32 id, uint64 lsn) {
    if (PgcSlotEntry *e = desired_slots.find(id))
        e->restart_lsn = lsn;
    elog(DEBUG1, "[Keel] requested advancement of slot keel_node_%d", id);
}

void pgc_process_slots() {
    ServerSlotOps ops;
    pgc_reconcile_slots(current_slots, desired_slots, ops);
}

}  // namespace keel
