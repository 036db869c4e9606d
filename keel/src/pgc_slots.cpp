// The replication slots a node keeps for its peers ("keel_node_<id>") and the
// managed connection string its WAL receiver follows.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "replication/slot.h"
#include "storage/lwlock.h"
#include "storage/spin.h"
#include "utils/memutils.h"
CRV_PG_END

#include "kc_config.hpp"
#include "keel_conninfo.hpp"
#include "keel_guc.hpp"
#include "keel_log.hpp"
#include "pgc_slots.hpp"

namespace keel {

namespace {

constexpr const char *kReplicationUser = "keel_replication_user";

void slot_name(int32 id, char *name, size_t size) { snprintf(name, size, "keel_node_%d", id); }

}  // namespace

// The slot is created without reserving WAL: it holds WAL only once the
// peer's WAL receiver has streamed through it, so slots of peers that stream
// from another node retain nothing on this one.
void keel_create_replication_slot(int32 id, bool exists_ok) {
    char name[64];
    slot_name(id, name, sizeof name);
    elog(DEBUG1, "[Keel] keel_create_replication_slot(%d) called", id);
    LWLockAcquire(ReplicationSlotControlLock, LW_SHARED);
    ReplicationSlot *slot = SearchNamedReplicationSlot(name, false);
    bool usable = false;
    if (slot != nullptr) {
        SpinLockAcquire(&slot->mutex);
        usable = slot->data.database == InvalidOid && slot->data.persistency == RS_PERSISTENT;
        SpinLockRelease(&slot->mutex);
    }
    LWLockRelease(ReplicationSlotControlLock);
    if (slot != nullptr) {
        if (!usable || !exists_ok)
            KEEL_MSG(WARNING,
                     "Can't create physical replication slot \"%s\", because slot with this name "
                     "already exists",
                     name);
        return;
    }
    MemoryContext cxt = CurrentMemoryContext;
    PG_TRY();
    {
        ReplicationSlotCreate(name, false, RS_PERSISTENT, false, false, false);
        ReplicationSlotMarkDirty();
        ReplicationSlotSave();
        ReplicationSlotRelease();
    }
    PG_CATCH();
    {
        // A slot that cannot be made leaves the peer unable to stream from
        // this node; the worker goes on.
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

void keel_drop_replication_slot(int32 id) {
    char name[64];
    slot_name(id, name, sizeof name);
    elog(DEBUG1, "[Keel] %s(%d) called", "keel_drop_replication_slot", id);
    if (SearchNamedReplicationSlot(name, true) == nullptr)
        return;
    MemoryContext cxt = CurrentMemoryContext;
    PG_TRY();
    {
        ReplicationSlotDrop(name, true);
    }
    PG_CATCH();
    {
        // A slot that stays only holds WAL; the removal goes on.
        MemoryContextSwitchTo(cxt);
        EmitErrorReport();
        FlushErrorState();
        LWLockReleaseAll();
        if (MyReplicationSlot != nullptr)
            ReplicationSlotRelease();
    }
    PG_END_TRY();
}

bool keel_replication_slot_active(int32 id) {
    char name[64];
    slot_name(id, name, sizeof name);
    LWLockAcquire(ReplicationSlotControlLock, LW_SHARED);
    ReplicationSlot *slot = SearchNamedReplicationSlot(name, false);
    bool active = false;
    if (slot != nullptr) {
        SpinLockAcquire(&slot->mutex);
        active = slot->active_pid != 0;
        SpinLockRelease(&slot->mutex);
    }
    LWLockRelease(ReplicationSlotControlLock);
    return active;
}

void keel_reset_primary_conninfo() {
    elog(DEBUG1, "[Keel] %s() called", "keel_reset_primary_conninfo");
    kc_set_primary_conninfo("");
}

}  // namespace keel
