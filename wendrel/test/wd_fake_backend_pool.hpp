// A backend pool whose backends are fakes, for the pool and router tests:
// scripted creation results, limits set by the test, a live-backend count.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "backend/wd_base_backend.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "frontend/wd_base_frontend.hpp"
#include "pool/wd_backend_pool.hpp"
#include "varcache/wd_varcache.hpp"

// Lets the shared pool code in wd_base_backend_pool run against backends that talk to no server. A
// test gets a FakePool from new_pool, sets its plain fields, and the internal__ overrides hand
// those fields to the base pool; internal__create_backend builds the FakeBackend objects.
// Construction and destruction of a FakeBackend move g_live_backends, so a test can compare counts
// to see whether backends were released. delete_pool takes the backends out before deleting the
// pool. Request and Owner supply the client side: the key a bucket is found by and a frontend with
// a settable state.
inline std::atomic<int> g_live_backends{0};

// Nearest parent first; the nullptr ends the list.
inline const wd_typeid k_fake_parents[] = {&wd_base_backend__vtable, &wd_i_object__vtable, nullptr};
inline const wd_class_record k_fake_record = {k_fake_parents, "wd_fake_backend_t", "fake backend"};

struct FakeBackend final : wd_base_backend {
    // Set while a client holds it: two holders at once is the fault.
    std::atomic<int> holders{0};
    // Makes get_connection_state report WD_OBJECT_CLOSED, as if the server had hung up.
    bool closed = false;
    int id = 0;

    FakeBackend() { ++g_live_backends; }
    ~FakeBackend() override {
        // Unlinking needs the base part still intact, so it comes before wd_base_backend__dtor. A
        // backend that was unlinked before its last unref, as in delete_pool, skips this.
        if (wd_base_backend_is_linked(this))
            wd_base_backend_pool_unlink(pool, this);
        // Pairs with the explicit wd_base_backend__ctor call in internal__create_backend.
        wd_base_backend__dtor(this);
        // Lowered last, so a backend stops counting as live after its base teardown has run.
        --g_live_backends;
    }
    const wd_class_record *wd_class() const override { return &k_fake_record; }
    int read(wd_postgres_packet **) override { return WD_OBJECT_NOT_SUPPORTED; }
    int notify(const wd_object_event *) override { return WD_OBJECT_NOT_SUPPORTED; }
    // Reports success without comparing any parameters.
    int sync(const wd_varcache *) override { return WD_OBJECT_OK; }
    int buffered_write(const void *, size_t) override { return WD_OBJECT_OK; }
    int flush() override { return WD_OBJECT_OK; }
    int get_connection_state() override { return closed ? WD_OBJECT_CLOSED : WD_OBJECT_OK; }
};

inline const wd_typeid k_object_parents[] = {&wd_i_object__vtable, nullptr};
inline const wd_class_record k_fake_pool_record = {k_object_parents, "wd_fake_backend_pool_t",
                                                   "fake backend pool"};

struct FakePool final : wd_base_backend_pool {
    uint64_t bucket_limit = 100, total_limit = 100;
    double overdue = 10.0;
    // Results of the next creations (front first); OK once empty.
    std::vector<int> script;
    // Counts successful creations and numbers them: the first backend gets id 1. Scripted failures
    // leave it unchanged.
    std::atomic<int> created{0};
    bool wake_stalled = false;
    double wait_limit = WD_BACKEND_POOL_WAIT_LIMIT;
    int broken_next = 0;           // that many new backends come already closed
    bool fills_parameters = true;  // a new backend fills its bucket's initial parameters
    // Type and node of the request behind the latest successful creation; a failed one leaves them
    // as they were.
    uint32_t last_type = 0, last_node = 0;
    // While set, a creation stays in progress (a slow server login).
    std::atomic<bool> hold_creations{false};

    // Closing here, in the most derived destructor, means that virtual calls made during the close
    // still reach the overrides of FakePool.
    ~FakePool() override { wd_base_backend_pool_close(this); }
    const wd_class_record *wd_class() const override { return &k_fake_pool_record; }
    // Waits while creations are held, then takes one scripted result, then builds the backend. On
    // failure *out stays null and the status is returned.
    int internal__create_backend(wd_backend_pool_bucket *bucket, wd_base_backend **out,
                                 wd_buffer *) override {
        *out = nullptr;
        // Sleeps as a coroutine, so others on the same thread can run meanwhile. The hold comes
        // before the script is read, so a result added during the hold still applies.
        while (hold_creations.load())
            wd_coroutine_sleep(0.001);
        // With script = {WD_OBJECT_FAILED, WD_OBJECT_OK}, the first creation fails, the second
        // goes on to build a backend, and later ones succeed because the script is empty.
        if (!script.empty()) {
            int status = script.front();
            script.erase(script.begin());
            if (status != WD_OBJECT_OK)
                return status;
        }
        auto *backend = wd_object_new<FakeBackend>();
        if (!backend || wd_base_backend__ctor(backend, bucket) != WD_OBJECT_OK)
            return WD_OBJECT_FAILED;
        backend->id = ++created;
        // With broken_next = 2, the next two backends are created successfully but report closed,
        // and the third is open.
        if (broken_next > 0) {
            --broken_next;
            backend->closed = true;
        }
        // The first backend of a bucket fills the parameters; later ones find them present and
        // leave them alone.
        if (fills_parameters && wd_varcache_is_empty(&bucket->initial_varcache))
            wd_varcache_update(&bucket->initial_varcache, "TimeZone", "UTC");
        last_type = bucket->request.type;
        last_node = bucket->request.node_id;
        *out = backend;
        return WD_OBJECT_OK;
    }
    const char *internal__get_type() const override { return "fake"; }
    uint64_t internal__get_bucket_limit() const override { return bucket_limit; }
    uint64_t internal__get_total_limit() const override { return total_limit; }
    double internal__get_overdue_interval() const override { return overdue; }
    bool internal__wakes_stalled_waiters() const override { return wake_stalled; }
    double internal__wait_limit() const override { return wait_limit; }
};

// The limits may be set after construction, and changed later by the test, because the overrides
// read the fields at the time of the call.
inline FakePool *new_pool(uint64_t bucket_limit, uint64_t total_limit) {
    auto *pool = wd_object_new<FakePool>();
    EXPECT_TRUE(wd_base_backend_pool__ctor(pool, "test-pool-purge"));
    pool->bucket_limit = bucket_limit;
    pool->total_limit = total_limit;
    return pool;
}

// Drops every backend still in the pool, then the buckets and the pool.
inline void delete_pool(FakePool *pool) {
    // Unlinking takes the backend off the list, which is what moves the loop on; the unref then
    // drops the pool's reference.
    while (!wd_list_empty(&pool->idle)) {
        wd_base_backend *b = wd_backend_of(pool->idle.next);
        wd_base_backend_pool_unlink(pool, b);
        wd_base_backend_unref(b);
    }
    while (!wd_list_empty(&pool->buckets)) {
        auto *bucket = wd_container_of(pool->buckets.next, wd_backend_pool_bucket, bucket_link);
        // Busy backends hang off their bucket, so they must go before the bucket is destroyed.
        while (!wd_list_empty(&bucket->busy)) {
            wd_base_backend *b = wd_backend_of(bucket->busy.next);
            wd_base_backend_pool_unlink(pool, b);
            wd_base_backend_unref(b);
        }
        wd_base_backend_pool_bucket_destroy(pool, &bucket->request);
    }
    wd_delete(pool);
}

// A request routed to the local node 1.
struct Request {
    wd_variables vars{};
    wd_backend_pool_request r{};
    Request(const char *user, const char *database, uint32_t node = 1) {
        EXPECT_TRUE(wd_backend_pool_request_init(&r, WD_BACKEND_POOL_REQUEST_LOCAL, node, user,
                                                 WD_OWNERSHIP_NONE, database, WD_OWNERSHIP_NONE,
                                                 &vars, WD_OWNERSHIP_NONE));
    }
    // The request was given a pointer to vars, so it is torn down before vars is cleared.
    ~Request() {
        wd_backend_pool_request_deinit(&r);
        wd_variables_clear(&vars);
    }
};

// A frontend that accepts everything and sends nothing. Its atomic closed flag can be set from
// another thread to make the client look gone.
struct Owner : wd_base_frontend {
    std::atomic<bool> closed{false};
    const wd_class_record *wd_class() const override { return &k_fake_pool_record; }
    int notify(const wd_object_event *) override { return WD_OBJECT_OK; }
    int buffered_write(const void *, size_t) override { return WD_OBJECT_OK; }
    int flush() override { return WD_OBJECT_OK; }
    int setup_backend_parser(wd_pg_traffic_parser *, wd_base_backend *) override {
        return WD_OBJECT_OK;
    }
    int get_connection_state() override { return closed ? WD_OBJECT_CLOSED : WD_OBJECT_OK; }
};
