// crv_usage: creating, removing and counting into entries of the shared hash.
#include "usage.hpp"

CRV_PG_BEGIN
#include "access/parallel.h"
#include "miscadmin.h"
#include "utils/timestamp.h"
CRV_PG_END

namespace crv::usage {

// Caller holds the lock exclusively (or is the postmaster loading the file,
// when no other process runs).
UsageEntry *entry_alloc(const UsageKey *key, bool *full) {
    *full = false;
    auto *entry = static_cast<UsageEntry *>(hash_search(usage_hash, key, HASH_FIND, nullptr));
    if (entry != nullptr)
        return entry;
    if (hash_get_num_entries(usage_hash) >= usage_max) {
        *full = true;
        return nullptr;
    }
    bool found;
    entry = static_cast<UsageEntry *>(hash_search(usage_hash, key, HASH_ENTER_NULL, &found));
    if (entry == nullptr)
        return nullptr;
    if (!found) {
        entry->grants = 0;
        for (int i = 0; i < kAccessCount; i++) {
            entry->counters[i] = 0;
            entry->reset[i] = 0;
            entry->last[i] = 0;
        }
        SpinLockInit(&entry->mutex);
    }
    return entry;
}

void warn_table_full() {
    ereport(WARNING, (errcode(ERRCODE_CONFIG_FILE_ERROR),
                      errmsg("max number of crv_usage records exceeded")));
}

// Caller holds the lock exclusively.  A zero argument matches any value;
// kind is compared only together with a given object.
void entry_remove(Oid dbid, Oid userid, Oid objid, uint32 kind) {
    HASH_SEQ_STATUS status;
    hash_seq_init(&status, usage_hash);
    UsageEntry *entry;
    while ((entry = static_cast<UsageEntry *>(hash_seq_search(&status))) != nullptr) {
        if (dbid != InvalidOid && entry->key.dbid != dbid)
            continue;
        if (userid != InvalidOid && entry->key.userid != userid)
            continue;
        if (objid != InvalidOid && (entry->key.objid != objid || entry->key.kind != kind))
            continue;
        // Removing the element just returned keeps the scan valid.
        hash_search(usage_hash, &entry->key, HASH_REMOVE, nullptr);
    }
}

void crvu_store(Oid userid, Oid objid, uint32 kind, const UsageDelta &delta) {
    // A parallel worker runs the plan its leader already checked and counted.
    if (usage_state == nullptr || objid == InvalidOid || IsParallelWorker())
        return;

    UsageKey key;
    memset(&key, 0, sizeof(key));
    key.userid = userid != InvalidOid ? userid : GetUserId();
    key.dbid = MyDatabaseId;
    key.objid = objid;
    key.kind = kind;

    bool full = false;
    LWLockAcquire(usage_state->lock, LW_SHARED);
    auto *entry = static_cast<UsageEntry *>(hash_search(usage_hash, &key, HASH_FIND, nullptr));
    if (entry == nullptr) {
        LWLockRelease(usage_state->lock);
        LWLockAcquire(usage_state->lock, LW_EXCLUSIVE);
        entry = entry_alloc(&key, &full);
    }
    if (entry != nullptr) {
        TimestampTz now = GetCurrentTimestamp();
        volatile UsageEntry *e = entry;
        SpinLockAcquire(&e->mutex);
        e->grants += delta.grants;
        for (int i = 0; i < kAccessCount; i++) {
            e->counters[i] += delta.counts[i];
            if (delta.counts[i] != 0)
                e->last[i] = now;
        }
        SpinLockRelease(&e->mutex);
    }
    LWLockRelease(usage_state->lock);
    if (full)
        warn_table_full();
}

void require_shared_state() {
    if (usage_state == nullptr)
        ereport(ERROR, (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                        errmsg("crv_usage must be loaded via shared_preload_libraries")));
}

}  // namespace crv::usage
