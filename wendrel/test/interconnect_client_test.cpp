// The interconnect client against a hand-made server on loopback node
// addresses: it connects from its own node address, gives up on a server
// that goes silent during authentication, and never connects to its own
// node.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "cluster/wd_cluster_config.hpp"
#include "guc/wd_guc.hpp"
#include "interconnect/wd_conn_deadline.hpp"
#include "interconnect/wd_interconnector.hpp"
#include "interconnect/wd_p2p_auth_methods.hpp"
#include "interconnect/wd_wendrel_client.hpp"
#include "netid/wd_netid.hpp"
#include "wd_test_support.hpp"

namespace {

constexpr const char *k_server_address = "127.0.0.2";  // the remote node
constexpr const char *k_own_address = "127.0.0.3";     // this node

bool read_all(int fd, void *buffer, size_t n) {
    auto *p = static_cast<char *>(buffer);
    while (n > 0) {
        ssize_t got = recv(fd, p, n, 0);
        if (got <= 0)
            return false;
        p += got;
        n -= (size_t)got;
    }
    return true;
}

// A server that accepts one connection, answers the start-up message with
// version 3 and its port, reads the client's method mask and then says
// nothing more; it notes where the client came from and how long the client
// waited before it hung up.
struct silent_server {
    int listener = -1;
    uint16_t port = 0;
    std::string peer;
    std::atomic<bool> got_mask{false};
    std::atomic<double> waited{-1};
    std::thread thread;

    void start(const char *address) {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in in = {};
        in.sin_family = AF_INET;
        inet_pton(AF_INET, address, &in.sin_addr);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&in), sizeof in), 0);
        ASSERT_EQ(listen(listener, 8), 0);
        socklen_t length = sizeof in;
        getsockname(listener, reinterpret_cast<sockaddr *>(&in), &length);
        port = ntohs(in.sin_port);
        thread = std::thread([this] { serve(); });
    }

    void serve() {
        sockaddr_in from = {};
        socklen_t length = sizeof from;
        int fd = accept(listener, reinterpret_cast<sockaddr *>(&from), &length);
        if (fd < 0)
            return;
        char text[64];
        peer = inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        timeval limit = {60, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        uint32_t total = 0;
        std::string body;
        if (read_all(fd, &total, 4) && total < 1024) {
            body.resize(total);
            read_all(fd, body.data(), total);
            uint8_t answer[18] = {14,
                                  0,
                                  0,
                                  0,
                                  1,
                                  0,
                                  0,
                                  0,
                                  10,
                                  0,
                                  0,
                                  0,
                                  3,
                                  0,
                                  0,
                                  0,
                                  uint8_t(port & 0xff),
                                  uint8_t(port >> 8)};
            send(fd, answer, sizeof answer, MSG_NOSIGNAL);
            uint8_t mask[2];
            if (read_all(fd, mask, 2)) {
                got_mask = true;
                auto begin = std::chrono::steady_clock::now();
                char byte;
                recv(fd, &byte, 1, 0);  // returns when the client hangs up
                waited =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
            }
        }
        close(fd);
    }

    void stop() {
        shutdown(listener, SHUT_RDWR);
        if (thread.joinable())
            thread.join();
        close(listener);
    }
};

wd_cluster_config *config_of(uint16_t remote_port, const char *remote_address, uint16_t own_port) {
    wd_cluster_config *config = wd_cluster_config_create(2);
    const char *addresses[] = {remote_address, k_own_address};
    uint16_t ports[] = {remote_port, own_port};
    for (uint32_t i = 0; i < 2; ++i) {
        config->nodes[i].id = i + 1;
        config->nodes[i].netid = wd_netid_getaddr(addresses[i]);
        config->nodes[i].port = ports[i];
        config->nodes[i].role = i == 0 ? WD_NODE_ROLE_RW : WD_NODE_ROLE_RO;
        config->nodes[i].is_me = i == 1;
    }
    wd_cluster_config_fill_derived(config);
    return config;
}

class InterconnectClient : public ::testing::Test {
protected:
    void SetUp() override {
        wd_guc_reset_for_tests();
        wd_guc_define_all([](wd_guc *) {});
        wd_p2p_auth_methods_reset_for_tests();
        ASSERT_EQ(wd_p2p_auth_methods_parse("trust"), 0);
        ASSERT_TRUE(wd_wendrel_interconnector_init());
        wd_conn_deadline_set_seconds(1.0);
        wd_wendrel_client_set_retry_seconds(0.2);
    }
    void TearDown() override {
        wd_conn_deadline_set_seconds(30.0);
        wd_wendrel_client_set_retry_seconds(5.0);
        wd_wendrel_interconnector_deinit();
        wd_p2p_auth_methods_reset_for_tests();
        wd_guc_reset_for_tests();
    }

    // Runs a client for node 1 on an interconnector-like thread until
    // `until` holds (or 20 seconds pass), then destroys it.
    bool run_client(const std::function<bool()> &until) {
        bool held = false;
        wd_test_run([&] {
            wd_wendrel_interconnector_mark_thread();
            const wd_cluster_config *config = wd_wendrel_interconnector_get()->configuration;
            wd_wendrel_client *client = wd_wendrel_client_create(0, &config->nodes[0]);
            ASSERT_NE(client, nullptr);
            held = wd_test_yield_until(until, 20.0);
            wd_wendrel_client_destroy(client);
        });
        return held;
    }
};

}  // namespace

TEST_F(InterconnectClient, ConnectsFromItsOwnNodeAddressAndBoundsTheAuthenticationRead) {
    silent_server server;
    server.start(k_server_address);
    wd_wendrel_interconnector_install_config(config_of(server.port, k_server_address, 4546));
    wd_captured_log log;
    // The client's deadline starts after the client is made, so the time
    // from then until it gives up is at least the deadline; the server's own
    // wait starts later still and bounds only how long the client went on.
    auto made = std::chrono::steady_clock::now();
    double gave_up_after = 0;
    bool gave_up = run_client([&] {
        if (!log.contains("[node-1-cli]: [auth]: receive server authentiocation method failed"))
            return false;
        gave_up_after =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - made).count();
        return true;
    });
    server.stop();
    EXPECT_TRUE(gave_up) << "the client still waits for a silent server";
    EXPECT_EQ(server.peer, k_own_address);
    EXPECT_TRUE(server.got_mask.load());
    // Given up after the deadline (1 s), not before it and not much later.
    EXPECT_GE(gave_up_after, 1.0);
    EXPECT_LT(server.waited.load(), 15.0);
}

TEST_F(InterconnectClient, NeverConnectsToItsOwnNode) {
    // Node 1 is listed with this node's own address and port.
    silent_server server;
    server.start(k_own_address);
    wd_wendrel_interconnector_install_config(config_of(server.port, k_own_address, server.port));
    wd_captured_log log;
    EXPECT_TRUE(run_client([&] {
        return log.contains(
            "[node-1-cli] failed to connect: node 1 has the address and port of "
            "this node");
    }));
    EXPECT_FALSE(log.contains("connection established"));
    server.stop();
    EXPECT_TRUE(server.peer.empty());
}
