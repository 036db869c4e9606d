// Worker pool: round robin, commands, an echo service over loopback and the
// drain at shutdown.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "coroutines/wd_io.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "coroutines/wd_thread.hpp"
#include "worker_pool/wd_worker_pool.hpp"
#include "wd_test_support.hpp"

namespace {

// Checks how a worker pool spreads connections and what happens to them at stop. The first test
// queues null connections and records which worker handles them; the second sends real loopback
// traffic through an acceptor thread, three workers and a client thread. The callbacks given to
// wd_worker_pool_add_connection run on the chosen worker and report through globals. Both tests
// stop the pool before freeing it.
std::mutex g_mutex;
std::vector<int> g_assigned;  // worker index per connection, in arrival order

// Ignores the connection, which is why the test can queue nullptr. The mutex is needed because
// several workers append at once.
bool record_worker(void *, void *) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_assigned.push_back((int)wd_worker_current()->index);
    return true;
}

}  // namespace

TEST(WorkerPool, RoundRobinSharedWithNextWorkerAndDrainedOnStop) {
    for (size_t size : {size_t(1), size_t(3)}) {
        // No lock is needed: the workers of this round do not exist yet.
        g_assigned.clear();
        wd_worker_pool *pool = wd_worker_pool_new(size);
        ASSERT_NE(pool, nullptr);
        ASSERT_TRUE(wd_worker_pool_start(pool));
        // Queued from a coroutine, as the accept loop does.
        wd_test_run([pool] {
            for (int i = 0; i < 7; ++i) {
                // Taking a worker here uses up a turn, so the next connection goes to the one
                // after it.
                if (i == 3)
                    wd_worker_pool_next_worker(pool);  // shares the index
                ASSERT_TRUE(wd_worker_pool_add_connection(pool, nullptr, nullptr, record_worker));
            }
        });
        ASSERT_TRUE(wd_worker_pool_stop(pool));  // queued connections are still handled
        std::vector<int> sorted = g_assigned;
        if (size == 1) {
            // With a single worker, all seven connections land on index 0, whatever was skipped.
            EXPECT_EQ(g_assigned, std::vector<int>(7, 0));
        } else {
            // Each worker runs its own queue: compare per worker counts.
            int counts[3] = {};
            for (int w : g_assigned)
                ++counts[w];
            // 0 1 2 (skip 0) 1 2 0 1 -> worker 0: 2, worker 1: 3, worker 2: 2
            EXPECT_EQ(counts[0], 2);
            EXPECT_EQ(counts[1], 3);
            EXPECT_EQ(counts[2], 2);
        }
        // A stopped worker refuses commands. This must come before the free, as it reads
        // pool->workers.
        EXPECT_FALSE(wd_worker_push_command(pool->workers[0], [](void *) {}, nullptr));
        wd_worker_pool_free(pool);
    }
}

namespace {

// The echo service: one coroutine per connection on the worker that got it.
std::atomic<int> g_echo_workers_seen[3];

// Owns the connection and frees it when the client closes or a read or write fails.
void echo_session(void *argument) {
    auto *io = static_cast<wd_io *>(argument);
    char buffer[4096];
    size_t count;
    // Minimum 1 returns as soon as some bytes arrive, so the echo does not wait for a full buffer.
    while (wd_coroutine_read(io, buffer, sizeof buffer, 1, &count, nullptr))
        if (!wd_coroutine_write(io, buffer, count))
            break;
    wd_io_free(io);
}

// Hands the connection to a new coroutine and returns at once, leaving the worker free for the
// next one. It returns false if no coroutine could be created.
bool attach_echo(void *connection, void *) {
    ++g_echo_workers_seen[wd_worker_current()->index];
    wd_coroutine_params params;
    wd_coroutine_params_init(&params);
    params.name = "echo";
    params.main = echo_session;
    params.argument = connection;
    return wd_coroutine_new(&params) != nullptr;
}

}  // namespace

TEST(WorkerPool, EchoThroughThreeWorkers) {
    // The counters are global, so a repeated run of the test must start them from zero.
    for (auto &seen : g_echo_workers_seen)
        seen = 0;
    wd_worker_pool *pool = wd_worker_pool_new(3);
    ASSERT_NE(pool, nullptr);
    ASSERT_TRUE(wd_worker_pool_start(pool));

    // Static, so the lambdas below can use it without a capture. The initializer runs once per
    // process, hence the separate assignment.
    static std::atomic<uint16_t> port{0};
    port = 0;
    static wd_worker_pool *the_pool;
    the_pool = pool;
    wd_thread *acceptor = wd_test_thread_start(
        [] {
            // Port 0 lets the system choose a free port, which getsockname then reads back.
            wd_io *listener = wd_coroutine_listen("127.0.0.1", 0, 16);
            ASSERT_NE(listener, nullptr);
            struct sockaddr_in in;
            socklen_t length = sizeof in;
            getsockname(listener->descriptor, reinterpret_cast<struct sockaddr *>(&in), &length);
            // Stored once the listener is open; a nonzero value tells the waiting test thread that
            // clients can connect.
            port = ntohs(in.sin_port);
            // Until cancelled by the stop below.
            while (wd_io *connection = wd_coroutine_accept(listener))
                if (!wd_worker_pool_add_connection(the_pool, connection, nullptr, attach_echo))
                    wd_io_free(connection);
            wd_io_free(listener);
        },
        "wendrel");
    ASSERT_NE(acceptor, nullptr);
    while (port == 0)
        usleep(1000);

    wd_test_run(
        [] {
            std::vector<wd_io *> clients;
            // Six connections over three workers in turn give two each, which is what the counters
            // are checked against.
            for (int i = 0; i < 6; ++i) {
                wd_io *c = wd_coroutine_connect(AF_INET, "127.0.0.1", port);
                ASSERT_NE(c, nullptr);
                clients.push_back(c);
            }
            for (size_t i = 0; i < clients.size(); ++i) {
                // The first message is 9 + 10000 = 10009 bytes, more than the 4096-byte echo
                // buffer, so the session needs at least three reads to return it.
                std::string message = "message " + std::to_string(i) + std::string(10000, 'e');
                ASSERT_TRUE(wd_coroutine_write(clients[i], message.data(), message.size()));
                std::string answer(message.size(), '\0');
                // The minimum equals the full size, so the read gathers all the echoed parts
                // before it returns.
                ASSERT_TRUE(wd_coroutine_read(clients[i], answer.data(), answer.size(),
                                              answer.size(), nullptr, nullptr));
                EXPECT_EQ(answer, message);
            }
            // Closing the clients ends the read loops of the echo sessions, which then free their
            // side.
            for (wd_io *c : clients)
                wd_io_free(c);
        },
        "client");
    // The counts are final here: a worker counts a connection before starting its session, and all
    // six clients have had their answers.
    for (auto &seen : g_echo_workers_seen)
        EXPECT_EQ(seen.load(), 2);

    // The acceptor goes first because it adds connections to the pool; it must be joined before
    // the pool is stopped and freed.
    wd_thread_stop(acceptor);
    ASSERT_EQ(wd_thread_join(acceptor), 0);
    ASSERT_TRUE(wd_worker_pool_stop(pool));
    wd_worker_pool_free(pool);
}
