// Cluster configurations: derived pointers, validation, equality, copies,
// look-ups, printing and epochs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "cluster/wd_cluster_config.hpp"
#include "logger/wd_log.hpp"
#include "netid/wd_netid.hpp"
#include "wd_test_support.hpp"

namespace {

// One row of a test's node table. Its fields match, in order, the members make_config copies into
// a node, and the address is still text here because make_config turns it into a netid.
struct node_entry {
    uint32_t id;
    const char *address;
    uint16_t port;
    uint32_t role;
    bool is_me;
};

constexpr uint32_t RO = WD_NODE_ROLE_RO, RW = WD_NODE_ROLE_RW, REF = WD_NODE_ROLE_REFEREE,
                   NONE = WD_NODE_ROLE_NONE;
// Prints as 4294967295 in the expected print output, which is the value -1 takes when converted to
// uint32_t.
constexpr uint32_t BAD = WD_INVALID_NODE_ID;

// A configuration as a manager builds it: nodes filled, then the derived
// pointers.
wd_cluster_config *make_config(std::vector<node_entry> entries) {
    // The node array gets its size here, so the loop can write every index. An empty table asks
    // for a configuration of 0 nodes and skips the loop.
    wd_cluster_config *config = wd_cluster_config_create(static_cast<uint32_t>(entries.size()));
    EXPECT_NE(config, nullptr);
    for (size_t i = 0; i < entries.size(); ++i) {
        wd_node_config &n = config->nodes[i];
        n.id = entries[i].id;
        n.netid = wd_netid_getaddr(entries[i].address);
        EXPECT_NE(n.netid, nullptr);
        n.port = entries[i].port;
        n.role = entries[i].role;
        n.is_me = entries[i].is_me;
    }
    // Must come after the loop: rw_node, my_node and ro_nodes are worked out from the role and
    // is_me values just stored.
    wd_cluster_config_fill_derived(config);
    return config;
}

// Owns one configuration for the length of a scope, so a test that leaves early through a failed
// ASSERT still destroys it. The arrow operator reaches the fields, while the C functions take p
// itself.
struct config_ptr {
    wd_cluster_config *p;
    explicit config_ptr(std::vector<node_entry> entries) : p(make_config(std::move(entries))) {}
    ~config_ptr() { wd_cluster_config_destroy(p); }
    wd_cluster_config *operator->() const { return p; }
};

// Keeps just the captured lines that name the validate function, so other logging during a capture
// does not disturb the line count in ValidationTable.
std::vector<std::string> error_lines(wd_captured_log &log) {
    std::vector<std::string> out;
    for (auto &line : log.lines())
        if (line.find("wd_cluster_config_validate") != std::string::npos)
            out.push_back(line);
    return out;
}

}  // namespace

TEST(ClusterConfig, DerivedPointersFollowTheNodesInOrder) {
    // The own node has role NONE and the last node is a referee, which shows that my_node depends
    // on is_me alone and that neither role ends up in ro_nodes. Ids run one ahead of indexes: id 4
    // is nodes[3].
    config_ptr c({{1, "10.0.0.1", 4546, RO, false},
                  {2, "10.0.0.2", 4546, RW, false},
                  {3, "10.0.0.3", 4546, NONE, true},
                  {4, "10.0.0.4", 4546, RO, false},
                  {5, "10.0.0.5", 4546, REF, false}});
    EXPECT_EQ(c->rw_node, &c->nodes[1]);
    EXPECT_EQ(c->my_node, &c->nodes[2]);
    ASSERT_EQ(c->ro_nodes_count, 2u);
    EXPECT_EQ(c->ro_nodes[0], &c->nodes[0]);
    EXPECT_EQ(c->ro_nodes[1], &c->nodes[3]);

    EXPECT_EQ(wd_cluster_config_get_nodes_count(c.p), 5u);
    EXPECT_TRUE(wd_cluster_config_rw_exists(c.p));
    EXPECT_EQ(wd_cluster_config_find_rw_node(c.p), &c->nodes[1]);
    uint32_t id = 0;
    EXPECT_TRUE(wd_cluster_config_find_rw_node_id(c.p, &id));
    EXPECT_EQ(id, 2u);
    EXPECT_EQ(wd_cluster_config_get_my_node(c.p), &c->nodes[2]);
    EXPECT_EQ(wd_cluster_config_get_my_node_id(c.p), 3u);
    // This look-up takes an index, the next one an id: 4 gives nodes[4] here but nodes[3] there.
    EXPECT_EQ(wd_cluster_config_get_node_at(c.p, 4), &c->nodes[4]);
    EXPECT_EQ(wd_cluster_config_find_node_by_id(c.p, 4), &c->nodes[3]);
    EXPECT_EQ(wd_cluster_config_find_node_by_id(c.p, 9), nullptr);

    // Several candidates: the last one wins (validation then refuses).
    config_ptr twice({{1, "10.0.0.1", 1, RW, true}, {2, "10.0.0.2", 1, RW, true}});
    EXPECT_EQ(twice->rw_node, &twice->nodes[1]);
    EXPECT_EQ(twice->my_node, &twice->nodes[1]);

    config_ptr no_rw({{7, "10.0.0.7", 1, RO, true}});
    EXPECT_FALSE(wd_cluster_config_rw_exists(no_rw.p));
    EXPECT_EQ(wd_cluster_config_find_rw_node(no_rw.p), nullptr);
    // A marker value: the failed look-up must return false and leave the output untouched, so 99
    // has to survive the call.
    id = 99;
    EXPECT_FALSE(wd_cluster_config_find_rw_node_id(no_rw.p, &id));
    EXPECT_EQ(id, 99u);
}

TEST(ClusterConfig, FindByIdReturnsTheFirstOfDuplicates) {
    config_ptr c({{5, "10.0.0.1", 1, RO, false}, {5, "10.0.0.2", 2, RW, true}});
    // Compares pointers because both nodes carry id 5, so checking the id could not tell which one
    // was found. This is the opposite of rw_node and my_node, where the last candidate wins.
    EXPECT_EQ(wd_cluster_config_find_node_by_id(c.p, 5), &c->nodes[0]);
    // An id of -1 is the all-bits-set id.
    config_ptr bad({{BAD, "10.0.0.1", 1, RO, true}});
    EXPECT_EQ(wd_cluster_config_find_node_by_id(bad.p, -1), &bad->nodes[0]);
}

// Runs validation twice per row, with the flag for the RW rule off and then on. Two RW nodes, or
// none, are accepted without the rule and refused with it; the other refused rows fail either way.
TEST(ClusterConfig, ValidationTable) {
    struct {
        const char *name;
        std::vector<node_entry> nodes;
        bool without_rw_rule;
        bool with_rw_rule;
        // NULL does not mean that validation passes: the "no RW node" row expects false with the
        // rule and still no error line.
        const char *error;  // the one line logged with the rule, NULL for none
    } cases[] = {
        {"one own RW node id 0", {{0, "127.0.0.1", 4546, RW, true}}, true, true, nullptr},
        {"two RW nodes",
         {{1, "10.0.0.1", 1, RW, true}, {2, "10.0.0.2", 1, RW, false}},
         true,
         false,
         "rw node is doubled"},
        {"no RW node",
         {{1, "10.0.0.1", 1, RO, true}, {2, "10.0.0.2", 1, RO, false}},
         true,
         false,
         nullptr},
        {"own entry twice",
         {{1, "10.0.0.1", 1, RW, true}, {2, "10.0.0.2", 1, RO, true}},
         false,
         false,
         "my node is doubled"},
        {"own entry is a referee",
         {{1, "10.0.0.1", 1, RW, false}, {2, "10.0.0.2", 1, REF, true}},
         false,
         false,
         "running Wendrel on a referee node is not permitted"},
        {"no own entry",
         {{1, "10.0.0.1", 1, RW, false}},
         false,
         false,
         "current node is not present in the cluster configuration"},
        {"invalid id reported before a later failure",
         {{BAD, "10.0.0.1", 1, RW, true}, {2, "10.0.0.2", 1, RW, true}},
         false,
         false,
         "got WD_INVALID_NODE_ID"},
        {"no nodes", {}, false, false, "got invalid nodes count"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        config_ptr config(c.nodes);
        {
            // The inner scope ends this capture before the next one starts, so lines from the run
            // without the rule are not counted below.
            wd_captured_log log;
            EXPECT_EQ(wd_cluster_config_validate(config.p, false), c.without_rw_rule);
        }
        wd_captured_log log;
        EXPECT_EQ(wd_cluster_config_validate(config.p, true), c.with_rw_rule);
        auto lines = error_lines(log);
        if (!c.error) {
            EXPECT_TRUE(lines.empty()) << lines[0];
        } else {
            // Exactly one line means validation stops at its first failure. The row with the
            // invalid id also has two own entries and two RW nodes, yet only the id may be
            // reported. The ASSERT also guards the lines[0] accesses that follow.
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find(std::string("wd_cluster_config_validate: ") + c.error),
                      std::string::npos)
                << lines[0];
            EXPECT_NE(lines[0].find("[WENDREL:E]"), std::string::npos) << lines[0];
        }
    }
}

TEST(ClusterConfig, EqualityComparesAddressesAndPortsById) {
    // Every other table is compared with this one. Roles, is_me and node order may differ without
    // breaking equality; an id, address, port or node count may not.
    std::vector<node_entry> base = {{1, "10.0.0.1", 4546, RW, true},
                                    {2, "10.0.0.2", 4546, RO, false}};
    struct {
        const char *name;
        std::vector<node_entry> other;
        bool equal;
    } cases[] = {
        {"same", base, true},
        {"roles swapped",
         {{1, "10.0.0.1", 4546, RO, false}, {2, "10.0.0.2", 4546, RW, true}},
         true},
        {"other order", {{2, "10.0.0.2", 4546, RO, false}, {1, "10.0.0.1", 4546, RW, true}}, true},
        {"port changed",
         {{1, "10.0.0.1", 4546, RW, true}, {2, "10.0.0.2", 4547, RO, false}},
         false},
        {"address changed",
         {{1, "10.0.0.1", 4546, RW, true}, {2, "10.0.0.3", 4546, RO, false}},
         false},
        {"id changed", {{1, "10.0.0.1", 4546, RW, true}, {3, "10.0.0.2", 4546, RO, false}}, false},
        {"node added",
         {{1, "10.0.0.1", 4546, RW, true},
          {2, "10.0.0.2", 4546, RO, false},
          {3, "10.0.0.3", 4546, RO, false}},
         false},
    };
    config_ptr a(base);
    // Set to 3 here and 9 on the other side, so the rows expected to be equal also prove that the
    // epoch is ignored.
    a->epoch = 3;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        config_ptr b(c.other);
        b->epoch = 9;
        EXPECT_EQ(wd_cluster_config_equals(a.p, b.p), c.equal);
        // Checks the reverse direction too. In the "node added" row both base nodes have a match
        // in the larger table, so a comparison that only walked the smaller side would wrongly
        // call them equal.
        EXPECT_EQ(wd_cluster_config_equals(b.p, a.p), c.equal);
    }
    // These structs live on the stack, so they are paired with init and deinit instead of create
    // and destroy.
    wd_cluster_config empty1, empty2;
    ASSERT_TRUE(wd_cluster_config_init(&empty1, 0));
    ASSERT_TRUE(wd_cluster_config_init(&empty2, 0));
    EXPECT_TRUE(wd_cluster_config_equals(&empty1, &empty2));
    EXPECT_FALSE(wd_cluster_config_equals(&empty1, a.p));
    wd_cluster_config_deinit(&empty1);
    wd_cluster_config_deinit(&empty2);
}

TEST(ClusterConfig, ACopyIsDeepAndPointsIntoItself) {
    config_ptr c({{1, "10.0.0.1", 4546, RO, false},
                  {2, "10.0.0.2", 4547, RW, true},
                  {3, "::1", 4548, RO, false}});
    c->epoch = 42;
    wd_cluster_config *copy = wd_cluster_config_copy(c.p);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->epoch, 42u);
    ASSERT_EQ(copy->nodes_count, 3u);
    EXPECT_NE(copy->nodes, c->nodes);
    // The derived pointers must lead into the copy's own array. Carried over as plain values they
    // would still point at the source's nodes and dangle once those are released.
    EXPECT_EQ(copy->rw_node, &copy->nodes[1]);
    EXPECT_EQ(copy->my_node, &copy->nodes[1]);
    ASSERT_EQ(copy->ro_nodes_count, 2u);
    EXPECT_EQ(copy->ro_nodes[0], &copy->nodes[0]);
    EXPECT_EQ(copy->ro_nodes[1], &copy->nodes[2]);
    for (uint32_t i = 0; i < 3; ++i) {
        // Each node needs its own netid object, since the source's are released before the copy is
        // last used.
        EXPECT_NE(copy->nodes[i].netid, c->nodes[i].netid);
        EXPECT_TRUE(wd_node_config_equals(&copy->nodes[i], &c->nodes[i]));
        EXPECT_EQ(copy->nodes[i].id, c->nodes[i].id);
        EXPECT_EQ(copy->nodes[i].role, c->nodes[i].role);
        EXPECT_EQ(copy->nodes[i].is_me, c->nodes[i].is_me);
    }
    // The copy outlives its source.
    wd_cluster_config_deinit(c.p);
    EXPECT_STREQ(wd_netid_get_address(copy->nodes[2].netid), "::1");
    EXPECT_TRUE(wd_cluster_config_validate(copy, true));
    wd_cluster_config_destroy(copy);

    wd_cluster_config empty;
    ASSERT_TRUE(wd_cluster_config_init(&empty, 0));
    EXPECT_EQ(empty.nodes, nullptr);
    wd_cluster_config *empty_copy = wd_cluster_config_copy(&empty);
    ASSERT_NE(empty_copy, nullptr);
    EXPECT_EQ(empty_copy->nodes_count, 0u);
    wd_cluster_config_destroy(empty_copy);
}

TEST(ClusterConfig, PrintWritesEveryNodeAtTheGivenLevel) {
    config_ptr c({{BAD, "10.0.0.1", 4546, RW, true}, {2, "10.0.0.2", 4547, RO, false}});
    c->epoch = 17;
    // The log level outlasts this test, so it is saved here and put back at the end.
    int saved = wd_log_level();
    wd_log_set_level(WD_LOG_DEBUG);
    std::vector<std::string> lines;
    {
        wd_captured_log log;
        wd_cluster_config_print(c.p, WD_LOG_DEBUG);
        // Taken out of the capture because log goes away at the closing brace, while the lines are
        // checked after it.
        lines = log.lines();
    }
    const char *expected[] = {
        "   === CLUSTER CONFIG, EPOCH 17 ===",
        "     COUNT: 2",
        "     Has MY_NODE: 1",
        "     Has RW_NODE: 1",
        "   === NODE CONFIG ===",
        "     id: 4294967295",
        "     hostname: ",
        "     address: 10.0.0.1",
        "     port: 4546",
        "     is_rw: 1",
        "     is_ro: 0",
        "     is_me: 1",
        "   === NODE CONFIG ===",
        "     id: 2",
        "     hostname: ",
        "     address: 10.0.0.2",
        "     port: 4547",
        "     is_rw: 0",
        "     is_ro: 1",
        "     is_me: 0",
        "   ======",
    };
    // 4 heading lines, 8 for each of the 2 nodes and 1 closing line make 21. The ASSERT also keeps
    // the loop from indexing past the end of expected.
    ASSERT_EQ(lines.size(), std::size(expected));
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string &line = lines[i];
        // Compares only the tail of each line, because the logger puts its own prefix in front of
        // the message.
        EXPECT_EQ(line.substr(line.size() - strlen(expected[i])), expected[i]) << line;
    }
    // Below the threshold nothing is written.
    wd_log_set_level(WD_LOG_INFO);
    {
        wd_captured_log log;
        wd_cluster_config_print(c.p, WD_LOG_DEBUG);
        EXPECT_TRUE(log.lines().empty());
    }
    wd_log_set_level(saved);
}

TEST(ClusterConfigDeathTest, AConfigurationWithoutItsOwnNodeStopsTheProcess) {
    // The only node has is_me false, so no own node can be derived.
    config_ptr c({{1, "10.0.0.1", 1, RW, false}});
    // EXPECT_DEATH runs the call in a child process and matches its stderr, so the test itself
    // survives to try the second function.
    EXPECT_DEATH(wd_cluster_config_get_my_node(c.p), "PANIC: Couldn't find my node in the config");
    EXPECT_DEATH(wd_cluster_config_get_my_node_id(c.p),
                 "PANIC: Couldn't find my node in the config");
}

TEST(ClusterConfig, EpochsAreUniqueAndGrowAcrossThreads) {
    constexpr int threads = 4, per_thread = 2000;
    // Sized before the threads start, and each thread appends only to seen[t], so no lock is
    // needed and the outer vector never reallocates under them.
    std::vector<std::vector<uint64_t>> seen(threads);
    std::vector<std::thread> workers;
    uint64_t before = wd_cluster_config_current_epoch();
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&seen, t] {
            // Each thread stamps a configuration of its own, which leaves the source of epochs as
            // the only thing they share.
            wd_cluster_config config;
            wd_cluster_config_init(&config, 0);
            for (int i = 0; i < per_thread; ++i) {
                wd_cluster_config_stamp_epoch(&config);
                seen[t].push_back(config.epoch);
            }
        });
    for (auto &w : workers)
        w.join();
    std::vector<uint64_t> all;
    for (auto &s : seen) {
        // Within one thread the epochs must come out in growing order. is_sorted would let equal
        // neighbours pass; the adjacent_find check below catches those.
        EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
        all.insert(all.end(), s.begin(), s.end());
    }
    std::sort(all.begin(), all.end());
    // After sorting, duplicates from any two threads would sit side by side, so finding no equal
    // neighbours proves all 8000 epochs distinct.
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_GT(all.front(), before);
    // Each stamp must advance the epoch by exactly one: starting from 100, the 4 * 2000 stamps end
    // at 8100. This holds only while nothing else in the process stamps a configuration.
    EXPECT_EQ(wd_cluster_config_current_epoch(), before + threads * per_thread);
}
