// Coroutine socket I/O over loopback and socket pairs.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "coroutines/wd_io.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "coroutines/wd_thread.hpp"
#include "wd_test_support.hpp"

namespace {

uint16_t port_of(wd_io *io) {
    struct sockaddr_in in;
    socklen_t length = sizeof in;
    getsockname(io->descriptor, reinterpret_cast<struct sockaddr *>(&in), &length);
    return ntohs(in.sin_port);
}

// Counts how often it gets to run while another coroutine works.
std::atomic<int> g_ticks{0};
std::atomic<bool> g_stop_ticker{false};
void ticker(void *) {
    while (!g_stop_ticker) {
        ++g_ticks;
        wd_coroutine_yield();
    }
}

}  // namespace

TEST(Io, ReadMinimumZeroReturnsAtOnceAndEofKeepsTheCount) {
    wd_test_run([] {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        wd_io *io = wd_io_new_fd(fds[0], true);
        char buffer[16];
        size_t count = 99;
        EXPECT_TRUE(wd_coroutine_read(io, buffer, sizeof buffer, 0, &count, nullptr));
        EXPECT_EQ(count, 0u);

        ASSERT_EQ(write(fds[1], "abcd", 4), 4);
        close(fds[1]);
        EXPECT_FALSE(wd_coroutine_read(io, buffer, 10, 10, &count, nullptr));
        EXPECT_EQ(count, 4u);
        EXPECT_EQ(wd_coroutine_errno(), 0);
        wd_io_free(io);
    });
}

TEST(Io, ReadParksUntilDataAndTheHookCanRefuse) {
    wd_test_run([] {
        static int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        wd_io *io = wd_io_new_fd(fds[0], true);
        wd_test_spawn(
            [](void *) {
                wd_coroutine_sleep(0.01);
                EXPECT_EQ(write(fds[1], "hello", 5), 5);
            },
            nullptr);
        char buffer[5];
        ASSERT_TRUE(wd_coroutine_read(io, buffer, 5, 5, nullptr, nullptr));
        EXPECT_EQ(std::string(buffer, 5), "hello");

        static int hook_calls = 0;
        hook_calls = 0;
        wd_io_read_hook hook = {[](void *) {
                                    ++hook_calls;
                                    return false;
                                },
                                nullptr};
        size_t count;
        EXPECT_FALSE(wd_coroutine_read(io, buffer, 5, 1, &count, &hook));
        EXPECT_EQ(hook_calls, 1);
        wd_io_free(io);
        close(fds[1]);
    });
}

TEST(Io, ReadYieldsOncePer8192BytesMoved) {
    wd_test_run([] {
        int fds[2];
        // Packets keep their boundaries: each read takes exactly one.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds), 0);
        std::vector<char> packet(4096, 'x');
        for (int i = 0; i < 5; ++i)
            ASSERT_EQ(write(fds[1], packet.data(), packet.size()), 4096);
        wd_io *io = wd_io_new_fd(fds[0], true);
        g_ticks = 0;
        g_stop_ticker = false;
        wd_test_spawn(ticker, nullptr);
        wd_coroutine_yield();  // let the ticker start
        int before = g_ticks;
        std::vector<char> buffer(5 * 4096);
        ASSERT_TRUE(
            wd_coroutine_read(io, buffer.data(), buffer.size(), buffer.size(), nullptr, nullptr));
        // Yields before the third and the fifth read.
        EXPECT_EQ(g_ticks - before, 2);

        // A transfer that finishes in one call does not yield.
        ASSERT_EQ(write(fds[1], packet.data(), 100), 100);
        before = g_ticks;
        ASSERT_TRUE(wd_coroutine_read(io, buffer.data(), 100, 100, nullptr, nullptr));
        EXPECT_EQ(g_ticks, before);
        g_stop_ticker = true;
        wd_io_free(io);
        close(fds[1]);
    });
}

TEST(Io, WritevAdvancesTheCursorAndLargeWritesComplete) {
    wd_test_run([] {
        static int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        static wd_io *reader;
        reader = wd_io_new_fd(fds[1], true);
        static std::string received;
        received.clear();
        static const size_t total = 3 * 1024 * 1024 + 11;
        wd_coroutine *drain = wd_test_spawn(
            [](void *) {
                static char buffer[65536];  // larger than a default coroutine stack
                size_t count;
                while (wd_coroutine_read(reader, buffer, sizeof buffer, 1, &count, nullptr))
                    received.append(buffer, count);
            },
            nullptr);
        (void)drain;
        wd_io *writer = wd_io_new_socket(fds[0], nullptr, 0);
        std::string big(total - 11, 'b');
        std::string head = "head-", tail = "-tail";
        struct iovec iov[3] = {
            {head.data(), head.size()}, {big.data(), big.size()}, {tail.data(), tail.size() + 1}};
        wd_io_vector_cursor cursor = {iov, 3};
        ASSERT_TRUE(wd_coroutine_writev(writer, &cursor));
        EXPECT_EQ(cursor.count, 0);
        ASSERT_TRUE(wd_test_yield_until([] { return received.size() == total; }));
        EXPECT_EQ(received.substr(0, 5), "head-");
        EXPECT_EQ(received.substr(total - 6, 5), "-tail");

        ASSERT_TRUE(wd_coroutine_write(writer, big.data(), 1 << 20));
        wd_io_free(writer);  // end of file for the drain
        ASSERT_TRUE(wd_test_yield_until([] { return received.size() == total + (1 << 20); }));
        wd_io_free(reader);
    });
}

TEST(Io, WriteToAClosedPeerFailsWithoutASignal) {
    wd_test_run([] {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        close(fds[1]);
        wd_io *io = wd_io_new_socket(fds[0], nullptr, 0);
        EXPECT_FALSE(wd_coroutine_write(io, "x", 1));
        EXPECT_EQ(wd_coroutine_errno(), 0);  // EPIPE leaves it 0
        wd_io_free(io);
    });
}

TEST(Io, ConnectErrors) {
    wd_test_run([] {
        EXPECT_EQ(wd_coroutine_connect(AF_INET6, "::1", 5432), nullptr);
        EXPECT_EQ(wd_coroutine_errno(), EAFNOSUPPORT);
        EXPECT_EQ(wd_coroutine_connect(AF_INET, "not-an-address", 5432), nullptr);

        // A port nobody listens on any more.
        wd_io *listener = wd_coroutine_listen("127.0.0.1", 0, 1);
        ASSERT_NE(listener, nullptr);
        uint16_t port = port_of(listener);
        wd_io_free(listener);
        EXPECT_EQ(wd_coroutine_connect(AF_INET, "127.0.0.1", port), nullptr);
        EXPECT_EQ(wd_coroutine_errno(), ECONNREFUSED);

        EXPECT_EQ(wd_coroutine_listen("no-such-address", 0, 1), nullptr);
        EXPECT_NE(wd_coroutine_errno(), 0);
    });
}

TEST(Io, CancelledConnectReturnsNull) {
    wd_test_run([] {
        // A listener whose queue is full and never accepted: connects hang.
        static wd_io *listener;
        listener = wd_coroutine_listen("127.0.0.1", 0, 0);
        ASSERT_NE(listener, nullptr);
        static uint16_t port;
        port = port_of(listener);
        static std::vector<wd_io *> filled;
        static std::atomic<int> result{-1};
        static std::atomic<int> wait_result{-1};
        static std::atomic<bool> started{false};
        filled.clear();
        result = wait_result = -1;
        started = false;
        wd_coroutine *connector = wd_test_spawn(
            [](void *) {
                // Fill the accept queue; the first connect that parks is ours.
                for (int i = 0; i < 64; ++i) {
                    started = true;
                    wd_io *io = wd_coroutine_connect(AF_INET, "127.0.0.1", port);
                    if (!io) {
                        result = wd_coroutine_is_canceled() ? 1 : 2;
                        wait_result = wd_coroutine_wait_result();
                        return;
                    }
                    filled.push_back(io);
                }
                result = 3;
            },
            nullptr);
        ASSERT_TRUE(wd_test_yield_until([] { return started.load(); }));
        // Cancel once the connector has been parked for a while.
        wd_coroutine_sleep(0.3);
        wd_coroutine_cancel(connector);
        ASSERT_TRUE(wd_test_yield_until([] { return result.load() != -1; }));
        EXPECT_EQ(result, 1);
        EXPECT_EQ(wait_result, WD_WAIT_CANCELLED);
        for (wd_io *io : filled)
            wd_io_free(io);
        filled.clear();
        wd_io_free(listener);
    });
}

TEST(Io, ClosedStateOfTcpAndPlainDescriptors) {
    wd_test_run([] {
        wd_io *listener = wd_coroutine_listen("127.0.0.1", 0, 4);
        ASSERT_NE(listener, nullptr);
        wd_io *client = wd_coroutine_connect(AF_INET, "127.0.0.1", port_of(listener));
        ASSERT_NE(client, nullptr);
        wd_io *server = wd_coroutine_accept(listener);
        ASSERT_NE(server, nullptr);
        EXPECT_FALSE(wd_io_state_is_closed(server));
        EXPECT_FALSE(wd_io_state_is_closed(listener));
        wd_io_free(client);
        ASSERT_TRUE(wd_test_yield_until([&] { return wd_io_state_is_closed(server); }));

        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        wd_io *plain = wd_io_new_fd(fds[0], true);
        close(fds[1]);
        EXPECT_FALSE(wd_io_state_is_closed(plain));
        wd_io_free(plain);
        wd_io_free(server);
        wd_io_free(listener);
    });
}

TEST(Io, UnixSocketConnectAndHangUp) {
    wd_test_run([] {
        char path[] = "/tmp/wd_io_testXXXXXX";
        ASSERT_NE(mkdtemp(path), nullptr);
        std::string socket_path = std::string(path) + "/.s.test";
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        struct sockaddr_un un = {};
        un.sun_family = AF_UNIX;
        strcpy(un.sun_path, socket_path.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&un), sizeof un), 0);
        ASSERT_EQ(listen(fd, 4), 0);
        wd_io *listener = wd_io_new_listener(fd);

        wd_io *client = wd_coroutine_connect(AF_UNIX, socket_path.c_str(), 0);
        ASSERT_NE(client, nullptr);
        wd_io *server = wd_coroutine_accept(listener);
        ASSERT_NE(server, nullptr);
        ASSERT_TRUE(wd_coroutine_write(client, "ping", 4));
        char buffer[4];
        ASSERT_TRUE(wd_coroutine_read(server, buffer, 4, 4, nullptr, nullptr));
        EXPECT_EQ(std::string(buffer, 4), "ping");
        EXPECT_FALSE(wd_io_state_is_closed(client));
        wd_io_free(server);
        EXPECT_TRUE(wd_io_state_is_closed(client));
        wd_io_free(client);

        EXPECT_EQ(wd_coroutine_connect(AF_UNIX, (socket_path + ".missing").c_str(), 0), nullptr);
        EXPECT_EQ(wd_coroutine_errno(), ENOENT);
        EXPECT_EQ(wd_coroutine_connect(AF_UNIX, std::string(200, 'p').c_str(), 0), nullptr);
        EXPECT_EQ(wd_coroutine_errno(), ENAMETOOLONG);
        wd_io_free(listener);
        unlink(socket_path.c_str());
        rmdir(path);
    });
}

// Regression: a read that parked once keeps its watcher while it loops; a
// forced yield with the descriptor still readable must not let the watcher
// act on a wait record that no longer exists.
TEST(Io, ReadinessWhileAReadYieldsBetweenPiecesIsIgnored) {
    wd_test_run([] {
        static int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds), 0);
        wd_io *io = wd_io_new_fd(fds[0], true);
        wd_test_spawn(
            [](void *) {
                wd_coroutine_sleep(0.01);  // the reader parks first
                std::vector<char> packet(4096, 'r');
                for (int i = 0; i < 8; ++i)
                    EXPECT_EQ(write(fds[1], packet.data(), packet.size()), 4096);
            },
            nullptr);
        g_ticks = 0;
        g_stop_ticker = false;
        wd_test_spawn(ticker, nullptr);
        std::vector<char> buffer(8 * 4096);
        ASSERT_TRUE(
            wd_coroutine_read(io, buffer.data(), buffer.size(), buffer.size(), nullptr, nullptr));
        EXPECT_EQ(buffer[8 * 4096 - 1], 'r');
        g_stop_ticker = true;
        wd_io_free(io);
        close(fds[1]);
    });
}

// A read that follows a short read of a stream socket waits for readiness
// before it reads (no EAGAIN round to the kernel): the hook runs as for any
// wait, bytes that came meanwhile are still read, and the end of the stream
// still ends the read.
TEST(Io, ReadAfterAShortReadWaitsForReadinessFirst) {
    wd_test_run([] {
        static int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        wd_io *io = wd_io_new_socket(fds[0], nullptr, 0);
        ASSERT_NE(io, nullptr);
        static int hook_calls = 0;
        hook_calls = 0;
        wd_io_read_hook hook = {[](void *) {
                                    ++hook_calls;
                                    return true;
                                },
                                nullptr};
        char buffer[16];
        size_t count = 0;
        ASSERT_EQ(write(fds[1], "ab", 2), 2);
        ASSERT_TRUE(wd_coroutine_read(io, buffer, sizeof buffer, 1, &count, &hook));
        EXPECT_EQ(count, 2u);
        EXPECT_EQ(hook_calls, 0);

        // Already there when the next read starts: found after the wait.
        ASSERT_EQ(write(fds[1], "cd", 2), 2);
        ASSERT_TRUE(wd_coroutine_read(io, buffer, sizeof buffer, 1, &count, &hook));
        EXPECT_EQ(std::string(buffer, count), "cd");
        EXPECT_EQ(hook_calls, 1);

        // Written only while the reader waits.
        wd_test_spawn(
            [](void *) {
                wd_coroutine_sleep(0.01);
                EXPECT_EQ(write(fds[1], "efgh", 4), 4);
            },
            nullptr);
        ASSERT_TRUE(wd_coroutine_read(io, buffer, 4, 4, nullptr, &hook));
        EXPECT_EQ(std::string(buffer, 4), "efgh");

        // A full read leaves no wait behind; a short one before the end of
        // the stream still sees the end.
        ASSERT_EQ(write(fds[1], "ijkl", 4), 4);
        ASSERT_TRUE(wd_coroutine_read(io, buffer, 4, 4, nullptr, &hook));
        int before = hook_calls;
        ASSERT_EQ(write(fds[1], "m", 1), 1);
        ASSERT_TRUE(wd_coroutine_read(io, buffer, sizeof buffer, 1, &count, &hook));
        EXPECT_EQ(hook_calls, before);
        close(fds[1]);
        EXPECT_FALSE(wd_coroutine_read(io, buffer, sizeof buffer, 1, &count, &hook));
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(wd_coroutine_errno(), 0);
        wd_io_free(io);
    });
}

// A watcher started again for the same descriptor and direction keeps its
// registration with the loop (no epoll_ctl per wait).  A wd_io set up again
// on a descriptor number that was closed and handed to a new socket, with no
// loop pass in between, must still be registered for the new socket: else
// its read would never wake.
TEST(Io, ADescriptorNumberReusedBeforeTheNextLoopPassIsWatchedAgain) {
    wd_test_run([] {
        static int old_pair[2], new_pair[2];
        static wd_io io;
        static bool read_done;
        static wd_coroutine *reader;
        read_done = false;
        reader = wd_coroutine_current();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, old_pair), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, new_pair), 0);
        ASSERT_TRUE(wd_io_init_socket(&io, old_pair[0], nullptr, 0));
        wd_test_spawn(
            [](void *) {
                wd_coroutine_sleep(0.01);
                EXPECT_EQ(write(old_pair[1], "a", 1), 1);
            },
            nullptr);
        char c = 0;
        size_t count = 0;
        // Parks: the loop registers the descriptor.
        ASSERT_TRUE(wd_coroutine_read(&io, &c, 1, 1, &count, nullptr));
        int number = old_pair[0];
        wd_test_spawn(
            [](void *) {
                wd_coroutine_sleep(0.01);
                EXPECT_EQ(write(new_pair[1], "b", 1), 1);
                // A read that never wakes is cancelled instead of hanging.
                if (!wd_test_yield_until([] { return read_done; }, 5.0))
                    wd_coroutine_cancel(reader);
            },
            nullptr);
        // From here to the park nothing yields: the loop sees the close and
        // the new socket under the same number only at its next pass.
        wd_io_deinit(&io);
        ASSERT_EQ(dup2(new_pair[0], number), number);
        close(new_pair[0]);
        ASSERT_TRUE(wd_io_init_socket(&io, number, nullptr, 0));
        EXPECT_TRUE(wd_coroutine_read(&io, &c, 1, 1, &count, nullptr));
        read_done = true;
        EXPECT_EQ(c, 'b');
        wd_io_deinit(&io);
        close(old_pair[1]);
        close(new_pair[1]);
    });
}

// A read watcher set up once is restarted without telling the kernel about
// the descriptor again.  Every way a reader comes back to a descriptor must
// still wake it: parking again at once after a read, after its thread's
// loop ran a pass without it, and on another thread and back (the kernel
// set of the thread it left may still hold the descriptor, or may have
// dropped it when a byte woke that thread for nothing).  A reader that is
// never woken hangs; the watchdog ends the process instead.
TEST(Io, ARestartedReadWatcherWakesItsReaderOnEveryThread) {
    static std::atomic<wd_scheduler *> other{nullptr};
    static std::atomic<bool> done{false};
    other = nullptr;
    done = false;
    wd_thread *peer = wd_test_thread_start(
        [] {
            other = wd_scheduler_current();
            wd_test_yield_until([] { return done.load(); }, 120);
        },
        "peer");
    ASSERT_NE(peer, nullptr);
    while (!other)
        usleep(1000);

    static int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    // Writes one byte per request, a moment later, so the reader parks first.
    static std::atomic<int> wanted{0}, read_count{0};
    wanted = 0;
    read_count = 0;
    std::thread writer([] {
        int written = 0;
        auto last = std::chrono::steady_clock::now();
        while (!done) {
            if (read_count.load() == written && wanted.load() > written) {
                usleep(500);
                EXPECT_EQ(write(fds[1], "x", 1), 1);
                ++written;
                last = std::chrono::steady_clock::now();
            } else if (read_count.load() < written &&
                       std::chrono::steady_clock::now() - last > std::chrono::seconds(20)) {
                fprintf(stderr, "a parked reader missed its byte %d\n", written);
                _exit(1);
            }
            usleep(100);
        }
    });

    wd_test_run([] {
        static std::atomic<bool> back_home{false};
        back_home = false;
        wd_test_spawn([](void *) { wd_test_yield_until([] { return back_home.load(); }, 120); },
                      nullptr);
        wd_scheduler *home = wd_scheduler_current();
        wd_io *io = wd_io_new_socket(fds[0], nullptr, 0);
        ASSERT_NE(io, nullptr);
        auto read_one = [io] {
            ++wanted;
            char byte = 0;
            ASSERT_TRUE(wd_coroutine_read(io, &byte, 1, 1, nullptr, nullptr));
            ASSERT_EQ(byte, 'x');
            ++read_count;
        };
        // Where each round reads: twice at home, once away, twice away, home.
        const bool away[] = {false, false, true, true, false, true};
        for (int round = 0; round < 60; ++round) {
            wd_scheduler *target = away[round % 6] ? other.load() : home;
            ASSERT_TRUE(wd_scheduler_transfer(target, wd_coroutine_current()));
            read_one();
            read_one();  // parks again in the same pass
            wd_coroutine_sleep(0.001);
            read_one();  // after the loop ran without the watcher
        }
        ASSERT_TRUE(wd_scheduler_transfer(home, wd_coroutine_current()));
        wd_io_free(io);
        back_home = true;
    });
    EXPECT_EQ(read_count.load(), 180);
    done = true;
    writer.join();
    close(fds[1]);
    wd_scheduler_notify(other);
    ASSERT_EQ(wd_thread_join(peer), 0);
}
