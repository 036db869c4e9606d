// The cache object: creation, clones, look-ups and changes with their
// memory accounting.
#include "cachedb/wd_rc_cache.hpp"

#include <string.h>

#include <atomic>

#include "memory/wd_allocator.hpp"
#include "utils/wd_assert.hpp"

// Stays 0 until wd_rc_register_types fills it in, which must happen before the first cache is
// made: the header is stamped with this id and the asserts compare against it.
uint16_t wd_rc_cache_typeid = 0;

namespace {

class internal__cache_type final : public wd_ro_type_desc {
public:
    constexpr internal__cache_type() : wd_ro_type_desc("wd_rc_cache") {}
    // Drops only this cache's references: the tick is shared with its clones and lives on until
    // the last of them goes.
    void destruct(wd_ro_hdr *object) const override {
        auto *cache = reinterpret_cast<wd_rc_cache *>(object);
        wd_ro_release(&cache->table->hdr);
        wd_ro_release(&cache->tick->hdr);
        wd_free(cache);
    }
    // Must hand over the same two references that destruct releases; the visitor gets the address
    // of each field, not a copy of the pointer.
    void traverse(wd_ro_hdr *object, wd_ro_visitor visitor, void *argument) const override {
        auto *cache = reinterpret_cast<wd_rc_cache *>(object);
        visitor(reinterpret_cast<wd_ro_hdr **>(&cache->table), argument);
        visitor(reinterpret_cast<wd_ro_hdr **>(&cache->tick), argument);
    }
};

const internal__cache_type k_cache_type;

void internal__check(const wd_rc_cache *cache) {
    wd_assert(wd_ro_is(&cache->hdr, wd_rc_cache_typeid));
}

wd_rh_key internal__rh_key(const wd_rc_key *key) { return {RHK_PTR, key}; }

// Looks up without touching, so that set and del do not count as a use of the row. A miss is null
// with an OK status, so callers check the status to tell it from a failure. A value found carries
// a reference that the caller must release.
wd_rc_value *internal__find_untouched(wd_rc_cache *cache, const wd_rc_key *key, int *status) {
    wd_rh_key rh_key = internal__rh_key(key);
    wd_ro_hdr *entry = nullptr;
    *status = wd_rh_hashtbl_find(cache->table, &rh_key, &entry);
    wd_assert(entry == nullptr || wd_ro_is(entry, wd_rc_value_typeid));
    return reinterpret_cast<wd_rc_value *>(entry);
}

// Takes over the caller's references to table and tick only on success; on null the caller still
// owns both. The zeroed block starts memory, cursor and visits at 0.
wd_rc_cache *internal__alloc(wd_rh_hashtbl *table, wd_string *tick, uint64_t limit) {
    auto *cache = static_cast<wd_rc_cache *>(wd_calloc(sizeof(wd_rc_cache)));
    if (cache == nullptr)
        return nullptr;
    wd_ro_init_hdr_impl(&cache->hdr, wd_rc_cache_typeid);
    cache->table = table;
    cache->tick = tick;
    cache->limit = limit;
    return cache;
}

}  // namespace

void wd_rc_register_types() {
    wd_rc_value_register_types();
    wd_ro_register_type(&k_cache_type, &wd_rc_cache_typeid);
}

// Atomic because all clones share these four bytes: eviction on the working cache advances them
// while clients read them through a published clone.
uint32_t wd_rc_cache_tick(wd_rc_cache *cache) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(cache->tick->bytes())).load();
}

int wd_rc_cache_new(uint64_t limit, wd_rc_cache **cache) {
    wd_ro_hdr *hasher = wd_rc_hasher_new();
    if (hasher == nullptr)
        return WD_OBJECT_NO_MEMORY;
    wd_rh_hashtbl *table = nullptr;
    int status = wd_rh_hashtbl_new(hasher, &table);
    wd_ro_release(hasher);  // the table holds its own reference
    if (status != WD_OBJECT_OK)
        return status;
    uint32_t first_tick = 1;
    wd_string *tick = wd_string_new_copy(&first_tick, sizeof(first_tick));
    wd_rc_cache *out = tick != nullptr ? internal__alloc(table, tick, limit) : nullptr;
    if (out == nullptr) {
        wd_ro_release(tick ? &tick->hdr : nullptr);
        wd_ro_release(&table->hdr);
        return WD_OBJECT_NO_MEMORY;
    }
    *cache = out;
    return WD_OBJECT_OK;
}

int wd_rc_cache_clone(wd_rc_cache *cache, wd_rc_cache **clone) {
    internal__check(cache);
    wd_rh_hashtbl *table = wd_rh_hashtbl_clone(cache->table);
    if (table == nullptr)
        return WD_OBJECT_NO_MEMORY;
    // The clone starts with its own eviction cursor and visit count at 0; only the limit, the tick
    // and, below, the memory sum carry over.
    wd_rc_cache *out = internal__alloc(table, cache->tick, cache->limit);
    if (out == nullptr) {
        wd_ro_release(&table->hdr);
        return WD_OBJECT_NO_MEMORY;
    }
    // Taken only once the clone exists, so the failure path above has just the table to release.
    wd_ro_addref(&cache->tick->hdr);
    out->memory = cache->memory;
    *clone = out;
    return WD_OBJECT_OK;
}

void wd_rc_cache_mark_shared(wd_rc_cache *cache) {
    internal__check(cache);
    cache->table->frozen = 1;
}

uint64_t wd_rc_cache_count(wd_rc_cache *cache) {
    internal__check(cache);
    return wd_rh_hashtbl_count(cache->table);
}

uint64_t wd_rc_cache_memory(wd_rc_cache *cache) {
    internal__check(cache);
    return cache->memory;
}

int wd_rc_cache_find(wd_rc_cache *cache, const wd_rc_key *key, wd_rc_value **value) {
    internal__check(cache);
    int status = WD_OBJECT_OK;
    *value = internal__find_untouched(cache, key, &status);
    // The access word keeps 16 bits of the tick, so tick 65537 is recorded as 1; eviction compares
    // with the same truncation. The touch changes the value, not the table, which is why it works
    // on a frozen cache.
    if (*value != nullptr)
        wd_rc_value_touch(*value, static_cast<uint16_t>(wd_rc_cache_tick(cache)));
    return status;
}

// Builds a new value and swaps it in rather than changing the old one, which published clones may
// still be reading. The old value's reference from the look-up must be dropped on each way out.
int wd_rc_cache_set(wd_rc_cache *cache, const wd_rc_key *key, const void *body,
                    size_t body_length) {
    internal__check(cache);
    int status = WD_OBJECT_OK;
    wd_rc_value *old = internal__find_untouched(cache, key, &status);
    if (status != WD_OBJECT_OK)
        return status;
    wd_rc_value *value = nullptr;
    status = wd_rc_value_new(key, body, body_length, &value);
    if (status != WD_OBJECT_OK) {
        wd_ro_release(old ? &old->hdr : nullptr);
        return status;
    }
    // A replaced row keeps its history; a cached "no such row" has none.
    if (old != nullptr && wd_rc_value_body(old).length > 0)
        value->access = wd_rc_value_load_access(old);
    // Comes after the history is copied, since that assignment overwrites the whole access word,
    // frequency and tick alike.
    wd_rc_value_touch(value, static_cast<uint16_t>(wd_rc_cache_tick(cache)));
    status = old != nullptr ? wd_rh_hashtbl_replace(cache->table, &old->hdr, &value->hdr)
                            : wd_rh_hashtbl_insert(cache->table, &value->hdr);
    // The sum moves only when the table did, so a refused change, as on a frozen table, leaves it
    // exact. Replacing a value rounded to 128 bytes by one of 192 adds 64.
    if (status == WD_OBJECT_OK) {
        cache->memory += wd_rc_value_rounded_memory(value);
        if (old != nullptr)
            cache->memory -= wd_rc_value_rounded_memory(old);
    }
    wd_ro_release(old ? &old->hdr : nullptr);
    // Drops the creation reference: after a success the table's own keeps the value, after a
    // failure this frees it.
    wd_ro_release(&value->hdr);
    return status;
}

int wd_rc_cache_del(wd_rc_cache *cache, const wd_rc_key *key, bool *existed) {
    internal__check(cache);
    int status = WD_OBJECT_OK;
    wd_rc_value *value = internal__find_untouched(cache, key, &status);
    // Set before the removal, so it tells whether the key was found even if the removal then
    // fails. It is also false when the look-up itself failed; deleting a missing key returns OK.
    if (existed != nullptr)
        *existed = value != nullptr;
    if (value == nullptr)
        return status;
    status = wd_rh_hashtbl_remove(cache->table, &value->hdr);
    if (status == WD_OBJECT_OK)
        cache->memory -= wd_rc_value_rounded_memory(value);
    // Held until here because the memory estimate is read after the table has let go of the value.
    wd_ro_release(&value->hdr);
    return status;
}
