// Replication and backup state a session keeps between transactions: the
// replication origin it set up (pg_replication_origin_session_setup), whose
// id every later write of the session carries, so a subscriber that
// filters by origin drops them; the temporary replication slots it created,
// which only its end drops and which hold WAL and catalog_xmin until then;
// the backup it started (pg_backup_start), which only pg_backup_stop in the
// same session ends.  A direct login starts with none, so a session holding
// one stays with its client, and once its client leaves it is closed, never
// pooled.  Stock calls no hook when they change: they are looked at between
// transactions.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/xlog.h"
#include "miscadmin.h"
#include "replication/origin.h"
#include "replication/slot.h"
#include "storage/lwlock.h"
#include "storage/spin.h"
CRV_PG_END

#include "extension/dedicated/wd_host_session_internal.hpp"

namespace wd_host {

namespace {

// A temporary slot stays acquired by its session (active_pid) from its
// creation to the session's end, unless the session drops it.
int64_t internal__temporary_slots_held() {
    if (ReplicationSlotCtl == nullptr)
        return 0;
    int64_t held = 0;
    LWLockAcquire(ReplicationSlotControlLock, LW_SHARED);
    for (int i = 0; i < max_replication_slots; ++i) {
        ReplicationSlot *slot = &ReplicationSlotCtl->replication_slots[i];
        if (!slot->in_use)
            continue;
        SpinLockAcquire(&slot->mutex);
        bool ours = slot->active_pid == MyProcPid && slot->data.persistency == RS_TEMPORARY;
        SpinLockRelease(&slot->mutex);
        if (ours)
            ++held;
    }
    LWLockRelease(ReplicationSlotControlLock);
    return held;
}

}  // namespace

int64_t count_replication_state() {
    int64_t origin = replorigin_session_origin != InvalidRepOriginId ? 1 : 0;
    int64_t backup = get_backup_status() == SESSION_BACKUP_RUNNING ? 1 : 0;
    return origin + backup + internal__temporary_slots_held();
}

}  // namespace wd_host
