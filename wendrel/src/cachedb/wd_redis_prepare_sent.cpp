// Sent-statement set of a CacheDB SQL session.
#include "cachedb/wd_redis_prepare_sent.hpp"

#include "collections/wd_simplehash.hpp"
#include "hash/wd_murmur.hpp"
#include "object/wd_i_object.hpp"

namespace {

// Keeps a hash table of statement ids: a missing entry means no request has the id in hand, sent 0
// means one is preparing it, and sent 1 means its Parse is queued. Claim inserts the entry, settle
// marks or deletes it, and forget deletes only a sent one, each changing the table under the
// exclusive lock. The condition variable wakes claimers blocked on an unsettled id.
struct internal__traits {
    using element = wd_redis_prepare_sent_entry;
    using key = uint64_t;
    static uint32_t hash(uint64_t id) { return (uint32_t)wd_redis_prepare_sent_hash(id); }
    static bool equal(uint64_t a, uint64_t b) { return a == b; }
    static constexpr const char *prefix = "wd_redis_prepare_sent";
};

using internal__set = wd_simplehash<internal__traits>;

// 2048 slots, growing at 1843 entries (0.9 full).
constexpr uint32_t k_initial_fill = 1843;

internal__set::table *table_of(wd_redis_prepare_sent *set) {
    return static_cast<internal__set::table *>(set->table);
}

}  // namespace

uint64_t wd_redis_prepare_sent_hash(uint64_t id) { return wd_splitmix64_mix(id); }

void wd_redis_prepare_sent_init(wd_redis_prepare_sent *set) {
    set->table = internal__set::create(k_initial_fill, nullptr);
    set->mutex.wdmx_futex.store(0);
    set->changed.word.store(0);
}

void wd_redis_prepare_sent_deinit(wd_redis_prepare_sent *set) {
    if (set->table != nullptr)
        internal__set::destroy(table_of(set));
    set->table = nullptr;
}

int wd_redis_prepare_sent_claim(wd_redis_prepare_sent *set, uint64_t id, bool *preparer) {
    *preparer = false;
    for (;;) {
        // Shared: most requests find their id sent long ago.
        wd_mutex_lock_sh(&set->mutex);
        for (;;) {
            // Looked up again after each wake, since the entry may have been deleted or moved
            // while the wait had the lock released.
            wd_redis_prepare_sent_entry *entry = internal__set::lookup(table_of(set), id);
            if (entry == nullptr)
                break;
            if (entry->sent) {
                wd_mutex_unlock_sh(&set->mutex);
                return 0;
            }
            // Another request is preparing it: wait for its outcome.
            if (wd_condvar_wait_mutex(&set->changed, &set->mutex, false, 0) != 0) {
                wd_mutex_unlock_sh(&set->mutex);
                return WD_OBJECT_CANCELED;
            }
        }
        wd_mutex_unlock_sh(&set->mutex);

        // The shared lock is gone before this one is held, so another request may insert the id in
        // between; found tells who came first.
        wd_mutex_lock_ex(&set->mutex);
        bool found = false;
        wd_redis_prepare_sent_entry *entry = internal__set::insert(table_of(set), id, &found);
        bool sent = found && entry->sent;
        if (!found)
            entry->sent = 0;
        wd_mutex_unlock_ex(&set->mutex);
        if (!found) {
            *preparer = true;
            // The entry now stands at sent 0, so the caller must call settle with either outcome,
            // or later claimers of the id keep waiting.
            return 0;
        }
        if (sent)
            return 0;
        // Someone else became the preparer between the two locks: wait again.
    }
}

void wd_redis_prepare_sent_settle(wd_redis_prepare_sent *set, uint64_t id, bool queued) {
    wd_mutex_lock_ex(&set->mutex);
    if (queued) {
        wd_redis_prepare_sent_entry *entry = internal__set::lookup(table_of(set), id);
        wd_assert(entry != nullptr && !entry->sent);
        entry->sent = 1;
    } else {
        // With the entry gone, the first waiter to insert it again becomes the next preparer.
        internal__set::delete_key(table_of(set), id);
    }
    wd_mutex_unlock_ex(&set->mutex);
    // One condition variable serves all ids, so everyone is woken and each claimer checks its own
    // id again.
    wd_condvar_notify(&set->changed, WD_FUTEX_WAKE_ALL);
}

bool wd_redis_prepare_sent_forget(wd_redis_prepare_sent *set, uint64_t id) {
    wd_mutex_lock_ex(&set->mutex);
    wd_redis_prepare_sent_entry *entry = internal__set::lookup(table_of(set), id);
    // An unsent entry still belongs to its preparer, whose settle asserts that it exists.
    bool sent = entry != nullptr && entry->sent;
    if (sent)
        internal__set::delete_key(table_of(set), id);
    wd_mutex_unlock_ex(&set->mutex);
    return sent;
}
