// Backend pools with a fake backend: pool requests and their hash, the
// limits and the fair share, waiting and waking, eviction, the purge, and
// many coroutines on several threads borrowing and returning backends.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "backend/wd_base_backend.hpp"
#include "frontend/wd_base_frontend.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "coroutines/wd_thread.hpp"
#include "hash/wd_murmur.hpp"
#include "logger/wd_log.hpp"
#include "pool/wd_backend_pool.hpp"
#include "varcache/wd_varcache.hpp"
#include "utils/wd_time.hpp"
#include "wd_fake_backend_pool.hpp"
#include "wd_test_support.hpp"

namespace {

// One acquisition run by its own coroutine, so the test can watch it wait.
struct Borrow {
    FakePool *pool;
    const wd_backend_pool_request *request;
    wd_base_frontend *owner = nullptr;
    std::atomic<bool> done{false};
    int status = -1;
    wd_base_backend *backend = nullptr;
    wd_coroutine *coroutine = nullptr;

    void start() {
        coroutine = wd_test_spawn(
            [](void *arg) {
                auto *self = static_cast<Borrow *>(arg);
                self->status = wd_base_backend_pool_acquire(self->pool, self->request, self->owner,
                                                            &self->backend);
                self->done = true;
            },
            this);
        wd_test_settle();
    }
    bool finish() {
        return wd_test_yield_until([this] { return done.load(); }, 30);
    }
};

wd_base_backend *take(FakePool *pool, const Request &request) {
    wd_base_backend *backend = nullptr;
    EXPECT_EQ(wd_base_backend_pool_acquire(pool, &request.r, nullptr, &backend), WD_OBJECT_OK);
    return backend;
}

uint32_t mix(uint32_t x) { return wd_backend_pool_request_mix(x); }

struct ProtectParams {
    explicit ProtectParams(bool on) { wd_varcache_set_protect_startup_params(on); }
    ~ProtectParams() { wd_varcache_set_protect_startup_params(false); }
};

}  // namespace

TEST(BackendPoolRequest, HashAndEqualityFollowTheRoutedFieldsAndTheSetting) {
    wd_variables none{}, tz{};
    wd_variables_push(&tz, wd_variable_create("TimeZone", "UTC"));
    auto hash_of = [](uint32_t type, uint32_t node, wd_variables *vars) {
        wd_backend_pool_request r;
        EXPECT_TRUE(wd_backend_pool_request_init(&r, type, node, "alice", WD_OWNERSHIP_NONE, "shop",
                                                 WD_OWNERSHIP_NONE, vars, WD_OWNERSHIP_NONE));
        uint32_t h = r.hash;
        wd_backend_pool_request_deinit(&r);
        return h;
    };
    uint32_t texts = wd_murmur1("alice", 5) ^ wd_murmur1("shop", 4);
    // Unrouted requests share their type-and-node part.
    EXPECT_EQ(mix(0) ^ mix(999), 0x6dce0704u);
    EXPECT_EQ(hash_of(0, WD_BACKEND_POOL_NODE_UNROUTED, &none), 0x6dce0704u ^ texts);
    EXPECT_EQ(hash_of(1, 7, &none), mix(1) ^ mix(1007) ^ texts);
    // Pass-through variables count with the setting off as well (only the
    // empty list leaves the hash as it is).
    uint32_t tz_vars = mix(1001) ^ wd_murmur1("TimeZone", 8) ^ wd_murmur1("UTC", 3);
    EXPECT_EQ(hash_of(1, 7, &tz), mix(1) ^ mix(1007) ^ tz_vars ^ texts);
    {
        ProtectParams on(true);
        uint32_t vars = mix(1001) ^ wd_murmur1("TimeZone", 8) ^ wd_murmur1("UTC", 3);
        EXPECT_EQ(hash_of(1, 7, &tz), mix(1) ^ mix(1007) ^ vars ^ texts);
        EXPECT_EQ(hash_of(1, 7, &none), mix(1) ^ mix(1007) ^ mix(1000) ^ texts);
    }

    struct Case {
        const char *what;
        uint32_t node;
        const char *database;
        bool with_tz, protect, equal;
        uint64_t defaults_epoch = 0;
        uint64_t defaults_version = 0;
    } cases[] = {
        {"same fields", 1, "shop", false, false, true},
        {"other node", 2, "shop", false, false, false},
        {"other database", 1, "shop2", false, false, false},
        {"other variables, setting off", 1, "shop", true, false, false},
        {"other variables, setting on", 1, "shop", true, true, false},
        {"other defaults epoch", 1, "shop", false, false, false, 1},
        {"epoch past 32 bits", 1, "shop", false, false, false, uint64_t{1} << 32},
        {"other defaults version", 1, "shop", false, false, false, 0, 1},
        {"version past 32 bits", 1, "shop", false, false, false, 0, uint64_t{1} << 32},
    };
    for (const Case &c : cases) {
        ProtectParams protect(c.protect);
        wd_backend_pool_request a, b;
        ASSERT_TRUE(wd_backend_pool_request_init(&a, 1, 1, "alice", WD_OWNERSHIP_NONE, "shop",
                                                 WD_OWNERSHIP_NONE, &none, WD_OWNERSHIP_NONE));
        ASSERT_TRUE(wd_backend_pool_request_init(&b, 1, c.node, "alice", WD_OWNERSHIP_COPY,
                                                 c.database, WD_OWNERSHIP_COPY,
                                                 c.with_tz ? &tz : &none, WD_OWNERSHIP_COPY));
        uint32_t before = b.hash;
        wd_backend_pool_request_set_defaults_epoch(&b, c.defaults_epoch);
        wd_backend_pool_request_set_defaults_version(&b, c.defaults_version);
        EXPECT_EQ(b.hash == before, c.defaults_epoch == 0 && c.defaults_version == 0) << c.what;
        EXPECT_EQ(wd_backend_pool_request_equals(&a, &b), c.equal) << c.what;
        // A copy owns its own texts and keeps the hash as it was.
        wd_backend_pool_request *copy = wd_backend_pool_request_copy(&b);
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy->user, b.user);
        EXPECT_EQ(copy->hash, b.hash);
        EXPECT_TRUE(wd_backend_pool_request_equals(copy, &b)) << c.what;
        wd_backend_pool_request_destroy(copy);
        wd_backend_pool_request_deinit(&a);
        wd_backend_pool_request_deinit(&b);
    }
    wd_variables_clear(&tz);
}

TEST(BackendPoolRequest, SupersededByANewerEpochOrAnotherVersionOfTheSameLogin) {
    wd_variables none{};
    struct Case {
        const char *what;
        uint64_t old_epoch, old_version, now_epoch, now_version;
        const char *now_user;
        bool superseded;
    } cases[] = {
        {"same defaults", 1, 7, 1, 7, "alice", false},
        {"newer epoch", 1, 7, 2, 7, "alice", true},
        {"older epoch", 2, 7, 1, 7, "alice", false},
        {"version replayed from the leader", 1, 7, 1, 8, "alice", true},
        {"another version of another login", 1, 7, 1, 8, "bob", false},
    };
    for (const Case &c : cases) {
        wd_backend_pool_request old, now;
        ASSERT_TRUE(wd_backend_pool_request_init(&old, 1, 1, "alice", WD_OWNERSHIP_NONE, "shop",
                                                 WD_OWNERSHIP_NONE, &none, WD_OWNERSHIP_NONE));
        ASSERT_TRUE(wd_backend_pool_request_init(&now, 1, 1, c.now_user, WD_OWNERSHIP_NONE, "shop",
                                                 WD_OWNERSHIP_NONE, &none, WD_OWNERSHIP_NONE));
        wd_backend_pool_request_set_defaults_epoch(&old, c.old_epoch);
        wd_backend_pool_request_set_defaults_version(&old, c.old_version);
        wd_backend_pool_request_set_defaults_epoch(&now, c.now_epoch);
        wd_backend_pool_request_set_defaults_version(&now, c.now_version);
        EXPECT_EQ(wd_backend_pool_request_superseded(&old, &now), c.superseded) << c.what;
        wd_backend_pool_request_deinit(&old);
        wd_backend_pool_request_deinit(&now);
    }
}

TEST(BackendPool, RequestsLandInBucketsByNodeAndVariables) {
    wd_test_run([] {
        FakePool *pool = new_pool(10, 10);
        Request a("alice", "shop", 1), b("alice", "shop", 2);
        wd_variables_push(&b.vars, wd_variable_create("search_path", "x"));
        Request c("alice", "shop", 1), d("alice", "shop", 1);
        wd_variables_push(&d.vars, wd_variable_create("search_path", "x"));
        wd_backend_pool_bucket *ba, *bb, *bc, *bd;
        ASSERT_EQ(wd_base_backend_pool_bucket_create(pool, &a.r, &ba), WD_OBJECT_OK);
        ASSERT_EQ(wd_base_backend_pool_bucket_create(pool, &b.r, &bb), WD_OBJECT_OK);
        ASSERT_EQ(wd_base_backend_pool_bucket_create(pool, &c.r, &bc), WD_OBJECT_OK);
        ASSERT_EQ(wd_base_backend_pool_bucket_create(pool, &d.r, &bd), WD_OBJECT_OK);
        EXPECT_NE(ba, bb);
        EXPECT_EQ(ba, bc);
        // Pass-through variables split pools even with the setting off.
        EXPECT_NE(ba, bd);
        EXPECT_EQ(pool->bucket_count.load(), 3u);
        // The initial session parameters live in the bucket.
        wd_varcache *cache = nullptr;
        ASSERT_EQ(wd_base_backend_pool_get_initial_varcache(pool, &c.r, &cache), WD_OBJECT_OK);
        EXPECT_EQ(cache, &ba->initial_varcache);
        EXPECT_EQ(pool->map->size, 2048u);
        EXPECT_EQ(pool->map->grow_threshold, 1843u);
        delete_pool(pool);
    });
}

// Limits, the fair share and eviction, each from a table of steps.
TEST(BackendPool, LimitsAndFairShare) {
    wd_test_run([] {
        // Bucket limit 1: the second request waits and gets the backend the
        // first gives back.
        {
            FakePool *pool = new_pool(1, 10);
            Request r("alice", "shop");
            wd_base_backend *first = take(pool, r);
            Borrow second{pool, &r.r};
            second.start();
            EXPECT_FALSE(second.done);
            EXPECT_EQ(wd_backend_pool_bucket_size(first->pool_bucket), 1u);
            EXPECT_EQ(first->pool_bucket->waiter_count.load(), 1u);
            // Below its fair share (10 / 1) with nothing idle: it also waits for
            // any place in the pool.
            EXPECT_EQ(pool->global_waiter_count.load(), 1u);
            wd_base_backend_pool_release(pool, first);
            ASSERT_TRUE(second.finish());
            EXPECT_EQ(second.status, WD_OBJECT_OK);
            EXPECT_EQ(second.backend, first);
            EXPECT_EQ(pool->created.load(), 1);
            wd_base_backend_pool_release(pool, second.backend);
            delete_pool(pool);
        }
        // Total 2, b1 busy, b2 idle: b3 evicts b2's idle backend.
        {
            FakePool *pool = new_pool(10, 2);
            Request b1("u", "b1"), b2("u", "b2"), b3("u", "b3");
            wd_base_backend *busy = take(pool, b1);
            wd_base_backend *idle = take(pool, b2);
            wd_base_backend_pool_release(pool, idle);
            int live = g_live_backends;
            wd_base_backend *third = take(pool, b3);
            ASSERT_NE(third, nullptr);
            EXPECT_EQ(pool->backend_count.load(), 2u);
            EXPECT_EQ(g_live_backends.load(), live);  // one closed, one made
            EXPECT_EQ(pool->created.load(), 3);
            EXPECT_TRUE(wd_list_empty(&pool->idle));
            wd_base_backend_pool_release(pool, busy);
            wd_base_backend_pool_release(pool, third);
            delete_pool(pool);
        }
        // Total 2, both busy in b1: b3 waits globally; b1's release is over
        // its share (2 > 2 / 2), so it is evicted and b3 creates its own.
        {
            FakePool *pool = new_pool(10, 2);
            Request b1("u", "b1"), b3("u", "b3");
            wd_base_backend *x = take(pool, b1);
            wd_base_backend *y = take(pool, b1);
            Borrow waiting{pool, &b3.r};
            waiting.start();
            EXPECT_FALSE(waiting.done);
            EXPECT_EQ(pool->global_waiter_count.load(), 1u);
            wd_base_backend_pool_release(pool, x);
            ASSERT_TRUE(waiting.finish());
            EXPECT_EQ(waiting.status, WD_OBJECT_OK);
            EXPECT_EQ(waiting.backend->pool_bucket->request.database, std::string("b3"));
            EXPECT_EQ(pool->backend_count.load(), 2u);
            EXPECT_EQ(pool->global_waiter_count.load(), 0u);
            wd_base_backend_pool_release(pool, y);
            wd_base_backend_pool_release(pool, waiting.backend);
            delete_pool(pool);
        }
        // Remote-like limits scaled down (B 3, T 300): a bucket at its own
        // limit but far below its fair share grows by evicting elsewhere.
        {
            FakePool *pool = new_pool(3, 300);
            Request b1("u", "b1"), b2("u", "b2");
            std::vector<wd_base_backend *> held;
            for (int i = 0; i < 3; ++i)
                held.push_back(take(pool, b1));
            wd_base_backend_pool_release(pool, take(pool, b2));
            // b1 is at its bucket limit but far below its share (300 / 2).
            wd_base_backend *grown = take(pool, b1);
            ASSERT_NE(grown, nullptr);
            EXPECT_EQ(wd_backend_pool_bucket_size(grown->pool_bucket), 4u);
            EXPECT_EQ(pool->backend_count.load(), 4u);
            EXPECT_TRUE(wd_list_empty(&pool->idle));  // b2's idle backend went
            held.push_back(grown);
            for (auto *b : held)
                wd_base_backend_pool_release(pool, b);
            delete_pool(pool);
        }
    });
}

// A place that comes free goes to the request that waits for it, not to a
// newcomer that asks before the woken waiter runs: the place is handed over
// when it frees.  Each case holds the pool full, queues a waiter, frees a
// place and asks at once for the newcomer's bucket; the newcomer must wait
// (and give up after a short bound), the waiter must get the place.
TEST(BackendPool, AFreedPlaceGoesToTheWaiterNotToANewcomer) {
    wd_test_run([] {
        struct Case {
            const char *what;
            uint64_t bucket_limit, total_limit;
            std::vector<const char *> held;  // databases of the busy backends, in order
            const char *waiter, *newcomer;
            size_t freed;  // index into held
            bool by_unlink;
        } cases[] = {
            {"an idle backend of the waiter's bucket", 1, 10, {"a"}, "a", "a", 0, false},
            {"a backend of a bucket over its share", 10, 2, {"a", "a"}, "b", "a", 0, false},
            {"a place closed in a bucket without waiters",
             10,
             3,
             {"a", "a", "b"},
             "a",
             "a",
             2,
             true},
        };
        for (const Case &c : cases) {
            FakePool *pool = new_pool(c.bucket_limit, c.total_limit);
            std::vector<std::unique_ptr<Request>> requests;
            auto request = [&](const char *database) {
                requests.push_back(std::make_unique<Request>("u", database));
                return &requests.back()->r;
            };
            std::vector<wd_base_backend *> held;
            for (const char *database : c.held)
                held.push_back(take(pool, Request("u", database)));
            Borrow waiting{pool, request(c.waiter)};
            waiting.start();
            ASSERT_FALSE(waiting.done) << c.what;
            wd_base_backend *freed = held[c.freed];
            held.erase(held.begin() + (long)c.freed);
            if (c.by_unlink) {
                wd_base_backend_pool_unlink(pool, freed);
                wd_base_backend_unref(freed);
            } else {
                wd_base_backend_pool_release(pool, freed);
            }
            pool->wait_limit = 0.3;
            Owner owner;
            wd_base_backend *newcomer = nullptr;
            EXPECT_EQ(wd_base_backend_pool_acquire(pool, request(c.newcomer), &owner, &newcomer),
                      WD_OBJECT_TERMINATED)
                << c.what;
            if (newcomer)
                held.push_back(newcomer);
            ASSERT_TRUE(waiting.finish()) << c.what;
            EXPECT_EQ(waiting.status, WD_OBJECT_OK) << c.what;
            ASSERT_NE(waiting.backend, nullptr) << c.what;
            EXPECT_EQ(waiting.backend->pool_bucket->request.database, std::string(c.waiter));
            EXPECT_LE(pool->backend_count.load(), c.total_limit) << c.what;
            held.push_back(waiting.backend);
            for (wd_base_backend *b : held)
                wd_base_backend_pool_release(pool, b);
            delete_pool(pool);
        }
    });
}

TEST(BackendPool, CreationLimitRetriesAndOtherFailuresEndTheAcquisition) {
    wd_test_run([] {
        struct Case {
            std::vector<int> script;
            int status;
            int created;
        } cases[] = {
            {{WD_OBJECT_BACKEND_CREATION_LIMIT, WD_OBJECT_BACKEND_CREATION_LIMIT}, WD_OBJECT_OK, 1},
            {{WD_OBJECT_FAILED}, WD_OBJECT_BACKEND_CREATION_FAILED, 0},
            {{WD_OBJECT_BACKEND_CREATION_LIMIT, WD_OBJECT_NO_MEMORY},
             WD_OBJECT_BACKEND_CREATION_FAILED,
             0},
        };
        for (const Case &c : cases) {
            FakePool *pool = new_pool(10, 10);
            pool->script = c.script;
            Request r("u", "db");
            wd_base_backend *backend = nullptr;
            EXPECT_EQ(wd_base_backend_pool_acquire(pool, &r.r, nullptr, &backend), c.status);
            EXPECT_EQ(pool->created.load(), c.created);
            EXPECT_EQ(pool->backend_count.load(), (uint32_t)c.created);
            if (backend)
                wd_base_backend_pool_release(pool, backend);
            delete_pool(pool);
        }
    });
}

// A cancelled waiter and a waiter whose client went away both give up, and
// the wake-up meant for them is passed on: the next waiter gets the backend.
TEST(BackendPool, AWaiterThatGivesUpPassesTheWakeUpOn) {
    wd_test_run([] {
        for (bool by_cancel : {true, false}) {
            FakePool *pool = new_pool(1, 10);
            Request r("u", "db");
            wd_base_backend *held = take(pool, r);
            Owner owner;
            Borrow leaving{pool, &r.r, &owner}, next{pool, &r.r};
            leaving.start();
            next.start();
            EXPECT_EQ(held->pool_bucket->waiter_count.load(), 2u);
            // The release wakes the first waiter; it gives up before it runs.
            wd_base_backend_pool_release(pool, held);
            if (by_cancel)
                wd_coroutine_cancel(leaving.coroutine);
            else
                owner.closed = true;
            ASSERT_TRUE(leaving.finish());
            EXPECT_EQ(leaving.status, WD_OBJECT_CANCELED);
            // Woken on the way out, not left to find out by itself.
            EXPECT_EQ(held->pool_bucket->waiter_count.load(), 0u);
            ASSERT_TRUE(next.finish());
            EXPECT_EQ(next.status, WD_OBJECT_OK);
            EXPECT_EQ(next.backend, held);
            EXPECT_EQ(held->pool_bucket->waiter_count.load(), 0u);
            wd_base_backend_pool_release(pool, next.backend);
            delete_pool(pool);
        }
    });
}

// While one server session is being opened, the requests queued to open
// theirs are served by a session given back meanwhile, not after the logins
// ahead of them; one that gives up waiting gives its place back.  A fresh
// login still gets a session of its own.
TEST(BackendPool, ARequestQueuedToCreateTakesABackendGivenBack) {
    wd_test_run([] {
        enum class Then { served, fresh_creates, cancel, client_leaves };
        for (Then then : {Then::served, Then::fresh_creates, Then::cancel, Then::client_leaves}) {
            FakePool *pool = new_pool(10, 10);
            Request r("u", "db");
            wd_base_backend *held = take(pool, r);
            pool->hold_creations = true;
            Borrow creating{pool, &r.r};
            creating.start();
            Owner owner;
            owner.wants_new_session = then == Then::fresh_creates;
            Borrow queued{pool, &r.r, &owner};
            queued.start();
            EXPECT_EQ(pool->reserved.load(), 2u);
            if (then == Then::cancel)
                wd_coroutine_cancel(queued.coroutine);
            if (then == Then::client_leaves)
                owner.closed = true;
            wd_base_backend_pool_release(pool, held);
            bool served = wd_test_yield_until([&] { return queued.done.load(); },
                                              then == Then::fresh_creates ? 0.5 : 10);
            EXPECT_FALSE(creating.done);
            if (then == Then::served) {
                ASSERT_TRUE(served);
                EXPECT_EQ(queued.status, WD_OBJECT_OK);
                EXPECT_EQ(queued.backend, held);
                EXPECT_EQ(pool->reserved.load(), 1u);
            } else if (then == Then::fresh_creates) {
                EXPECT_FALSE(served);
            } else {
                ASSERT_TRUE(served);
                EXPECT_EQ(queued.status, WD_OBJECT_CANCELED);
                EXPECT_EQ(pool->reserved.load(), 1u);
            }
            pool->hold_creations = false;
            ASSERT_TRUE(creating.finish());
            ASSERT_TRUE(queued.finish());
            EXPECT_EQ(creating.status, WD_OBJECT_OK);
            EXPECT_NE(creating.backend, held);
            EXPECT_EQ(pool->created.load(), then == Then::fresh_creates ? 3 : 2);
            EXPECT_EQ(pool->reserved.load(), 0u);
            EXPECT_FALSE(pool->creating);
            wd_base_backend_pool_release(pool, creating.backend);
            if (queued.status == WD_OBJECT_OK)
                wd_base_backend_pool_release(pool, queued.backend);
            delete_pool(pool);
        }
    });
}

// A request queued to open a session came before one that found the pool
// full: a session given back serves it first, and its place goes on to the
// later one.
TEST(BackendPool, AQueuedCreatorIsServedBeforeALaterWaiter) {
    wd_test_run([] {
        FakePool *pool = new_pool(10, 3);
        Request r("u", "db");
        wd_base_backend *held = take(pool, r);
        pool->hold_creations = true;
        Borrow creating{pool, &r.r}, queued{pool, &r.r}, later{pool, &r.r};
        creating.start();
        queued.start();
        later.start();
        EXPECT_EQ(held->pool_bucket->waiter_count.load(), 1u);
        wd_base_backend_pool_release(pool, held);
        ASSERT_TRUE(wd_test_yield_until([&] { return queued.done.load(); }, 10));
        EXPECT_EQ(queued.backend, held);
        EXPECT_FALSE(later.done);
        EXPECT_EQ(held->pool_bucket->waiter_count.load(), 0u);
        wd_base_backend_pool_release(pool, queued.backend);
        ASSERT_TRUE(wd_test_yield_until([&] { return later.done.load(); }, 10));
        EXPECT_EQ(later.backend, held);
        pool->hold_creations = false;
        ASSERT_TRUE(creating.finish());
        EXPECT_EQ(pool->created.load(), 2);
        EXPECT_EQ(pool->reserved.load(), 0u);
        wd_base_backend_pool_release(pool, later.backend);
        wd_base_backend_pool_release(pool, creating.backend);
        delete_pool(pool);
    });
}

// Nobody wakes a waiter whose client went away: it notices by itself.
TEST(BackendPool, AWaiterNoticesItsClientLeftWithoutAWakeUp) {
    wd_test_run([] {
        FakePool *pool = new_pool(1, 10);
        Request r("u", "db");
        wd_base_backend *held = take(pool, r);
        Owner owner;
        Borrow waiting{pool, &r.r, &owner};
        waiting.start();
        owner.closed = true;
        ASSERT_TRUE(waiting.finish());
        EXPECT_EQ(waiting.status, WD_OBJECT_CANCELED);
        EXPECT_EQ(held->pool_bucket->waiter_count.load(), 0u);
        wd_base_backend_pool_release(pool, held);
        delete_pool(pool);
    });
}

// Places held for good (a full pool whose holders never give back, a server
// out of connection slots) end the wait after the bound with the owner told
// why; the pool serves again once a place comes free.
TEST(BackendPool, AWaitForAPlaceThatNeverComesFreeEnds) {
    wd_test_run([] {
        for (bool server_full : {false, true}) {
            FakePool *pool = new_pool(1, 1);
            pool->wait_limit = 0.2;
            Request r("u", "db"), other("v", "db");
            wd_base_backend *held = server_full ? nullptr : take(pool, r);
            if (server_full)
                pool->script.assign(100000, WD_OBJECT_BACKEND_CREATION_LIMIT);
            for (const Request *waiting : {&r, &other}) {
                Owner owner;
                Borrow late{pool, &waiting->r, &owner};
                late.start();
                ASSERT_TRUE(late.finish());
                EXPECT_EQ(late.status, WD_OBJECT_TERMINATED);
                EXPECT_EQ(owner.pool_wait_expired, 1);
                EXPECT_EQ(pool->global_waiter_count.load(), 0u);
            }
            pool->script.clear();
            if (held)
                wd_base_backend_pool_release(pool, held);
            wd_base_backend *again = take(pool, r);
            ASSERT_NE(again, nullptr);
            wd_base_backend_pool_release(pool, again);
            delete_pool(pool);
        }
    });
}

TEST(BackendPool, ABackendGivenBackTwiceIsHandedOutOnce) {
    wd_test_run([] {
        FakePool *pool = new_pool(10, 10);
        Request r("u", "db");
        wd_base_backend *b = take(pool, r);
        wd_base_backend_pool_release(pool, b);
        wd_base_backend_pool_release(pool, b);
        EXPECT_EQ(b->pool_bucket->idle_count.load(), 1u);
        wd_base_backend *x = take(pool, r), *y = take(pool, r);
        EXPECT_NE(x, y);
        EXPECT_EQ(pool->backend_count.load(), 2u);
        wd_base_backend_pool_release(pool, x);
        wd_base_backend_pool_release(pool, y);
        EXPECT_EQ(wd_base_backend_pool_is_linked(pool, x), WD_OBJECT_OK);
        wd_base_backend_pool_unlink(pool, x);
        EXPECT_EQ(wd_base_backend_pool_is_linked(pool, x), WD_OBJECT_NOT_LINKED);
        EXPECT_EQ(pool->backend_count.load(), 1u);
        wd_base_backend_unref(x);
        delete_pool(pool);
    });
}

// A request takes, among the idle backends, the one that served its client
// last (no reset of another client's leftovers to wait for), else one its
// own thread gave back (its socket is already in this thread's kernel set,
// and the other thread's loop is not woken by its replies), else the most
// recently released.
TEST(BackendPool, AnIdleBackendStaysWithItsClientAndItsThread) {
    wd_test_run([] {
        FakePool *pool = new_pool(10, 10);
        Request r("u", "db");
        Owner client;
        client.serial = wd_base_frontend_next_serial();
        wd_base_backend *clients = take(pool, r), *mine = take(pool, r), *theirs = take(pool, r);
        clients->frontend = &client;
        EXPECT_TRUE(wd_base_backend_note_client(clients));
        EXPECT_FALSE(wd_base_backend_note_client(clients));
        clients->frontend = nullptr;
        wd_base_backend_pool_release(pool, clients);
        wd_base_backend_pool_release(pool, mine);
        wd_thread *other = wd_test_thread_start(
            [pool, theirs] { wd_base_backend_pool_release(pool, theirs); }, "other");
        ASSERT_NE(other, nullptr);
        ASSERT_EQ(wd_thread_join(other), 0);
        wd_base_backend *got = nullptr;
        ASSERT_EQ(wd_base_backend_pool_acquire(pool, &r.r, &client, &got), WD_OBJECT_OK);
        EXPECT_EQ(got, clients);
        EXPECT_EQ(take(pool, r), mine);
        EXPECT_EQ(take(pool, r), theirs);
        for (wd_base_backend *backend : {clients, mine, theirs})
            wd_base_backend_pool_release(pool, backend);
        delete_pool(pool);
    });
}

// The purge looks at the newest idle backend: nothing closes while it is
// fresh, however old the others are; then they go newest first.
TEST(BackendPool, PurgeClosesIdleBackendsOnlyWhenTheNewestIsOverdue) {
    wd_test_run([] {
        FakePool *pool = new_pool(10, 10);
        Request r("u", "db");
        wd_base_backend *old_one = take(pool, r), *new_one = take(pool, r);
        wd_base_backend_pool_release(pool, old_one);
        wd_base_backend_pool_release(pool, new_one);
        double now = wd_time_now();
        old_one->idle_since = now - 100;
        new_one->idle_since = now;
        wd_base_backend_pool_purge_pass(pool, 10.0);
        EXPECT_EQ(pool->backend_count.load(), 2u);
        new_one->idle_since = now - 11;
        int live = g_live_backends;
        wd_base_backend_pool_purge_pass(pool, 10.0);
        EXPECT_EQ(pool->backend_count.load(), 1u);
        EXPECT_EQ(g_live_backends.load(), live - 1);
        EXPECT_EQ(wd_backend_of(pool->idle.next), old_one);
        wd_base_backend_pool_purge_pass(pool, 10.0);
        EXPECT_EQ(pool->backend_count.load(), 0u);
        // The empty bucket goes once it has been unused for D + 1 seconds.
        EXPECT_EQ(pool->bucket_count.load(), 1u);
        auto *bucket = wd_container_of(pool->buckets.next, wd_backend_pool_bucket, bucket_link);
        bucket->last_used = now - 12;
        wd_base_backend_pool_purge_pass(pool, 10.0);
        EXPECT_EQ(pool->bucket_count.load(), 0u);
        delete_pool(pool);
    });
}

// A request can wait in an empty bucket for longer than the purge's limit
// (the whole pool busy elsewhere); its bucket must stay while it waits.
TEST(BackendPool, BucketPurgeKeepsABucketThatHasWaiters) {
    wd_test_run([] {
        FakePool *pool = new_pool(10, 1);
        Request b1("u", "b1"), b2("u", "b2");
        wd_base_backend *held = take(pool, b1);
        Borrow waiting{pool, &b2.r};
        waiting.start();
        ASSERT_EQ(pool->global_waiter_count.load(), 1u);
        wd_backend_pool_bucket *bucket = nullptr;
        ASSERT_EQ(wd_base_backend_pool_bucket_create(pool, &b2.r, &bucket), WD_OBJECT_OK);
        bucket->last_used = wd_time_now() - 100;
        EXPECT_EQ(wd_base_backend_pool_bucket_purge(pool, 11.0), WD_OBJECT_NOT_FOUND);
        EXPECT_EQ(pool->bucket_count.load(), 2u);
        wd_base_backend_pool_release(pool, held);
        ASSERT_TRUE(waiting.finish());
        EXPECT_EQ(waiting.status, WD_OBJECT_OK);
        wd_base_backend_pool_release(pool, waiting.backend);
        delete_pool(pool);
    });
}

TEST(BackendPool, StatisticsOnlyAtVerboseLevel) {
    wd_test_run([] {
        FakePool *pool = new_pool(10, 10);
        Request r("alice", "shop");
        wd_base_backend *b = take(pool, r);
        for (const char *level : {"info", "verbose"}) {
            wd_log_level_changed(level);
            wd_captured_log log;
            wd_base_backend_pool_log_stat(pool);
            bool verbose = std::string(level) == "verbose";
            EXPECT_EQ(
                log.contains(
                    "[stat] backend-pool: type = fake, bckt_cnt = 1, be_cnt = 1, wait_rq = 0"),
                verbose);
            EXPECT_EQ(log.contains("bucket(database = shop, user = alice), node_id = 1, idle = 0, "
                                   "busy = 1, wait_rq = 0"),
                      verbose);
        }
        wd_log_level_changed("info");
        wd_base_backend_pool_release(pool, b);
        delete_pool(pool);
    });
}

// Many coroutines on several threads borrow and return backends of three
// buckets, some are cancelled while they wait.  A backend is never held by
// two at once, the limits hold, and at the end every backend is back.
TEST(BackendPoolStress, BorrowersOnManyThreadsWithCancels) {
    constexpr int threads = 4, per_thread = 12, rounds = 400;
    static FakePool *pool;
    static Request *requests[3];
    static std::atomic<int> finished, cancelled, overlaps, over_limit;
    static std::atomic<wd_coroutine *> borrowers[threads * per_thread];
    static std::atomic<int> next_index;
    finished = cancelled = overlaps = over_limit = next_index = 0;
    wd_test_run([] {
        pool = new_pool(3, 5);
        for (int i = 0; i < 3; ++i)
            requests[i] = new Request("u", i == 0 ? "a" : i == 1 ? "b" : "c");
    });
    std::vector<wd_thread *> started;
    for (int t = 0; t < threads; ++t) {
        started.push_back(wd_test_thread_start(
            [] {
                for (int i = 0; i < per_thread; ++i)
                    wd_test_spawn(
                        [](void *) {
                            int index = next_index++;
                            borrowers[index] = wd_coroutine_current();
                            uint64_t r = (uint64_t)index * 0x9e3779b97f4a7c15ULL + 1;
                            auto next = [&r] {
                                return (r = r * 6364136223846793005ULL + 1442695040888963407ULL) >>
                                       33;
                            };
                            for (int round = 0; round < rounds; ++round) {
                                wd_coroutine_current()->canceled = false;
                                wd_base_backend *b = nullptr;
                                int status = wd_base_backend_pool_acquire(
                                    pool, &requests[next() % 3]->r, nullptr, &b);
                                if (status == WD_OBJECT_CANCELED) {
                                    ++cancelled;
                                    continue;
                                }
                                if (status != WD_OBJECT_OK) {
                                    ++overlaps;
                                    continue;
                                }
                                auto *fake = static_cast<FakeBackend *>(b);
                                if (fake->holders.fetch_add(1) != 0)
                                    ++overlaps;
                                if (pool->backend_count.load() > pool->total_limit)
                                    ++over_limit;
                                if (next() % 2)
                                    wd_coroutine_yield_notified();
                                // Another borrower's wait is cancelled now and then.
                                if (next() % 5 == 0)
                                    if (wd_coroutine *other =
                                            borrowers[next() % (threads * per_thread)].load())
                                        wd_coroutine_cancel(other);
                                fake->holders.fetch_sub(1);
                                wd_base_backend_pool_release(pool, b);
                            }
                            borrowers[index] = nullptr;
                            ++finished;
                            // A canceller may still hold this record: stay until all end.
                            wd_test_yield_until(
                                [] { return finished.load() == threads * per_thread; }, 120);
                        },
                        nullptr);
            },
            "stress"));
        ASSERT_NE(started.back(), nullptr);
    }
    for (wd_thread *t : started)
        ASSERT_EQ(wd_thread_join(t), 0);
    EXPECT_EQ(finished.load(), threads * per_thread);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(over_limit.load(), 0);
    EXPECT_GT(cancelled.load(), 0);
    wd_test_run([] {
        EXPECT_LE(pool->backend_count.load(), 5u);
        EXPECT_EQ(pool->global_waiter_count.load(), 0u);
        uint32_t idle = 0, sizes = 0;
        for (wd_list *l = pool->idle.next; l != &pool->idle; l = l->next)
            ++idle;
        for (wd_list *l = pool->buckets.next; l != &pool->buckets; l = l->next) {
            auto *bucket = wd_container_of(l, wd_backend_pool_bucket, bucket_link);
            EXPECT_EQ(bucket->busy_count.load(), 0u);
            EXPECT_EQ(bucket->waiter_count.load(), 0u);
            sizes += wd_backend_pool_bucket_size(bucket);
        }
        EXPECT_EQ(idle, pool->backend_count.load());
        EXPECT_EQ(sizes, pool->backend_count.load());
        delete_pool(pool);
        for (Request *r : requests)
            delete r;
    });
}

// A pool that ends (the pooler disabled or stopped) closes its idle server
// sessions instead of leaving them open with nobody to reuse them.
TEST(BackendPool, EndingAPoolClosesItsIdleBackends) {
    wd_test_run([] {
        int before = g_live_backends;
        FakePool *pool = new_pool(10, 10);
        Request a("u", "a"), b("u", "b");
        wd_base_backend *x = take(pool, a), *y = take(pool, b), *z = take(pool, b);
        for (wd_base_backend *backend : {x, y, z})
            wd_base_backend_pool_release(pool, backend);
        EXPECT_EQ(g_live_backends.load(), before + 3);
        wd_delete(pool);
        EXPECT_EQ(g_live_backends.load(), before);
    });
}
