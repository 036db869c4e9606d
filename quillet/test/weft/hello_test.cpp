// The hello between routers: its 80 bytes, the primary-link rule both ends
// must agree on, the proof of the cluster's secret in a received hello and
// the refusal of a hello taken before.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "weft/link/hello.hpp"

namespace quillet {
namespace {

constexpr const char *kUuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

uint32_t ip(const char *text) {
    uint32_t v;
    inet_pton(AF_INET, text, &v);
    return v;
}

constexpr int64_t kStamp = 1'800'000'000'000'000LL;
constexpr uint64_t kNonce = 0x0102030405060708ULL;
constexpr const char *kExpectedMac = "9e16f760089ad155aa27049af6a83b075efe2e72";

MpHello hello(const char *uuid = kUuid, uint64_t answered = 0, int64_t stamp = kStamp,
              uint64_t nonce = kNonce) {
    MpHello h;
    weft_hello_build(&h, ip("10.1.2.3"), 8000, ip("10.1.2.4"), 8001, 0x1122334455667788ULL, stamp,
                     nonce, answered, uuid);
    return h;
}

TEST(WeftHello, Layout) {
    MpHello h = hello();
    const auto *b = reinterpret_cast<const unsigned char *>(&h);
    uint32_t u32;
    uint16_t u16;
    memcpy(&u32, b, 4);
    EXPECT_EQ(u32, 0xBADC0DEDu);
    memcpy(&u32, b + 4, 4);
    EXPECT_EQ(u32, 80u);
    memcpy(&u16, b + 10, 2);
    EXPECT_EQ(u16, 0x0020);
    for (int i : {8, 9, 12, 13, 14, 15, 16, 17, 18, 19})
        EXPECT_EQ(b[i], 0) << "byte " << i;
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(b + 20), 4), "\x0a\x01\x02\x03");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(b + 24), 4), "\x0a\x01\x02\x04");
    memcpy(&u16, b + 28, 2);
    EXPECT_EQ(u16, 8000);
    memcpy(&u16, b + 30, 2);
    EXPECT_EQ(u16, 8001);
    uint64_t token;
    memcpy(&token, b + 32, 8);
    EXPECT_EQ(token, 0x1122334455667788ULL);
    memcpy(&u32, b + 40, 4);
    EXPECT_EQ(u32, 17000501u);
    int64_t stamp;
    memcpy(&stamp, b + 44, 8);
    EXPECT_EQ(stamp, kStamp);
    uint64_t nonce;
    memcpy(&nonce, b + 52, 8);
    EXPECT_EQ(nonce, kNonce);
    // The secret itself is nowhere in the hello.
    std::string bytes(reinterpret_cast<const char *>(b), sizeof(h));
    EXPECT_EQ(bytes.find("0f1e2d3c"), std::string::npos);
    EXPECT_EQ(bytes.find("4b5a"), std::string::npos);
}

// The proof is HMAC-SHA-256 keyed with the identity over bytes 0-59 and the
// answered nonce: the known answer was computed with python3's hmac module
// for these exact bytes.
TEST(WeftHello, ProofIsHmacOverTheHello) {
    MpHello h = hello();
    const auto *b = reinterpret_cast<const unsigned char *>(&h);
    std::string mac;
    for (size_t i = 60; i < 80; i++) {
        char two[3];
        snprintf(two, sizeof(two), "%02x", b[i]);
        mac += two;
    }
    EXPECT_EQ(mac, kExpectedMac);
}

struct PrimaryCase {
    const char *name;
    const char *own_ip;
    uint16_t own_port;
    const char *remote_ip;
    uint16_t remote_port;
    bool own_outgoing_is_primary;
};

class WeftPrimaryLink : public ::testing::TestWithParam<PrimaryCase> {};

// Whatever the pair, exactly one of the two crossing links is primary, and
// both ends name the same one.
TEST_P(WeftPrimaryLink, BothEndsAgree) {
    const PrimaryCase &c = GetParam();
    uint32_t a = ip(c.own_ip), b = ip(c.remote_ip);
    bool a_out = weft_is_primary_link(a, c.own_port, b, c.remote_port, true);
    bool a_in = weft_is_primary_link(a, c.own_port, b, c.remote_port, false);
    bool b_out = weft_is_primary_link(b, c.remote_port, a, c.own_port, true);
    bool b_in = weft_is_primary_link(b, c.remote_port, a, c.own_port, false);
    EXPECT_EQ(a_out, c.own_outgoing_is_primary);
    EXPECT_NE(a_out, a_in);
    // A's outgoing link is B's incoming one.
    EXPECT_EQ(a_out, b_in);
    EXPECT_EQ(a_in, b_out);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, WeftPrimaryLink,
    ::testing::Values(
        PrimaryCase{"smaller_address_dials", "10.0.0.1", 9000, "10.0.0.2", 8000, true},
        PrimaryCase{"larger_address_waits", "10.0.0.2", 8000, "10.0.0.1", 9000, false},
        // First octet decides before the last: 9.255.255.255 < 10.0.0.0.
        PrimaryCase{"octets_in_order", "9.255.255.255", 8000, "10.0.0.0", 8000, true},
        // Same address: the port's low byte first, so 1279 (FF 04) is larger
        // than 1280 (00 05).
        PrimaryCase{"port_low_byte_first", "127.0.0.1", 1279, "127.0.0.1", 1280, false},
        PrimaryCase{"port_low_byte_first_reverse", "127.0.0.1", 1280, "127.0.0.1", 1279, true}),
    [](const ::testing::TestParamInfo<PrimaryCase> &info) { return std::string(info.param.name); });

TEST(WeftPrimaryLink, OwnAddressIsPrimaryIncoming) {
    // A node dialling itself: the key compares equal, the incoming end wins.
    uint32_t a = ip("127.0.0.1");
    EXPECT_FALSE(weft_is_primary_link(a, 8000, a, 8000, true));
    EXPECT_TRUE(weft_is_primary_link(a, 8000, a, 8000, false));
}

struct IdentityCase {
    const char *name;
    uint32_t version;
    const char *peer_uuid;
    const char *local_uuid;
    HelloIdentity expected;
};

class WeftHelloIdentity : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(WeftHelloIdentity, Checks) {
    const IdentityCase &c = GetParam();
    MpHello h = hello(c.peer_uuid);
    h.version = c.version;
    EXPECT_EQ(weft_hello_check_identity(h, c.local_uuid, 0), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WeftHelloIdentity,
    ::testing::Values(
        IdentityCase{"same_cluster", 17000501, kUuid, kUuid, HelloIdentity::Ok},
        IdentityCase{"other_version", 17000500, kUuid, kUuid, HelloIdentity::BadVersion},
        IdentityCase{"version_before_uuid", 1, "ffffffff-ffff-ffff-ffff-ffffffffffff", kUuid,
                     HelloIdentity::BadVersion},
        IdentityCase{"local_uuid_35", 17000501, kUuid, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f",
                     HelloIdentity::BadLocalUuid},
        IdentityCase{"local_uuid_empty", 17000501, kUuid, "", HelloIdentity::BadLocalUuid},
        IdentityCase{"last_byte_differs", 17000501, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f1", kUuid,
                     HelloIdentity::ClusterMismatch},
        IdentityCase{"first_byte_differs", 17000501, "1f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", kUuid,
                     HelloIdentity::ClusterMismatch},
        IdentityCase{"case_differs", 17000501, "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", kUuid,
                     HelloIdentity::ClusterMismatch}),
    [](const ::testing::TestParamInfo<IdentityCase> &info) {
        return std::string(info.param.name);
    });

TEST(WeftHelloIdentity, NullLocalUuidIsRefused) {
    EXPECT_EQ(weft_hello_check_identity(hello(), nullptr, 0), HelloIdentity::BadLocalUuid);
}

// Every byte the proof covers is bound: a stranger who changes the claimed
// port, the target or the time of a recorded hello has no valid proof.
TEST(WeftHelloIdentity, EveryCoveredByteIsBound) {
    for (size_t i = 0; i < 60; i++) {
        if (i >= 40 && i < 44)
            continue;  // the version is refused as such before the proof
        MpHello h = hello();
        reinterpret_cast<unsigned char *>(&h)[i] ^= 0x01;
        EXPECT_EQ(weft_hello_check_identity(h, kUuid, 0), HelloIdentity::ClusterMismatch)
            << "byte " << i;
    }
}

// A reply proves it answers this very request: the same reply checked
// against another request's nonce, or as a request, is refused.
TEST(WeftHelloIdentity, ReplyIsBoundToTheRequestNonce) {
    MpHello reply = hello(kUuid, 0xAABBCCDDEEFF0011ULL);
    EXPECT_EQ(weft_hello_check_identity(reply, kUuid, 0xAABBCCDDEEFF0011ULL), HelloIdentity::Ok);
    EXPECT_EQ(weft_hello_check_identity(reply, kUuid, 0xAABBCCDDEEFF0012ULL),
              HelloIdentity::ClusterMismatch);
    EXPECT_EQ(weft_hello_check_identity(reply, kUuid, 0), HelloIdentity::ClusterMismatch);
}

struct FreshCase {
    const char *name;
    int64_t stamp_offset_us;  // from now
    HelloFreshness expected;
};

class WeftHelloFresh : public ::testing::TestWithParam<FreshCase> {};

TEST_P(WeftHelloFresh, Window) {
    const FreshCase &c = GetParam();
    auto *seen = new WeftHelloSeen{};
    EXPECT_EQ(weft_hello_admit(seen, hello(kUuid, 0, kStamp + c.stamp_offset_us), kStamp),
              c.expected);
    delete seen;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WeftHelloFresh,
    // A clock that lags or leads by less than the window is taken, however
    // recently this router started.
    ::testing::Values(FreshCase{"now", 0, HelloFreshness::Fresh},
                      FreshCase{"edge_of_window", -WEFT_HELLO_WINDOW_US, HelloFreshness::Fresh},
                      FreshCase{"lagging_59_s", -59000000, HelloFreshness::Fresh},
                      FreshCase{"leading_59_s", 59000000, HelloFreshness::Fresh},
                      FreshCase{"too_old", -WEFT_HELLO_WINDOW_US - 1, HelloFreshness::OutOfWindow},
                      FreshCase{"from_the_future", WEFT_HELLO_WINDOW_US + 1,
                                HelloFreshness::OutOfWindow}),
    [](const ::testing::TestParamInfo<FreshCase> &info) { return std::string(info.param.name); });

TEST(WeftHelloFresh, ReplayRefusedUntilItLeavesTheWindow) {
    auto *seen = new WeftHelloSeen{};
    EXPECT_EQ(weft_hello_admit(seen, hello(), kStamp), HelloFreshness::Fresh);
    EXPECT_EQ(weft_hello_admit(seen, hello(), kStamp + 5), HelloFreshness::Replayed);
    // Another nonce is another request.
    EXPECT_EQ(weft_hello_admit(seen, hello(kUuid, 0, kStamp, kNonce + 1), kStamp + 5),
              HelloFreshness::Fresh);
    // Once out of the window the time refuses it; the list forgets it.
    EXPECT_EQ(weft_hello_admit(seen, hello(), kStamp + WEFT_HELLO_WINDOW_US + 1),
              HelloFreshness::OutOfWindow);
    EXPECT_EQ(seen->count, 0);
    delete seen;
}

TEST(WeftHelloFresh, FullListRefusesRatherThanForgets) {
    auto *seen = new WeftHelloSeen{};
    for (int i = 0; i < WEFT_HELLO_SEEN_MAX; i++)
        ASSERT_EQ(weft_hello_admit(seen, hello(kUuid, 0, kStamp, kNonce + i), kStamp),
                  HelloFreshness::Fresh);
    EXPECT_EQ(weft_hello_admit(seen, hello(kUuid, 0, kStamp, 7), kStamp), HelloFreshness::TooMany);
    // The first one is still remembered.
    EXPECT_EQ(weft_hello_admit(seen, hello(), kStamp), HelloFreshness::Replayed);
    delete seen;
}

TEST(WeftEqualConstantTime, Table) {
    EXPECT_TRUE(weft_equal_constant_time("abc", "abc", 3));
    EXPECT_TRUE(weft_equal_constant_time("abc", "abd", 2));
    EXPECT_FALSE(weft_equal_constant_time("abc", "abd", 3));
    EXPECT_FALSE(weft_equal_constant_time("xbc", "abc", 3));
    EXPECT_TRUE(weft_equal_constant_time("", "", 0));
}

}  // namespace
}  // namespace quillet
