// One bucket of a backend pool: the server sessions that serve one pool
// request (backend type, node, user, database, pass-through startup
// variables), split into idle and busy, the requests waiting for one, and
// the session parameters a new server session of the bucket starts with.
#pragma once

#include <atomic>
#include <stdint.h>

#include "coroutines/wd_futex.hpp"
#include "collections/wd_list.hpp"
#include "coroutines/wd_mutex.hpp"
#include "pool/wd_backend_pool_request.hpp"
#include "varcache/wd_varcache.hpp"

class wd_base_backend_pool;
struct wd_coroutine;
struct wd_backend_pool_global_waiter;

// A request waiting in a bucket's queue; lives on the waiting coroutine's
// stack.  `woken` is set under the pool lock by whoever wakes it.
struct wd_backend_pool_waiter {
    wd_coroutine *coroutine;
    struct wd_backend_pool_bucket *bucket;
    wd_backend_pool_global_waiter *global;
    wd_list link;
    wd_futex_val_t woken;
};

// The same request in the pool's queue of requests that wait for a place
// anywhere in the pool.
struct wd_backend_pool_global_waiter {
    wd_coroutine *coroutine;
    wd_backend_pool_waiter *waiter;
    wd_list link;
};

struct wd_backend_pool_bucket {
    wd_backend_pool_request request;  // private deep copy; the map's key
    wd_base_backend_pool *pool;
    wd_list bucket_link;  // in the pool's bucket list
    wd_list idle;         // backends' bucket_link, most recently released first
    wd_list busy;         // backends' busy_link, in order of acquisition
    std::atomic<uint32_t> idle_count;
    std::atomic<uint32_t> busy_count;
    wd_list waiters;  // wd_backend_pool_waiter, first come first
    std::atomic<uint32_t> waiter_count;
    wd_mutex initial_varcache_lock;
    wd_varcache initial_varcache;
    double last_used;
};

// Idle plus busy backends.
inline uint32_t wd_backend_pool_bucket_size(const wd_backend_pool_bucket *bucket) {
    return bucket->idle_count.load() + bucket->busy_count.load();
}
