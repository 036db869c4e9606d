// crv_rp's shared memory: the flags that say when the role cache may be
// used, and the cache of each role's weights.
#pragma once

#include "rp_weights.hpp"

CRV_PG_BEGIN
#include "storage/spin.h"
CRV_PG_END

namespace crv::rp {

// Segment "crv_rp".  The three flags are set with test-and-set and read
// without the lock; mutex guards the hash and the resets of the flags.
struct crv_rp_shared_state {
    slock_t options_seen;  // a login found options row 1
    slock_t group_mode;    // a 1.1 login chose plans by group
    slock_t cache_valid;   // cached entries may be used
    slock_t mutex;
};
static_assert(sizeof(crv_rp_shared_state) == 4);

// Key of hash "crv_rp_hash": plans live in each database's own tables, so
// a role's plan is cached per database.
struct crv_rp_cache_key {
    Oid database_id;
    Oid role_id;
};

// Entry of hash "crv_rp_hash"; count 0: the role has no plan there.
struct crv_rp_cache_entry {
    crv_rp_cache_key key;
    crv_rp_weights weights;
};
static_assert(sizeof(crv_rp_cache_entry) == 24);

void rp_shmem_request();
void rp_shmem_startup();

// Flags.
bool rp_flag(const slock_t &flag);
void rp_set_options_seen();
void rp_set_group_mode();
void rp_mark_cache_invalid();
// Whether logins may answer from the cache.
bool rp_cache_usable();

// The role's cached plan in the current database.
bool rp_cache_find(Oid role, crv_rp_weights *weights);
// Taken before a login reads the plan tables, and given back to rp_cache_put.
uint64 rp_cache_generation();
// Adds the role in the current database (weights nullptr: no plan) unless it is there already, or an
// invalidation happened since read_at, or the cache is full.
void rp_cache_put(Oid role, const crv_rp_weights *weights, uint64 read_at);
void rp_cache_invalidate();
// crv_rp_invalidate_cache: now, and again when the calling transaction commits.
void rp_cache_invalidate_now_and_at_commit();

}  // namespace crv::rp
