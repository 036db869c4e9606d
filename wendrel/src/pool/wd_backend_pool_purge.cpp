// The pool's purge coroutine on the system thread: closes backends once
// every idle backend of the pool has been idle too long, drops buckets left
// empty, and lets waiters of a stalled pool try again; and the closing of a
// limited login's idle backends its connected clients do not need.  Also the pool's
// start and its destruction, which end that coroutine.
#include <string.h>

#include "auth/wd_login_slots.hpp"
#include "backend/wd_base_backend.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "logger/wd_log.hpp"
#include "pool/wd_backend_pool.hpp"
#include "pool/wd_defaults_epoch.hpp"
#include "pool/wd_limits_reader.hpp"
#include "memory/wd_allocator.hpp"
#include "utils/wd_string.hpp"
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

bool internal__of_login(const wd_backend_pool_request *request, const char *user,
                        const char *database) {
    return strcmp(request->user, user) == 0 && strcmp(request->database, database) == 0;
}

// The first idle backend started before a connection limit of its role or
// database was set, or NULL.
wd_base_backend *internal__first_before_limits(wd_base_backend_pool *pool) {
    for (wd_list *link = pool->idle.next; link != &pool->idle; link = link->next) {
        wd_base_backend *backend = wd_backend_of(link);
        const wd_backend_pool_request &request = backend->pool_bucket->request;
        if (backend->limits_epoch < wd_limits_epoch_now(request.user, request.database))
            return backend;
    }
    return nullptr;
}

// Closes the idle backends started before a connection limit of their role
// or database was set (the server counts them against it as it counts a
// direct login), but those the login's connected clients keep, as for a
// limit present at their login.  Whether any closed.
bool internal__close_before_limits(wd_base_backend_pool *pool) {
    bool any = false;
    while (wd_base_backend *stale = internal__first_before_limits(pool)) {
        wd_backend_pool_bucket *bucket = stale->pool_bucket;
        const wd_backend_pool_request &request = bucket->request;
        // Each idle backend of the login is weighed once for this limit.
        uint64_t epoch = wd_limits_epoch_now(request.user, request.database);
        for (wd_list *link = pool->idle.next; link != &pool->idle; link = link->next) {
            wd_base_backend *backend = wd_backend_of(link);
            if (internal__of_login(&backend->pool_bucket->request, request.user, request.database))
                backend->limits_epoch = epoch;
        }
        // unlink keeps the bucket (only the bucket purge drops one), so its
        // names stay.
        if (wd_base_backend_pool_close_idle_of(pool, request.user, request.database) > 0) {
            wd_base_backend_pool_wake_by_rule(pool, bucket, true);
            any = true;
        }
    }
    return any;
}

// Logins whose limits one purge pass reads from the catalog (one
// transaction on the system thread), oldest idle first.
constexpr size_t k_limit_checks_per_pass = 32;

bool internal__listed(const wd_limits_login *logins, size_t count,
                      const wd_backend_pool_request *request) {
    for (size_t i = 0; i < count; i++)
        if (strcmp(logins[i].user, request->user) == 0 &&
            strcmp(logins[i].database, request->database) == 0)
            return true;
    return false;
}

// Closes the idle backends of logins a connection limit binds in the
// catalog now, but those their connected clients keep: a limit replayed
// from the leader moves no counter here (internal__close_before_limits),
// yet the server counts them against it.
// The names are copied under the pool lock and read without it.
void internal__close_under_catalog_limits(wd_base_backend_pool *pool) {
    wd_limits_login logins[k_limit_checks_per_pass];
    size_t count = 0;
    wd_recursive_mutex_lock(&pool->lock);
    for (wd_list *link = pool->idle.prev; link != &pool->idle && count < k_limit_checks_per_pass;
         link = link->prev) {
        const wd_backend_pool_request *request = &wd_backend_of(link)->pool_bucket->request;
        if (internal__listed(logins, count, request))
            continue;
        char *user = wd_strdup(request->user);
        char *database = wd_strdup(request->database);
        if (!user || !database) {
            wd_free(user);
            wd_free(database);
            break;
        }
        logins[count++] = {user, database, false};
    }
    wd_recursive_mutex_unlock(&pool->lock);
    if (count > 0 && wd_limits_reader_read(logins, count))
        for (size_t i = 0; i < count; i++)
            if (logins[i].limited)
                wd_base_backend_pool_close_idle_of(pool, logins[i].user, logins[i].database);
    for (size_t i = 0; i < count; i++) {
        wd_free(const_cast<char *>(logins[i].user));
        wd_free(const_cast<char *>(logins[i].database));
    }
}

}  // namespace

uint32_t wd_base_backend_pool_close_idle_of(wd_base_backend_pool *pool, const char *user,
                                            const char *database) {
    wd_recursive_mutex_lock(&pool->lock);
    uint32_t idle = 0;
    uint32_t busy = 0;
    for (wd_list *node = pool->buckets.next; node != &pool->buckets; node = node->next) {
        wd_backend_pool_bucket *bucket = wd_container_of(node, wd_backend_pool_bucket, bucket_link);
        if (internal__of_login(&bucket->request, user, database)) {
            idle += bucket->idle_count.load();
            busy += bucket->busy_count.load();
        }
    }
    // A connected client between its queries keeps a slot as a direct
    // login does: one idle session each for the clients not served now.
    uint32_t clients = wd_login_slot_clients(user, database);
    uint32_t kept = clients > busy ? clients - busy : 0;
    uint32_t closed = 0;
    wd_list *link = pool->idle.prev;  // oldest first
    while (idle > kept && link != &pool->idle) {
        wd_list *previous = link->prev;
        wd_base_backend *backend = wd_backend_of(link);
        if (internal__of_login(&backend->pool_bucket->request, user, database)) {
            pool->internal__before_purge(backend);
            wd_base_backend_pool_unlink(pool, backend);
            wd_base_backend_unref(backend);
            idle--;
            closed++;
        }
        link = previous;
    }
    wd_recursive_mutex_unlock(&pool->lock);
    return closed;
}

double wd_base_backend_pool_purge_pass(wd_base_backend_pool *pool, double overdue) {
    double now = wd_time_now();
    wd_recursive_mutex_lock(&pool->lock);
    double pause = k_idle_pass_pause;
    if (internal__close_before_limits(pool)) {
        pause = k_purge_step_pause;
    } else if (!wd_list_empty(&pool->idle) &&
               now - wd_backend_of(pool->idle.next)->idle_since > overdue) {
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
        internal__close_under_catalog_limits(pool);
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
