// The load balancer's algorithms and context, and the router over a fake
// cluster manager and fake pools: which pool and node a session's request
// goes to, the retries, the wait for a read-write node, broken backends and
// the initial session parameters.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "cluster/wd_i_cluster_manager.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "coroutines/wd_thread.hpp"
#include "router/wd_load_balancer.hpp"
#include "router/wd_router.hpp"
#include "wd_fake_backend_pool.hpp"
#include "wd_test_support.hpp"

namespace {

// Node ids of one made-up cluster, as seen from node me. An id may stand in more than one field:
// {1, 2, {1, 3}} has this node as a follower too, and {2, 2, {1, 3}} has it as the leader.
struct Topology {
    uint32_t me;
    int32_t rw;  // -1: none
    std::vector<uint32_t> ro;
};

// Builds a configuration with one entry per distinct node: me first, then the leader, then the
// followers as listed. {2, 2, {1, 3}} becomes nodes 2, 1, 3. The caller owns the result.
wd_cluster_config *make_config(const Topology &t) {
    std::vector<uint32_t> ids = {t.me};
    // The sign is tested before the cast: -1 cast to unsigned would be taken for a real node id.
    if (t.rw >= 0 && (uint32_t)t.rw != t.me)
        ids.push_back((uint32_t)t.rw);
    // Skips ids already added as me or as the leader. Repeats within ro itself are not filtered,
    // so a topology has to name each follower once.
    for (uint32_t id : t.ro)
        if (id != t.me && (t.rw < 0 || id != (uint32_t)t.rw))
            ids.push_back(id);
    wd_cluster_config *config = wd_cluster_config_create((uint32_t)ids.size());
    EXPECT_NE(config, nullptr);
    for (size_t i = 0; i < ids.size(); ++i) {
        wd_node_config &node = config->nodes[i];
        node.id = ids[i];
        node.is_me = ids[i] == t.me;
        bool is_ro = false;
        for (uint32_t id : t.ro)
            is_ro = is_ro || id == ids[i];
        // The leader role wins when an id is also in ro. A node in neither, such as 9 in {9, 1,
        // {2, 3, 4}}, gets no role.
        node.role = t.rw >= 0 && ids[i] == (uint32_t)t.rw ? WD_NODE_ROLE_RW
                    : is_ro                               ? WD_NODE_ROLE_RO
                                                          : WD_NODE_ROLE_NONE;
    }
    // Called last, when every node has its id, is_me and role.
    wd_cluster_config_fill_derived(config);
    return config;
}

const wd_class_record k_manager_record = {k_object_parents, "wd_fake_cluster_manager_t",
                                          "fake manager"};

// Hands out the topology the test installs; the followers in configuration
// order as listed.
struct FakeManager final : wd_i_cluster_manager {
    // Atomic because install swaps the pointer while a routing session may be loading it.
    std::atomic<wd_cluster_config *> config{nullptr};
    // Replaced configurations, owned here and destroyed only with the manager.
    std::vector<wd_cluster_config *> old;
    // While set, get_cluster_config reports WD_OBJECT_FAILED and leaves the caller's pointer
    // untouched.
    bool fails = false;
    ~FakeManager() override {
        for (auto *c : old)
            wd_cluster_config_destroy(c);
        wd_cluster_config_destroy(config.load());
    }
    const wd_class_record *wd_class() const override { return &k_manager_record; }
    // Lends the current configuration. The manager keeps ownership, so callers must not destroy
    // it, and the pointer stays good for the manager's lifetime even after another install.
    int get_cluster_config(wd_cluster_config **out) override {
        if (fails)
            return WD_OBJECT_FAILED;
        *out = config.load();
        return WD_OBJECT_OK;
    }
    // Reports success and changes nothing: in these tests a new topology appears only through
    // install.
    int reload_cluster_config() override { return WD_OBJECT_OK; }
    // Publishes the new configuration in one exchange, so a reader sees either the old one or the
    // new one, complete. The first install finds null and has nothing to keep.
    void install(const Topology &t) {
        // Earlier configurations stay alive: a router may still read one.
        if (wd_cluster_config *previous = config.exchange(make_config(t)))
            old.push_back(previous);
    }
};

// A manager, a balancer and two fake pools, handed to the router.
struct Routing {
    FakeManager manager;
    wd_load_balancer_ctx *ctx = nullptr;
    wd_load_balancer *balancer = nullptr;
    FakePool *local = nullptr, *remote = nullptr;

    // The topology goes in first because the balancer context reads its followers count from the
    // manager while it is created. A later install on the manager does not touch that count.
    explicit Routing(const Topology &t, const char *algorithm = "round-robin") {
        manager.install(t);
        ctx = wd_load_balancer_ctx_create_from(&manager, algorithm);
        balancer = wd_load_balancer_new(ctx);
        local = new_pool(10, 10);
        remote = new_pool(10, 10);
        wd_router_parts parts{&manager, balancer, local, remote};
        wd_router_set_parts(&parts);
    }
    // Takes the parts away from the router before freeing them, so it is not left with pointers to
    // deleted pools. The balancer goes before the context it was made from, and the manager, a
    // member, outlives this whole body.
    ~Routing() {
        wd_router_set_parts(nullptr);
        delete_pool(local);
        delete_pool(remote);
        wd_load_balancer_delete(balancer);
        wd_load_balancer_ctx_free(ctx);
    }
};

// A pool owner that carries the session mode, which decides between this node, the leader and a
// follower.
struct Session : Owner {
    explicit Session(uint32_t mode) { session_mode = mode; }
};

}  // namespace

// Creation succeeds only for a known algorithm name and a readable configuration. Names match
// exactly, case included, so "Round-Robin" is refused although "round-robin" is accepted.
TEST(LoadBalancer, ContextFromTheConfigurationAndTheAlgorithmName) {
    FakeManager manager;
    manager.install({1, 1, {2, 3, 4}});
    struct Case {
        const char *name;
        bool made;
        uint32_t algorithm;
    } cases[] = {{"round-robin", true, 0},
                 {"random", true, 1},
                 {"least-conn", false, 0},
                 {"Round-Robin", false, 0}};
    for (const Case &c : cases) {
        // A fresh capture for each case, so a message from an earlier refusal cannot satisfy this
        // one.
        wd_captured_log log;
        wd_load_balancer_ctx *ctx = wd_load_balancer_ctx_create_from(&manager, c.name);
        EXPECT_EQ(ctx != nullptr, c.made) << c.name;
        if (ctx) {
            EXPECT_EQ(ctx->algorithm.load(), c.algorithm);
            EXPECT_EQ(ctx->followers_count.load(), 3u);
            wd_load_balancer_ctx_free(ctx);
        } else {
            EXPECT_TRUE(log.contains(
                std::string("[load balancer ctx: create]: unknown load balancer algorithm ") +
                c.name));
        }
    }
    // The name used next is a valid one, which leaves the manager's failure as the only reason for
    // the null result.
    manager.fails = true;
    wd_captured_log log;
    EXPECT_EQ(wd_load_balancer_ctx_create_from(&manager, "random"), nullptr);
    EXPECT_TRUE(log.contains("[load balancer ctx: create]: failed to get cluster config"));
}

TEST(LoadBalancer, RoundRobinTakesTurnsAcrossThreadsAndRandomStaysInRange) {
    wd_load_balancer_ctx *ctx = wd_load_balancer_ctx_new(3, WD_LOAD_BALANCER_ROUND_ROBIN);
    wd_load_balancer *balancer = wd_load_balancer_new(ctx);
    ASSERT_NE(balancer, nullptr);
    EXPECT_EQ(wd_load_balancer_get_algorithm(balancer), 0u);
    std::vector<uint32_t> first;
    // Seven draws over three followers: two full turns and the start of a third, so the wrap from
    // 2 back to 0 is seen twice.
    for (int i = 0; i < 7; ++i) {
        uint32_t index = 99;
        ASSERT_EQ(wd_load_balancer_node_id_get(balancer, WD_LOAD_BALANCER_ROUND_ROBIN, &index),
                  WD_OBJECT_OK);
        first.push_back(index);
    }
    EXPECT_EQ(first, (std::vector<uint32_t>{0, 1, 2, 0, 1, 2, 0}));

    // Sessions on several workers share one counter: every index gets the
    // same number of turns.
    static std::atomic<int> turns[3];
    for (auto &t : turns)
        t = 0;
    // Static, like turns, so that the thread body can reach it without a capture.
    static wd_load_balancer *shared;
    shared = balancer;
    ctx->round_robin_counter = 0;
    std::vector<wd_thread *> threads;
    // Four threads of 300 draws make 1200, which is 400 for each of the 3 indexes. Two threads
    // given the same turn would leave the counts uneven.
    for (int t = 0; t < 4; ++t)
        threads.push_back(wd_test_thread_start(
            [] {
                for (int i = 0; i < 300; ++i) {
                    uint32_t index = 99;
                    // The bound check keeps a bad index out of the array. A failed or out-of-range
                    // draw is not counted, so it shows up as a total below 400.
                    if (wd_load_balancer_node_id_get(shared, WD_LOAD_BALANCER_ROUND_ROBIN,
                                                     &index) == WD_OBJECT_OK &&
                        index < 3)
                        ++turns[index];
                    if (i % 7 == 0)
                        wd_coroutine_yield_notified();
                }
            },
            "balancer"));
    // The counts are final only after every thread has been joined.
    for (wd_thread *t : threads)
        ASSERT_EQ(wd_thread_join(t), 0);
    EXPECT_EQ(turns[0].load(), 400);
    EXPECT_EQ(turns[1].load(), 400);
    EXPECT_EQ(turns[2].load(), 400);

    // Only the range is checked, since random draws promise no particular split.
    for (int i = 0; i < 200; ++i) {
        uint32_t index = 99;
        ASSERT_EQ(wd_load_balancer_node_id_get(balancer, WD_LOAD_BALANCER_RANDOM, &index),
                  WD_OBJECT_OK);
        EXPECT_LT(index, 3u);
    }
    uint32_t index = 0;
    // 2 is neither of the known algorithms (0 and 1), so the draw is refused.
    EXPECT_EQ(wd_load_balancer_node_id_get(balancer, 2, &index), WD_OBJECT_NESTED_CALL_FAILED);

    // A reload takes the new followers count and keeps the algorithm.
    FakeManager manager;
    manager.install({1, 1, {2}});
    wd_load_balancer_reload(balancer, &manager);
    EXPECT_EQ(ctx->followers_count.load(), 1u);
    // A failed reload is logged and leaves the last good count, 1, in place.
    manager.fails = true;
    wd_captured_log log;
    wd_load_balancer_reload(balancer, &manager);
    EXPECT_TRUE(log.contains("failed to reload config in load balancer: WD_OBJECT_FAILED"));
    EXPECT_EQ(ctx->followers_count.load(), 1u);
    wd_load_balancer_delete(balancer);
    wd_load_balancer_ctx_free(ctx);
}

// Where a request goes, by session mode and topology.
TEST(Router, RoutesByModeAndTopology) {
    struct Case {
        const char *what;
        Topology topology;
        int mode;                     // -1: no frontend
        // All routes of a case share one Routing, so the round-robin position carries over from
        // one to the next: followers 2, 3, 4 give 2, 3, 4, 2.
        std::vector<uint32_t> nodes;  // the nodes of successive routes
        bool local;
    } cases[] = {
        {"no frontend: this node", {1, 2, {3}}, -1, {1}, true},
        {"local mode: this node", {1, 2, {3}}, WD_SESSION_MODE_LOCAL, {1, 1}, true},
        {"to leader, leader elsewhere", {1, 2, {1, 3}}, WD_SESSION_MODE_P2L, {2}, false},
        {"to leader, leader here", {2, 2, {1, 3}}, WD_SESSION_MODE_P2L, {2}, true},
        {"to follower, none: the leader", {1, 2, {}}, WD_SESSION_MODE_P2F, {2, 2}, false},
        {"to follower, round robin", {9, 1, {2, 3, 4}}, WD_SESSION_MODE_P2F, {2, 3, 4, 2}, false},
        {"to follower, the follower is here", {3, 1, {3}}, WD_SESSION_MODE_P2F, {3, 3}, true},
    };
    wd_test_run([&] {
        for (const Case &c : cases) {
            Routing routing(c.topology);
            // For mode -1 a session is still built, with mode 0, but the router is given null in
            // its place.
            Session session(c.mode < 0 ? 0 : (uint32_t)c.mode);
            for (uint32_t node : c.nodes) {
                Request r("alice", "shop");
                // Each request starts out unrouted in both type and node, so the values checked
                // below must have been written by the router.
                r.r.type = WD_BACKEND_POOL_REQUEST_UNROUTED;
                r.r.node_id = WD_BACKEND_POOL_NODE_UNROUTED;
                wd_base_backend *backend = wd_router_route(&r.r, c.mode < 0 ? nullptr : &session);
                ASSERT_NE(backend, nullptr) << c.what;
                EXPECT_EQ(r.r.node_id, node) << c.what;
                EXPECT_EQ(r.r.type,
                          c.local ? WD_BACKEND_POOL_REQUEST_LOCAL : WD_BACKEND_POOL_REQUEST_REMOTE)
                    << c.what;
                // The pool is checked as well as the request type, so a request marked remote but
                // served from the local pool would fail. The cast gives both branches the base
                // pointer type.
                EXPECT_EQ(backend->pool,
                          c.local ? (wd_base_backend_pool *)routing.local : routing.remote)
                    << c.what;
                // Given back before Routing's destructor deletes the pools.
                wd_base_backend_pool_release(backend->pool, backend);
            }
        }
    });
}

// The balancer still counts 3 followers when the configuration has 1: the
// indexes 1 and 2 are out of range and the router tries again.
TEST(Router, AShrunkFollowerListIsRetried) {
    wd_test_run([] {
        Routing routing({1, 1, {2, 3, 4}});
        // Installed behind the balancer's back: without a reload it goes on drawing from three
        // indexes.
        routing.manager.install({1, 1, {3}});
        // Starting at 1, the draws are 1, 2 and 0. The first two miss the one-entry list, and 0
        // finds node 3, hence exactly two retries.
        routing.ctx->round_robin_counter = 1;
        Session session(WD_SESSION_MODE_P2F);
        Request r("alice", "shop");
        wd_captured_log log;
        wd_base_backend *backend = wd_router_route(&r.r, &session);
        ASSERT_NE(backend, nullptr);
        EXPECT_EQ(r.r.node_id, 3u);
        int retries = 0;
        for (const std::string &line : log.lines())
            retries += line.find("router: cluster configuration maybe changed, retry") !=
                       std::string::npos;
        EXPECT_EQ(retries, 2);
        wd_base_backend_pool_release(backend->pool, backend);
    });
}

TEST(Router, ABrokenBackendIsDroppedAndAnotherTaken) {
    wd_test_run([] {
        Routing routing({1, 1, {}});
        // The pool's next backend comes out broken and the one after it is sound, so the router
        // has to ask twice.
        routing.local->broken_next = 1;
        Session session(WD_SESSION_MODE_LOCAL);
        Request r("alice", "shop");
        wd_captured_log log;
        // Taken before routing, so the check below measures only what this route adds: two created
        // and one still alive means the broken one was destroyed, not merely dropped from the
        // pool's count.
        int live = g_live_backends;
        wd_base_backend *backend = wd_router_route(&r.r, &session);
        ASSERT_NE(backend, nullptr);
        EXPECT_EQ(backend->get_connection_state(), WD_OBJECT_OK);
        EXPECT_TRUE(log.contains("router: taken backend is broken, retry..."));
        EXPECT_EQ(routing.local->created.load(), 2);
        EXPECT_EQ(routing.local->backend_count.load(), 1u);
        EXPECT_EQ(g_live_backends.load(), live + 1);
        wd_base_backend_pool_release(backend->pool, backend);
    });
}

// With no read-write node a session waits, says so at once, and goes on
// when one appears; a cancelled session stops waiting.
TEST(Router, WaitsForAReadWriteNodeAndStopsWhenCancelled) {
    wd_test_run([] {
        // Both ways out of the same wait: a leader appears, or the session is cancelled.
        for (bool cancel : {false, true}) {
            Routing routing({1, -1, {2}});
            // Static because the coroutine's entry function captures nothing. They are set again
            // on every pass, before the coroutine is spawned.
            static Session *session;
            static Request *request;
            static wd_base_backend *result;
            static std::atomic<bool> done;
            Session s(WD_SESSION_MODE_P2L);
            Request r("alice", "shop");
            session = &s;
            request = &r;
            result = nullptr;
            done = false;
            wd_captured_log log;
            wd_coroutine *co = wd_test_spawn(
                [](void *) {
                    // The result is stored before done is raised, so whoever sees done can read
                    // the result.
                    result = wd_router_route(&request->r, session);
                    done = true;
                },
                nullptr);
            // Waiting for this message proves the session is already in its wait. A leader
            // installed earlier could be found at the first try, and the wait would go untested.
            ASSERT_TRUE(wd_test_yield_until([&] {
                return log.contains(
                    "router: cannot find Leader node configuration (already waiting for 0.0 secs)");
            }));
            EXPECT_FALSE(done);
            if (cancel)
                wd_coroutine_cancel(co);
            else
                routing.manager.install({1, 2, {}});
            ASSERT_TRUE(wd_test_yield_until([] { return done.load(); }, 30));
            if (cancel) {
                // A cancelled route hands out no backend, so there is nothing to release.
                EXPECT_EQ(result, nullptr);
            } else {
                ASSERT_NE(result, nullptr);
                EXPECT_EQ(r.r.node_id, 2u);
                wd_base_backend_pool_release(result->pool, result);
            }
        }
    });
}

TEST(Router, InitialParametersComeFromAFirstLocalBackend) {
    wd_test_run([] {
        Routing routing({1, 2, {}});
        Session session(WD_SESSION_MODE_P2L);
        Request r("alice", "shop");
        // The session is meant for the leader on node 2, yet the parameters come from a backend of
        // this node: the request ends up local, on node 1.
        wd_varcache *cache = wd_router_get_initial_varcache(&r.r, &session);
        ASSERT_NE(cache, nullptr);
        EXPECT_STREQ(wd_varcache_get(cache, 8), "UTC");
        EXPECT_EQ(r.r.type, WD_BACKEND_POOL_REQUEST_LOCAL);
        EXPECT_EQ(r.r.node_id, 1u);
        EXPECT_EQ(routing.local->created.load(), 1);
        // That session waits in the pool for the client's first query.
        EXPECT_EQ(routing.local->backend_count.load(), 1u);
        // Known now: no further server session is opened for it.
        EXPECT_EQ(wd_router_get_initial_varcache(&r.r, &session), cache);
        EXPECT_EQ(routing.local->created.load(), 1);

        // Another user has no known parameters yet, so a backend must be started again. This one
        // starts but reports no parameters, and the result is null.
        Request other("bob", "shop");
        routing.local->fills_parameters = false;
        wd_captured_log log;
        EXPECT_EQ(wd_router_get_initial_varcache(&other.r, &session), nullptr);
        EXPECT_TRUE(log.contains("initial varcache is empty after backend startup"));
        // The empty result was not remembered, so the same request goes to the pool again and
        // meets the scripted failure.
        routing.local->script.push_back(WD_OBJECT_FAILED);
        EXPECT_EQ(wd_router_get_initial_varcache(&other.r, &session), nullptr);
        EXPECT_TRUE(log.contains(
            "cannot acquire backend for initialize varcache (db_name=shop, db_user=bob)"));
    });
}
