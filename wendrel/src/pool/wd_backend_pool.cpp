// Acquire, release and unlink of a pool's backends, eviction, and the rule
// that decides what a request may take and which waiting request a freed
// place is handed to.
#include "pool/wd_backend_pool.hpp"

#include <algorithm>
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

// Whether `bucket` holds more than its fair share (every bucket does when
// the total limit is below the number of buckets).
bool internal__over_share(const wd_base_backend_pool *pool, const bucket_t *bucket,
                          uint64_t total) {
    uint32_t buckets = pool->bucket_count.load();
    return total < (buckets == 0 ? 1 : buckets) ||
           wd_backend_pool_bucket_size(bucket) > internal__fair_share(pool, total);
}

// Whether a request of `bucket` waits for its own bucket only: the bucket
// holds its fair share already.  Below it, a request may close another
// bucket's idle backend to make its place.
bool internal__bucket_only(const wd_base_backend_pool *pool, const bucket_t *bucket) {
    uint64_t size = wd_backend_pool_bucket_size(bucket);
    return size > 0 && size >= internal__fair_share(pool, pool->internal__get_total_limit());
}

// The least recently released idle backend a request below its share may
// close: one whose bucket has no waiter of its own, or holds more than its
// share.
wd_base_backend *internal__victim(wd_base_backend_pool *pool, uint64_t total) {
    for (wd_list *link = pool->idle.prev; link != &pool->idle; link = link->prev) {
        wd_base_backend *backend = wd_backend_of(link);
        const bucket_t *bucket = backend->pool_bucket;
        if (bucket->waiter_count.load() == 0 || internal__over_share(pool, bucket, total))
            return backend;
    }
    return nullptr;
}

enum class internal__way { none, idle, create };

// Whether a place below both limits is free for a request of `bucket`.
bool internal__below_limits(const wd_base_backend_pool *pool, const bucket_t *bucket) {
    return wd_backend_pool_bucket_size(bucket) < pool->internal__get_bucket_limit() &&
           pool->backend_count.load() + pool->reserved.load() < pool->internal__get_total_limit();
}

// What a request of `bucket` may have now; the one rule for a newcomer and
// for a waiter being handed a place.  An idle backend of its bucket (never
// for a fresh request), a place below both limits, or a place made by
// closing the bucket's oldest idle backend (fresh) or another bucket's
// (below its share).  Closes what the way needs.  Pool lock held.
internal__way internal__choose(wd_base_backend_pool *pool, bucket_t *bucket, bool fresh,
                               bool global) {
    if (!fresh && !wd_list_empty(&bucket->idle))
        return internal__way::idle;
    if (internal__below_limits(pool, bucket))
        return internal__way::create;
    if (fresh && !wd_list_empty(&bucket->idle)) {
        internal__evict(pool, wd_backend_of(bucket->idle.prev));
        return internal__way::create;
    }
    uint64_t total = pool->internal__get_total_limit();
    if (wd_base_backend *victim = global ? internal__victim(pool, total) : nullptr) {
        internal__evict(pool, victim);
        return internal__way::create;
    }
    return internal__way::none;
}

// Who asks: the calling thread and the client it serves.
wd_backend_pool_taker internal__taker_of(const wd_base_frontend *owner) {
    return {wd_scheduler_current(), owner ? owner->serial : 0};
}

// How far into a bucket's idle list a request looks for a backend of its
// own client or thread: far enough for a pool shared by a few threads,
// short under the pool lock.
constexpr int k_affinity_lookahead = 16;

// The bucket's idle backend for a request of `client` (a frontend's serial,
// 0 for none) on `thread`: among the most recently released, the one that
// served that client last (no reset of what another client left, and no
// reply of the reset to wait for), else one that `thread` gave back, else
// the most recently released.  A backend that stays with one thread keeps
// its socket in one kernel set: taken by another thread it is registered
// there as well, and each reply then wakes the thread that had it too.
wd_base_backend *internal__idle_for(bucket_t *bucket, const wd_backend_pool_taker &taker) {
    wd_base_backend *same_thread = nullptr;
    wd_list *link = bucket->idle.next;
    for (int seen = 0; link != &bucket->idle && seen < k_affinity_lookahead;
         link = link->next, ++seen) {
        wd_base_backend *backend = wd_backend_of(link);
        if (taker.client != 0 && backend->served_client == taker.client)
            return backend;
        if (!same_thread && taker.thread && backend->released_on == taker.thread)
            same_thread = backend;
    }
    return same_thread ? same_thread : wd_backend_of(bucket->idle.next);
}

// An idle backend of the bucket (see internal__idle_for), made busy.
wd_base_backend *internal__take_idle(bucket_t *bucket, const wd_backend_pool_taker &taker) {
    wd_base_backend *backend = internal__idle_for(bucket, taker);
    wd_list_pop(&backend->bucket_link);
    wd_list_pop(&backend->pool_link);
    bucket->idle_count.fetch_sub(1);
    wd_list_push_back(&bucket->busy, &backend->busy_link);
    bucket->busy_count.fetch_add(1);
    return backend;
}

void internal__reserve(wd_base_backend_pool *pool, bucket_t *bucket) {
    bucket->reserved.fetch_add(1);
    pool->reserved.fetch_add(1);
}

void internal__unreserve(wd_base_backend_pool *pool, bucket_t *bucket) {
    bucket->reserved.fetch_sub(1);
    pool->reserved.fetch_sub(1);
}

void internal__dequeue(wd_base_backend_pool *pool, wd_backend_pool_waiter *waiter) {
    wd_list_pop(&waiter->link);
    waiter->bucket->waiter_count.fetch_sub(1);
    if (waiter->global)
        pool->global_waiter_count.fetch_sub(1);
}

// Whether nothing is free: no idle backend and no place below the total.
bool internal__nothing_free(const wd_base_backend_pool *pool) {
    return wd_list_empty(&pool->idle) &&
           pool->backend_count.load() + pool->reserved.load() >= pool->internal__get_total_limit();
}

// Buckets whose plain requests (not fresh) were just found to get nothing:
// within one walk nothing comes free, so their later waiters are passed
// over by a compare instead of the rule.  A pool of many waiters then costs
// a short walk per release, not the rule once per waiter.
struct internal__spent {
    static constexpr size_t k_size = 8;
    const bucket_t *bucket[k_size];
    bool global[k_size];
    size_t count = 0;
    bool has(const bucket_t *b, bool g) const {
        for (size_t i = 0; i < count; ++i)
            if (bucket[i] == b && global[i] == g)
                return true;
        return false;
    }
    void add(const bucket_t *b, bool g) {
        if (count < k_size) {
            bucket[count] = b;
            global[count++] = g;
        }
    }
};

// Wakes a waiting request once what it waited for is handed over (the
// word is set first: a wait begun after it returns at once).
void internal__wake(wd_backend_pool_waiter *waiter) {
    waiter->woken.store(1);
    wd_futex_wake(&waiter->woken, ~0ULL, 1, 0);
}

// Which places a hand-out gives.  `places` only: places below the limits,
// touching no idle backend; what unlink and the purge's wake give, since
// their callers walk the idle list around them.  `all`: idle backends
// too, and places made by closing one.
enum class internal__give { places, all };

void internal__hand_out(wd_base_backend_pool *pool, internal__give give = internal__give::all) {
    internal__spent spent;
    wd_list *link = pool->waiters.next;
    while (link != &pool->waiters && !internal__nothing_free(pool)) {
        wd_list *next = link->next;
        auto *waiter = wd_container_of(link, wd_backend_pool_waiter, link);
        link = next;
        if (!waiter->fresh && spent.has(waiter->bucket, waiter->global))
            continue;
        internal__way way = internal__way::none;
        if (give == internal__give::all)
            way = internal__choose(pool, waiter->bucket, waiter->fresh, waiter->global);
        else if (internal__below_limits(pool, waiter->bucket))
            way = internal__way::create;
        if (way == internal__way::none) {
            if (!waiter->fresh)
                spent.add(waiter->bucket, waiter->global);
            continue;
        }
        if (way == internal__way::idle) {
            waiter->handed = internal__take_idle(waiter->bucket, waiter->taker);
        } else {
            internal__reserve(pool, waiter->bucket);
            waiter->reserved = true;
        }
        // The waiter takes the pool lock before its record goes away, and
        // this runs under that lock, so the record is alive here.
        internal__dequeue(pool, waiter);
        internal__wake(waiter);
    }
}

}  // namespace

void wd_base_backend_pool_wake_by_rule(wd_base_backend_pool *pool, bucket_t *, bool) {
    internal__hand_out(pool, internal__give::places);
}

namespace {

bool internal__owner_gone(wd_base_frontend *owner) {
    return wd_coroutine_is_canceled() ||
           (owner && owner->get_connection_state() == WD_OBJECT_CLOSED);
}

enum class internal__outcome { handed, reserved, gone, expired };

// Queues the request and sleeps until a place is handed to it, its owner
// goes or `deadline` passes.  It keeps its turn across the wait slices: at
// each it looks at the owner and at the limits again (a limit raised or a
// bucket dropped frees places nobody hands out).  Called with the pool lock
// held once; returns with it held.  A place handed to a request whose owner
// went goes on to the next waiter.
internal__outcome internal__wait(wd_base_backend_pool *pool, bucket_t *bucket,
                                 wd_base_frontend *owner, bool fresh, double deadline,
                                 wd_base_backend **out) {
    wd_backend_pool_waiter waiter{};
    waiter.bucket = bucket;
    waiter.fresh = fresh;
    waiter.taker = internal__taker_of(owner);
    waiter.global = !internal__bucket_only(pool, bucket);
    wd_list_init(&waiter.link);
    wd_list_push_back(&pool->waiters, &waiter.link);
    bucket->waiter_count.fetch_add(1);
    if (waiter.global)
        pool->global_waiter_count.fetch_add(1);
    for (;;) {
        // The lock must really be let go while this request sleeps.
        wd_assert(pool->lock.depth == 1);
        wd_recursive_mutex_unlock(&pool->lock);
        // A hand-over between the unlock and the wait sets the word first:
        // the wait then returns at once instead of missing it.
        double slice = std::clamp(deadline - wd_time_now(), 0.0, WD_BACKEND_POOL_WAIT_SLICE);
        wd_futex_wait(&waiter.woken, ~0ULL, 0, WDSW_CANCELLABLE, wd_time_deadline(slice));
        wd_recursive_mutex_lock(&pool->lock);
        bool gone = internal__owner_gone(owner);
        if (waiter.woken.load() != 0)
            break;
        if (gone || wd_time_now() >= deadline) {
            internal__dequeue(pool, &waiter);
            return gone ? internal__outcome::gone : internal__outcome::expired;
        }
        bool global = !internal__bucket_only(pool, bucket);
        if (global != waiter.global) {
            if (global)
                pool->global_waiter_count.fetch_add(1);
            else
                pool->global_waiter_count.fetch_sub(1);
            waiter.global = global;
        }
        internal__hand_out(pool);
    }
    if (internal__owner_gone(owner)) {
        if (waiter.handed) {
            wd_base_backend_pool_release(pool, waiter.handed);
        } else {
            internal__unreserve(pool, bucket);
            internal__hand_out(pool);
        }
        return internal__outcome::gone;
    }
    *out = waiter.handed;
    return waiter.handed ? internal__outcome::handed : internal__outcome::reserved;
}

// Passes the turn to create to the oldest request waiting for it.  Pool
// lock held.
void internal__pass_turn(wd_base_backend_pool *pool) {
    pool->creating = false;
    if (wd_list_empty(&pool->creators))
        return;
    auto *next = wd_container_of(pool->creators.next, wd_backend_pool_waiter, link);
    wd_list_pop(&next->link);
    pool->creating = true;
    internal__wake(next);
}

// An idle backend goes first to the oldest request of its bucket waiting
// for its turn to create one (never to a fresh one): it came before any
// waiter for a place, and is served now, not after the logins queued ahead
// of it.  Its place is given back for the hand-out that follows.  Pool lock
// held.
void internal__hand_idle_to_creators(wd_base_backend_pool *pool) {
    wd_list *link = pool->creators.next;
    while (link != &pool->creators && !wd_list_empty(&pool->idle)) {
        wd_list *next = link->next;
        auto *creator = wd_container_of(link, wd_backend_pool_waiter, link);
        link = next;
        if (creator->fresh || wd_list_empty(&creator->bucket->idle))
            continue;
        creator->handed = internal__take_idle(creator->bucket, creator->taker);
        internal__unreserve(pool, creator->bucket);
        creator->reserved = false;
        // The creator takes the pool lock before its record goes away.
        wd_list_pop(&creator->link);
        internal__wake(creator);
    }
}

enum class internal__turn { mine, handed, gone };

// Holding its reserved place, the request waits until no other creation
// runs (its turn), or an idle backend of its bucket is handed to it
// instead, or its owner goes.  Called and returns with the pool lock held.
internal__turn internal__await_turn(wd_base_backend_pool *pool, bucket_t *bucket,
                                    wd_base_frontend *owner, bool fresh, wd_base_backend **out) {
    if (!pool->creating) {
        pool->creating = true;
        return internal__turn::mine;
    }
    wd_backend_pool_waiter creator{};
    creator.bucket = bucket;
    creator.fresh = fresh;
    creator.reserved = true;
    creator.taker = internal__taker_of(owner);
    wd_list_init(&creator.link);
    wd_list_push_back(&pool->creators, &creator.link);
    for (;;) {
        wd_assert(pool->lock.depth == 1);
        wd_recursive_mutex_unlock(&pool->lock);
        wd_futex_wait(&creator.woken, ~0ULL, 0, WDSW_CANCELLABLE,
                      wd_time_deadline(WD_BACKEND_POOL_WAIT_SLICE));
        wd_recursive_mutex_lock(&pool->lock);
        if (creator.woken.load() != 0)
            break;
        if (internal__owner_gone(owner)) {
            wd_list_pop(&creator.link);
            internal__unreserve(pool, bucket);
            internal__hand_out(pool);
            return internal__turn::gone;
        }
    }
    if (internal__owner_gone(owner)) {
        if (creator.handed) {
            wd_base_backend_pool_release(pool, creator.handed);
        } else {
            internal__pass_turn(pool);
            internal__unreserve(pool, bucket);
            internal__hand_out(pool);
        }
        return internal__turn::gone;
    }
    *out = creator.handed;
    return creator.handed ? internal__turn::handed : internal__turn::mine;
}

// Creates a backend for a place reserved in `bucket`, holding the turn,
// outside the pool lock: the server sees the refill as a queue of logins,
// not a burst.
int internal__create(wd_base_backend_pool *pool, bucket_t *bucket, wd_base_frontend *owner,
                     wd_base_backend **out) {
    // Read before: a limit set meanwhile closes the backend once idle.
    uint64_t limits_epoch = wd_limits_epoch_now(bucket->request.user, bucket->request.database);
    if (owner)
        owner->server_refusal.size = 0;  // only this attempt's refusal counts
    int status =
        pool->internal__create_backend(bucket, out, owner ? &owner->server_refusal : nullptr);
    if (*out != nullptr)
        (*out)->limits_epoch = limits_epoch;
    return status;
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
        internal__way way =
            internal__choose(pool, bucket, fresh, !internal__bucket_only(pool, bucket));
        if (way == internal__way::idle) {
            *out = internal__take_idle(bucket, internal__taker_of(owner));
            wd_recursive_mutex_unlock(&pool->lock);
            return WD_OBJECT_OK;
        }
        if (way == internal__way::create) {
            internal__reserve(pool, bucket);
        } else {
            if (deadline == 0)
                deadline = wd_time_now() + pool->internal__wait_limit();
            internal__outcome outcome = internal__wait(pool, bucket, owner, fresh, deadline, out);
            if (outcome != internal__outcome::reserved) {
                wd_recursive_mutex_unlock(&pool->lock);
                if (outcome == internal__outcome::handed)
                    return WD_OBJECT_OK;
                if (outcome == internal__outcome::gone)
                    return WD_OBJECT_CANCELED;
                if (owner)
                    owner->pool_wait_expired = 1;
                return WD_OBJECT_TERMINATED;
            }
        }
        // The place is reserved: the creation runs in its turn, without the
        // pool lock, unless a backend given back meanwhile serves it first.
        wd_base_backend *handed = nullptr;
        internal__turn turn = internal__await_turn(pool, bucket, owner, fresh, &handed);
        if (turn != internal__turn::mine) {
            wd_recursive_mutex_unlock(&pool->lock);
            if (turn == internal__turn::gone)
                return WD_OBJECT_CANCELED;
            *out = handed;
            return WD_OBJECT_OK;
        }
        wd_assert(pool->lock.depth == 1);
        wd_recursive_mutex_unlock(&pool->lock);
        wd_base_backend *backend = nullptr;
        status = internal__create(pool, bucket, owner, &backend);
        wd_recursive_mutex_lock(&pool->lock);
        internal__pass_turn(pool);
        internal__unreserve(pool, bucket);
        if (status == WD_OBJECT_OK && backend != nullptr) {
            wd_list_push_back(&bucket->busy, &backend->busy_link);
            bucket->busy_count.fetch_add(1);
            pool->backend_count.fetch_add(1);
            wd_recursive_mutex_unlock(&pool->lock);
            *out = backend;
            return WD_OBJECT_OK;
        }
        if (status == WD_OBJECT_BACKEND_CREATION_LIMIT) {
            // The server is out of connection slots: the place goes on to
            // a waiter, and the same bound holds for this request.
            internal__hand_out(pool);
            wd_recursive_mutex_unlock(&pool->lock);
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
        internal__hand_out(pool);
        wd_recursive_mutex_unlock(&pool->lock);
        if (!stands && superseded_gone_at != 0 &&
            now - superseded_gone_at < k_superseded_exit_wait) {
            wd_coroutine_sleep(superseded_pause);
            superseded_pause *= 2;  // a few attempts, not a storm of logins
            continue;
        }
        return WD_OBJECT_BACKEND_CREATION_FAILED;
    }
}

int wd_base_backend_pool_release(wd_base_backend_pool *pool, wd_base_backend *backend) {
    wd_assert(backend->pool == pool);
    wd_recursive_mutex_lock(&pool->lock);
    bucket_t *bucket = backend->pool_bucket;
    double now = wd_time_now();
    pool->last_release = now;
    backend->idle_since = now;
    backend->released_on = wd_scheduler_current();
    bucket->last_used = now;
    wd_list_pop(&bucket->bucket_link);
    wd_list_push_front(&pool->buckets, &bucket->bucket_link);
    if (wd_list_empty(&backend->busy_link)) {
        // Already idle or out of the pool: never queue it a second time.
        internal__hand_out(pool);
        wd_recursive_mutex_unlock(&pool->lock);
        return WD_OBJECT_OK;
    }
    wd_list_pop(&backend->busy_link);
    bucket->busy_count.fetch_sub(1);
    wd_list_push_front(&pool->idle, &backend->pool_link);
    wd_list_push_front(&bucket->idle, &backend->bucket_link);
    bucket->idle_count.fetch_add(1);
    // A hand-out may also close it (a place made for a fresh session).
    wd_base_backend_ref(backend);
    internal__hand_idle_to_creators(pool);
    internal__hand_out(pool);
    // Still idle (no waiter took it in this pass, where a watch could tell
    // nothing yet): watched from here, begun before the lock lets another
    // thread take it.
    if (!wd_list_empty(&backend->bucket_link))
        backend->watch_while_idle();
    wd_base_backend_unref(backend);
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
    internal__hand_out(pool, internal__give::places);
    wd_recursive_mutex_unlock(&pool->lock);
    return WD_OBJECT_OK;
}

int wd_base_backend_pool_is_linked(wd_base_backend_pool *pool, wd_base_backend *backend) {
    wd_recursive_mutex_lock(&pool->lock);
    bool linked = wd_base_backend_is_linked(backend);
    wd_recursive_mutex_unlock(&pool->lock);
    return linked ? WD_OBJECT_OK : WD_OBJECT_NOT_LINKED;
}
