// The link's sequencing, acknowledgement and resynchronisation as state
// machines driven by hand, then two links over a real TCP connection that
// the test cuts under them while messages flow.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "guc/wd_guc.hpp"
#include "interconnect/wd_link.hpp"
#include "utils/wd_time.hpp"
#include "wd_memory_stream.hpp"
#include "wd_test_support.hpp"

namespace {

int g_resets = 0;

wd_i_stream *no_connect(wd_link *) { return nullptr; }
void no_abort(wd_link *, wd_i_stream *) {}
void no_dispatch(wd_link *, wd_wendrel_message *message) { wd_wendrel_message_destroy(message); }
void count_reset(wd_link *) { ++g_resets; }

const wd_link_member k_client = {
    true,           "[node-%u-cli]", 3,        2,        0,           4,           "client-read",
    "client-write", no_connect,      no_abort, no_abort, no_dispatch, count_reset, nullptr};
const wd_link_member k_server = {false,
                                 "[node-%u-srv]",
                                 2,
                                 1,
                                 3,
                                 5,
                                 "server-worker-read",
                                 "server-worker-write",
                                 no_connect,
                                 no_abort,
                                 no_abort,
                                 no_dispatch,
                                 count_reset,
                                 nullptr};

wd_wendrel_message *numbered(uint64_t seqn, uint64_t ack = 0) {
    wd_wendrel_message *m = wd_wendrel_message_create_channel_close();
    m->seqn = seqn;
    m->ack = ack;
    m->src_channel_id = 7;
    return m;
}

// Receives one message as the read coroutine would; a dispatched message
// goes to nobody here.
wd_link_receive_result receive(wd_link *link, uint64_t seqn, uint64_t ack = 0) {
    wd_wendrel_message *m = numbered(seqn, ack);
    wd_link_receive_result result = wd_link_receive(link, m);
    if (result == WD_LINK_RECEIVE_DISPATCH)
        wd_wendrel_message_destroy(m);
    return result;
}

std::vector<uint64_t> seqns(wd_list *list) {
    std::vector<uint64_t> out;
    for (wd_list *n = list->next; n != list; n = n->next)
        out.push_back(wd_container_of(n, wd_wendrel_message, link)->seqn);
    return out;
}

// A link with no coroutines: queueing only fills its queue.
struct link_holder {
    wd_link link;
    explicit link_holder(const wd_link_member &member = k_client) {
        EXPECT_TRUE(wd_link_init(&link, &member, nullptr, 2));
    }
    ~link_holder() { wd_link_deinit(&link); }
    // Queues `count` messages and moves them to the unacknowledged list as
    // if they had been written.
    void written(int count) {
        for (int i = 0; i < count; ++i)
            EXPECT_TRUE(wd_link_queue(&link, wd_wendrel_message_create_channel_close()));
        wd_list_move(&link.unacknowledged, link.current_queue);
        link.highest_written_seqn = link.next_seqn - 1;
    }
};

// A memory stream whose writes fail after `good` of them.
class failing_stream : public wd_memory_stream {
public:
    explicit failing_stream(int good) : wd_memory_stream(""), good_(good) {}
    int write(const void *data, size_t size) override {
        return good_-- > 0 ? wd_memory_stream::write(data, size) : WD_OBJECT_EOF;
    }

private:
    int good_;
};

// The sequence numbers and acks of the messages written to a stream.
std::vector<std::pair<uint64_t, uint64_t>> written_seqns(const std::string &bytes) {
    wd_memory_stream in(bytes);
    wd_wendrel_message_rctx rctx;
    EXPECT_TRUE(wd_wendrel_message_rctx_init(&rctx));
    std::vector<std::pair<uint64_t, uint64_t>> out;
    while (wd_wendrel_message *m = wd_wendrel_message_read(&in, &rctx)) {
        out.emplace_back(m->seqn, m->ack);
        wd_wendrel_message_destroy(m);
    }
    wd_wendrel_message_rctx_deinit(&rctx);
    return out;
}

}  // namespace

// One received message against a link that accepted `last` and wrote 1-6.
TEST(LinkSequencing, ReceiveTable) {
    struct {
        const char *name;
        uint64_t last, seqn, ack;
        wd_link_receive_result result;
        uint64_t last_after;
        std::vector<uint64_t> kept;
    } cases[] = {
        {"in order", 0, 1, 0, WD_LINK_RECEIVE_DISPATCH, 1, {1, 2, 3, 4, 5, 6}},
        {"next after three", 3, 4, 0, WD_LINK_RECEIVE_DISPATCH, 4, {1, 2, 3, 4, 5, 6}},
        {"repeated", 3, 3, 6, WD_LINK_RECEIVE_DROPPED, 3, {1, 2, 3, 4, 5, 6}},
        {"older", 3, 1, 6, WD_LINK_RECEIVE_DROPPED, 3, {1, 2, 3, 4, 5, 6}},
        {"lost one before it", 3, 5, 6, WD_LINK_RECEIVE_FAULT, 3, {1, 2, 3, 4, 5, 6}},
        {"reordered far ahead", 0, 64, 0, WD_LINK_RECEIVE_FAULT, 0, {1, 2, 3, 4, 5, 6}},
        {"ack 5 keeps 6", 0, 1, 5, WD_LINK_RECEIVE_DISPATCH, 1, {6}},
        {"ack of everything", 0, 1, 6, WD_LINK_RECEIVE_DISPATCH, 1, {}},
        {"ack beyond what was written", 0, 1, 7, WD_LINK_RECEIVE_FAULT, 0, {1, 2, 3, 4, 5, 6}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        link_holder h;
        h.written(6);
        h.link.last_accepted_seqn = c.last;
        EXPECT_EQ(receive(&h.link, c.seqn, c.ack), c.result);
        EXPECT_EQ(h.link.last_accepted_seqn, c.last_after);
        EXPECT_EQ(seqns(&h.link.unacknowledged), c.kept);
        EXPECT_EQ(h.link.accepted_count, c.result == WD_LINK_RECEIVE_DISPATCH ? 1u : 0u);
    }
}

TEST(LinkSequencing, DuplicateIsLoggedWithTheMembersText) {
    wd_captured_log log;
    link_holder server(k_server);
    server.link.last_accepted_seqn = 3;
    EXPECT_EQ(receive(&server.link, 3), WD_LINK_RECEIVE_DROPPED);
    EXPECT_TRUE(
        log.contains("duplicated message has dropped: channel = 0000000000000007, "
                     "message.seqn = 0000000000000003, server.seqn = 0000000000000003"));
}

TEST(LinkSequencing, ExplicitAckAfterSixtyFourAccepted) {
    link_holder h;
    for (uint64_t s = 1; s <= 63; ++s)
        ASSERT_EQ(receive(&h.link, s), WD_LINK_RECEIVE_DISPATCH);
    // A duplicate does not count towards the next acknowledgement.
    EXPECT_EQ(receive(&h.link, 63), WD_LINK_RECEIVE_DROPPED);
    EXPECT_TRUE(wd_list_empty(h.link.current_queue));
    EXPECT_EQ(receive(&h.link, 64), WD_LINK_RECEIVE_DISPATCH);
    ASSERT_EQ(seqns(h.link.current_queue), std::vector<uint64_t>{1});
    auto *ack = wd_container_of(h.link.current_queue->next, wd_wendrel_message, link);
    EXPECT_EQ(ack->message_type, (uint32_t)WD_WENDREL_MESSAGE_TYPE_ACK);
    EXPECT_EQ(ack->ack, 64u);
    EXPECT_EQ(ack->src_channel_id, WD_WENDREL_NO_CHANNEL);
    EXPECT_EQ(ack->dst_channel_id, WD_WENDREL_NO_CHANNEL);
    EXPECT_EQ(h.link.accepted_count, 0u);
    for (uint64_t s = 65; s <= 127; ++s)
        receive(&h.link, s);
    EXPECT_EQ(seqns(h.link.current_queue).size(), 1u);
    receive(&h.link, 128);
    EXPECT_EQ(seqns(h.link.current_queue), (std::vector<uint64_t>{1, 2}));
}

// Both ends compare what they know of the two generations.
TEST(LinkSequencing, SynchronisationOutcomes) {
    const uint8_t zero[16] = {}, c[16] = {1}, s[16] = {2}, c2[16] = {3}, s2[16] = {4};
    struct {
        const char *name;
        const uint8_t *client_c, *client_s;  // what the client sends
        const uint8_t *server_c, *server_s;  // what the server worker sends
        bool client_resumes, server_resumes;
    } cases[] = {
        {"new client meets new worker", c, zero, zero, s, true, true},
        {"reconnection to the same worker", c, s, c, s, true, true},
        {"client pooler restarted", c2, zero, c, s, false, false},
        {"server pooler restarted", c, s, zero, s2, false, false},
        {"worker met another client before", c, zero, c2, s, false, false},
        {"peer claims nothing at all", c, s, zero, zero, false, false},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(wd_link_sync_resumes(true, k.client_c, k.client_s, k.server_c, k.server_s),
                  k.client_resumes);
        EXPECT_EQ(wd_link_sync_resumes(false, k.server_c, k.server_s, k.client_c, k.client_s),
                  k.server_resumes);
    }
}

// 1-3 written, 4-6 failed, 7 queued later: a resumed connection writes them
// all in order, with the current ack; a peer that had 1-3 drops only those.
TEST(LinkSequencing, ReconnectResendsInOrder) {
    wd_test_run([] {
        link_holder h;
        for (int i = 0; i < 6; ++i)
            ASSERT_TRUE(wd_link_queue(&h.link, wd_wendrel_message_create_channel_close()));
        wd_list taken;
        wd_list_init(&taken);
        wd_list_move(&taken, h.link.current_queue);
        failing_stream broken(3);
        EXPECT_FALSE(wd_link_write_queue(&h.link, &broken, &taken));
        EXPECT_EQ(seqns(&h.link.unacknowledged), (std::vector<uint64_t>{1, 2, 3}));
        EXPECT_EQ(seqns(&h.link.resend), (std::vector<uint64_t>{4, 5, 6}));
        ASSERT_TRUE(wd_link_queue(&h.link, wd_wendrel_message_create_channel_close()));

        h.link.last_accepted_seqn = 9;
        wd_link_resume(&h.link);
        EXPECT_TRUE(wd_list_empty(&h.link.unacknowledged));
        EXPECT_TRUE(wd_list_empty(&h.link.resend));
        wd_list_move(&taken, h.link.current_queue);
        wd_memory_stream out("");
        EXPECT_TRUE(wd_link_write_queue(&h.link, &out, &taken));
        std::vector<std::pair<uint64_t, uint64_t>> expected;
        for (uint64_t s = 1; s <= 7; ++s)
            expected.emplace_back(s, 9);
        EXPECT_EQ(written_seqns(out.output()), expected);

        link_holder peer(k_server);
        peer.link.last_accepted_seqn = 3;
        peer.written(9);
        std::vector<int> results;
        for (uint64_t s = 1; s <= 7; ++s)
            results.push_back(receive(&peer.link, s, 0));
        EXPECT_EQ(results, (std::vector<int>{1, 1, 1, 0, 0, 0, 0}));
        EXPECT_EQ(peer.link.last_accepted_seqn, 7u);
    });
}

TEST(LinkSequencing, ResetStartsBothNumberingsOver) {
    link_holder h;
    h.written(3);
    ASSERT_TRUE(wd_link_queue(&h.link, wd_wendrel_message_create_channel_close()));
    h.link.last_accepted_seqn = 12;
    int before = g_resets;
    wd_link_reset(&h.link);
    EXPECT_EQ(g_resets, before + 1);
    EXPECT_TRUE(wd_list_empty(&h.link.unacknowledged));
    EXPECT_TRUE(wd_list_empty(h.link.current_queue));
    ASSERT_TRUE(wd_link_queue(&h.link, wd_wendrel_message_create_channel_close()));
    EXPECT_EQ(seqns(h.link.current_queue), std::vector<uint64_t>{1});
    // The peer, reset too, accepts it.
    link_holder peer(k_server);
    EXPECT_EQ(receive(&peer.link, 1), WD_LINK_RECEIVE_DISPATCH);
}

// A peer that never acknowledges cannot make the link keep more than its
// bound; acknowledgements make room again.
TEST(LinkSequencing, KeptMessagesAreBounded) {
    wd_captured_log log;
    link_holder h;
    h.link.max_pending = 4;
    h.written(4);
    EXPECT_FALSE(wd_link_queue(&h.link, wd_wendrel_message_create_channel_close()));
    EXPECT_FALSE(wd_link_queue(&h.link, wd_wendrel_message_create_channel_close()));
    EXPECT_TRUE(h.link.overflowed.load());
    EXPECT_EQ(h.link.next_seqn, 5u);
    EXPECT_TRUE(
        log.contains("[node-2-cli] peer left 4 messages unacknowledged, dropping the link"));
    EXPECT_EQ(receive(&h.link, 1, 2), WD_LINK_RECEIVE_DISPATCH);
    EXPECT_TRUE(wd_link_queue(&h.link, wd_wendrel_message_create_channel_close()));
}

// A stopped link refuses sends and wakes nothing.
TEST(LinkSequencing, StoppedLinkRefusesSends) {
    link_holder h;
    h.link.closed = true;
    EXPECT_FALSE(wd_link_queue(&h.link, wd_wendrel_message_create_channel_close()));
    EXPECT_TRUE(wd_list_empty(h.link.current_queue));
}

namespace {

std::string wire(wd_wendrel_message *m) {
    wd_memory_stream out("");
    EXPECT_TRUE(wd_wendrel_message_write(&out, m));
    wd_wendrel_message_destroy(m);
    return out.output();
}

std::string sync_bytes(const uint8_t *c, const uint8_t *s) {
    return wire(wd_wendrel_message_create_sync(0, c, s));
}

}  // namespace

// The generation exchange of a client link against what a peer sends.
TEST(LinkSequencing, SynchroniseAgainstPeerRecords) {
    const uint8_t zero[16] = {}, s[16] = {2}, s2[16] = {4};
    wd_wendrel_message *short_sync = wd_wendrel_message_create(WD_WENDREL_MESSAGE_TYPE_SYNC);
    short_sync->payload = wd_buffer_create(31);
    wd_buffer_resize(short_sync->payload, 31);
    const std::string sync_ack = wire(wd_wendrel_message_create_sync_ack());
    struct {
        const char *name;
        bool knows_server;  // the client met server generation s before
        std::string input;
        bool ok;
        int resets;
    } cases[] = {
        {"first meeting", false, sync_bytes(zero, s) + sync_ack, true, 0},
        {"server pooler restarted", true, sync_bytes(zero, s2) + sync_ack, true, 1},
        {"payload of 31 bytes", false, wire(short_sync) + sync_ack, false, 0},
        {"an ACK instead of a SYNC", false, wire(wd_wendrel_message_create_ack()), false, 0},
        {"a SYNC twice", false, sync_bytes(zero, s) + sync_bytes(zero, s), false, 0},
        {"connection ends before the SYNC_ACK", false, sync_bytes(zero, s), false, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        link_holder h;
        if (c.knows_server)
            memcpy(h.link.server_generation, s, 16);
        wd_memory_stream stream(c.input, 7);
        int before = g_resets;
        EXPECT_EQ(wd_link_synchronise(&h.link, &stream), c.ok);
        EXPECT_EQ(g_resets - before, c.resets);
        if (c.ok) {
            EXPECT_EQ(memcmp(h.link.server_generation, c.knows_server ? s2 : s, 16), 0);
        }
    }
}

// A step of a reconnection (pause, connect, hand-shake) is cut to the time
// a lost link has left before its channels end; with that time out, the
// channels end first and the step gets its whole bound, so a peer that
// comes back after the end gets a full attempt.
TEST(LinkSequencing, AReconnectionStepIsCutToTheLostTimeButNeverToNothing) {
    struct step_case {
        const char *name;
        double left;  // before the channels end; < 0: no end pending
        double bound;
        double expected;  // the step's bound, give or take the time the test takes
        bool ended;
    };
    const step_case cases[] = {
        {"no end pending", -1, 30, 30, false},
        {"no end pending, unbounded", -1, 0, 0, false},
        {"cut to the time left", 5, 30, 5, false},
        {"shorter than the time left", 5, 2, 2, false},
        {"unbounded, cut to the time left", 5, 0, 5, false},
        {"a moment left", 0.3, 30, 0.3, false},
        {"the time already out: the end first, then the whole bound", 0, 30, 30, true},
    };
    const double timeout = 6;
    wd_guc_reset_for_tests();
    wd_guc_define_all([](wd_guc *) {});
    wd_guc_assign_d(wd_gucs.p2p_peer_lost_timeout, timeout);
    for (const step_case &c : cases) {
        SCOPED_TRACE(c.name);
        wd_captured_log log;
        link_holder h;
        double step = -1;
        wd_test_run([&] {
            double now = wd_time_now();
            h.link.ran.store(true);
            h.link.lost_at = c.left < 0 ? 0 : now - timeout + c.left;
            int before = g_resets;
            step = wd_link_step_bound(&h.link, c.bound);
            EXPECT_EQ(g_resets - before, c.ended ? 1 : 0);
        });
        EXPECT_NEAR(step, c.expected, 0.1);
        EXPECT_EQ(log.contains("ending the sessions of the link"), c.ended);
    }
    wd_guc_reset_for_tests();
}
