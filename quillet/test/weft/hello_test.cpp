// The hello between routers: its 80 bytes, the primary-link rule both ends
// must agree on, and the identity checks of a received hello.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "weft/hello.hpp"

namespace quillet {
namespace {

constexpr const char *kUuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

uint32_t ip(const char *text) {
    uint32_t v;
    inet_pton(AF_INET, text, &v);
    return v;
}

MpHello hello(const char *uuid = kUuid) {
    MpHello h;
    weft_hello_build(&h, ip("10.1.2.3"), 8000, ip("10.1.2.4"), 8001, 0x1122334455667788ULL, uuid);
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
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(b + 44), 36), kUuid);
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
    EXPECT_EQ(weft_hello_check_identity(h, c.local_uuid), c.expected);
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
    EXPECT_EQ(weft_hello_check_identity(hello(), nullptr), HelloIdentity::BadLocalUuid);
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
