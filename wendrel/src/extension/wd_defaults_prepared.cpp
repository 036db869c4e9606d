// The changes of role and database defaults of prepared transactions, kept
// by transaction name in shared memory: the session that commits one is
// seldom the one that prepared it.  When the table is full, a change is
// not lost: every later COMMIT PREPARED then counts as a change of every
// role's defaults.  The table starts empty at a server start; a prepared
// transaction kept over a restart is not counted.
#include "host/pg.hpp"

CRV_PG_BEGIN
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
constexpr int k_entries = 16;

struct prepared_entry {
    bool used;
    char gid[GIDSIZE];
    wd_defaults_pending changes;
};

struct prepared_table {
    slock_t lock;
    bool overflowed;  // a change found no entry
    prepared_entry entries[k_entries];
};

prepared_table *g_table = nullptr;

}  // namespace

void wd_defaults_prepared_shmem_request() { RequestAddinShmemSpace(sizeof(prepared_table)); }

void wd_defaults_prepared_shmem_startup() {
    LWLockAcquire(AddinShmemInitLock, LW_EXCLUSIVE);
    bool found = false;
    g_table =
        static_cast<prepared_table *>(ShmemInitStruct(k_segment, sizeof(prepared_table), &found));
    if (!found) {
        memset(g_table, 0, sizeof *g_table);
        SpinLockInit(&g_table->lock);
    }
    LWLockRelease(AddinShmemInitLock);
}

void wd_defaults_prepared_keep(const char *gid, const wd_defaults_pending *changes) {
    if (!g_table)
        return;
    SpinLockAcquire(&g_table->lock);
    prepared_entry *free_entry = nullptr;
    for (prepared_entry &entry : g_table->entries) {
        if (!entry.used) {
            free_entry = &entry;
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
    for (prepared_entry &entry : g_table->entries) {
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
