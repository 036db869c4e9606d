// The changes of role and database defaults of prepared transactions, kept
// by transaction name in shared memory: the session that commits one is
// seldom the one that prepared it.  The table has a place for each prepared
// transaction the server can hold (max_prepared_transactions); were it full
// all the same, no change is lost: every later COMMIT PREPARED then counts
// as a change of every role's defaults.  The table starts empty at a server
// start; a prepared transaction kept over a restart is not counted.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/twophase.h"
#include "access/xact.h"
#include "storage/ipc.h"
#include "storage/lwlock.h"
#include "storage/shmem.h"
#include "storage/spin.h"
CRV_PG_END

#include <string.h>

#include "extension/wd_defaults_prepared.hpp"

namespace {

constexpr const char *k_segment = "wendrel defaults of prepared transactions";

struct prepared_entry {
    bool used;
    char gid[GIDSIZE];
    wd_defaults_pending changes;
};

struct prepared_table {
    slock_t lock;
    bool overflowed;  // a change found no entry
    int count;        // entries, which follow the table's head
};

prepared_table *g_table = nullptr;

Size internal__size() {
    return add_size(MAXALIGN(sizeof(prepared_table)),
                    mul_size(sizeof(prepared_entry), static_cast<Size>(max_prepared_xacts)));
}

prepared_entry *internal__entries() {
    return reinterpret_cast<prepared_entry *>(reinterpret_cast<char *>(g_table) +
                                              MAXALIGN(sizeof(prepared_table)));
}

}  // namespace

void wd_defaults_prepared_shmem_request() { RequestAddinShmemSpace(internal__size()); }

void wd_defaults_prepared_shmem_startup() {
    LWLockAcquire(AddinShmemInitLock, LW_EXCLUSIVE);
    bool found = false;
    g_table = static_cast<prepared_table *>(ShmemInitStruct(k_segment, internal__size(), &found));
    if (!found) {
        memset(g_table, 0, internal__size());
        g_table->count = max_prepared_xacts;
        SpinLockInit(&g_table->lock);
    }
    LWLockRelease(AddinShmemInitLock);
}

void wd_defaults_prepared_keep(const char *gid, const wd_defaults_pending *changes) {
    if (!g_table)
        return;
    SpinLockAcquire(&g_table->lock);
    prepared_entry *free_entry = nullptr;
    for (int i = 0; i < g_table->count; ++i) {
        if (!internal__entries()[i].used) {
            free_entry = &internal__entries()[i];
            break;
        }
    }
    if (free_entry) {
        free_entry->used = true;
        strlcpy(free_entry->gid, gid, sizeof free_entry->gid);
        free_entry->changes = *changes;
    } else {
        g_table->overflowed = true;
    }
    SpinLockRelease(&g_table->lock);
}

void wd_defaults_prepared_take(const char *gid, wd_defaults_pending *into) {
    if (!g_table)
        return;
    wd_defaults_pending kept = {};
    SpinLockAcquire(&g_table->lock);
    kept.all = kept.any = g_table->overflowed;
    for (int i = 0; i < g_table->count; ++i) {
        prepared_entry &entry = internal__entries()[i];
        if (entry.used && strcmp(entry.gid, gid) == 0) {
            kept = entry.changes;
            kept.all = kept.all || g_table->overflowed;
            entry.used = false;
            break;
        }
    }
    SpinLockRelease(&g_table->lock);
    wd_defaults_pending_merge(into, &kept);
}
