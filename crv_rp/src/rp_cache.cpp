// The shared role cache and its flags (see rp_cache.hpp).  The spin lock is
// held for one hash operation or reset only; nothing that can raise an error
// runs under it.
#include "rp_cache.hpp"

#include "host/crv_rp_session.hpp"

CRV_PG_BEGIN
#include "port/atomics.h"
#include "storage/ipc.h"
#include "storage/lwlock.h"
#include "storage/shmem.h"
#include "access/xact.h"
#include "miscadmin.h"
#include "utils/hsearch.h"
CRV_PG_END

namespace crv::rp {

namespace {

constexpr long kCacheEntries = 100;

crv_rp_shared_state *state = nullptr;
HTAB *cache = nullptr;
// Bumped by every invalidation; a login only caches what it read when no
// invalidation happened since it began reading.
pg_atomic_uint64 *generation = nullptr;
bool invalidate_at_commit = false;

Size state_size() {
    return MAXALIGN(add_size(sizeof(crv_rp_shared_state),
                             hash_estimate_size(kCacheEntries, sizeof(crv_rp_cache_entry))));
}

void test_and_set(slock_t *flag) { (void)TAS(flag); }

}  // namespace

void rp_shmem_request() {
    RequestAddinShmemSpace(add_size(add_size(state_size(), MAXALIGN(sizeof(pg_atomic_uint64))),
                                    crv::host::backend_config_shmem_size()));
}

void rp_shmem_startup() {
    LWLockAcquire(AddinShmemInitLock, LW_EXCLUSIVE);
    bool found;
    state = static_cast<crv_rp_shared_state *>(
        ShmemInitStruct("crv_rp", sizeof(crv_rp_shared_state), &found));
    if (!found) {
        memset(state, 0, sizeof(*state));
        SpinLockInit(&state->mutex);
        test_and_set(&state->cache_valid);
    }
    generation = static_cast<pg_atomic_uint64 *>(
        ShmemInitStruct("crv_rp_generation", sizeof(pg_atomic_uint64), &found));
    if (!found)
        pg_atomic_init_u64(generation, 0);
    HASHCTL info{};
    info.keysize = sizeof(crv_rp_cache_key);
    info.entrysize = sizeof(crv_rp_cache_entry);
    cache =
        ShmemInitHash("crv_rp_hash", kCacheEntries, kCacheEntries, &info, HASH_ELEM | HASH_BLOBS);
    crv::host::backend_config_shmem_init();
    LWLockRelease(AddinShmemInitLock);
}

bool rp_flag(const slock_t &flag) { return *static_cast<const volatile slock_t *>(&flag) != 0; }

void rp_set_options_seen() { test_and_set(&state->options_seen); }
void rp_set_group_mode() { test_and_set(&state->group_mode); }

void rp_mark_cache_invalid() {
    SpinLockAcquire(&state->mutex);
    state->cache_valid = 0;
    SpinLockRelease(&state->mutex);
}

bool rp_cache_usable() {
    return rp_flag(state->options_seen) && rp_flag(state->group_mode) &&
           rp_flag(state->cache_valid);
}

bool rp_cache_find(Oid role, crv_rp_weights *weights) {
    crv_rp_cache_key key{MyDatabaseId, role};
    SpinLockAcquire(&state->mutex);
    auto *entry = static_cast<crv_rp_cache_entry *>(hash_search(cache, &key, HASH_FIND, nullptr));
    if (entry != nullptr)
        *weights = entry->weights;
    SpinLockRelease(&state->mutex);
    return entry != nullptr;
}

uint64 rp_cache_generation() { return pg_atomic_read_u64(generation); }

void rp_cache_put(Oid role, const crv_rp_weights *weights, uint64 read_at) {
    bool found = false;
    crv_rp_cache_entry *entry = nullptr;
    crv_rp_cache_key key{MyDatabaseId, role};
    SpinLockAcquire(&state->mutex);
    // What was read before an invalidation may be what it invalidated.
    if (pg_atomic_read_u64(generation) == read_at) {
        // HASH_ENTER would raise out of shared memory with the spin lock held.
        entry =
            static_cast<crv_rp_cache_entry *>(hash_search(cache, &key, HASH_ENTER_NULL, &found));
        if (entry != nullptr && !found)
            entry->weights = weights != nullptr ? *weights : crv_rp_weights{};
    }
    SpinLockRelease(&state->mutex);
    // A full cache only costs the next login of this role a table read.
    if (entry == nullptr)
        elog(DEBUG1, "crv_rp: role %u not cached", role);
}

void rp_cache_invalidate() {
    SpinLockAcquire(&state->mutex);
    pg_atomic_fetch_add_u64(generation, 1);
    state->options_seen = 0;
    state->group_mode = 0;
    test_and_set(&state->cache_valid);
    HASH_SEQ_STATUS status;
    hash_seq_init(&status, cache);
    crv_rp_cache_entry *entry;
    bool corrupted = false;
    while ((entry = static_cast<crv_rp_cache_entry *>(hash_seq_search(&status))) != nullptr) {
        if (hash_search(cache, &entry->key, HASH_REMOVE, nullptr) == nullptr)
            corrupted = true;
    }
    SpinLockRelease(&state->mutex);
    if (corrupted)
        elog(PANIC, "crv_rp_hash table corrupted");
}

namespace {

void invalidate_when_committed(XactEvent event, void *) {
    if (!invalidate_at_commit)
        return;
    if (event == XACT_EVENT_COMMIT || event == XACT_EVENT_PARALLEL_COMMIT) {
        invalidate_at_commit = false;
        rp_cache_invalidate();
    } else if (event == XACT_EVENT_ABORT || event == XACT_EVENT_PARALLEL_ABORT) {
        invalidate_at_commit = false;
    }
}

}  // namespace

void rp_cache_invalidate_now_and_at_commit() {
    static bool registered = false;
    rp_cache_invalidate();
    if (!registered) {
        RegisterXactCallback(invalidate_when_committed, nullptr);
        registered = true;
    }
    // Plan changes made in this transaction become visible at its commit: a
    // login that reads the tables before then must not keep the old plan.
    invalidate_at_commit = true;
}

}  // namespace crv::rp
