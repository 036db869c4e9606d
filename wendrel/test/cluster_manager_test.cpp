// Cluster managers: the factory and the standalone manager.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cluster/wd_i_cluster_manager.hpp"
#include "cluster/wd_guc_cluster_manager.hpp"
#include "cluster/wd_standalone_cluster_manager.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "coroutines/wd_thread.hpp"
#include "guc/wd_guc.hpp"
#include "netid/wd_netid.hpp"
#include "wd_test_support.hpp"

namespace {

// Checks how a cluster manager is chosen from the settings and how it hands its node list to
// threads. The fixture resets the settings around each test, so a test assigns what it needs, then
// creates a manager or calls the parser, and reads the outcome from the returned configuration and
// the captured log. Configurations written as text are parsed, then validated, then published with
// an epoch that tells a thread whether its own copy is stale. The last tests replace the building
// step with prepared configurations, so that they control the order of publication.
class ClusterManager : public ::testing::Test {
protected:
    void SetUp() override {
        wd_guc_reset_for_tests();
        // After this call cluster_mode already selects the standalone manager;
        // StandaloneModeGivesOneFixedReadWriteNode relies on that, as it assigns just the port.
        wd_guc_define_all([](wd_guc *) {});
    }
    void TearDown() override { wd_guc_reset_for_tests(); }
};

// A captured line of that level ('I', 'E', ...) that ends with the text.
bool has_line(wd_captured_log &log, char level, const std::string &text) {
    // rfind with position 0 can match only at the start, so it is a prefix test. The size check
    // must come before compare: for a line shorter than the text the subtraction would wrap and
    // compare would throw out_of_range.
    for (const std::string &line : log.lines())
        if (line.rfind(std::string("[WENDREL:") + level + "] ", 0) == 0 &&
            line.size() >= text.size() &&
            line.compare(line.size() - text.size(), text.size(), text) == 0)
            return true;
    return false;
}

}  // namespace

// The node port is the pooler port plus 1 as long as that stays below 65535, otherwise minus 1:
// 65533 gives 65534, while 65534 gives 65533 and 65535 gives 65534.
TEST_F(ClusterManager, StandaloneNodePortIsNextToThePoolerPort) {
    struct {
        int pooler_port;
        uint16_t node_port;
    } cases[] = {{4545, 4546}, {0, 1}, {65533, 65534}, {65534, 65533}, {65535, 65534}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.pooler_port);
        EXPECT_EQ(wd_standalone_node_port(c.pooler_port), c.node_port);
        wd_guc_assign_i(wd_gucs.port, c.pooler_port);
        wd_standalone_cluster_manager *manager = wd_standalone_cluster_manager_new();
        ASSERT_NE(manager, nullptr);
        wd_cluster_config *config = nullptr;
        ASSERT_EQ(manager->get_cluster_config(&config), WD_OBJECT_OK);
        EXPECT_EQ(config->nodes[0].port, c.node_port);
        wd_delete(manager);
    }
}

TEST_F(ClusterManager, StandaloneModeGivesOneFixedReadWriteNode) {
    wd_guc_assign_i(wd_gucs.port, 4545);
    // The capture has to start before the factory call, because the mode line is logged during it.
    wd_captured_log log;
    wd_i_cluster_manager *manager = wd_cluster_manager_create();
    ASSERT_NE(manager, nullptr);
    EXPECT_TRUE(has_line(log, 'I', "[cluster] mode: standalone"));

    EXPECT_TRUE(wd_is(manager, wd_i_cluster_manager));
    EXPECT_TRUE(wd_is(manager, wd_standalone_cluster_manager));
    EXPECT_STREQ(manager->wd_class()->type_name, "wd_standalone_cluster_managet_t");
    EXPECT_STREQ(wd_typeid_display_name(manager), "standalone cluster manager");

    wd_cluster_config *config = nullptr;
    ASSERT_EQ(manager->get_cluster_config(&config), WD_OBJECT_OK);
    ASSERT_NE(config, nullptr);
    // The standalone record keeps epoch 0, unlike the copies a guc manager publishes, whose epoch
    // is above 0.
    EXPECT_EQ(config->epoch, 0u);
    ASSERT_EQ(config->nodes_count, 1u);
    const wd_node_config &node = config->nodes[0];
    EXPECT_EQ(node.id, 0u);
    EXPECT_EQ(node.role, WD_NODE_ROLE_RW);
    EXPECT_TRUE(node.is_me);
    EXPECT_EQ(node.port, 4546);
    EXPECT_STREQ(wd_netid_get_address(node.netid), "127.0.0.1");
    // Compares addresses: both lookups must return the element inside the configuration's own
    // array, not a copy of it.
    EXPECT_EQ(wd_cluster_config_get_my_node(config), &node);
    EXPECT_EQ(wd_cluster_config_find_rw_node(config), &node);
    EXPECT_EQ(config->ro_nodes_count, 0u);
    EXPECT_TRUE(wd_cluster_config_validate(config, true));

    // The same record for every caller and every thread, before and after a
    // reload, whatever the settings do meanwhile.
    wd_guc_assign_i(wd_gucs.port, 6000);
    EXPECT_EQ(manager->reload_cluster_config(), WD_OBJECT_OK);
    wd_cluster_config *again = nullptr, *elsewhere = nullptr;
    ASSERT_EQ(manager->get_cluster_config(&again), WD_OBJECT_OK);
    EXPECT_EQ(again, config);
    // Port 6000 would give 6001 if the settings were read again. 4546 shows that the record still
    // rests on the 4545 in force at creation.
    EXPECT_EQ(again->nodes[0].port, 4546);
    wd_test_run([&] { EXPECT_EQ(manager->get_cluster_config(&elsewhere), WD_OBJECT_OK); });
    EXPECT_EQ(elsewhere, config);
    wd_delete(manager);
}

// Modes are matched exactly, so a capital letter or a trailing space makes one unknown; the quotes
// in the log line make such a space visible. "keel" is recognised, but its manager cannot be built
// here, hence the different message.
TEST_F(ClusterManager, OtherModesMakeNoManager) {
    struct {
        const char *mode;
        const char *line;
    } cases[] = {
        {"", "failed to create cluster manager, unknown type ''"},
        {"Standalone", "failed to create cluster manager, unknown type 'Standalone'"},
        {"standalone ", "failed to create cluster manager, unknown type 'standalone '"},
        // No way to keel's views outside a server.
        {"keel", "[cluster manager][keel] failed to ask keel"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.mode);
        wd_guc_assign_s(wd_gucs.cluster_mode, c.mode);
        wd_captured_log log;
        EXPECT_EQ(wd_cluster_manager_create(), nullptr);
        EXPECT_TRUE(has_line(log, 'E', c.line));
    }
    // A null mode must behave like the empty one, down to the empty quotes in the log line.
    wd_guc_assign_s(wd_gucs.cluster_mode, nullptr);
    wd_captured_log log;
    EXPECT_EQ(wd_cluster_manager_create(), nullptr);
    EXPECT_TRUE(has_line(log, 'E', "failed to create cluster manager, unknown type ''"));
}

namespace {

// What a parsed node must hold. The address is kept as text and compared with what
// wd_netid_get_address prints for the netid.
struct node_expect {
    uint32_t id;
    const char *address;
    uint16_t port;
    uint32_t role;
    bool is_me;
};

}  // namespace

// A group is id, address, port and role, closed by a semicolon. P and L give a read-write node, S
// and F a read-only one, and lower case is refused. The parser does not apply the topology rules:
// its second row has a node 7 and a node 0 beside the current one and is accepted like the others.
TEST_F(ClusterManager, GucValueParsing) {
    constexpr uint32_t RW = WD_NODE_ROLE_RW, RO = WD_NODE_ROLE_RO;
    // The node with this id gets is_me, so in the first row that is the second node. The single
    // node made from an empty value is is_me as well, though its id is 0.
    wd_guc_assign_i(wd_gucs.cluster_node_id, 2);
    wd_guc_assign_i(wd_gucs.port, 4545);
    wd_guc_assign_s(wd_gucs.address, "10.9.9.9");
    const char *parse_error = "[cluster manager][guc] failed to parse cluster configuration";
    // Reported when the text holds no semicolon and so no complete group. With at least one
    // semicolon the text gets as far as the parser proper, which is why ";" alone yields the parse
    // error.
    const char *count_error = "[cluster manager][guc] failed to count nodes";
    struct {
        const char *value;
        std::vector<node_expect> nodes;  // empty: the parse fails
        const char *error;
    } cases[] = {
        {"1,10.0.0.1,4546,P;2,10.0.0.2,4546,S;",
         {{1, "10.0.0.1", 4546, RW, false}, {2, "10.0.0.2", 4546, RO, true}},
         nullptr},
        {"2,10.0.0.2,1,L;7,::1,65535,F;0,10.0.0.3,0,S;",
         {{2, "10.0.0.2", 1, RW, true},
          {7, "::1", 65535, RO, false},
          {0, "10.0.0.3", 0, RO, false}},
         nullptr},
        {"2147483647,10.0.0.1,4546,P;", {{2147483647, "10.0.0.1", 4546, RW, false}}, nullptr},
        {"", {{0, "10.9.9.9", 4546, RW, true}}, nullptr},
        {nullptr, {{0, "10.9.9.9", 4546, RW, true}}, nullptr},
        // The second group lacks its semicolon: one node, then stray text.
        {"1,10.0.0.1,4546,P;2,10.0.0.2,4546,S", {}, parse_error},
        {"1,10.0.0.1,4546,P", {}, count_error},
        {"1,10.0.0.1,4546,X;", {}, parse_error},
        {"1,10.0.0.1,4546,p;", {}, parse_error},
        {"1,10.0.0.1,4546,P ;", {}, parse_error},
        {"2147483648,10.0.0.1,4546,P;", {}, parse_error},
        {"1,10.0.0.1,65536,P;", {}, parse_error},
        {"1,10.0.0.1,,P;", {}, parse_error},
        {",10.0.0.1,4546,P;", {}, parse_error},
        {"1,10.0.0.1,4546;", {}, parse_error},
        {"1,10.0.0.1,4546,P,extra;", {}, parse_error},
        {"1,10.0.0.1,4546,P,;", {}, parse_error},
        {"1,10.0.0.1,45x6,P;", {}, parse_error},
        {" 1,10.0.0.1,4546,P;", {}, parse_error},
        {"+1,10.0.0.1,4546,P;", {}, parse_error},
        // strtoul would wrap this one around to 1.
        {"-18446744073709551615,10.0.0.1,4546,P;", {}, parse_error},
        {"1,10.0.0.1,-1,P;", {}, parse_error},
        {";", {}, parse_error},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(null)");
        wd_captured_log log;
        wd_cluster_config *config = wd_guc_cluster_config_parse(c.value);
        if (c.nodes.empty()) {
            EXPECT_EQ(config, nullptr);
            EXPECT_TRUE(has_line(log, 'E', c.error));
            continue;
        }
        ASSERT_NE(config, nullptr);
        ASSERT_EQ(config->nodes_count, c.nodes.size());
        // The nodes keep the order of the text and are not sorted by id: the second row must come
        // out as 2, 7, 0.
        for (size_t i = 0; i < c.nodes.size(); ++i) {
            const wd_node_config &n = config->nodes[i];
            EXPECT_EQ(n.id, c.nodes[i].id);
            EXPECT_STREQ(wd_netid_get_address(n.netid), c.nodes[i].address);
            EXPECT_EQ(n.port, c.nodes[i].port);
            EXPECT_EQ(n.role, c.nodes[i].role);
            EXPECT_EQ(n.is_me, c.nodes[i].is_me);
        }
        EXPECT_EQ(config->epoch, 0u);  // stamped only when published
        // The caller owns what the parser returns. The failing rows have nothing to destroy and
        // leave the loop body earlier.
        wd_cluster_config_destroy(config);
    }

    // 16-bit arithmetic for the single node's port.
    wd_guc_assign_i(wd_gucs.port, 65535);
    // 65535 + 1 wraps to 0 here, whereas the standalone manager steps down to 65534 for the same
    // pooler port.
    wd_cluster_config *config = wd_guc_cluster_config_parse("");
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->nodes[0].port, 0);
    wd_cluster_config_destroy(config);
}

// These values parse, but the manager is refused at validation. With node id 1 the rows break one
// rule at a time: two read-write nodes, no node 1, no read-write node, and node 1 twice. The third
// row checks just the general message.
TEST_F(ClusterManager, GucManagerRefusesConfigurationsThatBreakTheRules) {
    wd_guc_assign_s(wd_gucs.cluster_mode, "guc");
    wd_guc_assign_i(wd_gucs.cluster_node_id, 1);
    struct {
        const char *value;
        const char *error;
    } cases[] = {
        {"1,10.0.0.1,4546,P;2,10.0.0.2,4546,P;", "wd_cluster_config_validate: rw node is doubled"},
        {"3,10.0.0.1,4546,P;2,10.0.0.2,4546,S;",
         "wd_cluster_config_validate: current node is not present in the cluster configuration"},
        {"1,10.0.0.1,4546,S;2,10.0.0.2,4546,S;", nullptr},
        {"1,10.0.0.1,4546,P;1,10.0.0.2,4546,S;", "wd_cluster_config_validate: my node is doubled"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.value);
        wd_guc_assign_s(wd_gucs.cluster_config, c.value);
        // A fresh capture for each row, so that a line logged for an earlier row cannot satisfy
        // this one.
        wd_captured_log log;
        EXPECT_EQ(wd_cluster_manager_create(), nullptr);
        EXPECT_TRUE(has_line(log, 'E', "[cluster manager][guc] incorrect cluster configuration"));
        if (c.error) {
            EXPECT_TRUE(has_line(log, 'E', c.error));
        }
    }
    // Empty: this node alone, whatever its id.
    wd_guc_assign_i(wd_gucs.cluster_node_id, 9);
    wd_guc_assign_s(wd_gucs.cluster_config, "");
    wd_captured_log log;
    wd_i_cluster_manager *manager = wd_cluster_manager_create();
    ASSERT_NE(manager, nullptr);
    EXPECT_TRUE(has_line(log, 'I', "[cluster] mode: guc"));
    EXPECT_STREQ(manager->wd_class()->type_name, "wd_guc_cluster_manager_t");
    EXPECT_STREQ(wd_typeid_display_name(manager), "guc cluster manager");
    EXPECT_TRUE(wd_is(manager, wd_i_cluster_manager));
    wd_delete(manager);

    // The class checks the mode itself.
    wd_guc_assign_s(wd_gucs.cluster_mode, "standalone");
    // The configuration is still the empty text that was accepted above, so the mode alone
    // accounts for the null.
    EXPECT_EQ(wd_guc_cluster_manager_new(), nullptr);
}

TEST_F(ClusterManager, EachThreadKeepsItsCopyUntilANewerConfigurationIsPublished) {
    wd_guc_assign_s(wd_gucs.cluster_mode, "guc");
    wd_guc_assign_i(wd_gucs.cluster_node_id, 1);
    wd_guc_assign_s(wd_gucs.cluster_config, "1,10.0.0.1,4546,P;2,10.0.0.2,4546,S;");
    wd_i_cluster_manager *manager = wd_cluster_manager_create();
    ASSERT_NE(manager, nullptr);

    wd_cluster_config *first = nullptr, *second = nullptr, *other = nullptr;
    // Copies belong to threads, so the pointer comparisons mean something only while these calls
    // stay on one thread.
    wd_test_run([&] {
        ASSERT_EQ(manager->get_cluster_config(&first), WD_OBJECT_OK);
        ASSERT_EQ(manager->get_cluster_config(&second), WD_OBJECT_OK);
        EXPECT_EQ(first, second);  // no second copy
        EXPECT_EQ(wd_cluster_config_thread_copy(), first);
        EXPECT_GT(first->epoch, 0u);
        EXPECT_TRUE(wd_cluster_config_validate(first, true));
        EXPECT_EQ(wd_cluster_config_get_my_node_id(first), 1u);

        // Another thread gets a copy of its own with the same content.
        wd_test_run([&] {
            ASSERT_EQ(manager->get_cluster_config(&other), WD_OBJECT_OK);
            EXPECT_NE(other, first);
            EXPECT_EQ(other->epoch, first->epoch);
            EXPECT_TRUE(wd_cluster_config_equals(other, first));
        });

        // A failed rebuild keeps what is installed.
        wd_guc_assign_s(wd_gucs.cluster_config, "1,10.0.0.1,4546,P");
        EXPECT_EQ(manager->reload_cluster_config(), WD_OBJECT_FAILED);
        wd_cluster_config *after_failure = nullptr;
        ASSERT_EQ(manager->get_cluster_config(&after_failure), WD_OBJECT_OK);
        // The same pointer, not merely equal content: nothing newer was published, so the thread
        // has no reason to copy again.
        EXPECT_EQ(after_failure, first);

        // A new topology reaches the next get.
        wd_guc_assign_s(wd_gucs.cluster_config,
                        "1,10.0.0.1,4546,S;2,10.0.0.2,4546,P;3,10.0.0.3,4546,S;");
        // Saved before the next get, which may replace this thread's copy and leave first
        // dangling.
        uint64_t old_epoch = first->epoch;
        EXPECT_EQ(manager->reload_cluster_config(), WD_OBJECT_OK);
        wd_cluster_config *changed = nullptr;
        ASSERT_EQ(manager->get_cluster_config(&changed), WD_OBJECT_OK);
        EXPECT_GT(changed->epoch, old_epoch);
        EXPECT_EQ(changed->nodes_count, 3u);
        // The read-write role moved from node 1 to node 2, which leaves nodes 1 and 3 as the two
        // read-only ones.
        EXPECT_EQ(wd_cluster_config_find_rw_node(changed)->id, 2u);
        EXPECT_EQ(changed->ro_nodes_count, 2u);
        EXPECT_EQ(wd_cluster_config_thread_copy(), changed);
    });
    wd_delete(manager);
}

namespace {

// A manager whose rebuilds return prepared configurations, to finish them
// in any order.
const wd_typeid k_scripted_parents[] = {&wd_i_cluster_manager__vtable, &wd_i_object__vtable,
                                        nullptr};
const wd_class_record k_scripted_record = {k_scripted_parents, "scripted_t", "scripted"};

// Overrides just the building step, so reload and get run the real epoch logic of the base class.
// Tests queue configurations in next, and a reload takes the front one.
class scripted_manager : public wd_epoch_cluster_manager {
public:
    scripted_manager() : wd_epoch_cluster_manager("[cluster manager][test]") {}
    const wd_class_record *wd_class() const override { return &k_scripted_record; }
    std::vector<wd_cluster_config *> next;

protected:
    wd_cluster_config *build_config() override {
        // A null result stands for a failed rebuild, which reload reports as WD_OBJECT_FAILED.
        if (next.empty())
            return nullptr;
        wd_cluster_config *config = next.front();
        next.erase(next.begin());
        return config;
    }
};

wd_cluster_config *one_node(uint16_t port) {
    wd_cluster_config *config = wd_cluster_config_create(1);
    config->nodes[0].netid = wd_netid_getaddr("10.0.0.1");
    config->nodes[0].port = port;
    config->nodes[0].role = WD_NODE_ROLE_RW;
    config->nodes[0].is_me = true;
    // Must follow the role and is_me assignments, since the my_node and rw_node pointers depend on
    // them.
    wd_cluster_config_fill_derived(config);
    // Later stamps are higher, so the order in which configurations are created decides which is
    // newer, whatever order they are published in.
    wd_cluster_config_stamp_epoch(config);
    return config;
}

// A configuration whose port carries its epoch.
wd_cluster_config *marked_node() {
    wd_cluster_config *config = one_node(0);
    // Set after the stamp, as the epoch is not known earlier. Epoch 65537 gives port 1, and a
    // reader repeats the same calculation to detect a copy mixed from two configurations.
    config->nodes[0].port = static_cast<uint16_t>(config->epoch % 65536);
    return config;
}

// Tries the condition before looking at the clock, so one that already holds returns at once. The
// long limit is there to end a hang, not to measure speed.
bool poll_until(const std::function<bool()> &pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

TEST_F(ClusterManager, AnOlderRebuildFinishingLateIsDropped) {
    wd_test_run([] {
        scripted_manager manager;
        // Declarators are initialised from left to right, so older is stamped first and has the
        // lower epoch.
        wd_cluster_config *older = one_node(1), *newer = one_node(2);
        manager.next = {newer, older};
        EXPECT_EQ(manager.reload_cluster_config(), WD_OBJECT_OK);
        // Dropping a stale rebuild still counts as success; the next get shows that port 2 stayed
        // in place.
        EXPECT_EQ(manager.reload_cluster_config(), WD_OBJECT_OK);  // older: dropped
        wd_cluster_config *got = nullptr;
        ASSERT_EQ(manager.get_cluster_config(&got), WD_OBJECT_OK);
        EXPECT_EQ(got->nodes[0].port, 2);
        EXPECT_EQ(manager.reload_cluster_config(), WD_OBJECT_FAILED);  // nothing built
        ASSERT_EQ(manager.get_cluster_config(&got), WD_OBJECT_OK);
        EXPECT_EQ(got->nodes[0].port, 2);
    });
}

// Readers on several threads while the system thread publishes: every
// configuration a reader sees is whole, and its epochs never go back.
TEST_F(ClusterManager, StressReadersFollowPublications) {
    constexpr int readers = 4, publications = 300;
    scripted_manager manager;
    manager.next = {marked_node()};
    // Published before the readers start, so that their first get already finds a configuration.
    wd_test_run([&] { ASSERT_EQ(manager.reload_cluster_config(), WD_OBJECT_OK); });
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::atomic<uint64_t> last_seen[readers];
    std::vector<wd_thread *> threads;
    for (int r = 0; r < readers; ++r) {
        // Stored before the thread starts, so that the reader cannot have its own value
        // overwritten by this zero.
        last_seen[r] = 0;
        // r is captured by value because the loop variable changes while the threads run.
        threads.push_back(wd_test_thread_start([&, r] {
            uint64_t last = 0;
            while (!done.load()) {
                wd_cluster_config *c = nullptr;
                // An equal epoch is fine, a lower one is not. The node pointers must lead into
                // this copy's own array; pointers carried over unchanged from the source would
                // fail here.
                if (manager.get_cluster_config(&c) != WD_OBJECT_OK || c->epoch < last ||
                    c->my_node != &c->nodes[0] || c->rw_node != &c->nodes[0] ||
                    c->nodes[0].port != static_cast<uint16_t>(c->epoch % 65536) ||
                    !wd_netid_compare(c->nodes[0].netid, c->nodes[0].netid))
                    ++bad;
                last = c->epoch;
                last_seen[r] = last;
                wd_coroutine_yield();
            }
        }));
    }
    wd_test_run([&] {
        for (int i = 0; i < publications; ++i) {
            // The queue has no lock. It needs none, because it is filled and drained on the thread
            // that reloads, while readers touch just the published configuration.
            manager.next.push_back(marked_node());
            EXPECT_EQ(manager.reload_cluster_config(), WD_OBJECT_OK);
            wd_coroutine_yield();
        }
    });
    uint64_t final_epoch = 0;
    wd_test_run([&] {
        wd_cluster_config *c = nullptr;
        ASSERT_EQ(manager.get_cluster_config(&c), WD_OBJECT_OK);
        final_epoch = c->epoch;
    });
    // Waits for the readers to reach the last epoch before they are told to stop; otherwise one
    // could leave without having seen it.
    for (int r = 0; r < readers; ++r)
        EXPECT_TRUE(poll_until([&] { return last_seen[r].load() == final_epoch; }));
    // Reached even if a wait above failed, since EXPECT does not return. The threads use locals of
    // this test by reference and must be joined before it ends.
    done = true;
    for (wd_thread *t : threads)
        EXPECT_EQ(wd_thread_join(t), 0);
    EXPECT_EQ(bad.load(), 0);
}
