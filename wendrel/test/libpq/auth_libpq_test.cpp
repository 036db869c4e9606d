// The pooler's authentication against a real libpq client: a pooler thread
// accepts TCP connections, reads the startup packet and runs wd_auth, with
// the host steps on a second pooler thread standing in for the system
// thread.  libpq checks the server's SCRAM signature, so a login proves the
// bytes in both directions.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "auth/wd_auth.hpp"
#include "auth/wd_auth_host.hpp"
#include "stream/wd_coroutine_stream.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_io.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "coroutines/wd_thread.hpp"
#include "protocol/wd_postgres.hpp"
#include "scram_client.hpp"
#include "utils/wd_string.hpp"
#include "auth_test_frontend.hpp"
#include "wd_test_support.hpp"
#include "wd_test_wire.hpp"

namespace {

namespace sc = scram_client;

// Method number that lookup_method hands to every user but carl. The test thread stores it before
// it connects, and the login reads it on a thread of its own, so it is atomic.
std::atomic<int> g_host_method{6};
std::map<std::string, std::string> g_secrets;  // written before the pooler starts

// Reports facts and refuses nobody: an unknown role or database only clears its flag. How that
// reads to the client depends on the method, for "nobody" a password failure under 6 and a missing
// role under 2.
void lookup_method(wd_auth_context *c) {
    c->role_exists = g_secrets.count(c->connection.user) > 0;
    c->database_exists = std::string(c->connection.database) == "db";
    // carl's rule asks for a password in the clear.
    c->method = wd_auth_method_from_host(
        std::string(c->connection.user) == "carl" ? 4 : g_host_method.load());
    c->done = 1;
}

// An unknown role still finishes the lookup: no secret is set, but the type says SCRAM, and the
// test expects the client to see the same text as for a wrong password.
void lookup_role_password(wd_auth_context *c) {
    auto it = g_secrets.find(c->connection.user);
    if (it != g_secrets.end()) {
        c->stored_secret = wd_strdup(it->second.c_str());
        c->stored_secret_type = wd_auth_secret_type_of(c->stored_secret);
    } else {
        c->stored_secret_type = WD_AUTH_SECRET_SCRAM_SHA256;
    }
    c->done = 1;
}

// Here done carries the verdict, unlike in the two lookups, where it is 1 in every case. A user
// without an entry gets 0.
void verify_clear(wd_auth_context *c) {
    auto it = g_secrets.find(c->connection.user);
    c->done = it != g_secrets.end() && it->second == c->client_password;
}

void verify_md5(wd_auth_context *c) {
    // The salt is raw bytes and may hold a zero, so its length is passed and not found by a
    // terminator.
    std::string salt(reinterpret_cast<const char *>(c->salt), c->salt_length);
    // Without a stored secret the test stops at the first operand, before md5_response could see a
    // null pointer. Otherwise the expected answer is computed from the stored secret and this salt
    // and compared as text.
    c->done = c->stored_secret && sc::md5_response(c->stored_secret, salt) == c->client_password;
}

// Goes up for each session that ends, whether or not its login succeeded; g_authenticated counts
// just the logins that wd_auth accepted. Both change on the pooler thread and are read by the
// test.
std::atomic<int> g_sessions_ended{0};
std::atomic<int> g_authenticated{0};

// One client: startup packet, wd_auth, then the welcome libpq waits for, and
// nothing more until the client leaves.
void session_main(void *argument) {
    // The coroutine owns the accepted connection from here on and frees it at the end, after the
    // stream built on it.
    auto *io = static_cast<wd_io *>(argument);
    wd_coroutine_stream *stream = wd_coroutine_stream_new(io);
    wd_postgres_startup_packet startup;
    wd_postgres_startup_packet_init(&startup);
    auth_test_frontend frontend;
    frontend.address = io->peer_address;
    if (wd_postgres_read_startup_packet(stream, &startup)) {
        // Skips the length word and the protocol version, four bytes each. What follows is names
        // and values, each ended by a zero, and an empty name ends the list: "user", "alice",
        // "database", "db", "".
        const char *p = startup.buffer.ptr + 8;
        const char *end = startup.buffer.ptr + startup.buffer.size;
        while (p < end && *p) {
            std::string key = p;
            p += key.size() + 1;
            // A name with nothing after it gets an empty value; p then moves past end and the loop
            // stops.
            std::string value = p < end ? p : "";
            p += value.size() + 1;
            // Other parameters that libpq sends are passed over, since the frontend here needs
            // just these two.
            if (key == "user")
                frontend.user = value;
            else if (key == "database")
                frontend.database = value;
        }
        // Zero means the client is logged in. After any other result nothing more is written here
        // and the session goes straight to its cleanup.
        if (wd_auth(&frontend, stream) == 0) {
            g_authenticated += 1;
            wd_buffer welcome = {};
            // PQconnectdb reports success once it has read ReadyForQuery. The process number and
            // key are made up, as no test sends a cancel request with them.
            wd_postgres_write_backend_key_data_message(&welcome, 1234, 5678);
            wd_postgres_write_ready_for_query(&welcome, 'I');
            stream->write(welcome.ptr, welcome.size);
            wd_buffer_deinit(&welcome);
            wd_postgres_packet packet;
            wd_postgres_packet_init(&packet);
            // PQfinish sends 'X', which ends the loop, as does a failed read when the client just
            // disappears. Packets of other types are read and ignored.
            while (wd_postgres_read_packet(stream, &packet, 65535) &&
                   wd_postgres_packet_type(&packet) != 'X') {
            }
            wd_postgres_packet_deinit(&packet);
        }
    }
    wd_postgres_startup_packet_deinit(&startup);
    wd_coroutine_stream_delete(stream);
    wd_io_free(io);
    // Counted last, so a test that sees the number also knows that the stream and the connection
    // have been released.
    g_sessions_ended += 1;
}

class LibpqAuth : public ::testing::Test {
protected:
    void SetUp() override {
        g_secrets.clear();
        // The stored forms differ on purpose: a SCRAM secret for alice, an md5 hash salted with
        // the role name for bob, and plain text for carl, which verify_clear can compare directly.
        g_secrets["alice"] = sc::secret("pencil", "W20BgU6FTQ8zgMtIAtm6mU==", 4096);
        g_secrets["bob"] = sc::md5_secret("hunter2", "bob");
        g_secrets["carl"] = "plain words";
        // The counters are globals and outlive the fixture object, so each test has to start them
        // again from zero.
        g_sessions_ended = 0;
        g_authenticated = 0;

        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        // The port stays 0, so the kernel picks a free one; getsockname reads it back after the
        // bind.
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(listener_, 64), 0);
        socklen_t length = sizeof addr;
        getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &length);
        port_ = ntohs(addr.sin_port);

        // This thread does no work of its own. Its loop keeps the scheduler alive, and the sleep
        // gives way to the host steps that wd_auth sends there.
        system_ = wd_test_thread_start(
            [this] {
                while (!stop_.load())
                    wd_coroutine_sleep(0.005);
            },
            "system");
        ASSERT_NE(system_, nullptr);
        // start_pooler hands out this thread's scheduler, so set-up goes on only when the thread
        // has left its starting state.
        while (system_->start_state.load() == WD_THREAD_STARTING)
            usleep(1000);
        host_ = {};
        host_.lookup_method = lookup_method;
        host_.lookup_role_password = lookup_role_password;
        host_.verify_clear_password = verify_clear;
        host_.verify_md5_password = verify_md5;
        host_.deadline_seconds = 60;
    }

    // Runs even when an assertion in SetUp failed, hence the null checks. The host table is
    // removed and the listener closed only after both threads have been joined, so no session can
    // still be using either.
    void TearDown() override {
        stop_ = true;
        if (pooler_) {
            EXPECT_EQ(wd_thread_join(pooler_), 0);
        }
        if (system_) {
            EXPECT_EQ(wd_thread_join(system_), 0);
        }
        wd_auth_host_install(nullptr, nullptr);
        if (listener_ >= 0)
            close(listener_);
    }

    // The pooler: accepts until the test ends.
    void start_pooler(double deadline) {
        // The table is complete and installed before the pooler thread exists, so the first login
        // already finds it. It is installed by address, and host_ lives as long as the fixture.
        host_.deadline_seconds = deadline;
        wd_auth_host_install(&host_, system_->scheduler);
        pooler_ = wd_test_thread_start(
            [this] {
                wd_socket_set_nonblocking(listener_, true);
                wd_io *io = wd_io_new_listener(listener_);
                // TearDown closes the listening socket itself; if the io owned it too, the
                // descriptor would be closed twice.
                io->owns_descriptor = false;
                wd_coroutine *acceptor = wd_test_spawn(
                    [](void *arg) {
                        auto *listener = static_cast<wd_io *>(arg);
                        while (!wd_coroutine_is_canceled()) {
                            wd_io *client = wd_coroutine_accept(listener);
                            // An accept can come back empty, for instance when the acceptor is
                            // canceled; the loop then looks at the cancel flag again.
                            if (client)
                                wd_test_spawn(session_main, client);
                        }
                    },
                    io);
                while (!stop_.load())
                    wd_coroutine_sleep(0.01);
                // The acceptor still uses io when it is canceled, so it gets time to finish before
                // io is freed.
                wd_coroutine_cancel(acceptor);
                wd_test_settle();
                wd_io_free(io);
            },
            "pooler");
        ASSERT_NE(pooler_, nullptr);
    }

    std::string connect(const std::string &user, const std::string &password,
                        const std::string &db = "db", const std::string &extra = "") {
        // The password is quoted because carl's holds a space. SSL and GSS encryption are off so
        // that the startup packet is the first thing libpq sends, which is what session_main
        // reads.
        std::string conninfo = "host=127.0.0.1 port=" + std::to_string(port_) + " user=" + user +
                               " dbname=" + db + " password='" + password +
                               "' sslmode=disable gssencmode=disable connect_timeout=60 " + extra;
        PGconn *conn = PQconnectdb(conninfo.c_str());
        // The error text belongs to the connection, so it is copied into result before PQfinish
        // frees it.
        std::string result = PQstatus(conn) == CONNECTION_OK ? "OK" : PQerrorMessage(conn);
        PQfinish(conn);
        return result;
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    wd_thread *system_ = nullptr;
    wd_thread *pooler_ = nullptr;
    wd_auth_host host_;
};

bool contains(const std::string &text, const std::string &needle) {
    return text.find(needle) != std::string::npos;
}

// In the rows that expect OK, require_auth makes libpq refuse any other method, so success also
// proves which one was used. Row {5, alice} shows that method 5 with a SCRAM secret on file runs
// SCRAM. Rows run one at a time because they share g_host_method.
TEST_F(LibpqAuth, EveryMethodWithARealClient) {
    start_pooler(60);
    struct {
        int host_method;
        const char *user;
        const char *password;
        const char *database;
        const char *extra;
        const char *expect;  // "OK" or a piece of libpq's error text
    } cases[] = {
        {6, "alice", "pencil", "db", "", "OK"},
        {6, "alice", "pencil", "db", "require_auth=scram-sha-256", "OK"},
        // A wrong proof and an unknown role read alike, as from the server.
        {6, "alice", "wrong", "db", "", "password authentication failed for user \"alice\""},
        {6, "nobody", "pencil", "db", "", "password authentication failed for user \"nobody\""},
        {6, "alice", "pencil", "nodb", "", "database \"nodb\" does not exist"},
        // Nothing offers channel binding to a client in the clear.
        {6, "alice", "pencil", "db", "channel_binding=require", "channel binding"},
        {5, "bob", "hunter2", "db", "require_auth=md5", "OK"},
        {5, "bob", "wrong", "db", "", "password authentication failed for user \"bob\""},
        {5, "alice", "pencil", "db", "require_auth=scram-sha-256", "OK"},
        {4, "carl", "plain words", "db", "require_auth=password", "OK"},
        {4, "carl", "wrong", "db", "", "password authentication failed for user \"carl\""},
        {2, "alice", "", "db", "require_auth=none", "OK"},
        {2, "nobody", "", "db", "", "role \"nobody\" does not exist"},
        // A reject line and a method the pooler cannot serve end with the
        // server's own words.
        {0, "alice", "pencil", "db", "",
         "pg_hba.conf rejects connection for host \"127.0.0.1\", user \"alice\""},
        {14, "alice", "pencil", "db", "", "Peer authentication failed for user \"alice\""},
    };
    for (const auto &c : cases) {
        g_host_method = c.host_method;
        std::string result = connect(c.user, c.password, c.database, c.extra);
        // Success must match exactly; for errors a piece is enough, since libpq puts its own
        // connection details around the server's words.
        if (std::string(c.expect) == "OK")
            EXPECT_EQ(result, "OK") << c.user << " method " << c.host_method;
        else
            EXPECT_TRUE(contains(result, c.expect))
                << c.user << "/" << c.password << " method " << c.host_method << ": " << result;
    }
}

TEST_F(LibpqAuth, ManyClientsAtOnce) {
    start_pooler(60);
    g_host_method = 6;
    constexpr int k_clients = 24;
    std::atomic<int> ok{0}, refused{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < k_clients; ++i)
        clients.emplace_back([&, i] {
            bool right = i % 3 != 0;
            std::string result = connect(i % 2 ? "alice" : "nobody", right ? "pencil" : "wrong");
            // Only odd numbers that are not multiples of 3 log in: 1, 5, 7, 11 and so on, 8 of the
            // 24. The other 16 have the wrong password, the unknown role or both.
            bool expected_ok = right && i % 2;
            // A client is counted only if its result is the one expected for its number, so a
            // wrong outcome is reported here and also leaves the totals short.
            if (result == "OK"
                    ? expected_ok
                    : contains(result, "password authentication failed for user") && !expected_ok)
                (result == "OK" ? ok : refused) += 1;
            else
                ADD_FAILURE() << "client " << i << ": " << result;
        });
    for (std::thread &t : clients)
        t.join();
    int expected_ok = 0;
    for (int i = 0; i < k_clients; ++i)
        expected_ok += i % 3 != 0 && i % 2;
    EXPECT_EQ(ok.load(), expected_ok);
    EXPECT_EQ(refused.load(), k_clients - expected_ok);
}

// A raw TCP client that gets as far as `bytes` and then stops talking.
int stall(uint16_t port, const std::string &bytes) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_EQ(send(fd, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size());
    // The connection stays open on purpose; the caller closes the descriptor.
    return fd;
}

// Reads until the pooler closes the connection; false if it stays open.
bool closed_by_pooler(int fd, int timeout_ms) {
    char buffer[4096];
    // Looks in slices of at most 100 ms, so 60000 allows 600 rounds. Bytes such as a password
    // request are read and dropped; only an end of stream or an error counts as closed.
    for (int waited = 0; waited < timeout_ms; waited += 100) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0 && recv(fd, buffer, sizeof buffer, 0) <= 0)
            return true;
    }
    return false;
}

std::string startup(const std::string &user) {
    // For "alice" the body is 4 + 5 + 6 + 9 + 4 = 28 bytes and the length word says 32, as it
    // counts itself. Of the last two zeros, one ends "db" and the other ends the list.
    std::string body = be32(196608) + "user" + std::string(1, '\0') + user + std::string(1, '\0') +
                       "database" + std::string(1, '\0') + "db" + std::string(2, '\0');
    return be32((uint32_t)body.size() + 4) + body;
}

TEST_F(LibpqAuth, StalledClientsAreDroppedWhileOthersLogIn) {
    wd_captured_log log;
    start_pooler(5.0);
    g_host_method = 6;
    // Silent after the startup packet; and a SASL message that claims 60000
    // bytes and brings ten.
    int silent = stall(port_, startup("alice"));
    int partial = stall(port_, startup("alice") + "p" + be32(60000) + "SCRAM-SHA");
    // carl is asked for a clear password, so this client stalls in another exchange than the two
    // before it: 1000 bytes announced, five sent.
    int half_password = stall(port_, startup("carl") + "p" + be32(1000) + "plain");
    // Others are served meanwhile.
    EXPECT_EQ(connect("alice", "pencil"), "OK");
    // The limit is far above the deadline of 5 seconds, so a slow machine does not fail the test.
    EXPECT_TRUE(closed_by_pooler(silent, 60000));
    EXPECT_TRUE(closed_by_pooler(partial, 60000));
    EXPECT_TRUE(closed_by_pooler(half_password, 60000));
    for (int fd : {silent, partial, half_password})
        close(fd);
    // A client can see its connection close just before session_main adds to the count, so the
    // test waits for the fourth session: three stalled and one that logged in.
    for (int waited = 0; waited < 60000 && g_sessions_ended.load() < 4; waited += 10)
        usleep(10000);
    EXPECT_EQ(g_sessions_ended.load(), 4);
    EXPECT_TRUE(log.contains("dropped, authentication took too long"));
    EXPECT_EQ(g_authenticated.load(), 1);
}

}  // namespace
