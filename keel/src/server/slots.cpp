// The replication slots a node keeps for its peers ("keel_node_<id>") and the
// managed connection string its WAL receiver follows.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/xlog.h"
#include "access/xlogrecovery.h"
#include "replication/slot.h"
#include "replication/walsender.h"
#include "storage/lwlock.h"
#include "storage/spin.h"
#include "utils/memutils.h"
CRV_PG_END

#include "config/keel_conf.hpp"
#include "core/conninfo.hpp"
#include "basics/settings.hpp"
#include "basics/log.hpp"
#include "basics/measure.hpp"
#include "core/slot_plan.hpp"
#include "server/slots.hpp"

namespace keel {

namespace {

constexpr const char *kReplicationUser = "keel_replication_user";

void slot_name(int32 id, char *name, size_t size) { snprintf(name, size, "keel_node_%d", id); }

struct SlotFields {
    bool found;
    Oid database;
    ReplicationSlotPersistency persistency;
    XLogRecPtr restart_lsn;
    pid_t active_pid;
};

SlotFields read_slot(const char *name) {
    SlotFields f{};
    LWLockAcquire(ReplicationSlotControlLock, LW_SHARED);
    ReplicationSlot *slot = SearchNamedReplicationSlot(name, false);
    if (slot != nullptr) {
        SpinLockAcquire(&slot->mutex);
        f = {true, slot->data.database, slot->data.persistency, slot->data.restart_lsn,
             slot->active_pid};
        SpinLockRelease(&slot->mutex);
    }
    LWLockRelease(ReplicationSlotControlLock);
    return f;
}

// Physical, persistent and reserved; every condition is reported.
bool keel_replication_slot_valid(const char *name, const SlotFields &f) {
    bool valid = true;
    if (f.database != InvalidOid) {
        KEEL_MSG(WARNING, "Replication slot \"%s\" is not a physical slot", name);
        valid = false;
    }
    if (f.persistency != RS_PERSISTENT) {
        KEEL_MSG(WARNING, "Replication slot \"%s\" is not persistent", name);
        valid = false;
    }
    if (f.restart_lsn == InvalidXLogRecPtr) {
        elog(DEBUG1, "[Keel] Replication slot \"%s\" is not reserved", name);
        valid = false;
    }
    return valid;
}

// Runs a step on the server's slots; a step that fails is reported and the
// worker goes on (the next pass tries again).
template <typename Step>
void guarded_slot_step(Step step) {
    MemoryContext cxt = CurrentMemoryContext;
    PG_TRY();
    {
        step();
    }
    PG_CATCH();
    {
        MemoryContextSwitchTo(cxt);
        EmitErrorReport();
        FlushErrorState();
        // The worker holds no other lock here: what the failed step held is
        // given back, as the top-level error handling would.
        LWLockReleaseAll();
        if (MyReplicationSlot != nullptr)
            ReplicationSlotRelease();
    }
    PG_END_TRY();
}

}  // namespace

void keel_create_replication_slot(int32 id, bool exists_ok) {
    char name[64];
    slot_name(id, name, sizeof name);
    elog(DEBUG1, "[Keel] keel_create_replication_slot(%d) called", id);
    SlotFields f = read_slot(name);
    if (f.found) {
        if (!keel_replication_slot_valid(name, f) || !exists_ok)
            KEEL_MSG(WARNING,
                     "Can't create physical replication slot \"%s\", because slot with this name "
                     "already exists",
                     name);
        return;
    }
    guarded_slot_step([&] {
        ReplicationSlotCreate(name, false, RS_PERSISTENT, false, false, false);
        ReplicationSlotReserveWal();
        ReplicationSlotMarkDirty();
        ReplicationSlotSave();
        ReplicationSlotRelease();
    });
}

bool keel_drop_replication_slot(int32 id) {
    char name[64];
    slot_name(id, name, sizeof name);
    elog(DEBUG1, "[Keel] keel_drop_replication_slot(%d) called", id);
    if (MyReplicationSlot != nullptr)
        ReplicationSlotRelease();
    if (!read_slot(name).found)
        return true;
    // Not waiting: a WAL sender streaming through the slot would hold the
    // worker (and its heartbeats) for as long as it streams.
    guarded_slot_step([&] { ReplicationSlotDrop(name, true); });
    return !read_slot(name).found;
}

uint64 keel_get_replication_slot_pos(int32 id) {
    char name[64];
    slot_name(id, name, sizeof name);
    SlotFields f = read_slot(name);
    XLogRecPtr pos = f.found && f.database == InvalidOid && f.persistency == RS_PERSISTENT
                         ? f.restart_lsn
                         : InvalidXLogRecPtr;
    elog(DEBUG2, "[Keel] %s(%d) called, position is %X/%X", "keel_get_replication_slot_pos", id,
         KEEL_LSN(pos));
    return pos;
}

// Moves a physical slot forward the way the server's
// pg_replication_slot_advance does, without a database session: never past
// what this node has written (or replayed), never backwards.
void keel_advance_replication_slot(int32 id, uint64 lsn) {
    char name[64];
    slot_name(id, name, sizeof name);
    elog(DEBUG2, "[Keel] %s(%d, %X/%X) called", "keel_advance_replication_slot", id, KEEL_LSN(lsn));
    measure_start("check_repslot");
    SlotFields f = read_slot(name);
    measure_end("check_repslot");
    if (!f.found || f.database != InvalidOid || f.persistency != RS_PERSISTENT) {
        KEEL_MSG(WARNING, "no valid replication slot '%s' found", name);
        return;
    }
    // A slot held by a WAL sender is moved by the sender itself.
    if (f.restart_lsn >= lsn || f.active_pid != 0)
        return;
    measure_start("advance_repslot");
    guarded_slot_step([&] {
        ReplicationSlotAcquire(name, true);
        XLogRecPtr limit =
            RecoveryInProgress() ? GetXLogReplayRecPtr(nullptr) : GetFlushRecPtr(nullptr);
        XLogRecPtr moveto = Min(static_cast<XLogRecPtr>(lsn), limit);
        SpinLockAcquire(&MyReplicationSlot->mutex);
        bool forward = MyReplicationSlot->data.restart_lsn < moveto;
        if (forward)
            MyReplicationSlot->data.restart_lsn = moveto;
        SpinLockRelease(&MyReplicationSlot->mutex);
        if (forward) {
            ReplicationSlotMarkDirty();
            PhysicalWakeupLogicalWalSnd();
        }
        ReplicationSlotsComputeRequiredXmin(false);
        ReplicationSlotsComputeRequiredLSN();
        ReplicationSlotRelease();
    });
    measure_end("advance_repslot");
}

bool keel_is_wal_sender_active(int32 id) {
    char name[64];
    slot_name(id, name, sizeof name);
    elog(DEBUG1, "[Keel] keel_is_wal_sender_active(node_id=%d) called", id);
    SlotFields f = read_slot(name);
    if (!f.found) {
        elog(DEBUG1,
             "[Keel] trying to detect is walsender alive for node %d but replication slot %s "
             "does not exist",
             id, name);
        return false;
    }
    return f.active_pid != 0;
}

// Every value is quoted as libpq reads it, so a host name cannot add
// options of its own.
char *keel_build_primary_conninfo(const char *host, int32 port) {
    char own_slot[64], port_text[16];
    slot_name(keel_id, own_slot, sizeof own_slot);
    snprintf(port_text, sizeof port_text, "%d", port);
    char *buf = static_cast<char *>(palloc0(kKeelTextSize));
    if (!keel_conninfo_append(buf, kKeelTextSize, "user", kReplicationUser) ||
        !keel_conninfo_append(buf, kKeelTextSize, "host", host) ||
        !keel_conninfo_append(buf, kKeelTextSize, "port", port_text) ||
        !keel_conninfo_append(buf, kKeelTextSize, "application_name", own_slot))
        KEEL_MSG(ERROR, "the connection string for host \"%s\" is too long", host);
    return buf;
}

void keel_alter_primary_conninfo(int32 node_id, const char *host, int32 port) {
    elog(DEBUG1, "[Keel] %s(%d, \"%s\", %d) called", "keel_alter_primary_conninfo", node_id, host,
         port);
    char *conninfo = keel_build_primary_conninfo(host, port);
    // Storing it saves keel.conf, rewrites the include file and reloads.
    kc_set_primary_conninfo(conninfo);
    pfree(conninfo);
}

void keel_reset_primary_conninfo() {
    elog(DEBUG1, "[Keel] %s() called", "keel_reset_primary_conninfo");
    kc_set_primary_conninfo("");
}

}  // namespace keel
