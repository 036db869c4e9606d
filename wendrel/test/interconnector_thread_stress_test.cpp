// The interconnector thread with a scripted cluster manager: it builds one
// client per remote node and a listening server; reloads insert a node
// before the others (indexes shift: clients, workers and channels follow,
// the kept clients are the same objects), remove a node (its links and
// channels go) and change the own node (a full restart), while a session
// thread keeps sending on a channel (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "cluster/wd_epoch_cluster_manager.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "coroutines/wd_thread.hpp"
#include "guc/wd_guc.hpp"
#include "interconnect/wd_channel.hpp"
#include "interconnect/wd_conn_deadline.hpp"
#include "interconnect/wd_interconnector.hpp"
#include "interconnect/wd_interconnector_thread.hpp"
#include "interconnect/wd_p2p_auth_methods.hpp"
#include "interconnect/wd_wendrel_client.hpp"
#include "interconnect/wd_wendrel_server.hpp"
#include "netid/wd_netid.hpp"
#include "wd_test_cluster.hpp"
#include "wd_test_support.hpp"

namespace {

// The client ids by slot, read the way another thread may: under the
// configuration lock.
std::vector<int64_t> client_ids(std::vector<wd_wendrel_client *> *objects = nullptr) {
    wd_wendrel_interconnector *state = wd_wendrel_interconnector_get();
    std::vector<int64_t> ids;
    wd_mutex_lock_sh(&state->config_lock);
    for (uint64_t i = 0; i < state->clients_count; ++i) {
        auto *client = static_cast<wd_wendrel_client *>(state->clients[i]);
        ids.push_back(client ? (int64_t)client->node.id : -1);
        if (client) {
            EXPECT_EQ(client->worker_index, i);
        }
        if (objects)
            objects->push_back(client);
    }
    wd_mutex_unlock_sh(&state->config_lock);
    return ids;
}

struct counted_frontend {
    wd_channel_owner base;
    std::atomic<int> stopped{0};
};
counted_frontend g_frontend;
int no_notify(wd_channel_owner *, uint32_t, void *) { return 0; }
void count_stop(wd_channel_owner *owner) { ++reinterpret_cast<counted_frontend *>(owner)->stopped; }
void kept(wd_refcount *) {}
const wd_channel_owner_ops k_ops = {no_notify, count_stop};
wd_channel_owner *make_frontend(const char *, const char *, uint64_t) {
    wd_refcount_ref(&g_frontend.base.refs);
    return &g_frontend.base;
}

}  // namespace

TEST(InterconnectorStress, ReloadsMoveLinksAndChannelsWhileSessionsSend) {
    wd_guc_reset_for_tests();
    wd_guc_define_all([](wd_guc *) {});
    wd_p2p_auth_methods_reset_for_tests();
    ASSERT_EQ(wd_p2p_auth_methods_parse("trust"), 0);
    wd_wendrel_client_set_retry_seconds(0.2);
    g_frontend.base.ops = &k_ops;
    wd_refcount_init(&g_frontend.base.refs, kept);
    g_frontend.stopped = 0;
    wd_captured_log log;
    ASSERT_TRUE(wd_wendrel_interconnector_init());
    wd_wendrel_interconnector_set_frontend_factory(make_frontend);
    // Nobody listens on the peers' ports: their clients keep reconnecting.
    const uint16_t me = free_port("127.0.0.2"), other = free_port();
    const node_spec self = {1, "127.0.0.2", me, true}, two = {2, "127.0.0.3", other, false},
                    three = {3, "127.0.0.4", other, false}, four = {4, "127.0.0.5", other, false};
    auto *manager = wd_object_new<scripted_manager>();
    manager->next = config_of({self, two, three});
    ASSERT_EQ(manager->reload_cluster_config(), WD_OBJECT_OK);

    wd_test_run([&] {
        auto reload = [&](wd_cluster_config *config) {
            manager->next = config;
            ASSERT_EQ(manager->reload_cluster_config(), WD_OBJECT_OK);
            wd_wendrel_interconnector_reload_config();
        };
        ASSERT_TRUE(wd_wendrel_interconnector_start(manager));
        EXPECT_TRUE(wd_wendrel_interconnector_start(nullptr));  // runs already: no second thread
        ASSERT_TRUE(wd_test_yield_until([&] {
            return log.contains("[wendrel server] server started and listening on '127.0.0.2:" +
                                std::to_string(me) + "'");
        }));
        std::vector<wd_wendrel_client *> before;
        EXPECT_EQ(client_ids(&before), (std::vector<int64_t>{-1, 2, 3}));

        // A server channel of node 3, and a session that keeps sending on it.
        wd_channel_open_server_params p = {2, 77, "u", "d"};
        uint64_t channel = 0;
        ASSERT_TRUE(wd_wendrel_interconnector_channel_open_server(&p, &channel));
        std::atomic<bool> stop_sending{false};
        std::atomic<int> sends{0};
        wd_thread *session = wd_test_thread_start([&] {
            while (!stop_sending.load()) {
                wd_wendrel_interconnector_send(channel, wd_wendrel_message_create_channel_close());
                ++sends;
                wd_scheduler_yield_briefly();
            }
        });

        // Node 4 inserted before the others: every index moves by one.
        reload(config_of({four, self, two, three}));
        ASSERT_TRUE(
            wd_test_yield_until([&] { return client_ids() == std::vector<int64_t>{4, -1, 2, 3}; }));
        std::vector<wd_wendrel_client *> after;
        client_ids(&after);
        EXPECT_EQ(after[2], before[1]);  // the same links, moved
        EXPECT_EQ(after[3], before[2]);
        wd_channel *moved =
            wd_wendrel_interconnector_channel_lookup_on(channel, WD_CHANNEL_KIND_SERVER, 3);
        EXPECT_NE(moved, nullptr);
        wd_channel_destroy(moved);

        // A reload that changes nothing touches nothing (checked below: the
        // link of node 2 is still the first one).
        reload(config_of({four, self, two, three}));

        // Node 3 removed: its client and its channel go.
        reload(config_of({four, self, two}));
        ASSERT_TRUE(
            wd_test_yield_until([&] { return client_ids() == std::vector<int64_t>{4, -1, 2}; }));
        // The channel leaves the map at once; its owner is told when the
        // last reference goes, which may be the session's send in flight.
        EXPECT_EQ(wd_wendrel_interconnector_channel_lookup(channel), nullptr);
        EXPECT_TRUE(wd_test_yield_until([&] { return g_frontend.stopped.load() == 1; }));
        std::vector<wd_wendrel_client *> last;
        client_ids(&last);
        EXPECT_EQ(last[2], before[1]);

        // The own node moves: everything is built anew.
        const node_spec moved_self = {1, "127.0.0.2", free_port("127.0.0.2"), true};
        reload(config_of({four, moved_self, two}));
        EXPECT_TRUE(log.contains("full restart required"));
        ASSERT_TRUE(wd_test_yield_until([&] {
            return log.contains("[wendrel server] server started and listening on '127.0.0.2:" +
                                std::to_string(moved_self.port) + "'");
        }));
        ASSERT_TRUE(
            wd_test_yield_until([&] { return client_ids() == std::vector<int64_t>{4, -1, 2}; }));

        stop_sending = true;
        EXPECT_EQ(wd_thread_join(session), 0);
        EXPECT_GT(sends.load(), 0);
        wd_wendrel_interconnector_stop();
        EXPECT_EQ(wd_wendrel_interconnector_get()->control.thread, nullptr);
    });
    EXPECT_TRUE(log.contains("wendrel interconnector stopped"));
    wd_wendrel_interconnector_set_frontend_factory(nullptr);
    wd_wendrel_interconnector_deinit();
    wd_delete(manager);
    wd_wendrel_client_set_retry_seconds(5.0);
    wd_p2p_auth_methods_reset_for_tests();
    wd_guc_reset_for_tests();
}
