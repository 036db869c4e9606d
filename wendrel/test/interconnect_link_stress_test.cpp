// Two links, a client and a server worker, over real loopback TCP
// connections on one interconnector-like thread, while other threads queue
// messages of several channels on both.  One test cuts the connection under
// them mid-stream again and again: every message of every channel must
// still arrive exactly once and in order, in both directions.  The other
// lets producers on several threads race each other and the links' own
// writers (the small send buffer makes writes wait): without a cut the
// peer must never see a number skipped or an acknowledgement ahead of what
// was written.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <vector>

#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_io.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "coroutines/wd_thread.hpp"
#include "interconnect/wd_link.hpp"
#include "stream/wd_coroutine_stream.hpp"
#include "wd_test_support.hpp"
#include "wd_test_wire.hpp"

namespace {

constexpr uint64_t k_channels = 3;
constexpr uint64_t k_per_channel = 1500;
constexpr int k_cuts = 6;

struct side {
    wd_link link;
    std::map<uint64_t, std::vector<uint64_t>> received;  // channel -> indexes
    std::atomic<uint64_t> count{0};
    int descriptor = -1;  // of the current connection
    uint64_t connections = 0;
};

side g_client, g_server;
int g_pending_server = -1;  // the server end of a connection the client made

wd_io *wrap(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length);
    wd_socket_set_nonblocking(fd, true);
    return wd_io_new_socket(fd, reinterpret_cast<sockaddr *>(&peer), length);
}

side &side_of(wd_link *link) { return link == &g_client.link ? g_client : g_server; }

wd_i_stream *stream_on(wd_link *link, int fd) {
    // A small send buffer makes writes end short under load.
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    side_of(link).descriptor = fd;
    ++side_of(link).connections;
    return wd_coroutine_stream_new(wrap(fd));
}

// Opens a loopback connection and leaves its other end for the server side.
wd_i_stream *client_connect(wd_link *link) {
    while (g_pending_server >= 0 && !wd_coroutine_is_canceled())
        wd_scheduler_yield_briefly();
    if (wd_coroutine_is_canceled())
        return nullptr;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), length), 0);
    EXPECT_EQ(listen(listener, 1), 0);
    EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), length), 0);
    g_pending_server = accept(listener, nullptr, nullptr);
    close(listener);
    return stream_on(link, fd);
}

wd_i_stream *server_connect(wd_link *link) {
    while (g_pending_server < 0 && !wd_coroutine_is_canceled())
        wd_scheduler_yield_briefly();
    if (wd_coroutine_is_canceled())
        return nullptr;
    int fd = g_pending_server;
    g_pending_server = -1;
    return stream_on(link, fd);
}

void abort_stream(wd_link *, wd_i_stream *stream) {
    shutdown(static_cast<wd_coroutine_stream *>(stream)->handle()->descriptor, SHUT_RDWR);
}

void close_stream(wd_link *link, wd_i_stream *stream) {
    wd_io *io = static_cast<wd_coroutine_stream *>(stream)->handle();
    side_of(link).descriptor = -1;
    wd_coroutine_stream_delete(static_cast<wd_coroutine_stream *>(stream));
    wd_io_free(io);
}

void record(wd_link *link, wd_wendrel_message *message) {
    if (message->message_type == WD_WENDREL_MESSAGE_TYPE_POSTGRES_TRAFFIC) {
        const uint8_t *data =
            reinterpret_cast<const uint8_t *>(wd_buffer_get_data(message->payload));
        uint64_t index = 0;
        for (int i = 7; i >= 0; --i)
            index = index << 8 | data[i];
        side &s = side_of(link);
        s.received[message->src_channel_id].push_back(index);
        s.count.fetch_add(1);
    }
    wd_wendrel_message_destroy(message);
}

void no_reset(wd_link *) { ADD_FAILURE() << "a reconnection to the same worker reset the link"; }

const wd_link_member k_client = {true,
                                 "[node-%u-cli]",
                                 3,
                                 2,
                                 0,
                                 4,
                                 "client-read",
                                 "client-write",
                                 client_connect,
                                 abort_stream,
                                 close_stream,
                                 record,
                                 no_reset,
                                 nullptr};
const wd_link_member k_server = {false,
                                 "[node-%u-srv]",
                                 2,
                                 1,
                                 3,
                                 5,
                                 "server-worker-read",
                                 "server-worker-write",
                                 server_connect,
                                 abort_stream,
                                 close_stream,
                                 record,
                                 no_reset,
                                 nullptr};

bool queue_traffic(wd_link *link, uint64_t channel, uint64_t index) {
    wd_wendrel_message *m = wd_wendrel_message_create(WD_WENDREL_MESSAGE_TYPE_POSTGRES_TRAFFIC);
    std::string payload = le(index, 8) + std::string(40 + index % 200, 'x');
    m->payload = wd_buffer_create(payload.size());
    wd_buffer_append(m->payload, wd_memref{payload.data(), payload.size()});
    m->src_channel_id = channel;
    m->dst_channel_id = channel + 100;
    return wd_link_queue(link, m);
}

void expect_all_in_order(side &s) {
    ASSERT_EQ(s.received.size(), k_channels);
    for (auto &[channel, indexes] : s.received) {
        SCOPED_TRACE("channel " + std::to_string(channel));
        ASSERT_EQ(indexes.size(), k_per_channel);
        for (uint64_t i = 0; i < k_per_channel; ++i)
            ASSERT_EQ(indexes[i], i);
    }
}

void reset_sides() {
    // The sanitizer copies repeat every case in one process.
    for (side *s : {&g_client, &g_server}) {
        s->received.clear();
        s->count.store(0);
        s->descriptor = -1;
        s->connections = 0;
    }
    g_pending_server = -1;
}

void print_log_on_failure(wd_captured_log &log) {
    if (::testing::Test::HasFailure())
        for (auto &line : log.lines())
            if (line.find(":D]") == std::string::npos)
                fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

TEST(LinkStress, ProducersOnSeveralThreadsKeepTheSequence) {
    reset_sides();
    wd_captured_log log;
    ASSERT_TRUE(wd_link_init(&g_client.link, &k_client, nullptr, 2));
    ASSERT_TRUE(wd_link_init(&g_server.link, &k_server, nullptr, 1));
    std::vector<wd_thread *> producers;
    wd_test_run(
        [&] {
            ASSERT_TRUE(wd_link_start(&g_client.link));
            ASSERT_TRUE(wd_link_start(&g_server.link));
            // Every wait below is bounded; the links are stopped whatever happened.
            [&] {
                ASSERT_TRUE(wd_test_yield_until(
                    [&] { return g_client.connections == 1 && g_server.connections == 1; }, 60.0));
                // One channel per thread and direction, queued in bursts so
                // that the writers and the producers take turns on the sockets.
                for (uint64_t c = 1; c <= k_channels; ++c)
                    producers.push_back(wd_test_thread_start(
                        [c] {
                            for (uint64_t i = 0; i < k_per_channel; ++i) {
                                EXPECT_TRUE(queue_traffic(&g_client.link, 10 + c, i));
                                EXPECT_TRUE(queue_traffic(&g_server.link, 20 + c, i));
                                if (i % 50 == 49)
                                    usleep(200);
                            }
                        },
                        "producer"));
                const uint64_t total = k_channels * k_per_channel;
                EXPECT_TRUE(wd_test_yield_until(
                    [&] {
                        return g_client.count.load() == total && g_server.count.load() == total;
                    },
                    120.0))
                    << g_client.count.load() << " and " << g_server.count.load();
            }();
            wd_link_stop(&g_client.link);
            wd_link_stop(&g_server.link);
        },
        "interconnector");
    for (wd_thread *producer : producers)
        EXPECT_EQ(wd_thread_join(producer), 0);
    // A skipped number or an early acknowledgement drops the connection: the
    // messages would still arrive, over a second connection.
    EXPECT_EQ(g_client.connections, 1u);
    EXPECT_EQ(g_server.connections, 1u);
    for (auto &line : log.lines()) {
        EXPECT_EQ(line.find("out of sequence"), std::string::npos) << line;
        EXPECT_EQ(line.find("never sent"), std::string::npos) << line;
    }
    print_log_on_failure(log);
    expect_all_in_order(g_client);
    expect_all_in_order(g_server);
    if (g_pending_server >= 0)
        close(g_pending_server);
    wd_link_deinit(&g_client.link);
    wd_link_deinit(&g_server.link);
}

TEST(LinkStress, CutMidStreamLosesNothing) {
    reset_sides();
    wd_captured_log log;
    ASSERT_TRUE(wd_link_init(&g_client.link, &k_client, nullptr, 2));
    ASSERT_TRUE(wd_link_init(&g_server.link, &k_server, nullptr, 1));
    wd_thread *producer = nullptr;
    wd_test_run(
        [&] {
            ASSERT_TRUE(wd_link_start(&g_client.link));
            ASSERT_TRUE(wd_link_start(&g_server.link));
            // Producers on another thread, interleaving channels and directions,
            // in phases: each phase starts once the previous one has been cut.
            std::atomic<int> cuts_done{0};
            const uint64_t step = k_per_channel / (k_cuts + 1);
            producer = wd_test_thread_start(
                [&] {
                    for (int phase = 0; phase <= k_cuts; ++phase) {
                        uint64_t end = phase == k_cuts ? k_per_channel : (phase + 1) * step;
                        for (uint64_t i = phase * step; i < end; ++i)
                            for (uint64_t c = 1; c <= k_channels; ++c) {
                                EXPECT_TRUE(queue_traffic(&g_client.link, 10 + c, i));
                                EXPECT_TRUE(queue_traffic(&g_server.link, 20 + c, i));
                            }
                        if (phase < k_cuts &&
                            !wd_test_yield_until([&] { return cuts_done.load() > phase; }, 60.0))
                            break;
                    }
                },
                "producer");
            // Every wait below is bounded; the links are stopped whatever happened.
            [&] {
                for (int cut = 1; cut <= k_cuts; ++cut) {
                    // Cut as soon as the phase's first messages arrive, with the
                    // rest of it still queued or in flight.
                    uint64_t before = 2 * k_channels * step * (cut - 1);
                    ASSERT_TRUE(wd_test_yield_until(
                        [&] { return g_client.count.load() + g_server.count.load() > before; },
                        60.0))
                        << "cut " << cut;
                    // Cut from either end, as a failing network would.
                    side &at = cut % 2 ? g_client : g_server;
                    uint64_t connections = at.connections;
                    if (at.descriptor >= 0)
                        shutdown(at.descriptor, SHUT_RDWR);
                    ASSERT_TRUE(
                        wd_test_yield_until([&] { return at.connections > connections; }, 60.0))
                        << "reconnection " << cut;
                    cuts_done.store(cut);
                }
                const uint64_t total = k_channels * k_per_channel;
                ASSERT_TRUE(wd_test_yield_until(
                    [&] {
                        return g_client.count.load() == total && g_server.count.load() == total;
                    },
                    120.0))
                    << g_client.count.load() << " and " << g_server.count.load();
            }();
            cuts_done.store(k_cuts);
            wd_link_stop(&g_client.link);
            wd_link_stop(&g_server.link);
        },
        "interconnector");
    if (producer) {
        EXPECT_EQ(wd_thread_join(producer), 0);
    }
    print_log_on_failure(log);
    expect_all_in_order(g_client);
    expect_all_in_order(g_server);
    if (g_pending_server >= 0)
        close(g_pending_server);
    wd_link_deinit(&g_client.link);
    wd_link_deinit(&g_server.link);
}
