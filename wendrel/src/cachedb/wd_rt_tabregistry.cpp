// The table registry: a persistent trie of table metadata keyed by path,
// with a short list of negative entries evicted at random.
#include "cachedb/wd_rt_tabregistry.hpp"

#include <string.h>

#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"
#include "utils/wd_assert.hpp"
#include "utils/wd_random.hpp"

// Maps table paths to metadata objects through a hash trie, whose hasher reads the hash stored in
// each path. Negative entries are in the trie too and are also listed in an array, from which put
// picks a victim when there are too many. The array only borrows its pointers, so an entry has to
// leave it when it leaves the trie. Put and drop_stale change the registry in place and assert
// that the calling thread owns it; clone builds a separate registry with its own array.
void wd_rt_tabmeta_free(wd_rt_tabmeta *m);

uint16_t wd_rt_tabmeta_typeid = 0;
uint16_t wd_rt_tabregistry_typeid = 0;
static uint16_t wd_rt_tabhasher_typeid = 0;

namespace {

// Past this many listed negative entries, a new one evicts one at random.
constexpr uint32_t k_negative_max = 32;
constexpr uint32_t k_negative_initial = 64;

// The cast relies on the header being at the start of the metadata object; the assert catches an
// entry of another type.
wd_rt_tabmeta *as_meta(wd_ro_hdr *entry) {
    wd_assert(wd_ro_is(entry, wd_rt_tabmeta_typeid));
    return reinterpret_cast<wd_rt_tabmeta *>(entry);
}

const cr_table_key *as_path(const wd_rh_key *key) {
    return static_cast<const cr_table_key *>(wd_rh_key_get_ptr(key));
}

class internal__tabhasher_methods final : public wd_rh_hasher_methods {
public:
    // Returns the hash stored in the path, so wd_rt_path_hash must have run on a path before it is
    // looked up or inserted.
    int rh_hash_key(wd_ro_hdr *, uint64_t *hash, const wd_rh_key *key) const override {
        *hash = as_path(key)->hash;
        return WD_OBJECT_OK;
    }
    int rh_hash_entry(wd_ro_hdr *, wd_ro_hdr *entry, uint64_t *hash) const override {
        *hash = as_meta(entry)->path.hash;
        return WD_OBJECT_OK;
    }
    // Different paths can share a hash, so the names are compared as well. The hash argument is
    // not needed, as the path comparison starts with the stored hashes.
    int rh_entry_key_eq(wd_ro_hdr *, wd_ro_hdr *entry, uint64_t, bool *equal,
                        const wd_rh_key *key) const override {
        *equal = wd_rt_path_eq(&as_meta(entry)->path, as_path(key));
        return WD_OBJECT_OK;
    }
};

const internal__tabhasher_methods k_tabhasher_methods;

// The hasher has no state: its object is a bare header, and the type exists to hand out the method
// table.
class internal__tabhasher_type final : public wd_ro_type_desc {
public:
    constexpr internal__tabhasher_type() : wd_ro_type_desc("wd_rt_tabhasher") {}
    void destruct(wd_ro_hdr *object) const override { wd_free(object); }
    const wd_ro_iface *get_iface(wd_ro_hdr *, uint16_t ifaceid) const override {
        return ifaceid == wd_rh_hasher_ifaceid ? &k_tabhasher_methods : nullptr;
    }
};

class internal__tabmeta_type final : public wd_ro_type_desc {
public:
    constexpr internal__tabmeta_type() : wd_ro_type_desc("wd_rt_tabmeta") {}
    void destruct(wd_ro_hdr *object) const override { wd_rt_tabmeta_free(as_meta(object)); }
};

class internal__tabregistry_type final : public wd_ro_type_desc {
public:
    constexpr internal__tabregistry_type() : wd_ro_type_desc("wd_rt_tabregistry") {}
    // Releases the trie but only frees the array, whose pointers were never counted.
    void destruct(wd_ro_hdr *object) const override {
        auto *r = reinterpret_cast<wd_rt_tabregistry *>(object);
        wd_ro_release(&r->table->hdr);
        wd_free(r->negative);
        wd_free(r);
    }
    // Only the trie is a counted child. The listed negative entries are not visited through the
    // array.
    void traverse(wd_ro_hdr *object, wd_ro_visitor visitor, void *argument) const override {
        auto *r = reinterpret_cast<wd_rt_tabregistry *>(object);
        visitor(reinterpret_cast<wd_ro_hdr **>(&r->table), argument);
    }
};

const internal__tabhasher_type k_tabhasher_type;
const internal__tabmeta_type k_tabmeta_type;
const internal__tabregistry_type k_tabregistry_type;

// A registry over `table` (its reference is taken over) with room for
// `capacity` negative entries; null, with the table released, on failure.
wd_rt_tabregistry *alloc_registry(wd_rh_hashtbl *table, uint32_t capacity) {
    auto *r = static_cast<wd_rt_tabregistry *>(wd_calloc(sizeof(wd_rt_tabregistry)));
    auto **negative = static_cast<wd_rt_tabmeta **>(wd_calloc(capacity * sizeof(wd_rt_tabmeta *)));
    // Both allocations are tried before the check, so one path handles either failure. The table
    // is released here because its reference was handed over with the call.
    if (r == nullptr || negative == nullptr) {
        wd_free(r);
        wd_free(negative);
        wd_ro_release(&table->hdr);
        return nullptr;
    }
    wd_ro_init_hdr_impl(&r->hdr, wd_rt_tabregistry_typeid);
    r->table = table;
    r->negative = negative;
    r->negative_capacity = capacity;
    return r;
}

// Doubles the array when it is full, for example from 64 to 128 slots. The old array is freed only
// after the copy, so a failed allocation leaves the list as it was.
bool append_negative(wd_rt_tabregistry *r, wd_rt_tabmeta *meta) {
    if (r->negative_count == r->negative_capacity) {
        uint32_t capacity = r->negative_capacity * 2;
        auto **grown = static_cast<wd_rt_tabmeta **>(wd_malloc(capacity * sizeof(wd_rt_tabmeta *)));
        if (grown == nullptr)
            return false;
        memcpy(grown, r->negative, r->negative_count * sizeof(wd_rt_tabmeta *));
        wd_free(r->negative);
        r->negative = grown;
        r->negative_capacity = capacity;
    }
    r->negative[r->negative_count++] = meta;
    return true;
}

}  // namespace

void wd_rt_register_types() {
    wd_rh_register_types();
    wd_ro_register_type(&k_tabhasher_type, &wd_rt_tabhasher_typeid);
    wd_ro_register_type(&k_tabmeta_type, &wd_rt_tabmeta_typeid);
    wd_ro_register_type(&k_tabregistry_type, &wd_rt_tabregistry_typeid);
}

int wd_rt_tabregistry_new(wd_rt_tabregistry **registry) {
    auto *hasher = static_cast<wd_ro_hdr *>(wd_calloc(sizeof(wd_ro_hdr)));
    if (hasher == nullptr)
        return WD_OBJECT_NO_MEMORY;
    wd_ro_init_hdr_impl(hasher, wd_rt_tabhasher_typeid);
    wd_rh_hashtbl *table = nullptr;
    int status = wd_rh_hashtbl_new(hasher, &table);
    // Released before the status is checked, so the creation reference is dropped on both
    // outcomes.
    wd_ro_release(hasher);  // the table holds its own reference
    if (status != WD_OBJECT_OK)
        return status;
    *registry = alloc_registry(table, k_negative_initial);
    return *registry ? WD_OBJECT_OK : WD_OBJECT_NO_MEMORY;
}

int wd_rt_tabregistry_find(wd_rt_tabregistry *registry, const cr_table_key *path,
                           wd_rt_tabmeta **meta) {
    // The key only points at the caller's path, which must stay alive and unchanged during the
    // lookup.
    wd_rh_key key{RHK_PTR, path};
    wd_ro_hdr *entry = nullptr;
    int status = wd_rh_hashtbl_find(registry->table, &key, &entry);
    *meta = entry ? as_meta(entry) : nullptr;
    return status;
}

// Positive entries get the next table id, starting at 1; negative ones get none and join the list
// instead. The id is given only after the insert succeeded, so a failed insert uses up no number.
int wd_rt_tabregistry_put(wd_rt_tabregistry *r, wd_rt_tabmeta *meta) {
    wd_assert(r->hdr.ro_thrd_id == wd_ro_thread_id());
    bool negative = wd_rt_tabmeta_negative(meta);
    // Checked before the insert, so the counter cannot wrap to 0 and a refused entry never enters
    // the trie.
    if (!negative && r->id_counter == UINT32_MAX)
        return WD_OBJECT_BUFFER_TOO_SMALL;
    int status = wd_rh_hashtbl_insert(r->table, &meta->hdr);
    if (status != WD_OBJECT_OK)
        return status;
    if (!negative) {
        meta->table_id = ++r->id_counter;
        return WD_OBJECT_OK;
    }
    // The new entry is in the trie but not yet listed, so it cannot be its own victim. With 33
    // listed and victim 5, slot 5 takes the pointer from slot 32, the count falls to 32, and the
    // append below fills slot 32 again. The list therefore levels off at 33.
    if (r->negative_count > k_negative_max) {
        uint32_t victim = wd_rand_u32n(r->negative_count);
        wd_rt_tabmeta *evicted = r->negative[victim];
        // The pointer leaves the list before the trie drops the entry, so the list does not keep a
        // borrowed pointer to it. Order in the list has no meaning, so the last pointer can fill
        // the gap.
        r->negative[victim] = r->negative[--r->negative_count];
        status = wd_rh_hashtbl_remove(r->table, &evicted->hdr);
        if (status != WD_OBJECT_OK)
            wd_log_error("Error while evicting negative table registry: %d", status);
    }
    // The insert has already succeeded, so the call still returns OK. An entry that could not be
    // listed stays in the trie but is never picked for eviction.
    if (!append_negative(r, meta))
        wd_log_error("Error while storing negative table registry");
    return WD_OBJECT_OK;
}

int wd_rt_tabregistry_drop_stale(wd_rt_tabregistry *r, wd_rt_tabmeta *meta) {
    wd_assert(r->hdr.ro_thrd_id == wd_ro_thread_id());
    // Only negative entries are listed, so the loop does not run for a positive one. Removing slot
    // 1 of 4 moves slot 3 into it and leaves 3.
    for (uint32_t i = 0; wd_rt_tabmeta_negative(meta) && i < r->negative_count; ++i) {
        if (r->negative[i] == meta) {
            r->negative[i] = r->negative[--r->negative_count];
            break;
        }
    }
    return wd_rh_hashtbl_remove(r->table, &meta->hdr);
}

int wd_rt_tabregistry_clone(wd_rt_tabregistry *registry, wd_rt_tabregistry **clone) {
    wd_rh_hashtbl *table = wd_rh_hashtbl_clone(registry->table);
    if (table == nullptr)
        return WD_OBJECT_NO_MEMORY;
    // Uses the source's capacity, so the copied pointers fit. On failure the cloned table has
    // already been released by alloc_registry and must not be released again.
    wd_rt_tabregistry *r = alloc_registry(table, registry->negative_capacity);
    if (r == nullptr)
        return WD_OBJECT_NO_MEMORY;
    memcpy(r->negative, registry->negative, registry->negative_count * sizeof(wd_rt_tabmeta *));
    r->negative_count = registry->negative_count;
    *clone = r;
    return WD_OBJECT_OK;
}
