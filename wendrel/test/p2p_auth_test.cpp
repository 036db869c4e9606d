// Node-to-node authentication: the method list and the choice, and the
// exchange between two ends over real sockets on the node addresses
// 127.0.0.2 (the server's node) and 127.0.0.3 (the client's node), with
// TLS certificates made by the openssl command line.  Both ends run in this
// process and so share one method table and one TLS certificate.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>

#include "stream/wd_coroutine_stream.hpp"
#include "stream/wd_ssl_stream.hpp"
#include "cluster/wd_cluster_config.hpp"
#include "coroutines/wd_io.hpp"
#include "coroutines/wd_thread.hpp"
#include "guc/wd_guc.hpp"
#include "interconnect/wd_p2p_auth.hpp"
#include "interconnect/wd_p2p_auth_methods.hpp"
#include "interconnect/wd_p2p_token.hpp"
#include "ssl/wd_ssl.hpp"
#include "netid/wd_netid.hpp"
#include "utils/wd_string.hpp"
#include "wd_memory_stream.hpp"
#include "wd_test_support.hpp"

namespace {

// A token file of `content` with `mode`, in a fresh directory; its path.
std::string token_file(const std::string &content, mode_t mode = 0600) {
    char templ[] = "/tmp/wd_p2p_tokenXXXXXX";
    EXPECT_NE(mkdtemp(templ), nullptr);
    std::string path = std::string(templ) + "/token";
    std::ofstream(path) << content;
    chmod(path.c_str(), mode);
    return path;
}

// Every node of the tests shares this secret.
void load_cluster_token() {
    static std::string path = token_file("the cluster's own secret token\n");
    ASSERT_EQ(wd_p2p_token_load(path.c_str()), WD_P2P_TOKEN_LOADED);
}

class P2pAuthMethods : public ::testing::Test {
protected:
    void SetUp() override {
        wd_guc_reset_for_tests();
        wd_guc_define_all([](wd_guc *) {});
        wd_guc_assign_s(wd_gucs.ssl_trusted_certs_dir, "/nonexistent/trusted");
        wd_p2p_auth_methods_reset_for_tests();
        load_cluster_token();
    }
    void TearDown() override {
        wd_p2p_auth_methods_reset_for_tests();
        wd_p2p_token_forget();
        wd_guc_reset_for_tests();
    }
};

}  // namespace

TEST_F(P2pAuthMethods, ParseTable) {
    struct {
        const char *text;
        int result;
        uint16_t mask;
    } cases[] = {
        {"trust", 0, 2},       {"trust,ssl", 0, 10}, {"token,ssl,trust", 0, 14},
        {"trust,,ssl", 0, 2},  // an empty item ends the list
        {",trust", 0, 0},      {"", 0, 0},           {"trust,", 0, 2},
        {"trust,trust", 0, 2}, {"trust,tls", 1, 2},  // trust stays enabled
        {"Trust", 1, 0},                             // case-sensitive
        {"trust ", 1, 0},                            // untrimmed
        {" trust", 1, 0},      {"tru", 1, 0},        {"trusty", 1, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        wd_p2p_auth_methods_reset_for_tests();
        EXPECT_EQ(wd_p2p_auth_methods_parse(c.text), c.result);
        EXPECT_EQ(wd_p2p_auth_methods_mask(), c.mask);
    }
    EXPECT_EQ(wd_p2p_auth_methods_parse(nullptr), 3);
}

TEST_F(P2pAuthMethods, SslNeedsTrustedCertificates) {
    // Without a directory to verify against, no certificate can be trusted.
    wd_guc_assign_s(wd_gucs.ssl_trusted_certs_dir, nullptr);
    EXPECT_EQ(wd_p2p_auth_methods_parse("trust,ssl"), 2);
    EXPECT_EQ(wd_p2p_auth_methods_mask(), 2);
    wd_guc_assign_s(wd_gucs.ssl_trusted_certs_dir, "");
    EXPECT_EQ(wd_p2p_auth_methods_parse("ssl"), 2);
}

TEST_F(P2pAuthMethods, TokenNeedsASecretOnlyTheServerUserCanRead) {
    struct {
        const char *what;
        std::string content;
        mode_t mode;
        int result;
    } cases[] = {
        {"0600", "sixteen bytes ok\n", 0600, WD_P2P_TOKEN_LOADED},
        {"0400", "sixteen bytes ok", 0400, WD_P2P_TOKEN_LOADED},
        {"group may read", "sixteen bytes ok", 0640, WD_P2P_TOKEN_EXPOSED},
        {"others may read", "sixteen bytes ok", 0604, WD_P2P_TOKEN_EXPOSED},
        {"too short", "fifteen bytes!!\n\n", 0600, WD_P2P_TOKEN_BAD_LENGTH},
        {"empty", "", 0600, WD_P2P_TOKEN_BAD_LENGTH},
        {"too long", std::string(WD_P2P_TOKEN_MAX_LENGTH + 1, 'x'), 0600, WD_P2P_TOKEN_BAD_LENGTH},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        wd_captured_log log;
        std::string path = token_file(c.content, c.mode);
        EXPECT_EQ(wd_p2p_token_load(path.c_str()), c.result);
        EXPECT_EQ(wd_p2p_token_loaded(), c.result == WD_P2P_TOKEN_LOADED);
        // The secret itself never reaches the log.
        EXPECT_FALSE(log.contains("bytes ok"));
        system(("rm -rf " + path.substr(0, path.rfind('/'))).c_str());
    }
    std::string real = token_file("sixteen bytes ok");
    std::string dir = real.substr(0, real.rfind('/'));
    ASSERT_EQ(symlink(real.c_str(), (dir + "/link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    for (std::string other : {dir + "/link", dir + "/fifo", dir, dir + "/missing"}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(wd_p2p_token_load(other.c_str()), WD_P2P_TOKEN_UNREADABLE);
    }
    EXPECT_EQ(wd_p2p_token_load(""), WD_P2P_TOKEN_NO_FILE);
    EXPECT_EQ(wd_p2p_token_load(nullptr), WD_P2P_TOKEN_NO_FILE);
    system(("rm -rf " + dir).c_str());
    // Without a secret, naming token stops the start like ssl without
    // certificates; with wendrel.p2p_token_file it is read from there.
    EXPECT_EQ(wd_p2p_auth_methods_parse("token"), 2);
    std::string path = token_file("the cluster's own secret token");
    wd_guc_assign_s(wd_gucs.p2p_token_file, path.c_str());
    EXPECT_EQ(wd_p2p_auth_methods_parse("token"), 0);
    EXPECT_EQ(wd_p2p_auth_methods_mask(), WD_P2P_AUTH_TOKEN);
    wd_guc_assign_s(wd_gucs.p2p_token_file, nullptr);
    system(("rm -rf " + path.substr(0, path.rfind('/'))).c_str());
}

TEST_F(P2pAuthMethods, StartupTicketIsWorthSomethingOnlyForItsOwnConnection) {
    const wd_p2p_ticket_ends real = {2, 1, "127.0.0.2", 40001, "127.0.0.1", 5433};
    uint8_t ticket[WD_P2P_TOKEN_TICKET_SIZE];
    ASSERT_TRUE(wd_p2p_token_ticket(&real, ticket));
    EXPECT_TRUE(wd_p2p_token_ticket_valid(&real, ticket));
    struct {
        const char *what;
        wd_p2p_ticket_ends ends;
    } others[] = {
        {"another client node", {3, 1, "127.0.0.2", 40001, "127.0.0.1", 5433}},
        {"another server node", {2, 3, "127.0.0.2", 40001, "127.0.0.1", 5433}},
        {"another client port", {2, 1, "127.0.0.2", 40002, "127.0.0.1", 5433}},
        {"another client address", {2, 1, "127.0.0.3", 40001, "127.0.0.1", 5433}},
        {"another server address", {2, 1, "127.0.0.2", 40001, "127.0.0.4", 5433}},
        {"another server port", {2, 1, "127.0.0.2", 40001, "127.0.0.1", 5434}},
        {"ids and ports swapped", {1, 2, "127.0.0.2", 5433, "127.0.0.1", 40001}},
    };
    for (auto &o : others) {
        SCOPED_TRACE(o.what);
        EXPECT_FALSE(wd_p2p_token_ticket_valid(&o.ends, ticket));
    }
    uint8_t zeros[WD_P2P_TOKEN_TICKET_SIZE] = {};
    EXPECT_FALSE(wd_p2p_token_ticket_valid(&real, zeros));
    EXPECT_FALSE(wd_p2p_token_ticket_valid(&real, nullptr));
    // Another secret makes another ticket; no secret makes none and takes none.
    std::string path = token_file("another cluster's secret token");
    ASSERT_EQ(wd_p2p_token_load(path.c_str()), WD_P2P_TOKEN_LOADED);
    EXPECT_FALSE(wd_p2p_token_ticket_valid(&real, ticket));
    wd_p2p_token_forget();
    uint8_t none[WD_P2P_TOKEN_TICKET_SIZE];
    EXPECT_FALSE(wd_p2p_token_ticket(&real, none));
    EXPECT_FALSE(wd_p2p_token_ticket_valid(&real, ticket));
    system(("rm -rf " + path.substr(0, path.rfind('/'))).c_str());
}

TEST_F(P2pAuthMethods, ChoiceFollowsTableOrder) {
    struct {
        const char *server;
        uint16_t offered;
        uint32_t chosen;
    } cases[] = {
        {"token,ssl,trust", 14, 4},  // all on both ends: token
        {"token,ssl,trust", 10, 8},  // client offers trust and ssl: ssl
        {"trust,ssl,token", 14, 4},  // the order of the setting does not matter
        {"ssl", 2, 0},
        {"trust", 2, 2},
        {"trust", 0, 0},
        {"trust", 0xfff1, 0},  // unknown bits are ignored
        {"token,ssl,trust", 0xffff, 4},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.server);
        wd_p2p_auth_methods_reset_for_tests();
        ASSERT_EQ(wd_p2p_auth_methods_parse(c.server), 0);
        EXPECT_EQ(wd_p2p_auth_method_choose(c.offered), c.chosen);
    }
}

namespace {

std::string g_dir;

void shell(const std::string &command) {
    ASSERT_EQ(system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// A CA; "nodes" names both node addresses, "other" another host, both
// signed by the CA; "rogue" names the nodes but is self-signed.
void make_certificates() {
    char templ[] = "/tmp/wd_p2p_testXXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    g_dir = templ;
    const std::string d = g_dir;
    shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=wd-p2p-ca -keyout " + d +
          "/ca.key -out " + d + "/ca.crt");
    struct {
        const char *name;
        const char *san;
        const char *cn = nullptr;  // the name itself when unset
    } certs[] = {{"nodes", "IP:127.0.0.2,IP:127.0.0.3"},
                 {"other", "IP:127.0.0.9"},
                 // For node 2 under its host name (see named_target).
                 {"dns", "DNS:node2.cluster.test,IP:127.0.0.3"},
                 {"wildcard", "DNS:*.cluster.test,IP:127.0.0.3"},
                 {"cn_only", nullptr, "node2.cluster.test"}};
    for (auto &c : certs) {
        std::string w = d + "/" + c.name;
        std::ofstream(w + ".ext") << (c.san ? "subjectAltName=" + std::string(c.san) : "") << "\n";
        shell("openssl req -newkey rsa:2048 -nodes -subj /CN=" + std::string(c.cn ? c.cn : c.name) +
              " -keyout " + w + ".key -out " + w + ".csr");
        shell("openssl x509 -req -days 2 -in " + w + ".csr -CA " + d + "/ca.crt -CAkey " + d +
              "/ca.key -CAcreateserial -extfile " + w + ".ext -out " + w + ".crt");
        chmod((w + ".key").c_str(), 0600);
    }
    shell(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=rogue -addext "
        "subjectAltName=IP:127.0.0.2,IP:127.0.0.3 -keyout " +
        d + "/rogue.key -out " + d + "/rogue.crt");
    chmod((d + "/rogue.key").c_str(), 0600);
    shell("mkdir -p " + d + "/trusted && cp " + d + "/ca.crt " + d +
          "/trusted/ && openssl rehash " + d + "/trusted");
}

void tls_init_with(const char *name) {
    static std::string cert, key, trusted;
    cert = g_dir + "/" + name + ".crt";
    key = g_dir + "/" + name + ".key";
    trusted = g_dir + "/trusted";
    wd_ssl_settings s = {};
    s.verify_mode = 2;
    s.trusted_certs_dir = trusted.c_str();
    s.server_cert_file = cert.c_str();
    s.server_key_file = key.c_str();
    s.min_protocol = 3;
    s.dh_params_file = "";
    s.ecdh_curve = "prime256v1";
    s.ciphers = "HIGH:MEDIUM:+3DES:!aNULL";
    keel_tls_deinit();
    ASSERT_EQ(keel_tls_init(&s), 0);
}

wd_node_config node(uint32_t id, const char *address, const char *host_name = nullptr) {
    wd_node_config n = {};
    n.id = id;
    n.netid = wd_netid_getaddr(address);
    // A node configured by a host name that resolved to `address`.
    if (host_name)
        n.netid->host_name = wd_strdup(host_name);
    n.port = 4546;
    n.role = WD_NODE_ROLE_RO;
    return n;
}

// A socket from `source` to `destination`:`port`, as a node's client would
// open it from its own address.
wd_io *connect_from(const char *source, const char *destination, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in from = {}, to = {};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    inet_pton(AF_INET, destination, &to.sin_addr);
    to.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return nullptr;
    }
    wd_socket_set_nonblocking(fd, true);
    return wd_io_new_socket(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
}

using end_fn = std::function<bool(wd_p2p_auth_conn *)>;

struct outcome {
    bool client_ok = false;
    bool server_ok = false;
    bool client_tls = false;
    bool server_tls = false;
    bool ping = false;  // the client's bytes reached the server after success
};

// Runs one connection: the server end on its own thread at 127.0.0.2 (it
// takes the peer for node 3), the client end from `source`.
// The host name the client takes node 2 by (none: its address only).
const char *named_target = nullptr;
// The node id the client end proves itself as (node 3 is the one the server
// takes it for).
uint32_t client_own_id = 3;

outcome run_pair(const char *source, uint32_t version, end_fn client_end, end_fn server_end) {
    static std::atomic<uint16_t> port;
    static outcome result;
    static uint32_t static_version;
    static end_fn server_fn, client_fn;
    static const char *client_source;
    port = 0;
    result = outcome();
    static_version = version;
    server_fn = std::move(server_end);
    client_fn = std::move(client_end);
    client_source = source;
    wd_thread *server = wd_test_thread_start(
        [] {
            wd_io *listener = wd_coroutine_listen("127.0.0.2", 0, 4);
            ASSERT_NE(listener, nullptr);
            struct sockaddr_in in;
            socklen_t length = sizeof in;
            getsockname(listener->descriptor, reinterpret_cast<sockaddr *>(&in), &length);
            port = ntohs(in.sin_port);
            wd_io *io = wd_coroutine_accept(listener);
            wd_io_free(listener);
            ASSERT_NE(io, nullptr);
            char peer[128];
            wd_sockaddr_to_text(peer, sizeof peer,
                                reinterpret_cast<sockaddr *>(&io->peer_address->address), false);
            wd_node_config claimed = node(3, "127.0.0.3");
            wd_p2p_auth_conn conn = {"[node-3-srv]",
                                     io,
                                     wd_coroutine_stream_new(io),
                                     static_version,
                                     &claimed,
                                     peer,
                                     2,
                                     0};
            result.server_ok = server_fn(&conn);
            result.server_tls = conn.stream && wd_is(conn.stream, wd_ssl_stream);
            if (result.server_ok) {
                char ping[4];
                size_t count = 0;
                result.ping = conn.stream->read(ping, 4, 4, nullptr, &count) == WD_OBJECT_OK &&
                              std::string(ping, 4) == "ping";
            }
            if (conn.stream)
                wd_delete(conn.stream);
            if (conn.socket)
                wd_io_free(conn.socket);
            wd_node_config_deinit(&claimed);
        },
        "srv");
    EXPECT_NE(server, nullptr);
    for (int waited = 0; port == 0 && waited < 10000; ++waited)
        usleep(1000);
    wd_test_run(
        [] {
            wd_io *io = connect_from(client_source, "127.0.0.2", port);
            ASSERT_NE(io, nullptr);
            wd_node_config target = node(2, "127.0.0.2", named_target);
            wd_p2p_auth_conn conn = {"[node-2-cli]", io,      wd_coroutine_stream_new(io),
                                     static_version, &target, nullptr,
                                     client_own_id,  0};
            result.client_ok = client_fn(&conn);
            result.client_tls = conn.stream && wd_is(conn.stream, wd_ssl_stream);
            if (result.client_ok) {
                EXPECT_EQ(conn.stream->write("ping", 4), WD_OBJECT_OK);
            }
            if (conn.stream)
                wd_delete(conn.stream);
            if (conn.socket)
                wd_io_free(conn.socket);
            wd_node_config_deinit(&target);
        },
        "cli");
    EXPECT_EQ(wd_thread_join(server), 0);
    return result;
}

bool client_auth(wd_p2p_auth_conn *c) { return wd_p2p_auth_client_authenticate(c); }
bool server_auth(wd_p2p_auth_conn *c) { return wd_p2p_auth_server_authenticate(c); }

// A client that offers the given mask and reports whether an answer came.
end_fn raw_client(uint16_t mask, uint32_t *answer) {
    return [mask, answer](wd_p2p_auth_conn *c) {
        uint8_t bytes[2] = {uint8_t(mask), uint8_t(mask >> 8)};
        size_t count = 0;
        return c->stream->write(bytes, 2) == WD_OBJECT_OK &&
               c->stream->read(answer, 4, 4, nullptr, &count) == WD_OBJECT_OK;
    };
}

class P2pAuth : public ::testing::Test {
protected:
    static void SetUpTestSuite() { make_certificates(); }
    static void TearDownTestSuite() {
        keel_tls_deinit();
        system(("rm -rf " + g_dir).c_str());
    }
    void SetUp() override {
        wd_guc_reset_for_tests();
        wd_guc_define_all([](wd_guc *) {});
        // The mirror keeps the pointer it is given before the pooler starts.
        static std::string trusted;
        trusted = g_dir + "/trusted";
        wd_guc_assign_s(wd_gucs.ssl_trusted_certs_dir, trusted.c_str());
        wd_p2p_auth_methods_reset_for_tests();
        load_cluster_token();
        tls_init_with("nodes");
    }
    void TearDown() override {
        wd_p2p_auth_methods_reset_for_tests();
        wd_p2p_token_forget();
        wd_guc_reset_for_tests();
    }
};

}  // namespace

TEST_F(P2pAuth, EachMethodBetweenTwoNodes) {
    struct {
        const char *methods;
        bool p2p_ssl;
        const char *used;
        bool tls;
    } cases[] = {
        {"trust", false, "using trust authentication", false},
        {"token,trust", false, "using token authentication", false},
        {"ssl", false, "using SSL authentication", true},
        {"trust", true, "using trust authentication", true},    // encrypted, unverified
        {"ssl,trust", true, "using SSL authentication", true},  // one verified layer only
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.methods) + (c.p2p_ssl ? " +p2p_ssl" : ""));
        wd_p2p_auth_methods_reset_for_tests();
        ASSERT_EQ(wd_p2p_auth_methods_parse(c.methods), 0);
        wd_guc_assign_b(wd_gucs.p2p_ssl_enabled, c.p2p_ssl);
        wd_captured_log log;
        outcome o = run_pair("127.0.0.3", 3, client_auth, server_auth);
        EXPECT_TRUE(o.client_ok);
        EXPECT_TRUE(o.server_ok);
        EXPECT_TRUE(o.ping);
        EXPECT_EQ(o.client_tls, c.tls);
        EXPECT_EQ(o.server_tls, c.tls);
        EXPECT_TRUE(log.contains(std::string("[node-3-srv]: [auth]: ") + c.used));
        EXPECT_TRUE(log.contains(std::string("[node-2-cli]: [auth]: ") + c.used));
        EXPECT_TRUE(log.contains("[node-3-srv]: [auth]: authentication success"));
        EXPECT_EQ(log.contains("openned SSL connection"),
                  c.p2p_ssl && c.tls && std::string(c.used).find("SSL") == std::string::npos);
    }
}

// The token is proved, never sent: a peer that does not hold it, one that
// sends it in clear, or one that proves it for another pair of nodes gets
// nowhere, on either side.
TEST_F(P2pAuth, TokenIsProvedByChallengeAndResponse) {
    ASSERT_EQ(wd_p2p_auth_methods_parse("token"), 0);
    const std::string secret = "the cluster's own secret token";
    // A client that offers token, sends a nonce and answers the challenge
    // with `proof` (32 bytes); reports whether the server answered.
    auto guessing_client = [](std::string proof) -> end_fn {
        return [proof](wd_p2p_auth_conn *c) mutable {
            uint8_t mask[2] = {WD_P2P_AUTH_TOKEN, 0}, choice[4], nonce[32] = {1}, answer[32];
            size_t count = 0;
            proof.resize(32, '\0');
            return c->stream->write(mask, 2) == WD_OBJECT_OK &&
                   c->stream->read(choice, 4, 4, nullptr, &count) == WD_OBJECT_OK &&
                   c->stream->write(nonce, 32) == WD_OBJECT_OK &&
                   c->stream->read(nonce, 32, 32, nullptr, &count) == WD_OBJECT_OK &&
                   c->stream->write(proof.data(), 32) == WD_OBJECT_OK &&
                   c->stream->read(answer, 32, 32, nullptr, &count) == WD_OBJECT_OK;
        };
    };
    for (std::string proof : {std::string(32, '\0'), secret}) {
        wd_captured_log log;
        outcome o = run_pair("127.0.0.3", 3, guessing_client(proof), server_auth);
        EXPECT_FALSE(o.server_ok);
        EXPECT_FALSE(o.client_ok);  // no proof of the server came back
        EXPECT_TRUE(
            log.contains("[node-3-srv]: [auth: token]: the client did not prove the token"));
    }
    // A server that does not hold the token: it sends a nonce and a guess.
    end_fn guessing_server = [](wd_p2p_auth_conn *c) {
        uint8_t mask[2], token[4] = {WD_P2P_AUTH_TOKEN, 0, 0, 0}, nonce[32] = {2}, proof[32];
        size_t count = 0;
        return c->stream->read(mask, 2, 2, nullptr, &count) == WD_OBJECT_OK &&
               c->stream->write(token, 4) == WD_OBJECT_OK &&
               c->stream->read(nonce, 32, 32, nullptr, &count) == WD_OBJECT_OK &&
               c->stream->write(nonce, 32) == WD_OBJECT_OK &&
               c->stream->read(proof, 32, 32, nullptr, &count) == WD_OBJECT_OK &&
               c->stream->write(proof, 32) == WD_OBJECT_OK && false;  // its own proof back
    };
    wd_captured_log log;
    outcome o = run_pair("127.0.0.3", 3, client_auth, guessing_server);
    EXPECT_FALSE(o.client_ok);
    EXPECT_TRUE(log.contains("[node-2-cli]: [auth: token]: the server did not prove the token"));
    // A real holder of the token proving it as node 4 to a server that
    // takes the connection for node 3's.
    client_own_id = 4;
    o = run_pair("127.0.0.3", 3, client_auth, server_auth);
    client_own_id = 3;
    EXPECT_FALSE(o.server_ok);
    EXPECT_FALSE(o.client_ok);
    // And the real thing, with and without encryption.
    for (bool p2p_ssl : {false, true}) {
        wd_guc_assign_b(wd_gucs.p2p_ssl_enabled, p2p_ssl);
        o = run_pair("127.0.0.3", 3, client_auth, server_auth);
        EXPECT_TRUE(o.client_ok && o.server_ok && o.ping) << p2p_ssl;
    }
}

// Under wendrel.p2p_ssl_enabled a relay could pass the token exchange of
// another TLS channel through and keep the link: the proof is bound to the
// channel it is made on, so one made for another channel is refused.
TEST_F(P2pAuth, TokenProofMadeForAnotherTlsChannelIsRefused) {
    ASSERT_EQ(wd_p2p_auth_methods_parse("token"), 0);
    wd_guc_assign_b(wd_gucs.p2p_ssl_enabled, true);
    // A client that knows the token and sets up the TLS layer, then proves
    // the token as it would on another channel: one without TLS (no
    // binding), or the relay's other TLS channel (its keying material).
    static const uint8_t *binding;
    end_fn relayed_proof = [](wd_p2p_auth_conn *c) {
        uint8_t mask[2] = {WD_P2P_AUTH_TOKEN, 0}, choice[4];
        size_t count = 0;
        if (c->stream->write(mask, 2) != WD_OBJECT_OK ||
            c->stream->read(choice, 4, 4, nullptr, &count) != WD_OBJECT_OK)
            return false;
        wd_ssl_stream *tls = wd_ssl_stream_new(c->stream, 0);
        if (!tls)
            return false;
        c->stream = tls;
        if (wd_ssl_stream_authenticate_as_client(tls) != WD_OBJECT_OK)
            return false;
        return wd_p2p_token_client_step(c->log_tag, c->stream, 3, 2, binding);
    };
    const uint8_t other_channel[WD_P2P_TOKEN_BINDING_SIZE] = {7, 7, 7};
    for (const uint8_t *made_for : {static_cast<const uint8_t *>(nullptr), other_channel}) {
        binding = made_for;
        wd_captured_log log;
        outcome o = run_pair("127.0.0.3", 3, relayed_proof, server_auth);
        EXPECT_FALSE(o.server_ok);
        EXPECT_FALSE(o.client_ok);
        EXPECT_TRUE(
            log.contains("[node-3-srv]: [auth: token]: the client did not prove the token"));
    }
}

TEST_F(P2pAuth, StrangerAddressIsRefusedWithoutCertificate) {
    // A peer claiming node 3 from an address that is not node 3's.
    for (const char *methods : {"trust", "token"}) {
        SCOPED_TRACE(methods);
        wd_p2p_auth_methods_reset_for_tests();
        ASSERT_EQ(wd_p2p_auth_methods_parse(methods), 0);
        wd_captured_log log;
        outcome o = run_pair("127.0.0.4", 3, client_auth, server_auth);
        EXPECT_FALSE(o.server_ok);
        EXPECT_FALSE(o.ping);
        EXPECT_TRUE(log.contains("peer address '127.0.0.4' is not an address of node 3"));
        EXPECT_TRUE(log.contains("[node-3-srv]: [auth]: authentication failed"));
    }
    for (uint32_t version : {1u, 2u}) {
        wd_p2p_auth_methods_reset_for_tests();
        ASSERT_EQ(wd_p2p_auth_methods_parse("trust"), 0);
        wd_captured_log log;
        outcome o = run_pair("127.0.0.4", version, client_auth, server_auth);
        EXPECT_FALSE(o.server_ok) << version;
        EXPECT_TRUE(log.contains("protocol v1/v2 refused: peer address '127.0.0.4'"));
        // From the node's own address the old versions still count as trusted.
        o = run_pair("127.0.0.3", version, client_auth, server_auth);
        EXPECT_TRUE(o.server_ok && o.client_ok && o.ping) << version;
    }
}

TEST_F(P2pAuth, CertificatesThatDoNotNameTheNodeAreRefused) {
    ASSERT_EQ(wd_p2p_auth_methods_parse("ssl"), 0);
    for (const char *cert : {"other", "rogue"}) {
        SCOPED_TRACE(cert);
        tls_init_with(cert);
        wd_captured_log log;
        outcome o = run_pair("127.0.0.3", 3, client_auth, server_auth);
        EXPECT_FALSE(o.server_ok);
        EXPECT_FALSE(o.client_ok);
        EXPECT_FALSE(o.ping);
        EXPECT_TRUE(log.contains("[auth: SSL]: SSL authentication failed"));
        if (std::string(cert) == "other") {
            EXPECT_TRUE(
                log.contains("[node-3-srv]: [auth: SSL]: peer certificate does not name node 3") ||
                log.contains("[node-2-cli]: [auth: SSL]: peer certificate does not name node 2"));
        }
    }
}

TEST_F(P2pAuth, ANodeByHostNameIsNamedOnlyByItsOwnSubjectAltName) {
    // A wildcard names every host of a domain and a bare common name may be
    // a user's name from the same authority: neither names one node.
    ASSERT_EQ(wd_p2p_auth_methods_parse("ssl"), 0);
    named_target = "node2.cluster.test";
    struct {
        const char *cert;
        bool accepted;
    } cases[] = {{"dns", true}, {"wildcard", false}, {"cn_only", false}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.cert);
        tls_init_with(c.cert);
        wd_captured_log log;
        outcome o = run_pair("127.0.0.3", 3, client_auth, server_auth);
        EXPECT_EQ(o.client_ok, c.accepted);
        EXPECT_EQ(log.contains("[node-2-cli]: [auth: SSL]: peer certificate does not name node 2"),
                  !c.accepted);
    }
    named_target = nullptr;
}

TEST_F(P2pAuth, NoCommonMethodGetsNoAnswer) {
    ASSERT_EQ(wd_p2p_auth_methods_parse("ssl"), 0);
    wd_captured_log log;
    uint32_t answer = 0;
    outcome o = run_pair("127.0.0.3", 3, raw_client(WD_P2P_AUTH_TRUST, &answer), server_auth);
    EXPECT_FALSE(o.server_ok);
    EXPECT_FALSE(o.client_ok);  // the connection closed before an answer
    EXPECT_TRUE(log.contains("[node-3-srv]: [auth]: all clients auth methods is not supported"));
}

TEST_F(P2pAuth, ClientRefusesAMethodItDidNotOffer) {
    // A server that answers trust to a client that asked for ssl only.
    ASSERT_EQ(wd_p2p_auth_methods_parse("ssl"), 0);
    wd_captured_log log;
    end_fn downgrading_server = [](wd_p2p_auth_conn *c) {
        uint8_t mask[2];
        size_t count = 0;
        uint8_t trust[4] = {2, 0, 0, 0};
        return c->stream->read(mask, 2, 2, nullptr, &count) == WD_OBJECT_OK &&
               c->stream->write(trust, 4) == WD_OBJECT_OK && false;
    };
    outcome o = run_pair("127.0.0.3", 3, client_auth, downgrading_server);
    EXPECT_FALSE(o.client_ok);
    EXPECT_TRUE(
        log.contains("[node-2-cli]: [auth]: server chose a method that was not offered (2)"));
}

TEST_F(P2pAuth, OldVersionsNeedTrustWithoutEncryptionOnBothEnds) {
    // An old version exchanges nothing, so taking it is taking trust: a
    // server (or whoever answers at its address) that answers version 1 or
    // 2 must not talk an ssl-only client out of its certificate check.
    ASSERT_EQ(wd_p2p_auth_methods_parse("ssl"), 0);
    for (uint32_t version : {1u, 2u}) {
        wd_captured_log log;
        outcome o = run_pair("127.0.0.3", version, client_auth, server_auth);
        EXPECT_FALSE(o.client_ok) << version;
        EXPECT_FALSE(o.server_ok) << version;
        EXPECT_FALSE(log.contains("authentication success (trusted)")) << version;
        EXPECT_TRUE(
            log.contains("[node-2-cli]: [auth v1/v2]: client does not support trust auth method"));
        EXPECT_TRUE(
            log.contains("[node-3-srv]: [auth v1/v2]: server does not support trust auth method"));
    }
    // Nor may an old version take the encryption wendrel.p2p_ssl_enabled
    // asks for: the old versions have none.
    wd_p2p_auth_methods_reset_for_tests();
    ASSERT_EQ(wd_p2p_auth_methods_parse("trust"), 0);
    wd_guc_assign_b(wd_gucs.p2p_ssl_enabled, true);
    wd_captured_log log;
    outcome o = run_pair("127.0.0.3", 2, client_auth, server_auth);
    EXPECT_FALSE(o.client_ok);
    EXPECT_FALSE(o.server_ok);
    EXPECT_TRUE(log.contains("[node-2-cli]: [auth v1/v2]: refused, wendrel.p2p_ssl_enabled"));
    EXPECT_TRUE(log.contains("[node-3-srv]: [auth v1/v2]: refused, wendrel.p2p_ssl_enabled"));
}

TEST_F(P2pAuth, StepsOfUnknownMethods) {
    wd_captured_log log;
    wd_node_config n = node(2, "127.0.0.2");
    wd_memory_stream untouched("");
    wd_p2p_auth_conn conn = {"[node-2-cli]", nullptr, &untouched, 3, &n, nullptr, 3, 0};
    EXPECT_FALSE(wd_p2p_auth_client_step(&conn, 0));
    EXPECT_FALSE(wd_p2p_auth_client_step(&conn, 6));
    EXPECT_FALSE(wd_p2p_auth_server_step(&conn, 1));
    EXPECT_TRUE(log.contains("[node-2-cli]: [auth]: not found supported auth method"));
    EXPECT_TRUE(log.contains("[node-2-cli]: [auth]: unknown authentication method selected"));
    EXPECT_EQ(untouched.consumed(), 0u);
    EXPECT_EQ(untouched.output(), "");
    wd_node_config_deinit(&n);
}
