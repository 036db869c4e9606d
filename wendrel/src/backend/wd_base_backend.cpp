/*
 * Sets up and tears down the fields that backends share, and answers whether a backend has changed
 * clients and whether a list still holds it. The varcache is created in the set-up and freed in
 * the tear-down, so the two calls belong in pairs. The set-up also arms the reference counter,
 * whose last release deletes the backend through the owner pointer kept beside the count.
 */
#include "backend/wd_base_backend.hpp"

#include <atomic>

#include "frontend/wd_base_frontend.hpp"
#include "pool/wd_backend_pool_bucket.hpp"
#include "utils/wd_time.hpp"

namespace {

// The last reference deletes the backend.
void internal__release(wd_refcount *refs) {
    wd_delete(static_cast<wd_base_backend::backend_refcount *>(refs)->owner);
}

}  // namespace

int wd_base_backend__ctor(wd_base_backend *backend, wd_backend_pool_bucket *bucket) {
    // This is the only step that can fail, so it comes before any field is changed.
    wd_varcache *cache = wd_varcache_new();
    if (cache == nullptr)
        return WD_OBJECT_FAILED;
    backend->varcache = cache;
    backend->copy_mode = WD_BACKEND_COPY_NONE;
    backend->dedicated = 0;
    backend->rfq_status = 'I';
    backend->unsynced = 0;
    backend->fresh = 1;
    backend->pool = bucket ? bucket->pool : nullptr;
    backend->pool_bucket = bucket;
    wd_list_init(&backend->pool_link);
    wd_list_init(&backend->bucket_link);
    wd_list_init(&backend->busy_link);
    backend->idle_since = wd_time_now();
    wd_refcount_init(&backend->refs, internal__release);
    // A full barrier (a sequentially consistent read-modify-write, which the
    // thread sanitizer understands): the backend is complete before another
    // thread can see it.
    backend->refs.counter.fetch_add(0, std::memory_order_seq_cst);
    return WD_OBJECT_OK;
}

void wd_base_backend__dtor(wd_base_backend *backend) {
    wd_varcache_delete(backend->varcache);
    backend->varcache = nullptr;
}

bool wd_base_backend_note_client(wd_base_backend *backend) {
    if (!backend->frontend)
        return false;
    // Serials are compared rather than pointers, because a new frontend may be allocated at the
    // address of a freed one.
    bool new_client = backend->frontend->serial != backend->served_client;
    backend->served_client = backend->frontend->serial;
    return new_client;
}

bool wd_base_backend_is_linked(const wd_base_backend *backend) {
    return !wd_list_empty(&backend->pool_link) || !wd_list_empty(&backend->bucket_link) ||
           !wd_list_empty(&backend->busy_link);
}
