/*
 * Supplies the local and the remote pool, which differ in how they open a backend, which settings
 * bound them and what happens before a backend is closed. The shared pool code reaches these
 * differences through the member functions defined here. Both pools are made by one template that
 * allocates the object and then runs the common constructor; the purge coroutine waits for
 * internal__start.
 */
#include "pool/wd_backend_pools.hpp"

#include "backend/wd_base_backend.hpp"
#include "backend/wd_local_backend.hpp"
#include "backend/wd_remote_backend.hpp"
#include "guc/wd_guc.hpp"
#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"

namespace {

// The abstract pool has a type id but no code of its own.
const wd_typeid k_no_parents[] = {nullptr};
// Both pools list the same parents; the null ends the list.
const wd_typeid k_pool_parents[] = {&wd_base_backend_pool__vtable, &wd_i_object__vtable, nullptr};

// The common constructor reports failure by its result, so a pool it could not finish is deleted
// here and the caller sees null.
template <class Pool>
wd_base_backend_pool *internal__new(const char *purge_name) {
    Pool *pool = wd_object_new<Pool>();
    if (!pool)
        return nullptr;
    if (!wd_base_backend_pool__ctor(pool, purge_name)) {
        wd_delete(pool);
        return nullptr;
    }
    return pool;
}

}  // namespace

const wd_class_record wd_base_backend_pool__vtable = {k_no_parents, nullptr, nullptr};
const wd_class_record wd_local_backend_pool__vtable = {k_pool_parents, "wd_local_backend_pool_t",
                                                       "local backend pool"};
const wd_class_record wd_remote_backend_pool__vtable = {k_pool_parents, "wd_remote_backend_pool_t",
                                                        "remote backend pool"};

int wd_local_backend_pool::internal__create_backend(wd_backend_pool_bucket *bucket,
                                                    wd_base_backend **out, wd_buffer *refusal) {
    // Starts as failed, so a creation that returns without setting it is not reported as success.
    int status = WD_OBJECT_FAILED;
    *out = wd_local_backend_new(bucket, &status, refusal);
    return status;
}

// Read from the setting at each call. The cast is to an unsigned type, so -1 would become 2^64 -
// 1.
uint64_t wd_local_backend_pool::internal__get_bucket_limit() const {
    return (uint64_t)wd_guc_get_i(wd_gucs.backend_pool_local_bucket_limit);
}

uint64_t wd_local_backend_pool::internal__get_total_limit() const {
    return (uint64_t)wd_guc_get_i(wd_gucs.backend_pool_local_total_limit);
}

// The purge coroutine asks once, before its loop, so a later change of the setting does not reach
// a pool whose purge is already running.
double wd_local_backend_pool::internal__get_overdue_interval() const {
    return wd_guc_get_d(wd_gucs.backend_pool_local_overdue_interval);
}

// A remote backend opens its channel and hands the peer the session
// parameters before the pool lends it out; there is no retry.
int wd_remote_backend_pool::internal__create_backend(wd_backend_pool_bucket *bucket,
                                                     wd_base_backend **out, wd_buffer *) {
    *out = wd_remote_backend_new(bucket);
    // This creation gives no status of its own, so null is the sole sign of failure, and the
    // refusal buffer is left unused.
    return *out ? WD_OBJECT_OK : WD_OBJECT_BACKEND_CREATION_FAILED;
}

uint64_t wd_remote_backend_pool::internal__get_bucket_limit() const {
    return (uint64_t)wd_guc_get_i(wd_gucs.backend_pool_remote_bucket_limit);
}

uint64_t wd_remote_backend_pool::internal__get_total_limit() const {
    return (uint64_t)wd_guc_get_i(wd_gucs.backend_pool_remote_total_limit);
}

double wd_remote_backend_pool::internal__get_overdue_interval() const {
    return wd_guc_get_d(wd_gucs.backend_pool_remote_overdue_interval);
}

// Called before the backend is unlinked and the pool's reference dropped, so the backend is still
// whole when it gets the event.
void wd_remote_backend_pool::internal__before_purge(wd_base_backend *backend) {
    wd_object_event close{0, nullptr};
    backend->notify(&close);
}

// The name is given to the purge coroutine and starts the log line if that cannot be created.
wd_base_backend_pool *wd_local_backend_pool_new() {
    return internal__new<wd_local_backend_pool>("local-backend-pool-purge");
}

wd_base_backend_pool *wd_remote_backend_pool_new() {
    return internal__new<wd_remote_backend_pool>("remote-backend-pool-purge");
}

// Null is accepted. The base destructor asserts that the purge coroutine is gone, which
// wd_base_backend_pool_close brings about by cancelling it and waiting for its end.
void wd_backend_pool_delete(wd_base_backend_pool *pool) {
    if (pool)
        wd_delete(pool);
}
