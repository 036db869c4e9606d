// Unit tests of the control-protocol codec: byte-exact messages, round trips
// and every decoding error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/protocol_codec.hpp"
#include "protocol_test_writer.hpp"
#include "core/crc.hpp"

namespace {

using namespace keel;

// Runs the control-protocol codec in memory. Encoders append to a VecWriter, and the bytes are
// either compared at fixed offsets or passed to decode_header and then to a body decoder, which
// continues from the cursor the header step left. TestEnv lends the decoders an allocator and a
// log, keeps the log lines for checking and frees the blocks at its end, so it must outlive
// decoded data. Malformed and newer messages are built by hand with tlv, ext_config and
// raw_heartbeat; bytes changed after encoding need finish_message again, or the CRC check hides
// the error under test.
struct TestEnv {
    std::vector<void *> blocks;
    std::vector<std::string> lines;
    // The env carries this object's address as its context, so a TestEnv has to stay where it was
    // built: a copy would still log and allocate into the first one, and both would free the same
    // blocks.
    KcpEnv env{&TestEnv::alloc, &TestEnv::log, this};

    static void *alloc(void *ctx, size_t n) {
        void *p = calloc(1, n);
        static_cast<TestEnv *>(ctx)->blocks.push_back(p);
        return p;
    }
    static void log(void *ctx, KcpLogLevel, const char *msg) {
        static_cast<TestEnv *>(ctx)->lines.emplace_back(msg);
    }
    // Decoded structures are never freed one by one; the tests rely on this destructor to release
    // what the decoders allocated.
    ~TestEnv() {
        for (void *p : blocks)
            free(p);
    }
    // Compares whole lines, so a changed word or number in a warning makes the test fail.
    bool logged(const std::string &s) const {
        for (const auto &l : lines)
            if (l == s)
                return true;
        return false;
    }
};

// Covers bytes from up to but not including to, and stops at the end of the vector, so a message
// that is too short shows up as a shorter string in the comparison.
std::string hex(const std::vector<uint8_t> &v, size_t from, size_t to) {
    static const char *d = "0123456789abcdef";
    std::string s;
    for (size_t i = from; i < to && i < v.size(); i++) {
        s += d[v[i] >> 4];
        s += d[v[i] & 15];
    }
    return s;
}

// The caller must make sure that four bytes exist at the offset, as nothing is checked here.
uint32_t be32(const std::vector<uint8_t> &v, size_t at) {
    return uint32_t(v[at]) << 24 | uint32_t(v[at + 1]) << 16 | uint32_t(v[at + 2]) << 8 | v[at + 3];
}

// The CRC sits in bytes 16 to 19 and is computed with those bytes as zero. The vector is taken by
// value so that the caller's message keeps its CRC.
uint32_t crc_with_zero_field(std::vector<uint8_t> v) {
    memset(v.data() + 16, 0, 4);
    return crc32c(v.data(), v.size());
}

TEST(KcpEncode, VoteRequestIsByteExact) {
    VecWriter w;
    encode_vote_request(w, 3, 3, 0x0102030405060708ull, 7);
    ASSERT_EQ(w.v.size(), 56u + 16u);
    EXPECT_EQ(hex(w.v, 0, 16), "4b65656c000000030000000200000010");  // "Keel", sender, type, length
    // Bytes 20 to 23 hold the version, 2; the other 32 header bytes are zero for a message without
    // a fixed part, hence 64 hex digits.
    EXPECT_EQ(hex(w.v, 20, 56), std::string("00000002") + std::string(64, '0'));
    // The body is the term 7, the node 3 and the 64-bit position, all big-endian with no padding:
    // 4 + 4 + 8 = 16 bytes, the length stated in the header.
    EXPECT_EQ(hex(w.v, 56, 72),
              "000000070000000301020304050607"
              "08");
    EXPECT_EQ(be32(w.v, 16), crc_with_zero_field(w.v));
}

TEST(KcpEncode, SmallBodies) {
    VecWriter reply, offer;
    encode_vote_reply(reply, 2, 9, true);
    encode_leader_offering(offer, 1, 4);
    EXPECT_EQ(hex(reply.v, 8, 16), "0000000300000005");
    // Term 9 in four bytes and the granted flag in one make the five body bytes that the header
    // announces.
    EXPECT_EQ(hex(reply.v, 56, 61), "0000000901");
    EXPECT_EQ(hex(offer.v, 8, 16), "0000000400000004");
    EXPECT_EQ(hex(offer.v, 56, 60), "00000004");
    EXPECT_EQ(be32(offer.v, 16), crc_with_zero_field(offer.v));
}

// The heartbeat only points at the caller's arrays, which must live until it is encoded. Most
// fields get values of their own, so that two swapped fields show up in a round trip.
KcpHeartbeat sample_heartbeat(KcpNodeInfo *nodes, int nnodes, KcpTimelineEntry *hist, int nhist) {
    KcpHeartbeat hb{};
    hb.node_id = 2;
    hb.term = 5;
    hb.hb_number = 77;
    hb.state = 3;
    hb.leader_id = 1;
    hb.leader_alive = true;
    hb.current_lsn = 0x1000;
    hb.redo_lsn = 0x800;
    hb.nquorum = 2;
    hb.minnodes = 1;
    hb.hb_send_period = 1000;
    hb.hb_max_lost = 10;
    hb.no_wal_on_follower = 20000;
    hb.node_priority = 4;
    hb.can_be_leader = false;
    hb.can_vote = true;
    hb.nnodes = nnodes;
    hb.nodes = nodes;
    hb.nhistory = nhist;
    hb.history = hist;
    hb.system_id = 0x7000000000000001ull;
    hb.sync_standbys_min = -1;
    hb.wendrel_status = 2;
    hb.sync_standbys_count = 1;
    return hb;
}

// The cursor restarts at 0 for each message, since the tests reuse one variable for several
// buffers.
KcpDecodeResult decode(TestEnv &t, std::vector<uint8_t> &v, KcpHeader *h, size_t *cur) {
    *cur = 0;
    return decode_header(t.env, h, v.data(), v.size(), cur);
}

TEST(KcpHeartbeatCodec, RoundTripAndTlvLayout) {
    KcpNodeInfo nodes[] = {{1, const_cast<char *>("db1"), 7001, 5432, 0},
                           {2, const_cast<char *>(""), 7002, 5433, 2}};
    KcpTimelineEntry hist[] = {{1, 0, 0x3000}, {2, 0x3000, 0}};
    KcpHeartbeat hb = sample_heartbeat(nodes, 2, hist, 2);
    VecWriter w;
    encode_heartbeat(w, 2, hb);
    EXPECT_EQ(be32(w.v, 40), 20u);  // fixed-part length
    // TLV order 0, 1, 6, 3, 4; the empty host is a single NUL.
    size_t at = 76;
    std::vector<uint32_t> order;
    // The walk starts at 76, after the 56-byte header and the 20-byte fixed part. Each step skips
    // type and length, 8 bytes, plus the value, so it ends exactly at the message's size only if
    // every length is right.
    while (at < w.v.size()) {
        order.push_back(be32(w.v, at));
        at += 8 + be32(w.v, at + 4);
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{0, 1, 6, 3, 4}));
    EXPECT_EQ(at, w.v.size());

    TestEnv t;
    KcpHeader h;
    size_t cur;
    ASSERT_EQ(decode(t, w.v, &h, &cur), kKcpValid);
    EXPECT_EQ(h.sender_id, 2);
    EXPECT_EQ(h.type, KCP_HEARTBEAT);
    KcpHeartbeat out;
    KcpError err;
    ASSERT_EQ(decode_heartbeat(t.env, h, w.v.data(), w.v.size(), &cur, &out, &err), nullptr);
    // The decoder must consume the whole message; a cursor that stops early would mean a TLV was
    // left unread.
    EXPECT_EQ(cur, w.v.size());
    EXPECT_EQ(out.term, 5);
    EXPECT_EQ(out.hb_number, 77);
    EXPECT_EQ(out.state, 3);
    EXPECT_EQ(out.leader_id, 1);
    EXPECT_TRUE(out.leader_alive);
    EXPECT_EQ(out.redo_lsn, 0x800u);
    EXPECT_EQ(out.node_priority, 4);
    EXPECT_FALSE(out.can_be_leader);
    ASSERT_EQ(out.nnodes, 2);
    EXPECT_STREQ(out.nodes[0].host, "db1");
    EXPECT_STREQ(out.nodes[1].host, "");
    EXPECT_EQ(out.nodes[1].mode, 2);
    EXPECT_EQ(out.nodes[1].pg_port, 5433);
    ASSERT_EQ(out.nhistory, 2);
    EXPECT_EQ(out.history[1].begin, 0x3000u);
    EXPECT_EQ(out.system_id, 0x7000000000000001ull);
    EXPECT_EQ(out.wendrel_status, 2);
    EXPECT_EQ(out.sync_standbys_count, 1);
    // The sample sets no answer, so no such TLV was sent and the flag must decode as false.
    EXPECT_FALSE(out.answers);
}

// The answer to a leader's heartbeat travels last, and only when there is
// one: a follower that heard no heartbeat answers none, whatever the number.
TEST(KcpHeartbeatCodec, AnswerTravelsOnlyWhenGiven) {
    // 0 and -1 could be mistaken for "no answer"; only the flag may decide whether the TLV is
    // sent, so both must survive the trip.
    for (int32_t number : {0, -1, 0x7fffffff}) {
        KcpHeartbeat hb = sample_heartbeat(nullptr, 0, nullptr, 0);
        hb.answers = true;
        hb.answered_hb = number;
        VecWriter w;
        encode_heartbeat(w, 2, hb);
        // The last TLV takes 12 bytes, four each for type, length and number, so its type stands
        // 12 bytes before the end.
        EXPECT_EQ(be32(w.v, w.v.size() - 12), static_cast<uint32_t>(TLV_HB_ANSWER));
        TestEnv t;
        KcpHeader h;
        size_t cur;
        ASSERT_EQ(decode(t, w.v, &h, &cur), kKcpValid);
        KcpHeartbeat out;
        KcpError err;
        ASSERT_EQ(decode_heartbeat(t.env, h, w.v.data(), w.v.size(), &cur, &out, &err), nullptr);
        EXPECT_TRUE(out.answers) << number;
        EXPECT_EQ(out.answered_hb, number);
    }
}

TEST(KcpHeartbeatCodec, EmptyHistoryIsAnEmptyTlv) {
    KcpHeartbeat hb = sample_heartbeat(nullptr, 0, nullptr, 0);
    VecWriter w;
    encode_heartbeat(w, 2, hb);
    // TLV 3 sits before the 16-byte TLV 4 at the end.
    size_t tlv3 = w.v.size() - 16 - 8;
    EXPECT_EQ(be32(w.v, tlv3), 3u);
    // The TLV is still written with length 0 when there are no entries, so a reader sees an empty
    // history rather than a missing one.
    EXPECT_EQ(be32(w.v, tlv3 + 4), 0u);
}

// Builds a heartbeat from raw TLV bytes, with a valid header and CRC.
std::vector<uint8_t> raw_heartbeat(const std::vector<uint8_t> &tlvs, int32_t version = 2) {
    VecWriter w;
    encode_header(w, 2, KCP_HEARTBEAT);
    // Five big-endian 32-bit values form the fixed part that every heartbeat carries before its
    // TLVs.
    uint8_t fixed[20] = {0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 3};
    w.append(fixed, 20);
    // Both patches touch only the lowest byte of a big-endian field: the fixed-part length at 40
    // and the version at 20. They must come before finish_message, because the CRC covers the
    // header too.
    w.v[40 + 3] = 20;
    w.v[20 + 3] = static_cast<uint8_t>(version);
    w.append(tlvs.data(), tlvs.size());
    finish_message(w);
    return w.v;
}

// A len_override of 0 or more is written as the length instead of the value's real size, which
// lets a TLV claim more or fewer bytes than it has. The value itself is always appended whole.
std::vector<uint8_t> tlv(uint32_t type, std::vector<uint8_t> value, int len_override = -1) {
    uint32_t len = len_override >= 0 ? uint32_t(len_override) : uint32_t(value.size());
    std::vector<uint8_t> out = {uint8_t(type >> 24), uint8_t(type >> 16), uint8_t(type >> 8),
                                uint8_t(type),       uint8_t(len >> 24),  uint8_t(len >> 16),
                                uint8_t(len >> 8),   uint8_t(len)};
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// Gives 30 bytes: 24 of zeros, two flag bytes and a node count of 0. Trailing bytes then fill up
// to three optional four-byte fields in order: the standby minimum, the wendrel status and the
// standby count.
std::vector<uint8_t> ext_config(size_t trailing_bytes) {
    std::vector<uint8_t> v(5 * 4 + 4, 0);
    v.push_back(1);
    v.push_back(1);
    v.insert(v.end(), {0, 0, 0, 0});  // no nodes
    for (size_t i = 0; i < trailing_bytes; i++)
        v.push_back(static_cast<uint8_t>(i < 4 ? 0 : 1));
    return v;
}

TEST(KcpHeartbeatCodec, DecodeErrors) {
    struct Case {
        const char *what;
        std::vector<uint8_t> tlvs;
        const char *error;
    };
    // The trailing sizes each cut a different optional field: 2 bytes break the first, 6 leave two
    // for the second, 11 leave three for the third. A known type that claims too much gets its own
    // message, while the unknown type 9, claiming 50 bytes with 2 present, gets the general one.
    const Case cases[] = {
        {"leader status", tlv(0, {0, 0, 0, 1}), "Leader status is incorrect!"},
        {"lsn info", tlv(1, std::vector<uint8_t>(15)), "LSN info is incorrect!"},
        {"cluster config", tlv(2, std::vector<uint8_t>(24, 0), 25), "Cluster config is incorrect!"},
        {"history", tlv(3, std::vector<uint8_t>(21)), "Timeline history length is incorrect!"},
        {"system id", tlv(4, std::vector<uint8_t>(4)), "System ID is incorrect!"},
        {"sync min", tlv(5, std::vector<uint8_t>(2)),
         "minimal number of synchronous standbys is incorrect!"},
        {"ext overrun", tlv(6, ext_config(0), 20), "Cluster config part 1 is incorrect!"},
        {"ext min", tlv(6, ext_config(2)),
         "minimal number of synchronous standbys part 2 is incorrect!"},
        {"ext pooler", tlv(6, ext_config(6)), "wendrel status part 3 is incorrect!"},
        {"ext count", tlv(6, ext_config(11)), "sync_standbys_count part 2 is incorrect!"},
        {"heartbeat answer", tlv(7, {0, 0, 1}), "Heartbeat answer is incorrect!"},
        {"tlv past the end", tlv(9, {1, 2}, 50), "insufficient data left in message"},
        {"node count too big",
         tlv(2, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7f, 0, 0, 0}),
         "Cluster config is incorrect!"},
    };
    for (const auto &c : cases) {
        TestEnv t;
        std::vector<uint8_t> v = raw_heartbeat(c.tlvs);
        KcpHeader h;
        size_t cur;
        // The header must pass first: these messages have a good CRC, so the error can only come
        // from the body.
        ASSERT_EQ(decode(t, v, &h, &cur), kKcpValid) << c.what;
        KcpHeartbeat out;
        KcpError err;
        const char *e = decode_heartbeat(t.env, h, v.data(), v.size(), &cur, &out, &err);
        ASSERT_NE(e, nullptr) << c.what;
        EXPECT_STREQ(e, c.error) << c.what;
    }
}

TEST(KcpHeartbeatCodec, TolerantForms) {
    TestEnv t;
    // Clears the record of warnings given once, so that the log checks below don't depend on which
    // tests ran earlier in the process.
    kcp_reset_once_warnings();
    // Without the three trailing fields, with an unknown TLV and with more
    // trailing bytes than known.
    std::vector<uint8_t> tlvs = tlv(6, ext_config(0));
    auto unknown = tlv(9, {1, 2, 3});
    tlvs.insert(tlvs.end(), unknown.begin(), unknown.end());
    std::vector<uint8_t> v = raw_heartbeat(tlvs);
    KcpHeader h;
    size_t cur;
    ASSERT_EQ(decode(t, v, &h, &cur), kKcpValid);
    KcpHeartbeat out;
    KcpError err;
    ASSERT_EQ(decode_heartbeat(t.env, h, v.data(), v.size(), &cur, &out, &err), nullptr);
    // Optional fields that were not sent must read as 0, whatever the output structure held
    // before.
    EXPECT_EQ(out.sync_standbys_min, 0);
    EXPECT_EQ(out.wendrel_status, 0);
    EXPECT_TRUE(t.logged("Unknown TLV type 9, skipping it"));

    // Sixteen trailing bytes are the three known fields, 12 bytes, and four more that the decoder
    // has to skip with a warning.
    std::vector<uint8_t> big = raw_heartbeat(tlv(6, ext_config(16)));
    ASSERT_EQ(decode(t, big, &h, &cur), kKcpValid);
    ASSERT_EQ(decode_heartbeat(t.env, h, big.data(), big.size(), &cur, &out, &err), nullptr);
    EXPECT_TRUE(t.logged("The cluster config is bigger than expected, is this a new version?"));
    EXPECT_EQ(cur, big.size());

    // Version 3 is read with the 56-byte header after a warning.
    std::vector<uint8_t> v3 = raw_heartbeat(tlv(4, std::vector<uint8_t>(8, 1)), 3);
    ASSERT_EQ(decode(t, v3, &h, &cur), kKcpValid);
    EXPECT_TRUE(t.logged("Current KCP version is 2 but received header has version 3"));
    ASSERT_EQ(decode_heartbeat(t.env, h, v3.data(), v3.size(), &cur, &out, &err), nullptr);
    EXPECT_EQ(out.system_id, 0x0101010101010101ull);
}

TEST(KcpHeader, DecodeResults) {
    VecWriter w;
    encode_vote_reply(w, 2, 9, true);
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        KcpDecodeResult want;
        const char *line;
    };
    auto bad_magic = w.v;
    // 'X' is 0x58, which gives the 0x5865656C in the expected log line.
    bad_magic[0] = 'X';
    auto bad_crc = w.v;
    bad_crc[17] ^= 1;
    auto bad_body = w.v;
    bad_body[60] ^= 1;
    auto huge = w.v;
    // Raises the length field to 0x7f000005. The expected result is invalid, not incomplete:
    // otherwise a receiver would wait for about 2 GB that never arrive.
    huge[12] = 0x7f;
    // The message is 61 bytes. Cuts at 3, 20 and 40 end inside the header; the last cut, at 60,
    // has the whole header and lacks one body byte. All of them ask for more data instead of
    // rejecting the message.
    const Case cases[] = {
        {"valid", w.v, kKcpValid, nullptr},
        {"three bytes", {0x4b, 0x65, 0x65}, kKcpIncomplete, "The message is too short!"},
        {"half a header", std::vector<uint8_t>(w.v.begin(), w.v.begin() + 20), kKcpIncomplete,
         "The message is too short!"},
        {"header without its tail", std::vector<uint8_t>(w.v.begin(), w.v.begin() + 40),
         kKcpIncomplete, "The message is too short!"},
        {"body missing", std::vector<uint8_t>(w.v.begin(), w.v.end() - 1), kKcpIncomplete, nullptr},
        {"magic", bad_magic, kKcpInvalid, "Got 0x5865656C as invalid magic"},
        {"crc field", bad_crc, kKcpInvalid, "Message hash is incorrect!"},
        {"body byte", bad_body, kKcpInvalid, "Message hash is incorrect!"},
        {"absurd length", huge, kKcpInvalid, "Message header is incorrect!"},
    };
    for (const auto &c : cases) {
        TestEnv t;
        auto bytes = c.bytes;
        KcpHeader h;
        size_t cur;
        EXPECT_EQ(decode(t, bytes, &h, &cur), c.want) << c.what;
        // A null line means that the case makes no claim about the log.
        if (c.line) {
            EXPECT_TRUE(t.logged(c.line)) << c.what;
        }
    }
}

TEST(KcpHeader, LegacyHeaderIsAcceptedAndShortOnesWait) {
    // A version-0 vote reply: 24-byte header, CRC over header and body.
    std::vector<uint8_t> v = {0x4b, 0x65, 0x65, 0x6c, 0, 0, 0, 5, 0, 0, 0, 3, 0, 0, 0,
                              5,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 4, 1};
    // Taken while bytes 16 to 19 are still zero, as the check requires, and stored there
    // afterwards in big-endian order.
    uint32_t crc = crc32c(v.data(), v.size());
    v[16] = uint8_t(crc >> 24), v[17] = uint8_t(crc >> 16), v[18] = uint8_t(crc >> 8),
    v[19] = uint8_t(crc);
    TestEnv t;
    KcpHeader h;
    size_t cur;
    // 26 bytes hold the full 24-byte header but two of the five body bytes, so the decoder must
    // wait for the rest.
    auto partial = std::vector<uint8_t>(v.begin(), v.begin() + 26);
    EXPECT_EQ(decode(t, partial, &h, &cur), kKcpIncomplete);
    ASSERT_EQ(decode(t, v, &h, &cur), kKcpValid);
    // The body of an old message starts at 24, not 56; the reply decoder below reads from this
    // cursor.
    EXPECT_EQ(cur, 24u);
    EXPECT_TRUE(
        t.logged("You cannot use referee node or perform autorewind reliably. Upgrade node 5 "
                 "to Keel 1.3 at least!"));
    KcpVoteReply reply;
    KcpError err;
    ASSERT_EQ(decode_vote_reply(h, v.data(), v.size(), &cur, &reply, &err), nullptr);
    EXPECT_TRUE(reply.granted);
    EXPECT_EQ(reply.term, 4);
}

TEST(KcpBodies, VoteReplyGrantedMustBeBoolean) {
    VecWriter w;
    encode_vote_reply(w, 2, 9, true);
    // Byte 60 is the flag, after the 56-byte header and the four-byte term. The CRC is then
    // renewed, so the header is valid and the body decoder has to reject the 2.
    w.v[60] = 2;
    finish_message(w);
    TestEnv t;
    KcpHeader h;
    size_t cur;
    ASSERT_EQ(decode(t, w.v, &h, &cur), kKcpValid);
    KcpVoteReply out;
    KcpError err;
    EXPECT_STREQ(decode_vote_reply(h, w.v.data(), w.v.size(), &cur, &out, &err),
                 "Vote reply is incorrect!");
}

}  // namespace
