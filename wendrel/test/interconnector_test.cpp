// The interconnector state and its node look-ups.
#include <gtest/gtest.h>

#include "cluster/wd_cluster_config.hpp"
#include "interconnect/wd_interconnector.hpp"
#include "netid/wd_netid.hpp"
#include "wd_test_support.hpp"

namespace {

// Nodes {id, address, port}; the second is this node.
wd_cluster_config *config_of(
    std::initializer_list<std::tuple<uint32_t, const char *, uint16_t>> nodes) {
    wd_cluster_config *config = wd_cluster_config_create((uint32_t)nodes.size());
    uint32_t i = 0;
    for (auto &[id, address, port] : nodes) {
        wd_node_config &n = config->nodes[i];
        n.id = id;
        n.netid = wd_netid_getaddr(address);
        n.port = port;
        // The first entry is the read-write node and the rest are read-only, so with the second
        // entry as this node, the tests run from the view of a read-only one.
        n.role = i == 0 ? WD_NODE_ROLE_RW : WD_NODE_ROLE_RO;
        n.is_me = i == 1;
        ++i;
    }
    wd_cluster_config_fill_derived(config);
    return config;
}

// Each test gets its own state: the teardown drops it, so a changed counter or an installed
// configuration does not reach the next test.
class Interconnector : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(wd_wendrel_interconnector_init()); }
    void TearDown() override { wd_wendrel_interconnector_deinit(); }
};

}  // namespace

TEST_F(Interconnector, InitialisingTwiceKeepsTheFirstState) {
    wd_wendrel_interconnector *first = wd_wendrel_interconnector_get();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->channel_id_counter, 1u);
    // A fresh state starts at 1, so 40 exposes a second init that resets the state in place, which
    // the pointer comparison alone would miss.
    first->channel_id_counter = 40;
    EXPECT_TRUE(wd_wendrel_interconnector_init());
    EXPECT_EQ(wd_wendrel_interconnector_get(), first);
    EXPECT_EQ(first->channel_id_counter, 40u);
}

TEST_F(Interconnector, LookupsBeforeAnyConfigurationFindNothing) {
    wd_node_config n = {};
    n.netid = wd_netid_getaddr("127.0.0.2");
    // A marker no look-up here could produce: it must still be 99 at the end, as a failed look-up
    // leaves the output alone.
    uint64_t index = 99;
    EXPECT_FALSE(wd_wendrel_interconnector_client_find_worker_index(&n, &index));
    EXPECT_FALSE(wd_wendrel_interconnector_server_find_worker_index("127.0.0.2", 0, &index));
    EXPECT_FALSE(wd_wendrel_interconnector_server_check_client("127.0.0.2"));
    EXPECT_EQ(index, 99u);
    wd_node_config_deinit(&n);
}

TEST_F(Interconnector, NodeLookups) {
    // Indexes count positions from 0, not ids: node 3 is found at index 2. Nodes 1 and 5 share
    // address and port, nodes 2 and 3 only the address.
    wd_wendrel_interconnector_install_config(config_of({{1, "127.0.0.2", 4546},
                                                        {2, "127.0.0.3", 4546},
                                                        {3, "127.0.0.3", 4547},
                                                        {4, "::1", 4546},
                                                        {5, "127.0.0.2", 4546}}));
    struct {
        const char *address;
        uint16_t port;
        int index;  // -1: not found
    } cases[] = {
        {"127.0.0.2", 4546, 0},  // shared address and port: the first node
        {"127.0.0.3", 4547, 2},
        {"127.0.0.3", 4546, 1},
        {"127.0.0.2", 4547, -1},  // the address matches, the port does not
        {"::1", 4546, 3},
        {"127.0.0.9", 4546, -1},
        {"::ffff:127.0.0.9", 4546, -1},  // a stranger in IPv6-mapped form
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.address) + ":" + std::to_string(c.port));
        wd_node_config n = {};
        n.netid = wd_netid_getaddr(c.address);
        n.port = c.port;
        uint64_t client_index = 99, server_index = 99;
        // The client look-up takes a node with a parsed address, the server one takes the address
        // as text; both must agree on every case.
        EXPECT_EQ(wd_wendrel_interconnector_client_find_worker_index(&n, &client_index),
                  c.index >= 0);
        EXPECT_EQ(
            wd_wendrel_interconnector_server_find_worker_index(c.address, c.port, &server_index),
            c.index >= 0);
        // For -1 there is no index to compare, and the cast would turn it into a huge unsigned
        // number.
        if (c.index >= 0) {
            EXPECT_EQ(client_index, (uint64_t)c.index);
            EXPECT_EQ(server_index, (uint64_t)c.index);
        }
        wd_node_config_deinit(&n);
    }
    // No port is passed here, so one node with the address is enough.
    EXPECT_TRUE(wd_wendrel_interconnector_server_check_client("127.0.0.3"));
    EXPECT_TRUE(wd_wendrel_interconnector_server_check_client("::1"));
    // Address texts compare exactly.
    EXPECT_FALSE(wd_wendrel_interconnector_server_check_client("127.0.0.9"));
    EXPECT_FALSE(wd_wendrel_interconnector_server_check_client("127.0.0.02"));
    EXPECT_FALSE(wd_wendrel_interconnector_server_check_client(""));
}
