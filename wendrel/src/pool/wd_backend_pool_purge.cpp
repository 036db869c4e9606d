// The pool's purge coroutine on the system thread: closes backends once
// every idle backend of the pool has been idle too long, drops buckets left
// empty, and lets waiters of a stalled pool try again.  Also the pool's
// start and its destruction, which end that coroutine.
#include "backend/wd_base_backend.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "logger/wd_log.hpp"
#include "pool/wd_backend_pool.hpp"
#include "utils/wd_time.hpp"

namespace {

// Pause after a purge step that closed something, so closing a large idle
// set does not hold the pool lock in one long run.
constexpr double k_purge_step_pause = 0.06;
constexpr double k_idle_pass_pause = 1.0;
// A pool that released nothing for this long lets a waiting bucket retry.
constexpr double k_stalled_after = 1.0;
constexpr double k_stalled_pause = 0.001;

void internal__yield_until(const std::atomic<bool> &flag, bool value) {
    while (flag.load() != value)
        if (!wd_coroutine_sleep(0.001))
            wd_coroutine_yield_notified();
}

}  // namespace

double wd_base_backend_pool_purge_pass(wd_base_backend_pool *pool, double overdue) {
    double now = wd_time_now();
    wd_recursive_mutex_lock(&pool->lock);
    double pause = k_idle_pass_pause;
    if (!wd_list_empty(&pool->idle) && now - wd_backend_of(pool->idle.next)->idle_since > overdue) {
        // The newest idle backend is overdue, so every idle backend is.
        wd_base_backend *backend = wd_backend_of(pool->idle.next);
        wd_backend_pool_bucket *bucket = backend->pool_bucket;
        pool->internal__before_purge(backend);
        // Out of the lists before the pool's reference goes, whoever else
        // still holds the backend.
        wd_base_backend_pool_unlink(pool, backend);
        wd_base_backend_unref(backend);
        // unlink kept the bucket (only the bucket purge drops one).
        wd_base_backend_pool_wake_by_rule(pool, bucket, true);
        wd_base_backend_pool_bucket_purge(pool, overdue + 1);
        pause = k_purge_step_pause;
    } else if (wd_base_backend_pool_bucket_purge(pool, overdue + 1) == WD_OBJECT_OK) {
        pause = k_purge_step_pause;
    } else if (pool->internal__wakes_stalled_waiters() &&
               now - pool->last_release > k_stalled_after) {
        wd_backend_pool_bucket_map::iterator it;
        wd_backend_pool_bucket_map::start_iterate(pool->map, &it);
        while (wd_backend_pool_bucket_map_entry *entry =
                   wd_backend_pool_bucket_map::iterate(pool->map, &it)) {
            if (entry->value->waiter_count.load() > 0) {
                wd_base_backend_pool_wake_by_rule(pool, entry->value, false);
                pause = k_stalled_pause;
                break;
            }
        }
    }
    wd_recursive_mutex_unlock(&pool->lock);
    return pause;
}

void wd_base_backend_pool_purge_main(void *argument) {
    auto *pool = static_cast<wd_base_backend_pool *>(argument);
    pool->purge_running.store(true);
    wd_coroutine_yield_notified();
    double overdue = pool->internal__get_overdue_interval();
    while (!wd_coroutine_is_canceled()) {
        double pause = wd_base_backend_pool_purge_pass(pool, overdue);
        wd_coroutine_sleep(pause);
    }
    pool->purge_running.store(false);
}

int wd_base_backend_pool::internal__start(wd_scheduler *system) {
    wd_assert(system != NULL && purge != NULL);
    purge_started.store(true);
    if (!wd_scheduler_transfer(system, purge)) {
        purge_started.store(false);
        return WD_OBJECT_NESTED_CALL_FAILED;
    }
    internal__yield_until(purge_running, true);
    return WD_OBJECT_OK;
}

void wd_base_backend_pool_close(wd_base_backend_pool *pool) {
    if (pool->purge && pool->purge_started.load()) {
        wd_coroutine_cancel(pool->purge);
        internal__yield_until(pool->purge_running, false);
    } else if (pool->purge) {
        // Never started: the detached record is still ours.
        wd_coroutine_delete(pool->purge);
    }
    pool->purge = nullptr;
    if (!pool->map)
        return;
    // Idle server sessions are closed rather than left open behind a pool
    // that no longer exists (they would hold server connections until the
    // server restarts).  A bucket that still lends a backend stays, so the
    // backend's bucket pointer stays valid for whoever holds it.
    while (!wd_list_empty(&pool->idle)) {
        wd_base_backend *backend = wd_backend_of(pool->idle.next);
        pool->internal__before_purge(backend);
        wd_base_backend_pool_unlink(pool, backend);
        wd_base_backend_unref(backend);
    }
    while (!wd_list_empty(&pool->buckets)) {
        auto *bucket = wd_container_of(pool->buckets.next, wd_backend_pool_bucket, bucket_link);
        if (wd_backend_pool_bucket_size(bucket) != 0 || bucket->waiter_count.load() != 0) {
            wd_log_warning("backend pool (%s): %u backends still lent out at its end",
                           pool->internal__get_type(), pool->backend_count.load());
            pool->map = nullptr;  // its buckets still use it
            return;
        }
        wd_base_backend_pool_bucket_destroy(pool, &bucket->request);
    }
}

wd_base_backend_pool::~wd_base_backend_pool() {
    wd_assert(purge == NULL);  // the class's destructor closed the pool
    if (map)
        wd_backend_pool_bucket_map::destroy(map);
    map = nullptr;
}
