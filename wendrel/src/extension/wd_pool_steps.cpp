/*
 * Makes, publishes, starts and deletes the two backend pools held in global. The exported steps
 * are thin wrappers that pass true for the local pool and false for the remote one. Creation must
 * succeed before start, which calls through the slot and gives the pool the system thread's
 * scheduler.
 */
#include "extension/wd_pool_steps.hpp"

#include "coroutines/wd_thread.hpp"
#include "extension/wd_global.hpp"
#include "extension/wd_router_steps.hpp"
#include "logger/wd_log.hpp"
#include "pool/wd_backend_pools.hpp"

namespace {

// Returns a reference, so the same call reads, fills or clears the field.
wd_base_backend_pool *&internal__slot(bool local) {
    return reinterpret_cast<wd_base_backend_pool *&>(local ? global->local_backend_pool
                                                           : global->remote_backend_pool);
}

bool internal__create(bool local) {
    wd_base_backend_pool *pool = local ? wd_local_backend_pool_new() : wd_remote_backend_pool_new();
    if (!pool) {
        wd_log_error("failed to create %s backend pool", local ? "local" : "remote");
        return false;
    }
    // The slot is filled first because publishing takes no argument.
    internal__slot(local) = pool;
    wd_router_publish_parts();
    return true;
}

void internal__delete(bool local) {
    wd_base_backend_pool *pool = internal__slot(local);
    // The slot is emptied and published again before the pool is deleted, so global no longer
    // points to it by then.
    internal__slot(local) = nullptr;
    wd_router_publish_parts();
    wd_backend_pool_delete(pool);
}

// The purge coroutine moves to the system thread.
bool internal__start(bool local) {
    if (internal__slot(local)->internal__start(global->system_thread->scheduler) != WD_OBJECT_OK) {
        wd_log_error("failed to start %s backend pool", local ? "local" : "remote");
        return false;
    }
    return true;
}

}  // namespace

bool wd_step_create_local_backend_pool(void *) { return internal__create(true); }
void wd_step_delete_local_backend_pool(void *) { internal__delete(true); }
bool wd_step_create_remote_backend_pool(void *) { return internal__create(false); }
void wd_step_delete_remote_backend_pool(void *) { internal__delete(false); }
bool wd_step_start_local_backend_pool(void *) { return internal__start(true); }
bool wd_step_start_remote_backend_pool(void *) { return internal__start(false); }
