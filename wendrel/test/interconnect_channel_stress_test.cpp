// Channels opened and closed from both sides at once: two session threads
// open client channels, send on them and close them, and close server
// channels, while an interconnector-like thread answers the opens, closes
// some channels from the peer's side right after answering and opens server
// channels.  Every channel must end exactly once with its owner told once,
// and nothing may be left in the map (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "cluster/wd_cluster_config.hpp"
#include "collections/wd_buffer.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "coroutines/wd_thread.hpp"
#include "interconnect/wd_channel.hpp"
#include "interconnect/wd_interconnector.hpp"
#include "interconnect/wd_link.hpp"
#include "netid/wd_netid.hpp"
#include "wd_test_cluster.hpp"
#include "wd_test_support.hpp"

namespace {

// Bounds each session's loop and, separately, the number of server channels the interconnector
// thread opens.
constexpr int k_rounds = 300;
constexpr int k_sessions = 2;

// The channel code hands back a pointer to base, and the callbacks cast it to the whole struct, so
// base has to stay the first member. The counters are atomic because session threads and the
// interconnector thread can both end channels.
struct counted_owner {
    wd_channel_owner base;
    std::atomic<int> gone{0};
    std::atomic<int> stopped{0};
};

// Traffic events are ignored on purpose; only GONE matters to the totals compared at the end.
int notify(wd_channel_owner *owner, uint32_t kind, void *) {
    if (kind == WD_CHANNEL_EVENT_GONE)
        ++reinterpret_cast<counted_owner *>(owner)->gone;
    return 0;
}
void stop(wd_channel_owner *owner) { ++reinterpret_cast<counted_owner *>(owner)->stopped; }
// The test keeps one reference to each owner for the whole run, so reaching zero here means some
// channel dropped a reference it did not hold.
void never_released(wd_refcount *) { ADD_FAILURE() << "an owner lost its last reference"; }
const wd_channel_owner_ops k_ops = {notify, stop};

void no_dispatch(wd_link *, wd_wendrel_message *m) { wd_wendrel_message_destroy(m); }
void no_reset(wd_link *) {}
const wd_link_member k_member = {
    true, "[node-%u-cli]", 3,       2,       0,           4,        "r",
    "w",  nullptr,         nullptr, nullptr, no_dispatch, no_reset, nullptr};

// The index is the node id less one: slots 0 and 2 are the peers, slot 1 is this node and carries
// no traffic.
wd_link g_client_links[3], g_server_links[3];

wd_link *resolve(uint32_t kind, uint64_t index) {
    if (index >= 3)
        return nullptr;
    return kind == WD_CHANNEL_KIND_CLIENT ? &g_client_links[index] : &g_server_links[index];
}

counted_owner g_frontend;

// All server channels share one frontend. Each successful call adds a reference for the channel,
// which must be given back when the channel ends, or the final count of 1 is missed.
wd_channel_owner *make_frontend(const char *, const char *, uint64_t) {
    wd_refcount_ref(&g_frontend.base.refs);
    return &g_frontend.base;
}

// Empties the link's queue under its send mutex, since sessions append to it meanwhile. The
// messages then belong to the caller, who must destroy each one.
std::vector<wd_wendrel_message *> take(wd_link *link) {
    std::vector<wd_wendrel_message *> out;
    wd_mutex_lock_ex(&link->send_mutex);
    while (!wd_list_empty(link->current_queue))
        out.push_back(
            wd_container_of(wd_list_pop_front(link->current_queue), wd_wendrel_message, link));
    wd_mutex_unlock_ex(&link->send_mutex);
    return out;
}

}  // namespace

TEST(ChannelStress, OpenedAndClosedFromBothSidesAtOnce) {
    ASSERT_TRUE(wd_wendrel_interconnector_init());
    wd_cluster_config *config = config_of({{1, "127.0.0.2", 4546, false},
                                           {2, "127.0.0.3", 4546, true},
                                           {3, "127.0.0.4", 4546, false}});
    wd_wendrel_interconnector_install_config(config);
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(wd_link_init(&g_client_links[i], &k_member, nullptr, i + 1));
        ASSERT_TRUE(wd_link_init(&g_server_links[i], &k_member, nullptr, i + 1));
    }
    wd_wendrel_interconnector_set_link_resolver(resolve);
    wd_wendrel_interconnector_set_frontend_factory(make_frontend);
    // The frontend is a global, so its count and counters are set afresh here in case the test
    // runs more than once in a process.
    g_frontend.base.ops = &k_ops;
    wd_refcount_init(&g_frontend.base.refs, never_released);
    g_frontend.gone = 0;
    g_frontend.stopped = 0;

    counted_owner backends[k_sessions];
    std::atomic<int> opened[k_sessions];
    std::atomic<int> sessions_done{0};
    std::atomic<int> server_opened{0};
    std::mutex server_ids_lock;
    std::vector<uint64_t> server_ids;

    wd_thread *interconnector = wd_test_thread_start(
        [&] {
            wd_wendrel_interconnector_mark_thread();
            // Answers and server opens draw from this one counter, so no peer id is used twice;
            // the first is 1001.
            uint64_t peer = 1000;
            int turn = 0;
            auto serve_once = [&] {
                for (uint64_t index : {0u, 2u}) {
                    for (wd_wendrel_message *m : take(&g_client_links[index])) {
                        if (m->message_type == WD_WENDREL_MESSAGE_TYPE_CHANNEL_OPEN_REQ) {
                            uint64_t id = m->src_channel_id;
                            // The answer carries the index of the link the request was taken from;
                            // an answer naming another link would open nothing and leave the
                            // session waiting.
                            wd_wendrel_interconnector_channel_opened(id, ++peer, index);
                            // Every third channel the peer closes at once,
                            // racing the opener that stores its backend.
                            if (++turn % 3 == 0)
                                wd_wendrel_interconnector_channel_closed_on(
                                    id, WD_CHANNEL_KIND_CLIENT, index);
                        }
                        wd_wendrel_message_destroy(m);
                    }
                    for (wd_wendrel_message *m : take(&g_server_links[index]))
                        wd_wendrel_message_destroy(m);
                }
                // Server opens are mixed in whenever turn is even. Turn 0 opens on index 0 and
                // makes turn 1; one answered request makes it 2, which opens on index 2 and makes
                // it 3. The increment below happens even if the open fails.
                if (turn % 2 == 0 && server_opened.load() < k_rounds) {
                    wd_channel_open_server_params p = {turn % 4 == 0 ? 0u : 2u, ++peer, "u", "d"};
                    uint64_t id = 0;
                    if (wd_wendrel_interconnector_channel_open_server(&p, &id)) {
                        ++server_opened;
                        std::lock_guard<std::mutex> guard(server_ids_lock);
                        server_ids.push_back(id);
                    }
                    ++turn;
                }
            };
            // Sessions block in their opens until this thread answers, so it must keep serving
            // until both have finished their last round.
            while (sessions_done.load() < k_sessions) {
                serve_once();
                wd_scheduler_yield_briefly();
            }
            // Picks up what was queued after the previous pass. It may open one more server
            // channel, whose id is closed after the joins.
            serve_once();
        },
        "interconnector");
    std::vector<wd_thread *> sessions;
    for (int s = 0; s < k_sessions; ++s) {
        backends[s].base.ops = &k_ops;
        wd_refcount_init(&backends[s].base.refs, never_released);
        // Before C++20 a default-constructed std::atomic has no defined value, so this must be set
        // before the thread starts.
        opened[s] = 0;
        // The session number is copied because the loop variable moves on; everything else is
        // taken by reference and outlives the threads, which are joined below.
        sessions.push_back(wd_test_thread_start(
            [&, s] {
                for (int round = 0; round < k_rounds; ++round) {
                    // Odd rounds go to node 1 and even rounds to node 3. Node 2 is this node,
                    // which a client open refuses.
                    wd_channel_open_client_params p = {round % 2 ? 1u : 3u, "alice", "db",
                                                       &backends[s].base};
                    uint64_t id = 0;
                    if (wd_wendrel_interconnector_channel_open_client(&p, &id)) {
                        ++opened[s];
                        wd_wendrel_message *m =
                            wd_wendrel_message_create(WD_WENDREL_MESSAGE_TYPE_POSTGRES_TRAFFIC);
                        m->payload = wd_buffer_create(4);
                        wd_buffer_append(m->payload, wd_memref{"data", 4});
                        // The peer may have closed it already: either way
                        // the message is taken.
                        wd_wendrel_interconnector_send(id, m);
                        // This may race with the peer's close of the same channel; whichever wins,
                        // the backend must hear GONE once.
                        wd_wendrel_interconnector_channel_close(id);
                    }
                    uint64_t server_id = 0;
                    {
                        // Removing the id under the lock gives it to one session alone; the close
                        // itself runs after the lock is released.
                        std::lock_guard<std::mutex> guard(server_ids_lock);
                        if (!server_ids.empty()) {
                            server_id = server_ids.back();
                            server_ids.pop_back();
                        }
                    }
                    if (server_id)
                        wd_wendrel_interconnector_channel_close(server_id);
                }
                ++sessions_done;
            },
            "session"));
    }
    for (wd_thread *t : sessions)
        EXPECT_EQ(wd_thread_join(t), 0);
    EXPECT_EQ(wd_thread_join(interconnector), 0);
    // Both sides are joined, so the leftover ids can be read without the lock.
    for (uint64_t id : server_ids)
        wd_wendrel_interconnector_channel_close(id);

    EXPECT_EQ(wd_channel_map_size(), 0u);
    for (int s = 0; s < k_sessions; ++s) {
        SCOPED_TRACE(s);
        EXPECT_EQ(opened[s].load(), k_rounds);  // every open was answered
        // A channel ended by both sides and told twice would push this above the number opened; a
        // lost notice would leave it below.
        EXPECT_EQ(backends[s].gone.load(), opened[s].load());
        EXPECT_EQ(backends[s].base.refs.counter.load(), 1u);
    }
    // Server channels end by stopping their owner, not by a GONE event, so the frontend is checked
    // through this counter. Failed opens are not in server_opened.
    EXPECT_EQ(g_frontend.stopped.load(), server_opened.load());
    EXPECT_EQ(g_frontend.base.refs.counter.load(), 1u);

    // The hooks go first and the links last, so the interconnector is shut down before the links
    // its resolver pointed to.
    wd_wendrel_interconnector_set_link_resolver(nullptr);
    wd_wendrel_interconnector_set_frontend_factory(nullptr);
    wd_wendrel_interconnector_deinit();
    for (uint32_t i = 0; i < 3; ++i) {
        wd_link_deinit(&g_client_links[i]);
        wd_link_deinit(&g_server_links[i]);
    }
}
