// TLS layer and streams: certificates made by the openssl command line, a
// pooler server against plain OpenSSL clients and against a pooler client,
// verify modes, exact-length reads across records, key-file permissions.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "stream/wd_coroutine_stream.hpp"
#include "stream/wd_ssl_stream.hpp"
#include "coroutines/wd_io.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "coroutines/wd_thread.hpp"
#include "ssl/wd_ssl.hpp"
#include "wd_test_support.hpp"

namespace {

// Set once by make_certificates; path builds file names under it and TearDownTestSuite removes the
// whole directory.
std::string g_dir;

std::string path(const char *name) { return g_dir + "/" + name; }

// ASSERT_EQ needs a function returning void, and on failure it leaves only this helper, not its
// caller.
void run(const std::string &command) {
    ASSERT_EQ(system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// A CA, a server and a client certificate signed by it, and a rogue
// self-signed client certificate; the trusted directory holds the CA.
void make_certificates() {
    // mkdtemp replaces the six X characters in place, so the name must be a writable array and not
    // a pointer to a literal.
    char templ[] = "/tmp/wd_ssl_testXXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    g_dir = templ;
    const std::string d = g_dir;
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=wd-test-ca -keyout " + d +
        "/ca.key -out " + d + "/ca.crt");
    for (const char *who : {"server", "client"}) {
        std::string w = d + "/" + who;
        run("openssl req -newkey rsa:2048 -nodes -subj /CN=" + std::string(who) + " -keyout " + w +
            ".key -out " + w + ".csr");
        run("openssl x509 -req -days 2 -in " + w + ".csr -CA " + d + "/ca.crt -CAkey " + d +
            "/ca.key -CAcreateserial -out " + w + ".crt");
    }
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=rogue -keyout " + d +
        "/rogue.key -out " + d + "/rogue.crt");
    // OpenSSL looks up a CA in a directory by a file name made from the hash of its subject.
    // Without the links made by rehash the copied certificate would not be found.
    run("mkdir -p " + d + "/trusted && cp " + d + "/ca.crt " + d + "/trusted/ && openssl rehash " +
        d + "/trusted");
    // Set-up refuses a server key that its group or others can access, so the mode is set
    // explicitly.
    chmod((d + "/server.key").c_str(), 0600);
}

// The returned struct points into the static strings, which the next call assigns again, so use a
// result before calling settings once more. With verify mode 0 no trusted directory is set at all.
wd_ssl_settings settings(int verify_mode) {
    static std::string cert, key, trusted;
    cert = path("server.crt");
    key = path("server.key");
    trusted = path("trusted");
    wd_ssl_settings s = {};
    s.verify_mode = verify_mode;
    s.trusted_certs_dir = verify_mode ? trusted.c_str() : nullptr;
    s.pooler_cert = nullptr;  // never set: the server's files are used
    s.pooler_key = nullptr;
    s.server_cert_file = cert.c_str();
    s.server_key_file = key.c_str();
    s.min_protocol = 3;
    s.max_protocol = 0;
    s.dh_params_file = "";
    s.ecdh_curve = "prime256v1";
    s.ciphers = "HIGH:MEDIUM:+3DES:!aNULL";
    return s;
}

// TLS is set up once for the whole suite, with the trusted directory configured; each stream then
// chooses its own verify mode. A test that shuts TLS down must set it up again for those that
// follow.
class Tls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        make_certificates();
        wd_ssl_settings s = settings(2);
        ASSERT_EQ(keel_tls_init(&s), 0);
    }
    static void TearDownTestSuite() {
        keel_tls_deinit();
        system(("rm -rf " + g_dir).c_str());
    }
};

// A pooler TLS echo server on its own thread: accepts one connection,
// handshakes with the given verify mode, echoes until end of stream.
struct echo_server {
    int verify_mode;
    // Zero means that the server is not listening yet; start waits for the server thread to store
    // the real port.
    std::atomic<uint16_t> port{0};
    // Stays at -1 until the server's handshake returns, then holds its status. Read it after join,
    // when the value is final.
    std::atomic<int> handshake{-1};
    wd_thread *thread = nullptr;

    void start() {
        // The thread body captures nothing, so the object reaches it through this static. The body
        // copies the pointer before it publishes the port, and start returns only after that, so a
        // later server can overwrite the static without harming this one.
        static echo_server *self;
        self = this;
        thread = wd_test_thread_start(
            [] {
                // Port 0 lets the kernel choose a free port, which getsockname then reports in
                // network byte order.
                wd_io *listener = wd_coroutine_listen("127.0.0.1", 0, 4);
                ASSERT_NE(listener, nullptr);
                struct sockaddr_in in;
                socklen_t length = sizeof in;
                getsockname(listener->descriptor, reinterpret_cast<struct sockaddr *>(&in),
                            &length);
                echo_server *me = self;
                me->port = ntohs(in.sin_port);
                wd_io *io = wd_coroutine_accept(listener);
                ASSERT_NE(io, nullptr);
                wd_ssl_stream *tls =
                    wd_ssl_stream_new(wd_coroutine_stream_new(io), me->verify_mode);
                ASSERT_NE(tls, nullptr);
                me->handshake = wd_ssl_stream_authenticate_as_server(tls);
                if (me->handshake == WD_OBJECT_OK) {
                    static char buffer[20000];
                    size_t count;
                    // The minimum of 1 makes read return as soon as some data is there, so a
                    // 4-byte "ping" is echoed without waiting for the buffer to fill. The end of
                    // the stream gives another status and ends the loop.
                    while (tls->read(buffer, sizeof buffer, 1, nullptr, &count) == WD_OBJECT_OK)
                        if (tls->write(buffer, count) != WD_OBJECT_OK)
                            break;
                }
                wd_ssl_stream_delete(tls);  // deletes the inner stream, not the socket
                wd_io_free(io);
                wd_io_free(listener);
            },
            "tls-server");
        ASSERT_NE(thread, nullptr);
        while (port == 0)
            usleep(1000);
    }
    void join() { ASSERT_EQ(wd_thread_join(thread), 0); }
};

// A plain OpenSSL client on a blocking socket; returns whether an echo of
// "ping" came back.
bool plain_client(uint16_t port, const char *cert, const char *key) {
    // Verification is left at OpenSSL's client default, which does not check the server's
    // certificate, so a refusal in these tests comes from the server side.
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (cert) {
        SSL_CTX_use_certificate_file(ctx, path(cert).c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx, path(key).c_str(), SSL_FILETYPE_PEM);
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in in = {};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &in.sin_addr);
    bool echoed = false;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&in), sizeof in) == 0) {
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) == 1 && SSL_write(ssl, "ping", 4) == 4) {
            // TLS 1.3 reports a refused certificate here; the echo may come
            // back in several records.
            char buffer[4];
            int got = 0;
            while (got < 4) {
                int n = SSL_read(ssl, buffer + got, 4 - got);
                if (n <= 0)
                    break;
                got += n;
            }
            echoed = got == 4 && std::string(buffer, 4) == "ping";
        }
        SSL_free(ssl);
    }
    close(fd);
    SSL_CTX_free(ctx);
    // A refused handshake leaves entries in OpenSSL's per-thread error queue, where later calls on
    // this thread could take them for their own.
    ERR_clear_error();
    return echoed;
}

}  // namespace

TEST_F(Tls, VerifyModesAcceptAndRefuseClients) {
    struct {
        int mode;
        const char *cert;
        const char *key;
        bool accepted;
    } cases[] = {
        {0, nullptr, nullptr, true},
        {0, "rogue.crt", "rogue.key", true},  // no verification at all
        {1, nullptr, nullptr, true},          // a certificate is optional
        {1, "client.crt", "client.key", true},
        {1, "rogue.crt", "rogue.key", false},  // but checked when offered
        {2, nullptr, nullptr, false},          // required
        {2, "client.crt", "client.key", true},
        {2, "rogue.crt", "rogue.key", false},
    };
    // echo_server accepts a single connection, so each case starts a new one.
    for (auto &c : cases) {
        echo_server server;
        server.verify_mode = c.mode;
        server.start();
        bool echoed = plain_client(server.port, c.cert, c.key);
        // Joining first makes sure the server has stored its handshake status before it is
        // compared below.
        server.join();
        EXPECT_EQ(echoed, c.accepted)
            << "mode " << c.mode << " cert " << (c.cert ? c.cert : "none");
        EXPECT_EQ(server.handshake == WD_OBJECT_OK, c.accepted);
    }
}

TEST_F(Tls, PoolerClientAndServerExchangeLargeMessages) {
    echo_server server;
    server.verify_mode = 0;
    server.start();
    // The lambda captures nothing, so the port is handed over in a static.
    static uint16_t port;
    port = server.port;
    wd_test_run([] {
        wd_io *io = wd_coroutine_connect(AF_INET, "127.0.0.1", port);
        ASSERT_NE(io, nullptr);
        // Mode 2 makes the client demand a server certificate that the trusted directory vouches
        // for, while the server runs in mode 0 and asks the client for none.
        wd_ssl_stream *tls = wd_ssl_stream_new(wd_coroutine_stream_new(io), 2);
        ASSERT_NE(tls, nullptr);
        ASSERT_EQ(wd_ssl_stream_authenticate_as_client(tls), WD_OBJECT_OK);
        // 100000 bytes need at least seven records of up to 16384 bytes. The pattern repeats every
        // 26 bytes, which does not divide 16384 (the remainder is 4), so a lost or repeated full
        // record would shift the letters and show up in the comparison.
        std::string message(100000, '\0');
        for (size_t i = 0; i < message.size(); ++i)
            message[i] = (char)('a' + i % 26);
        wd_stream_piece pieces[2] = {{message.data(), 50000}, {message.data() + 50000, 50000}};
        ASSERT_EQ(tls->writev(pieces, 2), WD_OBJECT_OK);
        std::string answer(message.size(), '\0');
        size_t count = 0;
        // One read of the whole body, across records of at most 16384 bytes.
        ASSERT_EQ(tls->read(answer.data(), answer.size(), answer.size(), nullptr, &count),
                  WD_OBJECT_OK);
        EXPECT_EQ(count, message.size());
        EXPECT_EQ(answer, message);
        // A read of zero bytes succeeds at once and must still reset count, which holds 100000
        // from the read before.
        EXPECT_EQ(tls->read(answer.data(), 0, 0, nullptr, &count), WD_OBJECT_OK);
        EXPECT_EQ(count, 0u);
        wd_ssl_stream_delete(tls);
        // fcntl fails on a closed descriptor, so this proves that deleting the stream left the
        // socket open for wd_io_free.
        EXPECT_EQ(fcntl(io->descriptor, F_GETFD) >= 0, true);  // the socket is not the stream's
        wd_io_free(io);
    });
    server.join();
}

TEST_F(Tls, KeyFilePermissions) {
    wd_captured_log log;
    std::string key = path("perm.key");
    // Works on a copy, so that the modes tried here never touch the key the rest of the suite
    // uses.
    run("cp " + path("server.key") + " " + key);
    struct {
        mode_t mode;
        bool accepted;
    } cases[] = {{0600, true}, {0400, true}, {0640, false}, {0604, false}};
    for (auto &c : cases) {
        chmod(key.c_str(), c.mode);
        EXPECT_EQ(wd_check_ssl_key_file_permissions(key.c_str()), c.accepted) << std::oct << c.mode;
    }
    EXPECT_TRUE(log.contains("private key file \"" + key + "\" has group or world access"));
    // A directory is refused for its file type and a missing file because it cannot be accessed,
    // each with its own log text.
    EXPECT_FALSE(wd_check_ssl_key_file_permissions(g_dir.c_str()));
    EXPECT_TRUE(log.contains("is not a regular file"));
    EXPECT_FALSE(wd_check_ssl_key_file_permissions(path("missing.key").c_str()));
    EXPECT_TRUE(log.contains("could not access private key file"));
}

TEST_F(Tls, ContextsFollowTheTrustedDirectory) {
    wd_captured_log log;
    keel_tls_deinit();
    // Without a trusted directory, mode 0 connections can be opened but mode 2 ones cannot,
    // although the set-up itself succeeds.
    wd_ssl_settings s = settings(0);
    ASSERT_EQ(keel_tls_init(&s), 0);
    EXPECT_TRUE(log.contains("startup with Postgres SSL certificate and private key"));
    wd_ssl_conn conn = {};
    EXPECT_EQ(wd_ssl_open(&conn, 0), 0);
    keel_tls_close(&conn);
    wd_ssl_conn other = {};
    EXPECT_EQ(wd_ssl_open(&other, 2), -1);
    EXPECT_TRUE(log.contains("Could not create SSL object"));

    // A group-readable key fails the set-up.
    keel_tls_deinit();
    chmod(path("server.key").c_str(), 0640);
    EXPECT_EQ(keel_tls_init(&s), -1);
    // The mode is put back before the last set-up below, which would otherwise fail on the same
    // key.
    chmod(path("server.key").c_str(), 0600);
    wd_ssl_conn none = {};
    // After the failed set-up even mode 0 is refused, so no context from the earlier successful
    // one remains in use.
    EXPECT_EQ(wd_ssl_open(&none, 0), -1);
    EXPECT_TRUE(log.contains("[SSL] engine is not initialized"));

    // Restores the state that SetUpTestSuite made, which the other tests and the final
    // keel_tls_deinit expect.
    s = settings(2);
    ASSERT_EQ(keel_tls_init(&s), 0);
}

TEST(TlsDeathTest, UnknownVerifyModePanics) {
    // EXPECT_DEATH runs the block in a child process, so the pipe and the objects made there do
    // not reach this one. The verify modes used elsewhere are 0, 1 and 2, and 3 must panic as soon
    // as the stream is created.
    EXPECT_DEATH(
        {
            int fds[2];
            pipe(fds);
            wd_io *io = wd_io_new_fd(fds[0], true);
            wd_coroutine_stream inner(io);
            wd_ssl_stream_new(&inner, 3);
        },
        "PANIC: unexpected ssl stream verify mode");
}

TEST(CoroutineStream, StatusesForEofClosedAndRefusingHook) {
    wd_test_run([] {
        int fds[2];
        // One end is wrapped in the stream under test and the other is used with plain system
        // calls as the peer. Both are non-blocking, so a raw read works only once the data has
        // arrived.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        wd_io *io = wd_io_new_socket(fds[0], nullptr, 0);
        wd_coroutine_stream *stream = wd_coroutine_stream_new(io);
        ASSERT_NE(stream, nullptr);
        EXPECT_STREQ(wd_typeid_display_name(stream), "coroutine stream");
        EXPECT_TRUE(wd_is(stream, wd_i_input_stream));
        EXPECT_TRUE(wd_is(stream, wd_i_output_stream));
        EXPECT_FALSE(wd_is(stream, wd_ssl_stream));

        char buffer[16];
        // The odd starting value shows that an empty read stores 0 in count instead of leaving it
        // alone.
        size_t count = 99;
        EXPECT_EQ(stream->read(buffer, 0, 0, nullptr, &count), WD_OBJECT_OK);
        EXPECT_EQ(count, 0u);

        // A hook that refuses to wait ends the read as end of stream.
        wd_stream_wait_hook refuse = {[](void *) { return false; }, nullptr};
        // Nothing has been sent yet, so the read has to wait and asks the hook, whose false ends
        // it.
        EXPECT_EQ(stream->read(buffer, 4, 4, &refuse, &count), WD_OBJECT_EOF);

        wd_stream_piece pieces[2] = {{"ab", 2}, {"cd", 2}};
        EXPECT_EQ(stream->writev(pieces, 2), WD_OBJECT_OK);
        char peer[4];
        ASSERT_EQ(read(fds[1], peer, 4), 4);
        EXPECT_EQ(std::string(peer, 4), "abcd");

        ASSERT_EQ(write(fds[1], "xyz", 3), 3);
        close(fds[1]);
        // Three bytes arrive before the peer closes, fewer than the minimum of 8. The read reports
        // end of stream, yet count still tells how many bytes were received.
        EXPECT_EQ(stream->read(buffer, 8, 8, nullptr, &count), WD_OBJECT_EOF);
        EXPECT_EQ(count, 3u);
        // Writing to a closed peer must come back as a status; an unhandled SIGPIPE would end the
        // whole test program.
        EXPECT_EQ(stream->write("q", 1), WD_OBJECT_CLOSED);
        // Deleting the stream leaves its wd_io alone, so that is freed separately and after it.
        wd_coroutine_stream_delete(stream);
        wd_io_free(io);
    });
}
