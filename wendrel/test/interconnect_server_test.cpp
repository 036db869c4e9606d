// The interconnect server of a running interconnector against hand-made
// peers: who gets past the accept (configured addresses only, never as this
// node itself, version 1 indexes inside the configuration) and a configured
// peer that says nothing cannot hold the accept loop for ever.
#include <gtest/gtest.h>

#include <string>

#include "guc/wd_guc.hpp"
#include "interconnect/wd_conn_deadline.hpp"
#include "interconnect/wd_interconnector.hpp"
#include "interconnect/wd_interconnector_thread.hpp"
#include "interconnect/wd_p2p_auth_methods.hpp"
#include "interconnect/wd_wendrel_client.hpp"
#include "interconnect/wd_wendrel_server.hpp"
#include "utils/wd_time.hpp"
#include "wd_test_cluster.hpp"
#include "wd_test_support.hpp"

namespace {

// A blocking connection from `source` to `destination`:`port`; -1 on failure.
int connect_from(const char *source, const char *destination, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from = {}, to = {};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    inet_pton(AF_INET, destination, &to.sin_addr);
    to.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    timeval limit = {20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// A start-up message of one record: version 2/3 with a port, or 1 with an index.
std::string startup(uint32_t version, uint32_t value) {
    auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); };
    std::string record = version == 1 ? u32(12) + u32(1) + u32(value)
                                      : u32(10) + u32(version) + std::string("\0\0", 2);
    if (version != 1) {
        record[8] = char(value & 0xff);
        record[9] = char(value >> 8);
    }
    return u32(4 + (uint32_t)record.size()) + u32(1) + record;
}

// True when the server closed the connection without a word.
bool closed_silently(int fd) {
    char byte;
    return recv(fd, &byte, 1, 0) == 0;
}

// How a peer's start-up exchange ended, as the tests report it.
enum class exchange_outcome { answered, not_connected, closed, reset, timed_out };

const char *outcome_name(exchange_outcome outcome) {
    switch (outcome) {
    case exchange_outcome::answered: return "answered";
    case exchange_outcome::not_connected: return "not connected";
    case exchange_outcome::closed: return "closed unanswered";
    case exchange_outcome::reset: return "reset unanswered";
    default: return "no answer in time";
    }
}

// The outcome of a receive that waited for `expected` bytes.
exchange_outcome outcome_of(ssize_t received, ssize_t expected) {
    if (received == expected)
        return exchange_outcome::answered;
    if (received >= 0)
        return exchange_outcome::closed;
    return errno == EAGAIN || errno == EWOULDBLOCK ? exchange_outcome::timed_out
                                                   : exchange_outcome::reset;
}

// Outcomes of a run of exchanges, counted by kind.
struct outcome_counts {
    uint32_t count[5] = {};
    void add(exchange_outcome outcome) { ++count[static_cast<int>(outcome)]; }
    uint32_t answered() const { return count[0]; }
    uint32_t total() const { return count[0] + count[1] + count[2] + count[3] + count[4]; }
    std::string text() const {
        std::string text;
        for (int i = 0; i < 5; ++i)
            text += std::string(i ? ", " : "") + outcome_name(static_cast<exchange_outcome>(i)) +
                    " " + std::to_string(count[i]);
        return text;
    }
};

class InterconnectServer : public ::testing::Test {
protected:
    void SetUp() override {
        wd_guc_reset_for_tests();
        wd_guc_define_all([](wd_guc *) {});
        wd_p2p_auth_methods_reset_for_tests();
        ASSERT_EQ(wd_p2p_auth_methods_parse("trust"), 0);
        wd_conn_deadline_set_seconds(1.0);
        wd_wendrel_client_set_retry_seconds(0.2);
        ASSERT_TRUE(wd_wendrel_interconnector_init());
        manager = wd_object_new<scripted_manager>();
        // This node (1) at 127.0.0.2, node 2 at 127.0.0.3 (nobody listens).
        me = free_port("127.0.0.2");
        other = free_port();
        manager->next = config_of({{1, "127.0.0.2", me, true}, {2, "127.0.0.3", other, false}});
        ASSERT_EQ(manager->reload_cluster_config(), WD_OBJECT_OK);
    }
    void TearDown() override {
        wd_wendrel_interconnector_deinit();
        wd_delete(manager);
        wd_conn_deadline_set_seconds(30.0);
        wd_wendrel_client_set_retry_seconds(5.0);
        wd_p2p_auth_methods_reset_for_tests();
        wd_guc_reset_for_tests();
    }

    // Runs the interconnector while `peer` runs (blocking) on a thread of
    // its own.
    void with_server(const std::function<void()> &peer) {
        wd_test_run([&] {
            wd_captured_log listening;
            ASSERT_TRUE(wd_wendrel_interconnector_start(manager));
            // Generous: under the sanitizer on a loaded machine the thread
            // start alone has taken seconds.
            EXPECT_TRUE(wd_test_yield_until(
                [&] { return listening.contains("server started and listening"); }, 60.0))
                << "the server is not listening after 60 s";
            peer();
            wd_wendrel_interconnector_stop();
        });
    }

    // Hands the interconnector a new configuration, as the updaters do.
    void reload(wd_cluster_config *config) {
        manager->next = config;
        ASSERT_EQ(manager->reload_cluster_config(), WD_OBJECT_OK);
        wd_wendrel_interconnector_reload_config();
    }

    scripted_manager *manager = nullptr;
    uint16_t me = 0, other = 0;
};

}  // namespace

TEST_F(InterconnectServer, AdmitsOnlyConfiguredNodesAndNeverThisNodeItself) {
    struct {
        const char *name;
        const char *source;
        std::string message;  // sent after connecting
        const char *logged;
    } cases[] = {
        {"a stranger", "127.0.0.9", "", "connection from '127.0.0.9' rejected, client address"},
        {"this node's own address and port", "127.0.0.2", "",  // message set below
         "connection from '127.0.0.2' rejected, node address does not agree"},
        {"a version 1 index outside the configuration", "127.0.0.3", startup(1, 7),
         "received node id = 7 greater or equal to nodes count = 2 in cluster"},
    };
    cases[1].message = startup(3, me);
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        wd_captured_log log;
        with_server([&] {
            int fd = connect_from(c.source, "127.0.0.2", me);
            ASSERT_GE(fd, 0);
            if (!c.message.empty())
                send(fd, c.message.data(), c.message.size(), MSG_NOSIGNAL);
            EXPECT_TRUE(closed_silently(fd));
            close(fd);
        });
        EXPECT_TRUE(log.contains(c.logged));
        EXPECT_FALSE(log.contains("attached to existing server worker"));
        EXPECT_FALSE(log.contains("[node-1-srv]"));
    }
}

TEST_F(InterconnectServer, AConfiguredPeerThatSaysNothingIsDroppedAfterTheDeadline) {
    wd_captured_log log;
    with_server([&] {
        int silent = connect_from("127.0.0.3", "127.0.0.2", me);
        ASSERT_GE(silent, 0);
        EXPECT_TRUE(closed_silently(silent));  // within the receive limit of 20 s
        close(silent);
        // The accept loop goes on: the next peer gets its answer.
        int next = connect_from("127.0.0.3", "127.0.0.2", me);
        ASSERT_GE(next, 0);
        std::string hello = startup(3, other);
        send(next, hello.data(), hello.size(), MSG_NOSIGNAL);
        char answer[18];
        EXPECT_EQ(recv(next, answer, sizeof answer, MSG_WAITALL), 18);
        close(next);
    });
    EXPECT_TRUE(log.contains("connection from '127.0.0.3' closed, it sent nothing in time"));
}

// A reload while a worker waits for its client's authentication frees the
// configuration the worker was handed: the check of the peer's address
// afterwards must not read it (AddressSanitizer sees the freed node).
TEST_F(InterconnectServer, AReloadDuringAWorkersAuthenticationLeavesItSound) {
    wd_conn_deadline_set_seconds(600.0);  // no deadline on a slow machine's timing
    wd_captured_log log;
    with_server([&] {
        int peer = connect_from("127.0.0.3", "127.0.0.2", me);
        ASSERT_GE(peer, 0);
        std::string hello = startup(3, other);
        send(peer, hello.data(), hello.size(), MSG_NOSIGNAL);
        char answer[18];
        ASSERT_EQ(recv(peer, answer, sizeof answer, MSG_WAITALL), 18);
        // The worker now waits for the methods; a third node joins.
        reload(config_of({{1, "127.0.0.2", me, true},
                          {2, "127.0.0.3", other, false},
                          {3, "127.0.0.4", free_port(), false}}));
        // Its client exists only once the reload is done with the old copy.
        ASSERT_TRUE(wd_test_yield_until([&] { return log.contains("[node-3-cli] failed"); }));
        uint16_t trust = 2;
        send(peer, &trust, sizeof trust, MSG_NOSIGNAL);
        uint32_t chosen = 0;
        EXPECT_EQ(recv(peer, &chosen, sizeof chosen, MSG_WAITALL), 4);
        EXPECT_EQ(chosen, 2u);
        EXPECT_TRUE(wd_test_yield_until(
            [&] { return log.contains("[node-2-srv]: [auth]: authentication success"); }));
        close(peer);
    });
}

// Reloads during a hand-shake may have renumbered the nodes: its worker
// index is stale, however the configurations were allocated.
TEST_F(InterconnectServer, AHandShakeSpanningReloadsRegistersNothing) {
    wd_conn_deadline_set_seconds(600.0);  // no deadline on a slow machine's timing
    wd_captured_log log;
    with_server([&] {
        int peer = connect_from("127.0.0.3", "127.0.0.2", me);
        ASSERT_GE(peer, 0);
        // A hand-shake starts with the peer's first bytes: the first one
        // now, the rest after the reloads.  A connected socket may still
        // wait in the backlog (a hand-shake begun after the reloads would
        // rightly span none): the server takes them in arrival order, so a
        // stranger turned away after it shows that it was accepted, and the
        // hand-shake under way shows that its byte was seen.
        std::string hello = startup(3, other);
        send(peer, hello.data(), 1, MSG_NOSIGNAL);
        int stranger = connect_from("127.0.0.9", "127.0.0.2", me);
        ASSERT_GE(stranger, 0);
        ASSERT_TRUE(wd_test_yield_until(
            [&] { return log.contains("connection from '127.0.0.9' rejected"); }));
        close(stranger);
        auto *server = static_cast<wd_wendrel_server *>(wd_wendrel_interconnector_get()->server);
        ASSERT_TRUE(wd_test_yield_until([&] { return server->handshakes_count == 1; }));
        const char *joined[] = {"127.0.0.4", "127.0.0.5"};
        for (uint32_t n = 0; n < 2; ++n) {
            reload(config_of({{1, "127.0.0.2", me, true},
                              {2, "127.0.0.3", other, false},
                              {3 + n, joined[n], free_port(), false}}));
            std::string added = "[node-" + std::to_string(3 + n) + "-cli] failed";
            ASSERT_TRUE(wd_test_yield_until([&] { return log.contains(added.c_str()); }));
        }
        send(peer, hello.data() + 1, hello.size() - 1, MSG_NOSIGNAL);
        // The answer may have left before the reloads were noticed.
        char answer[18];
        recv(peer, answer, sizeof answer, MSG_WAITALL);
        EXPECT_TRUE(closed_silently(peer));
        close(peer);
    });
    EXPECT_TRUE(log.contains("connection from '127.0.0.3' dropped, the configuration changed"));
    EXPECT_FALSE(log.contains("[node-2-srv]"));
}

// Hand-shakes at every stage while reloads shift, drop and re-add the peer's
// node, then a stop with one still waiting: nothing may crash, leak or race
// (the sanitizer builds run this too).
TEST_F(InterconnectServer, StressHandShakesThroughAReloadStorm) {
    wd_conn_deadline_set_seconds(600.0);  // no deadline on a slow machine's timing
    const node_spec self = {1, "127.0.0.2", me, true}, two = {2, "127.0.0.3", other, false},
                    three = {3, "127.0.0.4", other, false};
    auto exchange = [&](bool finish) {
        int peer = connect_from("127.0.0.3", "127.0.0.2", me);
        if (peer < 0)
            return exchange_outcome::not_connected;
        std::string hello = startup(3, other);
        send(peer, hello.data(), hello.size(), MSG_NOSIGNAL);
        char answer[18];
        exchange_outcome outcome = outcome_of(recv(peer, answer, sizeof answer, MSG_WAITALL), 18);
        if (outcome == exchange_outcome::answered && finish) {
            uint16_t trust = 2;
            uint32_t chosen = 0;
            send(peer, &trust, sizeof trust, MSG_NOSIGNAL);
            recv(peer, &chosen, sizeof chosen, MSG_WAITALL);
        }
        close(peer);
        return outcome;
    };
    outcome_counts settling;
    with_server([&] {
        for (int i = 0; i < 30; ++i) {
            switch (i % 3) {
            case 0: reload(config_of({self, two})); break;
            case 1: reload(config_of({two, self})); break;  // every index moves
            default: reload(config_of({self, three})); break;
            }
            exchange(i % 2 == 0);
        }
        reload(config_of({self, two}));
        // The server still answers once the reloads have settled.  They are
        // applied in order on the interconnector thread, and until the last
        // one is, node 2 is not in the configuration the server has (the
        // storm ends without it): its connections are turned away at the
        // accept.  The accept loop lets the thread's other work run after
        // each connection, so that takes a few turns of the loop, whatever
        // the machine's load.
        while (settling.answered() == 0 && settling.total() < 100)
            settling.add(exchange(true));
        EXPECT_EQ(settling.answered(), 1u) << settling.text();
        int waiting = connect_from("127.0.0.3", "127.0.0.2", me);
        EXPECT_GE(waiting, 0) << "the connection left waiting at the stop: " << strerror(errno);
        wd_wendrel_interconnector_stop();
        if (waiting >= 0)
            close(waiting);
    });
}

// One peer whose network stalls in the middle of its hand-shake must not
// keep every other node from (re)connecting until its deadline runs out.
TEST_F(InterconnectServer, ASilentPeerDoesNotHoldTheHandShakesOfOthers) {
    wd_conn_deadline_set_seconds(600.0);  // far beyond the peers' receive limit
    wd_captured_log log;
    with_server([&] {
        // Before the connect: the server's own count of the silent one's
        // age starts later.
        double connected_by = wd_time_now();
        int silent = connect_from("127.0.0.3", "127.0.0.2", me);
        ASSERT_GE(silent, 0);
        int next = connect_from("127.0.0.3", "127.0.0.2", me);
        ASSERT_GE(next, 0);
        std::string hello = startup(3, other);
        send(next, hello.data(), hello.size(), MSG_NOSIGNAL);
        char answer[18];
        EXPECT_EQ(recv(next, answer, sizeof answer, MSG_WAITALL), 18);
        // The silent one is still waited for: it was not simply dropped.
        // Only its own time (3 s for a connection that sent nothing) may
        // have ended it, which a loaded machine can take to get this far.
        char byte;
        ssize_t got = recv(silent, &byte, 1, MSG_DONTWAIT);
        int why = errno;
        if (wd_time_now() - connected_by < 3.0) {
            EXPECT_TRUE(got == -1 && why == EAGAIN)
                << "the silent one was closed after " << wd_time_now() - connected_by << " s";
        }
        close(next);
        close(silent);
    });
    // The close (or the stop) ended the wait for its first bytes: its
    // refusal is written in full, or counted when the other one's refusal
    // was written within the same second.
    EXPECT_TRUE(log.contains("connection from '127.0.0.3' closed, ") ||
                log.contains("refused before their proof in the last"));
}
