// The keel manager's pure parts: the event slots that keel's callbacks fill,
// rows of keel's views turned into a configuration, and referees from
// keel's node file.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "cluster/wd_keel_cluster_manager.hpp"
#include "cluster/wd_keel_events.hpp"
#include "guc/wd_guc.hpp"
#include "wd_test_support.hpp"

namespace {

wd_keel_event event_of(int32_t type, int32_t id = 0) {
    wd_keel_event e;
    memset(&e, 0, sizeof e);
    e.type = type;
    e.id = id;
    return e;
}

std::vector<int32_t> drain(wd_keel_events *events) {
    std::vector<int32_t> types;
    for (;;) {
        wd_keel_event out;
        wd_keel_events_pop(events, &out);
        if (out.type == WD_KEEL_EVENT_NONE)
            return types;
        types.push_back(out.type);
    }
}

TEST(KeelEvents, OrderAndOverflow) {
    struct {
        const char *name;
        std::vector<int32_t> added;
        std::vector<int32_t> popped;
    } cases[] = {
        {"oldest first",
         {WD_KEEL_EVENT_NODE_ADDED, WD_KEEL_EVENT_LEADER_CHANGED},
         {WD_KEEL_EVENT_NODE_ADDED, WD_KEEL_EVENT_LEADER_CHANGED}},
        {"a type twice is one full reload",
         {WD_KEEL_EVENT_LEADER_CHANGED, WD_KEEL_EVENT_NODE_ADDED, WD_KEEL_EVENT_LEADER_CHANGED},
         {WD_KEEL_EVENT_FULL_RELOAD}},
        {"anything after a full reload is dropped",
         {WD_KEEL_EVENT_FULL_RELOAD, WD_KEEL_EVENT_NODE_REMOVED},
         {WD_KEEL_EVENT_FULL_RELOAD}},
        {"nothing", {}, {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        wd_keel_events events;
        memset(&events, 0, sizeof events);
        wd_keel_events_reset(&events);
        EXPECT_EQ(events.pooler_pid, WD_KEEL_INVALID_PID);
        for (int32_t type : c.added) {
            wd_keel_event e = event_of(type);
            wd_keel_events_add(&events, &e);
        }
        EXPECT_EQ(wd_keel_events_pending(&events), !c.added.empty());
        EXPECT_EQ(drain(&events), c.popped);
        EXPECT_FALSE(wd_keel_events_pending(&events));
    }
}

TEST(KeelEvents, PoppedEventKeepsItsValuesAndUntriggerClearsAll) {
    wd_keel_events events;
    memset(&events, 0, sizeof events);
    wd_keel_events_reset(&events);
    wd_keel_event e = event_of(WD_KEEL_EVENT_LEADER_IS_RW, 7);
    strcpy(e.host, "10.0.0.7");
    wd_keel_events_add(&events, &e);
    wd_keel_event out;
    wd_keel_events_pop(&events, &out);
    EXPECT_EQ(out.type, WD_KEEL_EVENT_LEADER_IS_RW);
    EXPECT_EQ(out.id, 7);
    EXPECT_STREQ(out.host, "10.0.0.7");
    wd_keel_events_add(&events, &e);
    wd_keel_event f = event_of(WD_KEEL_EVENT_FULL_RELOAD);
    wd_keel_events_add(&events, &f);
    wd_keel_events_untrigger(&events);
    EXPECT_TRUE(drain(&events).empty());
}

wd_keel_node row(int32_t id, const char *host, const char *state) {
    wd_keel_node r;
    memset(&r, 0, sizeof r);
    r.id = id;
    strcpy(r.host, host);
    strcpy(r.state, state);
    return r;
}

struct built {
    wd_cluster_config *config;
    ~built() { wd_cluster_config_destroy(config); }
};

wd_cluster_config *build(std::vector<wd_keel_node> rows, int32_t me, const char *conf = nullptr,
                         int port = 6000) {
    wd_keel_answer answer = {true, static_cast<uint32_t>(rows.size()), rows.data(), me, true};
    return wd_keel_config_build(&answer, conf, port);
}

TEST(KeelConfig, StatesBecomeRolesAndUnknownIsLeftOut) {
    built b{build({row(1, "127.0.0.1", "LEADER_RW"), row(2, "127.0.0.2", "FOLLOWER"),
                   row(3, "127.0.0.3", "UNKNOWN"), row(4, "127.0.0.4", "STARTUP")},
                  2)};
    ASSERT_NE(b.config, nullptr);
    ASSERT_EQ(b.config->nodes_count, 3u);
    EXPECT_EQ(b.config->nodes[0].role, WD_NODE_ROLE_RW);
    EXPECT_EQ(b.config->nodes[1].role, WD_NODE_ROLE_RO);
    EXPECT_EQ(b.config->nodes[2].id, 4u);
    EXPECT_EQ(b.config->nodes[2].role, WD_NODE_ROLE_NONE);
    EXPECT_EQ(b.config->my_node, &b.config->nodes[1]);
    EXPECT_EQ(b.config->rw_node, &b.config->nodes[0]);
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(b.config->nodes[i].port, 6001);
    EXPECT_GT(b.config->epoch, 0u);
    for (const char *s : {"LEADER_RO", "FOLLOWER_OFFERED", "CANDIDATE"})
        EXPECT_EQ(wd_keel_state_role(s), WD_NODE_ROLE_RO) << s;
    EXPECT_EQ(wd_keel_state_role("leader_rw"), WD_NODE_ROLE_NONE);
}

TEST(KeelConfig, BuildsThatFailLeaveNothing) {
    struct {
        const char *name;
        std::vector<wd_keel_node> rows;
        int32_t me;
        const char *conf;
        int port;
        const char *line;
    } cases[] = {
        {"no rows", {}, 1, nullptr, 6000, "keel reports no node in a known state"},
        {"every row unknown",
         {row(1, "127.0.0.1", "UNKNOWN")},
         1,
         nullptr,
         6000,
         "keel reports no node in a known state"},
        {"id 0", {row(0, "127.0.0.1", "LEADER_RW")}, 0, nullptr, 6000, "invalid keel id: 0"},
        {"this node missing",
         {row(1, "127.0.0.1", "LEADER_RW")},
         9,
         nullptr,
         6000,
         "current node is not present in the cluster configuration"},
        {"file without node_count",
         {row(1, "127.0.0.1", "LEADER_RW")},
         1,
         "primary_conninfo=x\n",
         6000,
         "Referee check failed. Corrupted keel.conf file?"},
        {"this node a referee",
         {row(1, "127.0.0.1", "LEADER_RW"), row(2, "127.0.0.2", "FOLLOWER")},
         2,
         "node_count=2\n1:127.0.0.1:7000:5432:regular\n2:127.0.0.2:7001:5433:referee\n",
         6000,
         "running Wendrel on a referee node is not permitted"},
        {"referee not in the configuration",
         {row(1, "127.0.0.1", "LEADER_RW")},
         1,
         "node_count=2\n1:127.0.0.1:7000:5432:regular\n5:127.0.0.5:7001:5433:referee\n",
         6000,
         "referee node 5 is not in the cluster configuration"},
        {"fewer node lines than counted",
         {row(1, "127.0.0.1", "LEADER_RW")},
         1,
         "node_count=2\n1:127.0.0.1:7000:5432:regular\n",
         6000,
         "1 node lines of 2"},
        {"a node line of three fields",
         {row(1, "127.0.0.1", "LEADER_RW")},
         1,
         "node_count=1\n1:127.0.0.1:7000\n",
         6000,
         "has 3 fields"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        wd_captured_log log;
        EXPECT_EQ(build(c.rows, c.me, c.conf, c.port), nullptr);
        EXPECT_TRUE(log.contains(c.line));
    }
}

TEST(KeelConfig, RefereesFromTheNodeFile) {
    const char *conf =
        "primary_conninfo=host=127.0.0.1 port=5432\n"
        "synchronous_standby_names=ANY 1 (keel_node_1,keel_node_2)\n"
        "node_count=3\n"
        "1:127.0.0.1:7000:5432:regular\n"
        "2:127.0.0.2:7001:5433:referee_with_wal\n"
        "3:127.0.0.3:7002:5434\n"
        "crc=1\n";
    built b{build({row(1, "127.0.0.1", "LEADER_RW"), row(2, "127.0.0.2", "FOLLOWER"),
                   row(3, "127.0.0.3", "FOLLOWER")},
                  1, conf, 65535)};
    ASSERT_NE(b.config, nullptr);
    EXPECT_EQ(b.config->nodes[0].role, WD_NODE_ROLE_RW);
    EXPECT_EQ(b.config->nodes[1].role, WD_NODE_ROLE_REFEREE);
    EXPECT_EQ(b.config->nodes[2].role, WD_NODE_ROLE_RO);
    // 16-bit arithmetic: the port after 65535 is 0.
    EXPECT_EQ(b.config->nodes[0].port, 0);
    built none{build({row(1, "127.0.0.1", "LEADER_RW")}, 1, "node_count=0\n")};
    EXPECT_NE(none.config, nullptr);
}

}  // namespace
