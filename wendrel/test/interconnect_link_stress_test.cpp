// Two links, a client and a server worker, over real loopback TCP
// connections on one interconnector-like thread, while other threads queue
// messages of several channels on both.  One test cuts the connection under
// them mid-stream again and again: every message of every channel must
// still arrive exactly once and in order, in both directions.  The other
// lets producers on several threads race each other and the links' own
// writers (the small send buffer makes writes wait): without a cut the
// peer must never see a number skipped or an acknowledgement ahead of what
// was written.  The cuts also run with a producer per channel, large
// messages over a small local pipe and a stalling reader (writes end in
// part into a full buffer), and over streams that garble their bytes as
// TLS does (nothing may reach the socket past them).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_io.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "coroutines/wd_thread.hpp"
#include "guc/wd_guc.hpp"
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
int g_pending_server = -1;   // the server end of a connection the client made
int g_buffer = 0;            // socket buffer sizes when not 0
bool g_stall = false;        // the reader pauses now and then
size_t g_grow = 1;           // payload bytes per step of the index
bool g_masked = false;       // connections garble their bytes, as TLS does
bool g_trickle = false;      // the client's connections write slowly, piece by piece
size_t g_trickle_piece = 0;  // bytes per piece when trickling (0: the stream's default)
double g_trickle_pause = 0;  // seconds between pieces when trickling (0: the default)
size_t g_trickle_after = 0;  // bytes of each write sent at once before the trickle

// A stream that masks every byte it writes and unmasks what it reads: a
// byte that reaches its socket past it arrives garbled.
const wd_typeid k_masked_parents[] = {&wd_i_input_stream__vtable, &wd_i_output_stream__vtable,
                                      &wd_i_object__vtable, nullptr};
const wd_class_record k_masked_stream = {k_masked_parents, "masked_stream", "masked stream"};

class masked_stream : public wd_i_stream {
public:
    masked_stream(wd_io *handle, uint8_t mask_byte, bool slow)
        : inner(wd_coroutine_stream_new(handle)), mask(mask_byte), trickle(slow) {}
    ~masked_stream() override { wd_coroutine_stream_delete(inner); }
    const wd_class_record *wd_class() const override { return &k_masked_stream; }
    int read(void *destination, size_t size, size_t minimum, const wd_stream_wait_hook *hook,
             size_t *count) override {
        size_t got = 0;
        int status = inner->read(destination, size, minimum, hook, &got);
        for (size_t i = 0; i < got; ++i)
            static_cast<uint8_t *>(destination)[i] ^= mask;
        if (count)
            *count = got;
        return status;
    }
    int write(const void *data, size_t size) override {
        wd_stream_piece piece = {data, size};
        return writev(&piece, 1);
    }
    int writev(const wd_stream_piece *pieces, size_t count) override {
        std::string bytes;
        for (size_t i = 0; i < count; ++i)
            bytes.append(static_cast<const char *>(pieces[i].ptr), pieces[i].size);
        for (char &b : bytes)
            b ^= mask;
        if (!trickle)
            return inner->write(bytes.data(), bytes.size());
        // A slow network: data keeps coming, a big message takes seconds.
        size_t piece = g_trickle_piece ? g_trickle_piece : k_trickle_piece;
        double pause = g_trickle_pause ? g_trickle_pause : k_trickle_pause;
        size_t first = g_trickle_after < bytes.size() ? g_trickle_after : bytes.size();
        if (first && inner->write(bytes.data(), first) != WD_OBJECT_OK)
            return WD_OBJECT_CLOSED;
        for (size_t at = first; at < bytes.size(); at += piece) {
            size_t n = bytes.size() - at < piece ? bytes.size() - at : piece;
            int status = inner->write(bytes.data() + at, n);
            if (status != WD_OBJECT_OK)
                return status;
            if (at + n < bytes.size() && !wd_coroutine_sleep(pause))
                return WD_OBJECT_CLOSED;
        }
        return WD_OBJECT_OK;
    }
    int flush() override { return inner->flush(); }
    static constexpr size_t k_trickle_piece = 16384;
    static constexpr double k_trickle_pause = 0.02;
    wd_coroutine_stream *inner;
    uint8_t mask;
    bool trickle;
};

bool wrapped(wd_link *link) { return g_masked || (g_trickle && link == &g_client.link); }

wd_coroutine_stream *plain_of(wd_link *link, wd_i_stream *stream) {
    return wrapped(link) ? static_cast<masked_stream *>(stream)->inner
                         : static_cast<wd_coroutine_stream *>(stream);
}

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
    if (wrapped(link))
        return new masked_stream(wrap(fd), g_masked ? 0x5a : 0, g_trickle);
    return wd_coroutine_stream_new(wrap(fd));
}

// Opens a connection and leaves its other end for the server side.
wd_i_stream *client_connect(wd_link *link) {
    while (g_pending_server >= 0 && !wd_coroutine_is_canceled())
        wd_scheduler_yield_briefly();
    if (wd_coroutine_is_canceled())
        return nullptr;
    if (g_buffer > 0) {
        // A local pair with a small send buffer: a message larger than the
        // room left goes out in part, as on a slow network.
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        for (int end : pair)
            setsockopt(end, SOL_SOCKET, SO_SNDBUF, &g_buffer, sizeof g_buffer);
        g_pending_server = pair[1];
        return stream_on(link, pair[0]);
    }
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), length), 0);
    EXPECT_EQ(listen(listener, 1), 0);
    EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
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

void abort_stream(wd_link *link, wd_i_stream *stream) {
    shutdown(plain_of(link, stream)->handle()->descriptor, SHUT_RDWR);
}

void close_stream(wd_link *link, wd_i_stream *stream) {
    wd_io *io = plain_of(link, stream)->handle();
    side_of(link).descriptor = -1;
    if (wrapped(link))
        delete static_cast<masked_stream *>(stream);
    else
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
        // The peer's socket buffer fills meanwhile.
        if (g_stall && index % 97 == 0)
            wd_coroutine_sleep(0.002);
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
    std::string payload = le(index, 8) + std::string(40 + index % 200 * g_grow, 'x');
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
    g_buffer = 0;
    g_stall = false;
    g_grow = 1;
    g_masked = false;
    g_trickle = false;
    g_trickle_piece = 0;
    g_trickle_pause = 0;
    g_trickle_after = 0;
}

void print_log_on_failure(wd_captured_log &log) {
    if (::testing::Test::HasFailure())
        for (auto &line : log.lines())
            if (line.find(":D]") == std::string::npos)
                fprintf(stderr, "%s\n", line.c_str());
}

struct stress_case {
    const char *name;
    int producers;  // threads, each with its own channels
    int buffer;     // not 0: a local socket pair with this send buffer
    bool stall;
    size_t grow;  // large messages are written in part into a full buffer
    bool paced;
    bool masked;
};

// Both sides received everything in order; the links are released.
void finish_sides(wd_captured_log &log) {
    print_log_on_failure(log);
    expect_all_in_order(g_client);
    expect_all_in_order(g_server);
    if (g_pending_server >= 0)
        close(g_pending_server);
    wd_link_deinit(&g_client.link);
    wd_link_deinit(&g_server.link);
}

void run_cut_stress(const stress_case &c) {
    SCOPED_TRACE(c.name);
    reset_sides();
    g_buffer = c.buffer;
    g_stall = c.stall;
    g_grow = c.grow;
    g_masked = c.masked;
    wd_captured_log log;
    ASSERT_TRUE(wd_link_init(&g_client.link, &k_client, nullptr, 2));
    ASSERT_TRUE(wd_link_init(&g_server.link, &k_server, nullptr, 1));
    std::vector<wd_thread *> producers;
    // Outside the thread's frame: producers may look at them until joined.
    std::atomic<int> cuts_done{0};
    const uint64_t step = k_per_channel / (k_cuts + 1);
    wd_test_run(
        [&] {
            ASSERT_TRUE(wd_link_start(&g_client.link));
            ASSERT_TRUE(wd_link_start(&g_server.link));
            // Producers on other threads, interleaving channels and directions,
            // in phases: each phase starts once the previous one has been cut.
            for (int p = 0; p < c.producers; ++p)
                producers.push_back(wd_test_thread_start(
                    [&, p] {
                        for (int phase = 0; phase <= k_cuts; ++phase) {
                            uint64_t end = phase == k_cuts ? k_per_channel : (phase + 1) * step;
                            for (uint64_t i = phase * step; i < end; ++i)
                                for (uint64_t ch = 1; ch <= k_channels; ++ch) {
                                    if ((int)(ch - 1) % c.producers != p)
                                        continue;
                                    EXPECT_TRUE(queue_traffic(&g_client.link, 10 + ch, i));
                                    EXPECT_TRUE(queue_traffic(&g_server.link, 20 + ch, i));
                                    // Sessions wait for answers: the link's
                                    // writer is often idle when one comes.
                                    if (c.paced)
                                        wd_coroutine_sleep(0.0001);
                                }
                            if (phase < k_cuts &&
                                !wd_test_yield_until([&] { return cuts_done.load() > phase; },
                                                     60.0))
                                break;
                        }
                    },
                    "producer"));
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
    for (wd_thread *producer : producers) {
        if (producer) {
            EXPECT_EQ(wd_thread_join(producer), 0);
        }
    }
    // A cut may make a peer drop resent duplicates, never see a gap or an
    // acknowledgement of what was not written: the links would recover, and
    // hide the fault.
    EXPECT_FALSE(log.contains("out of sequence"));
    EXPECT_FALSE(log.contains("acknowledgement of a message never sent"));
    // Nor a broken stream: each cut makes one new connection, no more.
    EXPECT_EQ(g_client.connections, (uint64_t)k_cuts + 1);
    EXPECT_EQ(g_server.connections, (uint64_t)k_cuts + 1);
    finish_sides(log);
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
    finish_sides(log);
}

TEST(LinkStress, CutMidStreamLosesNothing) {
    const stress_case cases[] = {
        {"one producer", 1, 0, false, 1, false, false},
        {"a producer per channel, large messages, small buffers, a stalling reader",
         (int)k_channels, 4096, true, 100, true, false},
        // A stream that is more than its socket: no byte may bypass it.
        {"streams that garble their bytes", (int)k_channels, 0, false, 1, true, true},
    };
    for (const stress_case &c : cases)
        run_cut_stress(c);
}

namespace {

// Both links made, not started, with silence judged after two thirds of
// `timeout` seconds; liveness_unlink() unmakes them and the settings.
void liveness_links(double timeout) {
    wd_guc_reset_for_tests();
    wd_guc_define_all([](wd_guc *) {});
    wd_guc_assign_d(wd_gucs.p2p_peer_lost_timeout, timeout);
    ASSERT_TRUE(wd_link_init(&g_client.link, &k_client, nullptr, 2));
    ASSERT_TRUE(wd_link_init(&g_server.link, &k_server, nullptr, 1));
}

void liveness_unlink() {
    wd_link_deinit(&g_client.link);
    wd_link_deinit(&g_server.link);
    wd_guc_reset_for_tests();
}

// The peer was never taken for silent: one connection carried everything.
void expect_no_silence(wd_captured_log &log) {
    EXPECT_FALSE(log.contains("silent"));
    EXPECT_EQ(g_server.connections, 1u);
    print_log_on_failure(log);
}

// One traffic message of index 7 on channel 11 with `size` bytes after it.
bool queue_big(wd_link *link, size_t size) {
    wd_wendrel_message *m = wd_wendrel_message_create(WD_WENDREL_MESSAGE_TYPE_POSTGRES_TRAFFIC);
    std::string payload = le(7, 8) + std::string(size, 'x');
    m->payload = wd_buffer_create(payload.size());
    wd_buffer_append(m->payload, wd_memref{payload.data(), payload.size()});
    m->src_channel_id = 11;
    m->dst_channel_id = 111;
    return wd_link_queue(link, m);
}

}  // namespace

// One message that takes seconds to arrive over a slow connection, its
// bytes flowing all the while: the receiving end must not take it for a
// silent peer (the liveness check counts bytes, not whole messages), so the
// first connection carries it and is never dropped.
TEST(LinkStress, AMessageSlowerToArriveThanTheSilenceBoundIsNoSilence) {
    reset_sides();
    g_trickle = true;
    wd_captured_log log;
    // Silence is judged after two seconds; the message takes about five.
    liveness_links(3.0);
    const size_t size = 256 * masked_stream::k_trickle_piece;
    wd_test_run(
        [&] {
            ASSERT_TRUE(wd_link_start(&g_client.link));
            ASSERT_TRUE(wd_link_start(&g_server.link));
            EXPECT_TRUE(queue_big(&g_client.link, size));
            EXPECT_TRUE(wd_test_yield_until([&] { return g_server.count.load() == 1; }, 30.0));
            wd_link_stop(&g_client.link);
            wd_link_stop(&g_server.link);
        },
        "interconnector");
    expect_no_silence(log);
    EXPECT_EQ(g_server.received[11], std::vector<uint64_t>{7});
    liveness_unlink();
}

// This end standing still longer than the silence bound (a loaded machine,
// a stalled process) is not the peer's silence: the liveness timer runs
// before the reads of the same turn, so it must not judge on that turn.
TEST(LinkStress, AStallOfThisEndIsNoSilenceOfThePeer) {
    reset_sides();
    wd_captured_log log;
    liveness_links(1.5);
    wd_test_run(
        [&] {
            ASSERT_TRUE(wd_link_start(&g_client.link));
            ASSERT_TRUE(wd_link_start(&g_server.link));
            EXPECT_TRUE(queue_traffic(&g_client.link, 11, 1));
            EXPECT_TRUE(wd_test_yield_until([&] { return g_server.count.load() == 1; }, 30.0));
            // Both ends share this thread: neither reads nor pings meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            EXPECT_TRUE(queue_traffic(&g_client.link, 11, 2));
            EXPECT_TRUE(wd_test_yield_until([&] { return g_server.count.load() == 2; }, 30.0));
            // A few ticks on time after the stall: still one connection.
            wd_test_yield_until([] { return false; }, 1.0);
            wd_link_stop(&g_client.link);
            wd_link_stop(&g_server.link);
        },
        "interconnector");
    expect_no_silence(log);
    EXPECT_EQ(g_server.received[11], (std::vector<uint64_t>{1, 2}));
    liveness_unlink();
}

// A peer that keeps a big message coming at a few bytes a second never
// finishes it: a byte now and then is no progress, and the receiving end
// must still drop it within the silence bound (else the sessions it serves
// there, and their locks, live for ever).
TEST(LinkStress, AMessageTricklingAFewBytesASecondIsSilence) {
    reset_sides();
    g_trickle = true;
    // The header and all small messages go at once, then a byte each 0.1 s.
    g_trickle_after = 4096;
    g_trickle_piece = 1;
    g_trickle_pause = 0.1;
    wd_captured_log log;
    liveness_links(1.5);
    bool dropped = false;
    wd_test_run(
        [&] {
            ASSERT_TRUE(wd_link_start(&g_client.link));
            ASSERT_TRUE(wd_link_start(&g_server.link));
            EXPECT_TRUE(queue_big(&g_client.link, 1 << 20));
            dropped = wd_test_yield_until([&] { return log.contains("silent"); }, 30.0);
            wd_link_stop(&g_client.link);
            wd_link_stop(&g_server.link);
        },
        "interconnector");
    EXPECT_TRUE(dropped) << "a peer trickling one message was taken as alive for 30 s";
    EXPECT_EQ(g_server.count.load(), 0u);
    liveness_unlink();
}
