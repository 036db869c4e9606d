// Channels: ids, references and owners, open/close/send through the links,
// and the rule that an id taken from a peer's message only ever reaches a
// channel of that peer's own link.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "cluster/wd_cluster_config.hpp"
#include "collections/wd_buffer.hpp"
#include "interconnect/wd_channel.hpp"
#include "interconnect/wd_interconnector.hpp"
#include "interconnect/wd_link.hpp"
#include "netid/wd_netid.hpp"
#include "wd_test_cluster.hpp"
#include "wd_test_support.hpp"

namespace {

// A session at either end: counts what it is told.
struct test_owner {
    // Must stay first: the callbacks cast a wd_channel_owner pointer straight to test_owner.
    wd_channel_owner base;
    std::atomic<int> gone{0};
    std::atomic<int> packets{0};
    std::atomic<int> stopped{0};
    std::atomic<int> released{0};
};

// Any event other than GONE is counted as a packet.
int owner_notify(wd_channel_owner *owner, uint32_t kind, void *) {
    auto *o = reinterpret_cast<test_owner *>(owner);
    if (kind == WD_CHANNEL_EVENT_GONE)
        ++o->gone;
    else
        ++o->packets;
    return 0;
}
void owner_stop(wd_channel_owner *owner) { ++reinterpret_cast<test_owner *>(owner)->stopped; }
// Steps from the embedded count back to the owner base, then to the test_owner. It only counts and
// frees nothing, because the owners live on the tests' stacks.
void owner_release(wd_refcount *refs) {
    ++reinterpret_cast<test_owner *>(wd_container_of(refs, wd_channel_owner, refs))->released;
}
const wd_channel_owner_ops k_owner_ops = {owner_notify, owner_stop};

// The count starts at one, held by the test. A channel that returns its reference therefore brings
// the counter back to 1, and released stays 0.
void owner_init(test_owner *o) {
    o->base.ops = &k_owner_ops;
    wd_refcount_init(&o->base.refs, owner_release);
}

// Links that are never started: queueing only appends, which the tests read.
void no_dispatch(wd_link *, wd_wendrel_message *m) { wd_wendrel_message_destroy(m); }
void no_reset(wd_link *) {}
const wd_link_member k_member = {
    true, "[node-%u-cli]", 3,       2,       0,           4,        "r",
    "w",  nullptr,         nullptr, nullptr, no_dispatch, no_reset, nullptr};

// Link [kind][index] for indexes 0..2.
wd_link g_links[2][3];

// The first subscript is 0 for server links and 1 for client links, so g_links[0][2] is the server
// link to node 3 and g_links[1][0] the client link to node 1.
wd_link *resolve(uint32_t kind, uint64_t index) {
    return index < 3 ? &g_links[kind == WD_CHANNEL_KIND_CLIENT ? 1 : 0][index] : nullptr;
}

// Looks without removing: messages stay on the link, so counts add up over a test. No lock is
// taken, as these links are not started and no second thread sends on them.
std::vector<wd_wendrel_message *> queued(wd_link *link) {
    std::vector<wd_wendrel_message *> out;
    for (wd_list *n = link->current_queue->next; n != link->current_queue; n = n->next)
        out.push_back(wd_container_of(n, wd_wendrel_message, link));
    return out;
}

// While this is null the factory refuses, which is how a test makes a server open fail.
test_owner *g_frontend = nullptr;
std::string g_opened_for;

// Records the names before deciding, so g_opened_for is set even when the open is refused. The
// added reference is the channel's to give back.
wd_channel_owner *make_frontend(const char *user, const char *database, uint64_t) {
    g_opened_for = std::string(user) + "@" + database;
    if (!g_frontend)
        return nullptr;
    wd_refcount_ref(&g_frontend->base.refs);
    return &g_frontend->base;
}

class Channels : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(wd_wendrel_interconnector_init());
        // Node 1 at index 0, this node (2) at index 1, node 3 at index 2.
        wd_cluster_config *config = config_of({{1, "127.0.0.2", 4546, false},
                                               {2, "127.0.0.3", 4546, true},
                                               {3, "127.0.0.4", 4546, false}});
        wd_wendrel_interconnector_install_config(config);
        // All six links get the same last argument; the tests tell them apart by their place in
        // g_links.
        for (auto &kind : g_links)
            for (auto &link : kind)
                ASSERT_TRUE(wd_link_init(&link, &k_member, nullptr, 9));
        wd_wendrel_interconnector_set_link_resolver(resolve);
        wd_wendrel_interconnector_set_frontend_factory(make_frontend);
        g_frontend = nullptr;
    }
    // The interconnector is shut down before the links, which the resolver handed out to it.
    void TearDown() override {
        wd_wendrel_interconnector_set_link_resolver(nullptr);
        wd_wendrel_interconnector_set_frontend_factory(nullptr);
        wd_wendrel_interconnector_deinit();
        for (auto &kind : g_links)
            for (auto &link : kind)
                wd_link_deinit(&link);
    }

    // Opens a server channel for a peer of link `index` whose id is `peer`.
    uint64_t open_server(uint64_t index, uint64_t peer) {
        wd_channel_open_server_params p = {index, peer, "alice", "db"};
        uint64_t id = 0;
        EXPECT_TRUE(wd_wendrel_interconnector_channel_open_server(&p, &id));
        return id;
    }
};

}  // namespace

TEST_F(Channels, ServerChannelsTakeIdsFromTwoAndSendOnTheirOwnLink) {
    test_owner frontend;
    owner_init(&frontend);
    g_frontend = &frontend;
    uint64_t first = open_server(2, 500);
    uint64_t second = open_server(0, 501);
    // Ids come from one sequence shared by all links: the second channel is on another link and
    // still gets 3.
    EXPECT_EQ(first, 2u);
    EXPECT_EQ(second, 3u);
    EXPECT_EQ(g_opened_for, "alice@db");

    wd_wendrel_message *m = wd_wendrel_message_create_channel_open_resp();
    ASSERT_TRUE(wd_wendrel_interconnector_send(first, m));
    auto on_link = queued(&g_links[0][2]);
    ASSERT_EQ(on_link.size(), 1u);
    // Sending fills in the header from the channel: its own id as the source, the peer's id as the
    // destination, and a sequence number that starts at 1.
    EXPECT_EQ(on_link[0]->src_channel_id, first);
    EXPECT_EQ(on_link[0]->dst_channel_id, 500u);
    EXPECT_EQ(on_link[0]->seqn, 1u);
    // Neither the server link of the other node nor the client link to the same node may get the
    // message.
    EXPECT_TRUE(queued(&g_links[0][0]).empty());
    EXPECT_TRUE(queued(&g_links[1][2]).empty());

    // No frontend: the open fails and leaves nothing registered.
    g_frontend = nullptr;
    wd_channel_open_server_params p = {1, 502, "bob", "db"};
    // Starts at 99 so that the check for 0 shows the failed open wrote it.
    uint64_t id = 99;
    EXPECT_FALSE(wd_wendrel_interconnector_channel_open_server(&p, &id));
    EXPECT_EQ(id, 0u);
    // The two left are first and second.
    EXPECT_EQ(wd_channel_map_size(), 2u);

    // A reload that removed the node detached its channels: sending fails.
    wd_wendrel_interconnector_channel_detach_all(WD_CHANNEL_KIND_SERVER, 2);
    EXPECT_EQ(frontend.stopped.load(), 1);
    {
        wd_captured_log log;
        EXPECT_FALSE(
            wd_wendrel_interconnector_send(first, wd_wendrel_message_create_channel_close()));
        EXPECT_TRUE(log.contains("failed to send message, channel (id = 2) not found"));
    }
    // Also ends the second channel before the frontend leaves scope, since the channel still
    // points to it.
    wd_wendrel_interconnector_channel_detach_all(WD_CHANNEL_KIND_SERVER, 0);
    EXPECT_EQ(frontend.stopped.load(), 2);
    EXPECT_EQ(frontend.released.load(), 0);  // the test holds the first reference
    EXPECT_EQ(wd_channel_map_size(), 0u);
}

// What a peer names in a message header is checked against the link it
// came in on: kind and worker index must both match.
TEST_F(Channels, APeerReachesOnlyTheChannelsOfItsOwnLink) {
    test_owner frontend;
    owner_init(&frontend);
    g_frontend = &frontend;
    uint64_t id = open_server(2, 700);
    struct {
        uint32_t kind;
        uint64_t index;
        bool reaches;
    } cases[] = {
        {WD_CHANNEL_KIND_SERVER, 2, true},
        {WD_CHANNEL_KIND_SERVER, 0, false},  // another node's worker
        {WD_CHANNEL_KIND_CLIENT, 2, false},  // the client link to the same node
        {WD_CHANNEL_KIND_CLIENT, 0, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.index));
        // A successful lookup returns a reference that the caller must give back.
        wd_channel *found = wd_wendrel_interconnector_channel_lookup_on(id, c.kind, c.index);
        EXPECT_EQ(found != nullptr, c.reaches);
        // Drops only the lookup's reference: the channel stays in the map, as the size checks in
        // the later cases show. Cases that find nothing pass null here.
        wd_channel_destroy(found);
        if (!c.reaches) {
            // Nor can such a peer close it.
            wd_wendrel_interconnector_channel_closed_on(id, c.kind, c.index);
            EXPECT_EQ(wd_channel_map_size(), 1u);
            EXPECT_EQ(frontend.stopped.load(), 0);
        }
    }
    // With the matching kind and index the peer's close does work, and it stops the owner once.
    wd_wendrel_interconnector_channel_closed_on(id, WD_CHANNEL_KIND_SERVER, 2);
    EXPECT_EQ(wd_channel_map_size(), 0u);
    EXPECT_EQ(frontend.stopped.load(), 1);
}

TEST_F(Channels, ClientOpenCompletesOnlyOnAnAnswerFromItsNodesLink) {
    test_owner backend;
    owner_init(&backend);
    uint64_t id = 0;
    bool opened = false;
    wd_captured_log log;
    wd_test_run([&] {
        // The spawned function takes a plain pointer and so cannot capture; a static can be used
        // inside it without capturing. It is cleared each time because it outlives the run.
        static uint64_t s_id;
        s_id = 0;
        wd_test_spawn(
            [](void *) {
                wd_link *link = &g_links[1][0];  // node 1 is at index 0
                // The request is queued only once the opener below has run, so the answering
                // coroutine waits for it.
                ASSERT_TRUE(wd_test_yield_until([&] { return !queued(link).empty(); }));
                wd_wendrel_message *request = queued(link)[0];
                EXPECT_EQ(request->message_type, WD_WENDREL_MESSAGE_TYPE_CHANNEL_OPEN_REQ);
                // The peer's channel does not exist yet; its id is learned from the answer.
                EXPECT_EQ(request->dst_channel_id, WD_WENDREL_NO_CHANNEL);
                std::string payload(wd_buffer_get_data(request->payload),
                                    wd_buffer_get_size(request->payload));
                // Two zero-terminated strings, 5 + 1 + 2 + 1 = 9 bytes. The length is given
                // because a bare literal would stop at the first zero.
                EXPECT_EQ(payload, std::string("alice\0db\0", 9));
                s_id = request->src_channel_id;
                // Answers naming the channel on another link open nothing.
                wd_wendrel_interconnector_channel_opened(s_id, 900, 2);
                wd_test_settle();
                wd_wendrel_interconnector_channel_opened(s_id, 900, 0);
                // A second answer is logged, and the channel it names on the
                // peer is closed: nobody here will use it.
                wd_wendrel_interconnector_channel_opened(s_id, 901, 0);
            },
            nullptr);
        wd_channel_open_client_params p = {1, "alice", "db", &backend.base};
        // Returns once the answering coroutine has supplied the answer from index 0.
        opened = wd_wendrel_interconnector_channel_open_client(&p, &id);
    });
    ASSERT_TRUE(opened);
    EXPECT_EQ(id, 2u);
    // Left by the answer on index 2: a channel on the wrong link is reported as if it did not
    // exist.
    EXPECT_TRUE(log.contains("channel (id: 0000000000000002) does not registered"));
    EXPECT_TRUE(log.contains("were already notified"));
    wd_channel *channel = wd_wendrel_interconnector_channel_lookup(id);
    ASSERT_NE(channel, nullptr);
    // The first valid answer stands; the later 901 must not replace it.
    EXPECT_EQ(channel->peer_id, 900u);
    wd_channel_destroy(channel);

    // Closing sends a close on the link and tells the backend once; a
    // second close only logs.
    wd_wendrel_interconnector_channel_close(id);
    auto on_link = queued(&g_links[1][0]);
    // In order: the open request, the close for the refused 901 and the close for the channel's
    // real peer 900.
    ASSERT_EQ(on_link.size(), 3u);
    EXPECT_EQ(on_link[1]->message_type, WD_WENDREL_MESSAGE_TYPE_CHANNEL_CLOSE);
    EXPECT_EQ(on_link[1]->dst_channel_id, 901u);
    EXPECT_EQ(on_link[2]->message_type, WD_WENDREL_MESSAGE_TYPE_CHANNEL_CLOSE);
    EXPECT_EQ(on_link[2]->dst_channel_id, 900u);
    EXPECT_EQ(backend.gone.load(), 1);
    EXPECT_EQ(backend.released.load(), 0);
    EXPECT_EQ(backend.base.refs.counter.load(), 1u);  // the channel's reference went
    wd_wendrel_interconnector_channel_close(id);
    EXPECT_TRUE(log.contains("channel 2 already closed"));
    EXPECT_EQ(backend.gone.load(), 1);
}

TEST_F(Channels, ClientOpenRefusesItsOwnNodeAndUnknownNodes) {
    test_owner backend;
    owner_init(&backend);
    // Node 2 is this node and node 7 is not in the configuration.
    for (uint32_t node : {2u, 7u}) {
        SCOPED_TRACE(node);
        uint64_t id = 99;
        wd_channel_open_client_params p = {node, "alice", "db", &backend.base};
        EXPECT_FALSE(wd_wendrel_interconnector_channel_open_client(&p, &id));
        EXPECT_EQ(id, 0u);
    }
    EXPECT_EQ(wd_channel_map_size(), 0u);
}

TEST_F(Channels, AnOpenThatTimesOutLeavesNoOwnerAndALateAnswerOpensNothing) {
    test_owner backend;
    owner_init(&backend);
    uint64_t id = 99;
    // Starts as true, and id as 99, so both checks fail unless the open really reports failure.
    bool opened = true;
    wd_captured_log log;
    wd_test_run([&] {
        wd_channel_open_client_params p = {3, "alice", "db", &backend.base};
        // No coroutine answers here, so the open waits until its time limit ends it.
        opened = wd_wendrel_interconnector_channel_open_client(&p, &id);
    });
    EXPECT_FALSE(opened);
    EXPECT_EQ(id, 0u);
    EXPECT_TRUE(log.contains("failed to open server channel, timeout exceeded"));
    EXPECT_EQ(wd_channel_map_size(), 0u);
    // The request went out on node 3's link (index 2).
    auto on_link = queued(&g_links[1][2]);
    // The request is the only message: the timeout queues no close to the peer.
    ASSERT_EQ(on_link.size(), 1u);
    // The id was reset to 0, so the channel's number is taken from the queued request. The link
    // index is the right one; the answer fails only because the channel is already out of the map.
    wd_wendrel_interconnector_channel_opened(on_link[0]->src_channel_id, 5, 2);
    EXPECT_TRUE(log.contains("does not registered"));
    // The caller learned of the failure from the return value, so the owner gets no GONE, and its
    // reference has been returned.
    EXPECT_EQ(backend.gone.load(), 0);
    EXPECT_EQ(backend.base.refs.counter.load(), 1u);
}

TEST_F(Channels, RenumberingFollowsTheIndexMap) {
    test_owner frontend;
    owner_init(&frontend);
    g_frontend = &frontend;
    uint64_t at0 = open_server(0, 1), at2 = open_server(2, 2);
    // Each position is an old index and its value the new one. The moves overlap: a channel going
    // from 2 to 0 must not then follow 0 to 1, so each channel has to be mapped exactly once. No
    // channel here sits on index 1.
    const int64_t map[] = {1, -1, 0};  // node 0 moves to 1, node 2 to 0
    wd_channel_map_renumber(map, 3);
    struct {
        uint64_t id, index;
        bool reaches;
    } cases[] = {{at0, 1, true}, {at0, 0, false}, {at2, 0, true}, {at2, 2, false}};
    // Each channel must be found under its new index and no longer under its old one.
    for (auto &c : cases) {
        wd_channel *found =
            wd_wendrel_interconnector_channel_lookup_on(c.id, WD_CHANNEL_KIND_SERVER, c.index);
        EXPECT_EQ(found != nullptr, c.reaches) << c.id << " at " << c.index;
        if (found) {
            EXPECT_EQ(found->worker_index, c.index);
        }
        wd_channel_destroy(found);
    }
    // Sends follow the new index.
    ASSERT_TRUE(wd_wendrel_interconnector_send(at2, wd_wendrel_message_create_channel_close()));
    // at2 was opened on index 2, yet its message is now on the server link at index 0.
    EXPECT_EQ(queued(&g_links[0][0]).size(), 1u);
    EXPECT_TRUE(queued(&g_links[0][2]).empty());
    // Detaching goes by the new indexes, 0 for at2 and 1 for at0, and ends both channels before
    // their frontend leaves scope.
    wd_wendrel_interconnector_channel_detach_all(WD_CHANNEL_KIND_SERVER, 0);
    wd_wendrel_interconnector_channel_detach_all(WD_CHANNEL_KIND_SERVER, 1);
}
