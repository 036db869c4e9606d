// Backend pools: server sessions kept open between client sessions, sorted
// into buckets by pool request, with a limit per pool and per bucket.  At the
// limits a request waits for a backend of its bucket, or evicts the least
// recently released idle backend of another bucket when its bucket holds
// less than its fair share.  A purge coroutine on the system thread closes
// backends that stayed idle too long and drops empty buckets.
//
// Every operation runs under the pool's recursive coroutine lock.  A place
// that comes free goes to the waiters first come first, handed over under
// that lock.  Backends are created outside it, with their place reserved,
// one at a time per pool, so clients of idle backends are served meanwhile;
// a backend given back while requests wait for their turn to create goes to
// the oldest of them, which then gives its place back.
#pragma once

#include <atomic>
#include <stdint.h>

#include "object/wd_i_object.hpp"
#include "collections/wd_simplehash.hpp"
#include "collections/wd_list.hpp"
#include "coroutines/wd_mutex.hpp"
#include "pool/wd_backend_pool_bucket.hpp"

struct wd_base_backend;
class wd_base_frontend;
struct wd_buffer;
struct wd_coroutine;
struct wd_scheduler;

struct wd_backend_pool_bucket_map_entry {
    const wd_backend_pool_request *key;  // the bucket's own request copy
    uint32_t status;
    wd_backend_pool_bucket *value;
};

struct wd_backend_pool_bucket_map_traits {
    using element = wd_backend_pool_bucket_map_entry;
    using key = const wd_backend_pool_request *;
    // The hash stored in the request, never recomputed from its fields.
    static uint32_t hash(const wd_backend_pool_request *k) { return k->hash; }
    static bool equal(const wd_backend_pool_request *a, const wd_backend_pool_request *b) {
        return wd_backend_pool_request_equals(a, b);
    }
    static constexpr const char *prefix = "wd_backend_pool_bucket_map";
};

using wd_backend_pool_bucket_map = wd_simplehash<wd_backend_pool_bucket_map_traits>;

constexpr uint32_t WD_BACKEND_POOL_MAP_SIZE = 2048;

// A waiting request looks at its coroutine and its client again after this
// long even when nobody wakes it, so a client that went away while its
// session waited does not keep waiting.
constexpr double WD_BACKEND_POOL_WAIT_SLICE = 1.0;

// The longest a request waits for a place in its pool.  Server sessions
// held by their clients (open transactions, session state) may never come
// free; a client then gets an error instead of waiting without end.
constexpr double WD_BACKEND_POOL_WAIT_LIMIT = 60.0;

class wd_base_backend_pool : public wd_i_object {
public:
    wd_backend_pool_bucket_map::table *map = nullptr;
    wd_list buckets{};  // most recently used first
    std::atomic<uint32_t> bucket_count{0};
    wd_recursive_mutex lock{};
    wd_list idle{};                          // backends' pool_link, most recently released first
    std::atomic<uint32_t> backend_count{0};  // idle and busy
    wd_list waiters{};                       // wd_backend_pool_waiter, first come first
    std::atomic<uint32_t> global_waiter_count{0};  // waiters below their fair share
    std::atomic<uint32_t> reserved{0};             // the buckets' reserved places
    // Requests holding a reserved place that wait for their turn to create
    // (wd_backend_pool_waiter), first come first; one creation at a time.
    wd_list creators{};
    bool creating = false;  // a creation holds the turn
    double last_release = 0;
    wd_coroutine *purge = nullptr;
    std::atomic<bool> purge_running{false};
    std::atomic<bool> purge_started{false};

    ~wd_base_backend_pool() override;

    // Moves the purge coroutine to `system` (the system thread's scheduler)
    // and waits until it runs.
    virtual int internal__start(wd_scheduler *system);
    // A server's refusal to start the session goes into `refusal` (may be NULL).
    virtual int internal__create_backend(wd_backend_pool_bucket *bucket, wd_base_backend **out,
                                         wd_buffer *refusal) = 0;
    virtual const char *internal__get_type() const = 0;
    virtual uint64_t internal__get_bucket_limit() const = 0;
    virtual uint64_t internal__get_total_limit() const = 0;
    // How long an idle backend may stay (read once by the purge).
    virtual double internal__get_overdue_interval() const = 0;
    // Called by the purge before it drops an overdue backend.
    virtual void internal__before_purge(wd_base_backend *) {}
    // Whether the purge wakes waiters of a pool that released nothing for a
    // while (a server that refused connections may have room again).
    virtual bool internal__wakes_stalled_waiters() const { return false; }
    // How long a request may wait for a place (tests shorten it).
    virtual double internal__wait_limit() const { return WD_BACKEND_POOL_WAIT_LIMIT; }
};

// Base construction: empty map of 2048 entries, empty lists, the lock, and
// the purge coroutine `purge_name` created detached.  False (nothing left)
// when the coroutine cannot be created.
bool wd_base_backend_pool__ctor(wd_base_backend_pool *pool, const char *purge_name);

// Ends the purge coroutine, closes the idle backends and drops the buckets;
// every pool class's destructor calls it first (the base destructor only
// frees the map).
void wd_base_backend_pool_close(wd_base_backend_pool *pool);

// Buckets (the pool lock is taken).
int wd_base_backend_pool_bucket_create(wd_base_backend_pool *pool,
                                       const wd_backend_pool_request *request,
                                       wd_backend_pool_bucket **out);
void wd_base_backend_pool_bucket_destroy(wd_base_backend_pool *pool,
                                         const wd_backend_pool_request *request);
int wd_base_backend_pool_bucket_purge(wd_base_backend_pool *pool, double overdue);

// A busy backend for the request (a new one when the owner's
// wants_new_session is set), WD_OBJECT_CANCELED when the calling
// coroutine is cancelled or the owner's connection closed while it waited,
// WD_OBJECT_TERMINATED when no place came free within
// WD_BACKEND_POOL_WAIT_LIMIT (the owner's pool_wait_expired is then set),
// WD_OBJECT_NO_MEMORY, or WD_OBJECT_BACKEND_CREATION_FAILED (the owner's
// server_refusal then holds the server's error, when it sent one).
int wd_base_backend_pool_acquire(wd_base_backend_pool *pool, const wd_backend_pool_request *request,
                                 wd_base_frontend *owner, wd_base_backend **out);
int wd_base_backend_pool_release(wd_base_backend_pool *pool, wd_base_backend *backend);
int wd_base_backend_pool_unlink(wd_base_backend_pool *pool, wd_base_backend *backend);
int wd_base_backend_pool_is_linked(wd_base_backend_pool *pool, wd_base_backend *backend);
int wd_base_backend_pool_get_initial_varcache(wd_base_backend_pool *pool,
                                              const wd_backend_pool_request *request,
                                              wd_varcache **out);
int wd_base_backend_pool_log_stat(wd_base_backend_pool *pool);

// Hands the places below the limits that are free to the waiters that may
// take them, first come first.  It touches no idle backend (its callers
// walk the idle list around it); a release hands those out.  `bucket` and
// `prefer_global` no longer steer: the rule looks at every waiter.  Called
// with the pool lock held.
void wd_base_backend_pool_wake_by_rule(wd_base_backend_pool *pool, wd_backend_pool_bucket *bucket,
                                       bool prefer_global);

// Closes the idle backends of `user` and `database` (pool lock taken), the
// oldest first, but one for each connected pooled client of that login the
// pool does not serve now: the server counts an idle session against the
// role's and the database's connection limit as it counts a direct login,
// and a pooled client keeps its slot as a direct login does.  How many
// closed.
uint32_t wd_base_backend_pool_close_idle_of(wd_base_backend_pool *pool, const char *user,
                                            const char *database);

// The purge coroutine's body (argument: the pool), and one pass of it: the
// pause it takes before the next pass.
double wd_base_backend_pool_purge_pass(wd_base_backend_pool *pool, double overdue);
void wd_base_backend_pool_purge_main(void *pool);
