// Stores and their clones.
#include "cachedb/wd_rs_store.hpp"

#include "cachedb/wd_ro_string.hpp"
#include "memory/wd_allocator.hpp"

// Builds stores that hold one reference each to a cache and a registry, and clones them part by
// part. Both ways of making a store start from a zeroed block with a count of 1, and destruct
// gives back whatever references it has come to hold. The types must be registered before any
// store is allocated.
uint16_t wd_rs_store_typeid = 0;

namespace {

class internal__store_type final : public wd_ro_type_desc {
public:
    constexpr internal__store_type() : wd_ro_type_desc("wd_rs_store") {}
    void destruct(wd_ro_hdr *object) const override {
        auto *s = reinterpret_cast<wd_rs_store *>(object);
        // Either pointer may still be null here: a clone that failed midway is released through
        // this same path.
        wd_ro_release(s->cache ? &s->cache->hdr : nullptr);
        wd_ro_release(s->registry ? &s->registry->hdr : nullptr);
        wd_free(s);
    }
    // Passes the slots even when they are null; the share and adopt visitors both ignore a null
    // object.
    void traverse(wd_ro_hdr *object, wd_ro_visitor visitor, void *argument) const override {
        auto *s = reinterpret_cast<wd_rs_store *>(object);
        visitor(reinterpret_cast<wd_ro_hdr **>(&s->cache), argument);
        visitor(reinterpret_cast<wd_ro_hdr **>(&s->registry), argument);
    }
};

const internal__store_type k_store_type;

wd_rs_store *alloc_store() {
    auto *s = static_cast<wd_rs_store *>(wd_calloc(sizeof(wd_rs_store)));
    if (s != nullptr)
        wd_ro_init_hdr_impl(&s->hdr, wd_rs_store_typeid);
    return s;
}

}  // namespace

void wd_rs_store_register_types() {
    wd_string_register_type();
    wd_rc_register_types();
    wd_rt_register_types();
    wd_ro_register_type(&k_store_type, &wd_rs_store_typeid);
}

int wd_rs_store_new(wd_rc_cache *cache, wd_rt_tabregistry *registry, wd_rs_store **store) {
    wd_rs_store *s = alloc_store();
    if (s == nullptr)
        return WD_OBJECT_NO_MEMORY;
    // References are taken only after the allocation succeeded, so a failure leaves both counts as
    // they were. The caller keeps its own references and still has to release them.
    wd_ro_addref(&cache->hdr);
    wd_ro_addref(&registry->hdr);
    s->cache = cache;
    s->registry = registry;
    *store = s;
    return WD_OBJECT_OK;
}

int wd_rs_store_clone(wd_rs_store *store, wd_rs_store **clone) {
    wd_rs_store *s = alloc_store();
    if (s == nullptr)
        return WD_OBJECT_NO_MEMORY;
    // The registry is cloned only if the cache was. On any failure the count of 1 drops to 0 and
    // destruct releases the part that exists, while `*clone` stays unwritten.
    int status = wd_rc_cache_clone(store->cache, &s->cache);
    if (status == WD_OBJECT_OK)
        status = wd_rt_tabregistry_clone(store->registry, &s->registry);
    if (status != WD_OBJECT_OK) {
        wd_ro_release(&s->hdr);  // drops whatever part was cloned
        return status;
    }
    s->version = store->version;
    *clone = s;
    return WD_OBJECT_OK;
}
