// The pool's construction and its buckets: find or create a bucket by
// request, drop an empty one, the bucket purge, the initial session
// parameters and the statistics lines.
#include <new>
#include <string.h>

#include "memory/wd_allocator.hpp"
#include "logger/wd_log.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "pool/wd_backend_pool.hpp"
#include "utils/wd_assert.hpp"
#include "utils/wd_time.hpp"

namespace {

// Holds the pool lock for one scope; the pool lock is a coroutine lock, and
// nothing in these functions can unwind.
struct internal__locked {
    wd_base_backend_pool *pool;
    explicit internal__locked(wd_base_backend_pool *p) : pool(p) {
        wd_recursive_mutex_lock(&pool->lock);
    }
    // Runs on every return path, so the early returns in the functions below need no unlock of
    // their own.
    ~internal__locked() { wd_recursive_mutex_unlock(&pool->lock); }
    // A copy would unlock the same mutex a second time when it went out of scope.
    internal__locked(const internal__locked &) = delete;
    internal__locked &operator=(const internal__locked &) = delete;
};

// Moves the bucket to the front of the pool's list together with its new last_used, so the list
// stays ordered from latest to oldest use. The caller must hold the pool lock, since both the
// stamp and the links change.
void internal__touch(wd_base_backend_pool *pool, wd_backend_pool_bucket *bucket, double now) {
    bucket->last_used = now;
    wd_list_pop(&bucket->bucket_link);
    wd_list_push_front(&pool->buckets, &bucket->bucket_link);
}

}  // namespace

// Sets up the map, the lists, the lock and the purge coroutine of a pool. The coroutine is only
// created here; it does not run until internal__start hands it to the system scheduler.
bool wd_base_backend_pool__ctor(wd_base_backend_pool *pool, const char *purge_name) {
    // The map is built at its full start size directly (2048 entries, grow
    // threshold 1843), not sized for 2048 members.
    auto *map = static_cast<wd_backend_pool_bucket_map::table *>(
        wd_calloc(sizeof(wd_backend_pool_bucket_map::table)));
    if (!map)
        return false;
    // Must come before the allocation of the entries, which takes its length from map->size.
    wd_backend_pool_bucket_map::compute_parameters(map, WD_BACKEND_POOL_MAP_SIZE);
    map->data = static_cast<wd_backend_pool_bucket_map_entry *>(
        wd_calloc(sizeof(wd_backend_pool_bucket_map_entry) * map->size));
    if (!map->data) {
        wd_free(map);
        return false;
    }
    pool->map = map;
    wd_list_init(&pool->buckets);
    wd_list_init(&pool->idle);
    wd_list_init(&pool->waiters);
    wd_list_init(&pool->creators);
    wd_recursive_mutex_init(&pool->lock);
    // Counts as a first release, so the purge pass does not take a new pool for stalled during its
    // first second.
    pool->last_release = wd_time_now();

    wd_coroutine_params params;
    wd_coroutine_params_init(&params);
    params.name = purge_name;
    params.main = wd_base_backend_pool_purge_main;
    params.argument = pool;
    params.detached = true;
    pool->purge = wd_coroutine_new(&params);
    if (!pool->purge) {
        wd_log_error("%s: %s", purge_name,
                     wd_object_status_name(WD_OBJECT_COROUTINE_CREATION_FAILED));
        // With map null again and purge null from the failed creation, the pool's destructor finds
        // nothing left to release.
        wd_backend_pool_bucket_map::destroy(pool->map);
        pool->map = nullptr;
        return false;
    }
    return true;
}

// Finds the bucket of an equal request or makes one, and marks it as just used either way. The
// lock is held from the lookup to the insert, so two callers with equal requests cannot both add a
// bucket. On WD_OBJECT_NO_MEMORY the pool is unchanged and *out is not written.
int wd_base_backend_pool_bucket_create(wd_base_backend_pool *pool,
                                       const wd_backend_pool_request *request,
                                       wd_backend_pool_bucket **out) {
    wd_assert(request->node_id != WD_BACKEND_POOL_NODE_UNROUTED);
    internal__locked hold(pool);
    double now = wd_time_now();
    wd_backend_pool_bucket_map_entry *entry =
        wd_backend_pool_bucket_map::lookup(pool->map, request);
    if (entry) {
        internal__touch(pool, entry->value, now);
        *out = entry->value;
        return WD_OBJECT_OK;
    }
    auto *bucket = static_cast<wd_backend_pool_bucket *>(wd_calloc(sizeof(wd_backend_pool_bucket)));
    if (!bucket)
        return WD_OBJECT_NO_MEMORY;
    // The memory is only zeroed so far; placement new starts the object's lifetime. Each release
    // is therefore an explicit destructor call followed by wd_free.
    new (bucket) wd_backend_pool_bucket();
    // The bucket takes its own deep copy because it outlives the caller's request, and this copy
    // is also what the map gets as its key.
    if (!wd_backend_pool_request_copy_into(&bucket->request, request)) {
        bucket->~wd_backend_pool_bucket();
        wd_free(bucket);
        return WD_OBJECT_NO_MEMORY;
    }
    bucket->pool = pool;
    wd_list_init(&bucket->bucket_link);
    wd_list_init(&bucket->idle);
    wd_list_init(&bucket->busy);
    wd_varcache_init(&bucket->initial_varcache);
    bucket->last_used = now;
    bool found = false;
    entry = wd_backend_pool_bucket_map::insert(pool->map, &bucket->request, &found);
    // The lookup above missed and the lock was not released since, so the key cannot be present.
    wd_assert(!found);
    entry->value = bucket;
    // A new bucket has the latest last_used, so the front is its place in the order
    // internal__touch keeps.
    wd_list_push_front(&pool->buckets, &bucket->bucket_link);
    pool->bucket_count.fetch_add(1);
    *out = bucket;
    return WD_OBJECT_OK;
}

// Removes the bucket of an equal request, or does nothing if there is none. It checks neither
// backends nor waiters; the callers in the purge and close code do that before the call.
void wd_base_backend_pool_bucket_destroy(wd_base_backend_pool *pool,
                                         const wd_backend_pool_request *request) {
    internal__locked hold(pool);
    wd_backend_pool_bucket_map_entry *entry =
        wd_backend_pool_bucket_map::lookup(pool->map, request);
    if (!entry)
        return;
    wd_backend_pool_bucket *bucket = entry->value;
    // The entry leaves the map before the request that served as its key is released. The request
    // argument may be that very key, as it is when the bucket purge calls, so it must not be read
    // after the deinit below.
    wd_backend_pool_bucket_map::delete_item(pool->map, entry);
    wd_list_pop(&bucket->bucket_link);
    pool->bucket_count.fetch_sub(1);
    wd_backend_pool_request_deinit(&bucket->request);
    wd_varcache_deinit(&bucket->initial_varcache);
    bucket->~wd_backend_pool_bucket();
    wd_free(bucket);
}

// Drops at most one bucket per call and looks only at the front one, the last to be created or
// touched. The purge pass calls with its own interval plus 1: for an interval of 60 the limit is
// 61, so a bucket unused for exactly 61 stays and one unused for 61.5 goes.
int wd_base_backend_pool_bucket_purge(wd_base_backend_pool *pool, double overdue) {
    internal__locked hold(pool);
    if (wd_list_empty(&pool->buckets))
        return WD_OBJECT_NOT_FOUND;
    wd_backend_pool_bucket *bucket =
        wd_container_of(pool->buckets.next, wd_backend_pool_bucket, bucket_link);
    if (wd_backend_pool_bucket_size(bucket) != 0 || wd_time_now() - bucket->last_used <= overdue)
        return WD_OBJECT_NOT_FOUND;
    // A bucket with waiters is never empty for long; keep their record alive.
    if (bucket->waiter_count.load() != 0)
        return WD_OBJECT_NOT_FOUND;
    // Takes the pool lock again while it is held here, which works because the mutex is recursive.
    wd_base_backend_pool_bucket_destroy(pool, &bucket->request);
    return WD_OBJECT_OK;
}

// Creates the bucket if there is none and counts as a use of it, so asking also puts off its
// purge. The result points into the bucket, not to a copy, and lives only as long as the bucket.
// On failure *out stays null.
int wd_base_backend_pool_get_initial_varcache(wd_base_backend_pool *pool,
                                              const wd_backend_pool_request *request,
                                              wd_varcache **out) {
    *out = nullptr;
    wd_backend_pool_bucket *bucket = nullptr;
    int status = wd_base_backend_pool_bucket_create(pool, request, &bucket);
    if (status == WD_OBJECT_OK)
        *out = &bucket->initial_varcache;
    return status;
}

int wd_base_backend_pool_log_stat(wd_base_backend_pool *pool) {
    // Checked before the lock, so a pool whose statistics are not logged costs no waiting here.
    if (wd_log_level() > WD_LOG_VERBOSE)
        return WD_OBJECT_OK;
    // Keeps buckets from being added or dropped while the iterator walks the map.
    internal__locked hold(pool);
    wd_log_verbose("[stat] backend-pool: type = %s, bckt_cnt = %u, be_cnt = %u, wait_rq = %u",
                   pool->internal__get_type(), pool->bucket_count.load(),
                   pool->backend_count.load(), pool->global_waiter_count.load());
    wd_backend_pool_bucket_map::iterator it;
    wd_backend_pool_bucket_map::start_iterate(pool->map, &it);
    while (wd_backend_pool_bucket_map_entry *entry =
               wd_backend_pool_bucket_map::iterate(pool->map, &it)) {
        const wd_backend_pool_bucket *b = entry->value;
        wd_log_verbose(
            "[stat] backend-pool:   bucket(database = %s, user = %s), node_id = %u, idle = %u, "
            "busy = %u, wait_rq = %u",
            b->request.database, b->request.user, b->request.node_id, b->idle_count.load(),
            b->busy_count.load(), b->waiter_count.load());
    }
    return WD_OBJECT_OK;
}
