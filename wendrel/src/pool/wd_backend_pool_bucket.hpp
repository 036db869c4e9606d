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
struct wd_base_backend;

// Who asks for a backend: the thread the request runs on (a wait never
// moves it) and the serial of the client it serves (0: none).
struct wd_backend_pool_taker {
    const struct wd_scheduler *thread;
    uint64_t client;
};

// A request waiting for a place; lives on the waiting coroutine's stack,
// in the pool's queue of waiters.  Whoever frees a place hands it over under
// the pool lock (an idle backend of the bucket, already busy for the waiter,
// or a place reserved for a creation), so a newcomer cannot take it before
// the woken waiter runs; then `woken` is set.  The same record, with
// `reserved` set, waits in the pool's creators for its turn to create (or
// for an idle backend handed over instead).
struct wd_backend_pool_waiter {
    struct wd_backend_pool_bucket *bucket;
    wd_list link;   // in the pool's waiters or creators, first come first
    bool fresh;     // wants a server session of its own
    bool global;    // below its fair share: may close another bucket's idle backend
    bool reserved;  // handed a place for a backend it creates
    wd_backend_pool_taker taker;
    wd_base_backend *handed;
    wd_futex_val_t woken;
};

struct wd_backend_pool_bucket {
    wd_backend_pool_request request;  // private deep copy; the map's key
    wd_base_backend_pool *pool;
    wd_list bucket_link;  // in the pool's bucket list
    wd_list idle;         // backends' bucket_link, most recently released first
    wd_list busy;         // backends' busy_link, in order of acquisition
    std::atomic<uint32_t> idle_count;
    std::atomic<uint32_t> busy_count;
    std::atomic<uint32_t> waiter_count;  // its requests in the pool's waiters
    // Places held for backends being created, or handed to a woken waiter
    // that will create one: they count against the limits.
    std::atomic<uint32_t> reserved;
    wd_mutex initial_varcache_lock;
    wd_varcache initial_varcache;
    double last_used;
};

// Idle, busy and reserved places.
inline uint32_t wd_backend_pool_bucket_size(const wd_backend_pool_bucket *bucket) {
    return bucket->idle_count.load() + bucket->busy_count.load() + bucket->reserved.load();
}
