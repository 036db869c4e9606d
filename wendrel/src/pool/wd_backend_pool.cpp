// Acquire, release and unlink of a pool's backends, eviction, and the rule
// that decides which waiting request a freed place goes to.
#include "pool/wd_backend_pool.hpp"

#include <string.h>

#include "backend/wd_base_backend.hpp"
#include "frontend/wd_base_frontend.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "pool/wd_defaults_epoch.hpp"
#include "protocol/wd_postgres.hpp"
#include "utils/wd_current.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "utils/wd_assert.hpp"
#include "utils/wd_time.hpp"

namespace {

using bucket_t = wd_backend_pool_bucket;

// The fair share of the total limit for one bucket; no buckets counts as one.
uint64_t internal__fair_share(const wd_base_backend_pool *pool, uint64_t total) {
    uint32_t n = pool->bucket_count.load();
    return total / (n == 0 ? 1 : n);
}

// Takes an idle backend out of both idle lists and out of the pool, then
// drops the pool's reference (a local backend is closed at once).
void internal__evict(wd_base_backend_pool *pool, wd_base_backend *backend) {
    bucket_t *bucket = backend->pool_bucket;
    wd_list_pop(&backend->pool_link);
    wd_list_pop(&backend->bucket_link);
    bucket->idle_count.fetch_sub(1);
    pool->backend_count.fetch_sub(1);
    wd_base_backend_unref(backend);
}

// How long a refused login is tried again after idle sessions of older
// defaults were closed for it: the server counts them until they exit.
constexpr double k_superseded_exit_wait = 2.0;

// Closes the idle backends that run with older defaults of the request's
// user and database (only a client logged in before the change still uses
// them); whether there were any.
bool internal__evict_superseded(wd_base_backend_pool *pool,
                                const wd_backend_pool_request *request) {
    bool any = false;
    wd_list *link = pool->idle.next;
    while (link != &pool->idle) {
        wd_list *next = link->next;
        wd_base_backend *backend = wd_backend_of(link);
        if (wd_backend_pool_request_superseded(&backend->pool_bucket->request, request)) {
            internal__evict(pool, backend);
            any = true;
        }
        link = next;
    }
    return any;
}

// Whether the server refused the login for a connection limit (53300,
// "too many connections for role" or "... for database").
bool internal__refused_for_a_limit(wd_base_frontend *owner) {
    if (!owner || owner->server_refusal.size < 5 || owner->server_refusal.ptr[0] != 'E')
        return false;
    wd_postgres_packet packet{&owner->server_refusal, {}, 0};
    return wd_postgres_is_too_many_connections(&packet);
}

// Whether the server sent its ErrorResponse for the login.
bool internal__server_refused(wd_base_frontend *owner) {
    return owner && owner->server_refusal.size > 0 && owner->server_refusal.ptr[0] == 'E';
}

// Closes the idle backends of the request's role in any database, and of
// its database for any role: the server counts them against the role's and
// the database's limit.  A limit replayed from the leader moves no counter
// here, so only the refusal tells.  Whether there were any.
bool internal__evict_sharing_a_limit(wd_base_backend_pool *pool,
                                     const wd_backend_pool_request *request) {
    bool any = false;
    wd_list *link = pool->idle.next;
    while (link != &pool->idle) {
        wd_list *next = link->next;
        wd_base_backend *backend = wd_backend_of(link);
        const wd_backend_pool_request *idle = &backend->pool_bucket->request;
        if (idle->type == request->type && idle->node_id == request->node_id &&
            (strcmp(idle->user, request->user) == 0 ||
             strcmp(idle->database, request->database) == 0)) {
            internal__evict(pool, backend);
            any = true;
        }
        link = next;
    }
    return any;
}

// Wakes one waiter: both its records leave their queues, then its futex word
// is set and woken.  The waiter takes the pool lock before its records go
// away, and this runs under that lock, so the records are alive here.
void internal__wake(wd_base_backend_pool *pool, wd_backend_pool_waiter *waiter) {
    wd_list_pop(&waiter->link);
    waiter->bucket->waiter_count.fetch_sub(1);
    if (waiter->global) {
        wd_list_pop(&waiter->global->link);
        pool->global_waiter_count.fetch_sub(1);
        waiter->global = nullptr;
    }
    waiter->woken.store(1);
    wd_futex_wake(&waiter->woken, ~0ULL, 1, 0);
}

void internal__wake_first_of_bucket(wd_base_backend_pool *pool, bucket_t *bucket) {
    if (!wd_list_empty(&bucket->waiters))
        internal__wake(pool, wd_container_of(bucket->waiters.next, wd_backend_pool_waiter, link));
}

void internal__wake_first_global(wd_base_backend_pool *pool) {
    if (!wd_list_empty(&pool->global_waiters))
        internal__wake(
            pool, wd_container_of(pool->global_waiters.next, wd_backend_pool_global_waiter, link)
                      ->waiter);
}

}  // namespace

void wd_base_backend_pool_wake_by_rule(wd_base_backend_pool *pool, bucket_t *bucket,
                                       bool prefer_global) {
    if (wd_list_empty(&pool->global_waiters)) {
        internal__wake_first_of_bucket(pool, bucket);
        return;
    }
    uint64_t total = pool->internal__get_total_limit();
    uint32_t buckets = pool->bucket_count.load();
    bool over_share = total < (buckets == 0 ? 1 : buckets) ||
                      wd_backend_pool_bucket_size(bucket) > internal__fair_share(pool, total);
    if (bucket->idle_count.load() > 0 && over_share) {
        internal__evict(pool, wd_backend_of(bucket->idle.prev));
        internal__wake_first_global(pool);
    } else if (prefer_global) {
        internal__wake_first_global(pool);
    } else {
        internal__wake_first_of_bucket(pool, bucket);
    }
}

namespace {

bool internal__owner_gone(wd_base_frontend *owner) {
    return wd_coroutine_is_canceled() ||
           (owner && owner->get_connection_state() == WD_OBJECT_CLOSED);
}

// Queues the request and sleeps until it is woken, the wait slice passes or
// the coroutine is cancelled.  Called with the pool lock held once; returns
// with it held.
void internal__wait(wd_base_backend_pool *pool, bucket_t *bucket, bool global) {
    wd_backend_pool_waiter waiter{};
    wd_backend_pool_global_waiter global_record{};
    waiter.coroutine = wd_coroutine_current();
    waiter.bucket = bucket;
    wd_list_init(&waiter.link);
    wd_list_push_back(&bucket->waiters, &waiter.link);
    bucket->waiter_count.fetch_add(1);
    if (global) {
        global_record.coroutine = waiter.coroutine;
        global_record.waiter = &waiter;
        wd_list_init(&global_record.link);
        wd_list_push_back(&pool->global_waiters, &global_record.link);
        pool->global_waiter_count.fetch_add(1);
        waiter.global = &global_record;
    }
    // The lock must really be let go while this request sleeps.
    wd_assert(pool->lock.depth == 1);
    wd_recursive_mutex_unlock(&pool->lock);
    // A wake between the unlock and the wait sets the word first: the wait
    // then returns at once instead of missing it.
    wd_futex_wait(&waiter.woken, ~0ULL, 0, WDSW_CANCELLABLE,
                  wd_time_deadline(WD_BACKEND_POOL_WAIT_SLICE));
    wd_recursive_mutex_lock(&pool->lock);
    // Not woken (cancelled or the slice passed): leave the queues.
    if (!wd_list_empty(&waiter.link)) {
        wd_list_pop(&waiter.link);
        bucket->waiter_count.fetch_sub(1);
    }
    if (waiter.global) {
        wd_list_pop(&global_record.link);
        pool->global_waiter_count.fetch_sub(1);
    }
}

}  // namespace

int wd_base_backend_pool_acquire(wd_base_backend_pool *pool, const wd_backend_pool_request *request,
                                 wd_base_frontend *owner, wd_base_backend **out) {
    *out = nullptr;
    double deadline = 0;            // set at the first wait
    double superseded_gone_at = 0;  // when sessions of older defaults were closed
    double superseded_pause = 0.01;
    for (;;) {
        if (internal__owner_gone(owner))
            return WD_OBJECT_CANCELED;
        wd_recursive_mutex_lock(&pool->lock);
        bucket_t *bucket = nullptr;
        int status = wd_base_backend_pool_bucket_create(pool, request, &bucket);
        if (status != WD_OBJECT_OK) {
            wd_recursive_mutex_unlock(&pool->lock);
            return status;
        }
        // A login whose start must run in a server session of its own.
        bool fresh = owner != nullptr && owner->wants_new_session;
        if (!fresh && !wd_list_empty(&bucket->idle)) {
            wd_base_backend *backend = wd_backend_of(wd_list_pop_front(&bucket->idle));
            wd_list_pop(&backend->pool_link);
            bucket->idle_count.fetch_sub(1);
            wd_list_push_back(&bucket->busy, &backend->busy_link);
            bucket->busy_count.fetch_add(1);
            wd_recursive_mutex_unlock(&pool->lock);
            *out = backend;
            return WD_OBJECT_OK;
        }
        uint64_t size = wd_backend_pool_bucket_size(bucket);
        uint64_t bucket_limit = pool->internal__get_bucket_limit();
        uint64_t total = pool->internal__get_total_limit();
        bool create = size < bucket_limit && pool->backend_count.load() < total;
        if (!create && fresh && !wd_list_empty(&bucket->idle)) {
            // The bucket's least recently released idle session makes room.
            internal__evict(pool, wd_backend_of(bucket->idle.prev));
            create = true;
        }
        if (!create) {
            bool wait_in_bucket_only = size > 0 && size >= internal__fair_share(pool, total);
            if (!wait_in_bucket_only && !wd_list_empty(&pool->idle)) {
                internal__evict(pool, wd_backend_of(pool->idle.prev));
                create = true;
            } else {
                if (deadline == 0)
                    deadline = wd_time_now() + pool->internal__wait_limit();
                internal__wait(pool, bucket, !wait_in_bucket_only);
                bool gone = internal__owner_gone(owner);
                if (gone || wd_time_now() >= deadline) {
                    // A wake-up meant for this request goes on to the next one.
                    wd_base_backend_pool_wake_by_rule(pool, bucket, false);
                    wd_recursive_mutex_unlock(&pool->lock);
                    if (gone)
                        return WD_OBJECT_CANCELED;
                    if (owner)
                        owner->pool_wait_expired = 1;
                    return WD_OBJECT_TERMINATED;
                }
                wd_recursive_mutex_unlock(&pool->lock);
                continue;
            }
        }
        wd_base_backend *backend = nullptr;
        // Read before: a limit set meanwhile closes the backend once idle.
        uint64_t limits_epoch = wd_limits_epoch_now(bucket->request.user, bucket->request.database);
        if (owner)
            owner->server_refusal.size = 0;  // only this attempt's refusal counts
        status = pool->internal__create_backend(bucket, &backend,
                                                owner ? &owner->server_refusal : nullptr);
        if (backend != nullptr)
            backend->limits_epoch = limits_epoch;
        if (status == WD_OBJECT_BACKEND_CREATION_LIMIT) {
            wd_recursive_mutex_unlock(&pool->lock);
            // The server is out of connection slots: the same bound holds.
            if (deadline == 0) {
                deadline = wd_time_now() + pool->internal__wait_limit();
            } else if (wd_time_now() >= deadline) {
                if (owner)
                    owner->pool_wait_expired = 1;
                return WD_OBJECT_TERMINATED;
            }
            wd_coroutine_sleep(0.001);
            continue;
        }
        if (status != WD_OBJECT_OK || backend == nullptr) {
            // Refused (a connection limit?) while idle sessions of older
            // defaults of the same login still count at the server: they go,
            // and the server is asked again while their ends reach it.
            // Any other refusal of the server's stands: asked again, it would
            // run the login's event triggers a second time for one login.
            double now = wd_time_now();
            bool limit = internal__refused_for_a_limit(owner);
            bool stands = !limit && internal__server_refused(owner);
            if (!stands && (internal__evict_superseded(pool, request) ||
                            (limit && internal__evict_sharing_a_limit(pool, request))))
                superseded_gone_at = now;
            wd_recursive_mutex_unlock(&pool->lock);
            if (!stands && superseded_gone_at != 0 &&
                now - superseded_gone_at < k_superseded_exit_wait) {
                wd_coroutine_sleep(superseded_pause);
                superseded_pause *= 2;  // a few attempts, not a storm of logins
                continue;
            }
            return WD_OBJECT_BACKEND_CREATION_FAILED;
        }
        wd_list_push_back(&bucket->busy, &backend->busy_link);
        bucket->busy_count.fetch_add(1);
        pool->backend_count.fetch_add(1);
        wd_recursive_mutex_unlock(&pool->lock);
        *out = backend;
        return WD_OBJECT_OK;
    }
}

int wd_base_backend_pool_release(wd_base_backend_pool *pool, wd_base_backend *backend) {
    wd_assert(backend->pool == pool);
    wd_recursive_mutex_lock(&pool->lock);
    bucket_t *bucket = backend->pool_bucket;
    double now = wd_time_now();
    pool->last_release = now;
    backend->idle_since = now;
    bucket->last_used = now;
    wd_list_pop(&bucket->bucket_link);
    wd_list_push_front(&pool->buckets, &bucket->bucket_link);
    if (wd_list_empty(&backend->busy_link)) {
        // Already idle or out of the pool: never queue it a second time.
        wd_base_backend_pool_wake_by_rule(pool, bucket, true);
        wd_recursive_mutex_unlock(&pool->lock);
        return WD_OBJECT_OK;
    }
    wd_list_pop(&backend->busy_link);
    bucket->busy_count.fetch_sub(1);
    wd_list_push_front(&pool->idle, &backend->pool_link);
    wd_list_push_front(&bucket->idle, &backend->bucket_link);
    bucket->idle_count.fetch_add(1);
    wd_base_backend_pool_wake_by_rule(pool, bucket, false);
    wd_recursive_mutex_unlock(&pool->lock);
    return WD_OBJECT_OK;
}

int wd_base_backend_pool_unlink(wd_base_backend_pool *pool, wd_base_backend *backend) {
    wd_recursive_mutex_lock(&pool->lock);
    bucket_t *bucket = backend->pool_bucket;
    bool linked = false;
    if (!wd_list_empty(&backend->pool_link)) {
        wd_list_pop(&backend->pool_link);
        linked = true;
    }
    if (!wd_list_empty(&backend->busy_link)) {
        wd_list_pop(&backend->busy_link);
        bucket->busy_count.fetch_sub(1);
        linked = true;
    }
    if (!wd_list_empty(&backend->bucket_link)) {
        wd_list_pop(&backend->bucket_link);
        bucket->idle_count.fetch_sub(1);
        linked = true;
    }
    if (linked)
        pool->backend_count.fetch_sub(1);
    wd_base_backend_pool_wake_by_rule(pool, bucket, false);
    wd_recursive_mutex_unlock(&pool->lock);
    return WD_OBJECT_OK;
}

int wd_base_backend_pool_is_linked(wd_base_backend_pool *pool, wd_base_backend *backend) {
    wd_recursive_mutex_lock(&pool->lock);
    bool linked = wd_base_backend_is_linked(backend);
    wd_recursive_mutex_unlock(&pool->lock);
    return linked ? WD_OBJECT_OK : WD_OBJECT_NOT_LINKED;
}
