// The transport message: byte layout, round trips of every type with the
// flag combinations senders use, and the receive checks against lying
// lengths, truncation and malformed error bodies.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crv_test_names.hpp"
#include "weft/message/msgformat.hpp"

namespace quillet {
namespace {

// The limit handed to the checks. It applies to the whole message, header included: after the 34
// bytes before an untraced body, a body of kMax - 34 bytes still passes and one of kMax - 33 is
// BadSize.
constexpr uint32_t kMax = 524288;

// Origin and target differ in both address and port, so a swapped pair would show. inet_pton
// stores the addresses in network order, first octet at the lowest byte, while the ports are plain
// native integers.
DestinationContext dest() {
    DestinationContext d;
    inet_pton(AF_INET, "10.1.2.3", &d.origin_ip);
    inet_pton(AF_INET, "192.168.7.9", &d.target_ip);
    d.origin_port = 8000;
    d.target_port = 8001;
    return d;
}

// A message as a sender builds it: header, optional trace points, body.
std::vector<char> build(uint16_t type, uint16_t flags, const std::vector<char> &body) {
    // The body follows the typed header at byte 34, or at byte 210 when 22 trace points of 8 bytes
    // each lie between them.
    size_t offset = (flags & MpFlag_WithTracepoints) ? MP_TRACED_BODY_OFFSET : MP_TYPED_SIZE;
    std::vector<char> buf(offset + body.size(), 0);
    auto *msg = reinterpret_cast<MpMessage *>(buf.data());
    weftmsg_fill_header(msg, dest(), 77, type, static_cast<uint32_t>(body.size()), flags, false);
    // len has to equal the size of the buffer or the whole-message check answers LengthMismatch,
    // so it must count the trace block too: a 37-byte body makes 71 bytes untraced and 247 traced.
    msg->header.len = static_cast<uint32_t>(buf.size());
    if (flags & MpFlag_WithTracepoints)
        for (size_t i = 0; i < MP_TRACEPOINT_SLOTS; i++) {
            // Each slot gets its own value, so a reader can tell which slot it hit; slot 21 holds
            // 1700000000000021. The slots start at byte 34 and are not aligned for an int64_t,
            // hence the memcpy.
            int64_t stamp = 1700000000000000 + static_cast<int64_t>(i);
            memcpy(buf.data() + MP_TYPED_SIZE + i * 8, &stamp, 8);
        }
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!body.empty())
        memcpy(buf.data() + offset, body.data(), body.size());
    return buf;
}

std::vector<char> error_message(uint16_t type, uint16_t flags, const char *m, const char *d,
                                const char *c) {
    // The size covers the three strings with a terminator each: three empty strings give 55 bytes,
    // and "boom", "detail" and "" give 65.
    std::vector<char> buf(weftmsg_error_size(m, d, c), 0);
    auto *msg = reinterpret_cast<MpErrorMessage *>(buf.data());
    // The body size passed here is 0, so len is not final until weftmsg_fill_error_body has run.
    // In the opposite order this call would overwrite the error's length with that of a message
    // without a body.
    weftmsg_fill_header(reinterpret_cast<MpMessage *>(msg), dest(), 5, type, 0, flags, false);
    // weftmsg_fill_header can add Wait4Worker on its own, so the flags are put back to exactly
    // what the case asked for.
    msg->header.flags = flags;
    weftmsg_fill_error_body(msg, 4242, 0x0100007f, 8000, 0x2000a8, m, d, c);
    return buf;
}

// Runs the two receive checks in order and returns the first refusal. The typed check gets no size
// of its own and works from the header, so it may run only once the first check has matched len
// against the buffer.
MpCheck check(const std::vector<char> &buf, uint32_t max = kMax) {
    MpHeader h;
    MpCheck c = weftmsg_check_whole(buf.data(), buf.size(), max, &h);
    return c == MpCheck::Ok ? weftmsg_check_typed(buf.data(), h) : c;
}

TEST(WeftMessageLayout, HeaderBytesAreAtTheirOffsets) {
    // Starting from a buffer of 0xEE shows that reserved bytes are left as the
    // caller prepared them.
    std::vector<unsigned char> buf(MP_TYPED_SIZE, 0xEE);
    auto *msg = reinterpret_cast<MpMessage *>(buf.data());
    weftmsg_fill_header(msg, dest(), 0x01020304, MT_TUPLES, 100, MpFlag_Reuse, true);
    const unsigned char expected[MP_TYPED_SIZE] = {
        0xED, 0x0D, 0xDC, 0xBA,  // magic
        134,  0,    0,    0,     // len = 100 + 34
        0xEE, 0xEE,              // reserved
        0x41, 0x04,              // Reuse | Wait4Worker | Tracelog
        0xEE, 0xEE, 0xEE, 0xEE,  // reserved
        0x04, 0x03, 0x02, 0x01,  // channel
        10,   1,    2,    3,     // origin 10.1.2.3, first octet lowest
        192,  168,  7,    9,     // target
        0x40, 0x1F, 0x41, 0x1F,  // ports 8000, 8001
        3,    0,                 // MT_TUPLES
    };
    // The expected bytes have the lowest byte of each integer first, so the comparison describes a
    // little-endian machine.
    EXPECT_EQ(0, memcmp(buf.data(), expected, sizeof(expected)));
}

TEST(WeftMessageLayout, FillHeaderAddsWait4WorkerAndTracelog) {
    MpMessage msg = {};
    weftmsg_fill_header(&msg, dest(), 1, MT_EOS, 0, 0, false);
    // With no body, len is just the 34 bytes of the typed header.
    EXPECT_EQ(34u, msg.header.len);
    EXPECT_EQ(0x0040, msg.header.flags);
    weftmsg_fill_header(&msg, dest(), 1, MT_EOS, 0, 0, true);
    EXPECT_EQ(0x0440, msg.header.flags);
    // 0x00C3 already contains Wait4Worker (0x0040) and comes back unchanged. The 0x0400 left in
    // msg by the call before is gone too, which shows that the flags are replaced, not merged.
    weftmsg_fill_header(&msg, dest(), 1, MT_EOS, 0, 0x00C3, false);
    EXPECT_EQ(0x00C3, msg.header.flags);
}

TEST(WeftMessageLayout, TypeNames) {
    EXPECT_STREQ("MT_ECHO_WORM", weftmsg_type_name(0));
    EXPECT_STREQ("MT_PLANCACHE_RECORD", weftmsg_type_name(15));
    EXPECT_STREQ("MT_BIG_VECTOR_NEXT", weftmsg_type_name(17));
    // The types run from 0 to 17, so 18 is the first number without a name.
    EXPECT_STREQ("UNKNOWN", weftmsg_type_name(18));
    EXPECT_STREQ("UNKNOWN", weftmsg_type_name(0xFFFF));
}

TEST(WeftMessageLayout, NativeIntegers) {
    const unsigned char bytes[] = {0x34, 0x12, 0x56, 0x78};
    uint32_t v = 0;
    // The two bytes 0x34, 0x12 read as 0x1234, low byte first. The next read takes one byte and
    // must give 0x34, not a mixture with the old upper byte, so the whole of v is written each
    // time.
    ASSERT_TRUE(weftmsg_read_native(bytes, 2, &v));
    EXPECT_EQ(0x1234u, v);
    ASSERT_TRUE(weftmsg_read_native(bytes, 1, &v));
    EXPECT_EQ(0x34u, v);
    ASSERT_TRUE(weftmsg_read_native(bytes, 4, &v));
    EXPECT_EQ(0x78561234u, v);
    // Widths 1, 2 and 4 are accepted; 8 would not fit the 32-bit result, and 3 is no native
    // integer size.
    for (int bad : {0, 3, 8, -1})
        EXPECT_FALSE(weftmsg_read_native(bytes, bad, &v)) << bad;
}

// Every type with every flag combination senders use, with and without the
// trace-point block: the checks pass or refuse exactly as the rules say, and
// the body comes back from the offset the flags give.
class WeftMessageRoundTrip : public ::testing::TestWithParam<uint16_t> {};

TEST_P(WeftMessageRoundTrip, EveryFlagCombination) {
    const uint16_t type = GetParam();
    const uint16_t combos[] = {0x0040, 0x0041, 0x0042, 0x0043, 0x00C3, 0x0083,
                               0x0093, 0x00D3, 0x0100, 0x0183, 0x0440, 0x04C3};
    for (uint16_t base : combos)
        for (bool tracepoints : {false, true}) {
            uint16_t flags = base | (tracepoints ? MpFlag_WithTracepoints : 0);
            // Whether a message is an error depends on its flags and its type together. That has
            // to be known before the buffer is built, because an error body has a layout of its
            // own, so a header holding just the flags is asked.
            MpHeader probe = {};
            probe.flags = flags;
            bool is_error = weftmsg_is_error(probe, type);
            std::vector<char> buf;
            if (is_error) {
                buf = error_message(type, flags, "boom", "detail", "");
            } else {
                // The bytes depend on both position and type, so a body read from a shifted offset
                // does not match: for type 3, byte 2 is 2 * 7 + 3 = 17.
                std::vector<char> body(37);
                for (size_t i = 0; i < body.size(); i++)
                    body[i] = static_cast<char>(i * 7 + type);
                buf = build(type, flags, body);
            }
            SCOPED_TRACE(::testing::Message() << "flags 0x" << std::hex << flags);
            // Information requests and answers have a kind or count, not a
            // type: no type's rules apply to them.
            bool info = (flags & MpFlag_InfoRequest) && !(flags & MpFlag_Error);
            MpCheck expected = MpCheck::Ok;
            // Trace points are refused on errors and on plan cache records. The error case is
            // tested first, so a plan cache type whose flags make it an error expects
            // TracepointsOnError.
            if (!info && tracepoints && is_error)
                expected = MpCheck::TracepointsOnError;
            else if (!info && tracepoints && type == MT_PLANCACHE_RECORD)
                expected = MpCheck::TracepointsOnPlancache;
            ASSERT_EQ(expected, check(buf));
            // For a refused message the refusal is the whole result; the reads below rely on a
            // message that passed.
            if (expected != MpCheck::Ok)
                continue;

            MpHeader h;
            // The same bytes must also pass as a complete message at the head of a byte stream,
            // which fills h for the reads below.
            ASSERT_EQ(MpCheck::Ok, weftmsg_check_stream(buf.data(), buf.size(), kMax, &h));
            EXPECT_EQ(MpCheck::Ok, weftmsg_check_addressing(h));
            uint16_t got_type;
            // The type follows directly after the 32-byte header.
            memcpy(&got_type, buf.data() + 32, 2);
            EXPECT_EQ(type, got_type);
            // Wait4Worker is masked out on both sides because filling the header may have added
            // it, so 0x0100 can come back as 0x0140. All other flags must survive exactly.
            EXPECT_EQ(flags | MpFlag_Wait4Worker, h.flags | MpFlag_Wait4Worker);
            if (is_error) {
                MpErrorView e;
                ASSERT_TRUE(weftmsg_read_error(buf.data(), h, &e));
                EXPECT_STREQ("boom", e.message);
                EXPECT_STREQ("detail", e.detail);
                EXPECT_STREQ("", e.context);
                EXPECT_EQ(4242, e.pid);
                EXPECT_EQ(8000, e.node_port);
                EXPECT_EQ(0x2000a8, e.sqlerrcode);
            } else {
                size_t off = weftmsg_body_offset(h);
                EXPECT_EQ(tracepoints ? 210u : 34u, off);
                // len minus the offset is the body's size, with neither the header nor the trace
                // block counted in it.
                ASSERT_EQ(37u, h.len - off);
                for (size_t i = 0; i < 37; i++)
                    ASSERT_EQ(static_cast<char>(i * 7 + type), buf[off + i]);
                if (tracepoints) {
                    int64_t last;
                    // Slot 21 is the last one and ends at 34 + 22 * 8 = 210, exactly where the
                    // body starts.
                    memcpy(&last, buf.data() + 34 + 21 * 8, 8);
                    EXPECT_EQ(1700000000000021, last);
                }
            }
        }
}

// Range leaves out its end, so this covers types 0 to 17.
INSTANTIATE_TEST_SUITE_P(AllTypes, WeftMessageRoundTrip, ::testing::Range<uint16_t>(0, 18),
                         [](const ::testing::TestParamInfo<uint16_t> &info) {
                             return crv_test_name(weftmsg_type_name(info.param));
                         });

// Whole messages (as a queue hands them over) that lie or fall short.
struct BadCase {
    // make is a plain function pointer, so a row's buffer is built when its test runs and not
    // while the table is initialised. Rows that expect Ok sit beside refused ones to pin down the
    // exact boundary.
    const char *name;
    std::vector<char> (*make)();
    MpCheck expected;
};

// Cuts the bytes but leaves the len field alone, so callers that want a consistent short message
// wrap the result in with_len. n must not exceed the size of buf.
std::vector<char> prefix(const std::vector<char> &buf, size_t n) {
    return std::vector<char>(buf.begin(), buf.begin() + static_cast<long>(n));
}

// Works on its own copy, so the caller's buffer stays intact. len lies at byte 4, after the magic.
std::vector<char> with_len(std::vector<char> buf, uint32_t len) {
    memcpy(buf.data() + 4, &len, 4);
    return buf;
}

const BadCase kBadCases[] = {
    {"flow control header only",
     [] {
         // Exactly one header and no type field. It passes because of the flow control flag; the
         // next row has the same length without the flag and is ShortTyped.
         std::vector<char> b(32, 0);
         MpHeader h = {};
         h.magic = MP_MAGIC;
         h.len = 32;
         h.flags = MpFlag_FlowControl;
         memcpy(b.data(), &h, 32);
         return b;
     },
     MpCheck::Ok},
    {"header only without flow control",
     [] { return with_len(prefix(build(MT_EOS, 0, {}), 32), 32); }, MpCheck::ShortTyped},
    {"shorter than a header", [] { return prefix(build(MT_SPI, 0, {}), 31); }, MpCheck::TooShort},
    {"len larger than the buffer", [] { return with_len(build(MT_SPI, 0, {1, 2, 3}), 1000); },
     MpCheck::LengthMismatch},
    {"len smaller than the buffer", [] { return with_len(build(MT_SPI, 0, {1, 2, 3}), 34); },
     MpCheck::LengthMismatch},
    {"len near 4 GiB", [] { return with_len(build(MT_SPI, 0, {1}), 0xFFFFFFFF); },
     MpCheck::LengthMismatch},
    {"bad magic",
     [] {
         auto b = build(MT_SPI, 0, {1});
         b[0] = 0;
         return b;
     },
     MpCheck::BadMagic},
    {"longer than the largest message",
     [] { return build(MT_TUPLES, 0x41, std::vector<char>(kMax - 33)); }, MpCheck::BadSize},
    {"as long as the largest message",
     [] { return build(MT_TUPLES, 0x41, std::vector<char>(kMax - 34)); }, MpCheck::Ok},
    {"trace point flag without the block",
     [] { return with_len(prefix(build(MT_TUPLES, 0x241, {}), 100), 100); },
     MpCheck::ShortTracepoints},
    {"error of 54 bytes",
     [] {
         // Drops the context's terminator, the last byte of the smallest error. len is lowered to
         // 54 as well, since otherwise LengthMismatch would be reported before the error rule is
         // reached.
         auto b = error_message(MT_ERROR, 0x83, "", "", "");
         b.pop_back();
         return with_len(b, 54);
     },
     MpCheck::ShortError},
    {"error of 55 bytes", [] { return error_message(MT_ERROR, 0x83, "", "", ""); }, MpCheck::Ok},
    // An information request's kind (or an answer's count) of 7 or 8 lies
    // where the type of an abort or an error would.
    {"information request of kind 7", [] { return build(MT_ABORT, 0x0100, {0, 0}); }, MpCheck::Ok},
    {"information answer counting 8", [] { return build(MT_ERROR, 0x0183, {0, 0}); }, MpCheck::Ok},
    {"router error of 55 bytes", [] { return error_message(0, 0x93, "", "", ""); }, MpCheck::Ok},
    {"router error of 40 bytes",
     [] {
         // Too short even for the fixed part of an error, with len again made to agree so that the
         // error rule is what refuses it.
         auto b = error_message(0, 0x93, "", "", "");
         b.resize(40);
         return with_len(b, 40);
     },
     MpCheck::ShortError},
    {"abort whose strings run past its end",
     [] {
         // The length is right here and message and detail are properly terminated, so the refusal
         // depends on the context alone.
         auto b = error_message(MT_ABORT, 0xC3, "abc", "", "");
         b.back() = 'x';  // the context's terminator
         return b;
     },
     MpCheck::UnterminatedError},
    {"error without any terminator",
     [] {
         auto b = error_message(MT_ERROR, 0x83, "message", "detail", "ctx");
         // Overwrites everything behind the fixed part, terminators included, while len still
         // matches the buffer.
         for (size_t i = MP_ERROR_FIXED_SIZE; i < b.size(); i++)
             b[i] = 'z';
         return b;
     },
     MpCheck::UnterminatedError},
};

class WeftMessageBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(WeftMessageBad, IsRefusedBeforeUse) {
    EXPECT_EQ(GetParam().expected, check(GetParam().make()));
}

INSTANTIATE_TEST_SUITE_P(Cases, WeftMessageBad, ::testing::ValuesIn(kBadCases),
                         [](const ::testing::TestParamInfo<BadCase> &info) {
                             // The case names contain spaces, which googletest does not accept in
                             // a test name.
                             return crv_test_name(info.param.name);
                         });

// A byte stream (TCP) delivers a message in pieces: every prefix waits for
// more, and a header that lies about the size is refused as soon as the
// header is in, without waiting for bytes that would never fit.
TEST(WeftMessageStream, TruncatedPrefixesWaitAndLiesAreRefusedAtOnce) {
    // 210 bytes up to the body plus 90 of body make 300, so the loop below tries 0 to 299 bytes,
    // with cuts inside the header, the trace block and the body.
    auto buf = build(MT_TUPLES, 0x241, std::vector<char>(90, 'q'));
    MpHeader h;
    for (size_t avail = 0; avail < buf.size(); avail++)
        ASSERT_EQ(MpCheck::NeedMore, weftmsg_check_stream(buf.data(), avail, kMax, &h)) << avail;
    EXPECT_EQ(MpCheck::Ok, weftmsg_check_stream(buf.data(), buf.size(), kMax, &h));

    // Just 32 bytes are offered: the answer must come from the header and not turn into NeedMore.
    auto huge = with_len(buf, kMax + 1);
    EXPECT_EQ(MpCheck::BadSize, weftmsg_check_stream(huge.data(), 32, kMax, &h));
    // 31 is less than the header itself, so no message can have that length.
    auto tiny = with_len(buf, 31);
    EXPECT_EQ(MpCheck::BadSize, weftmsg_check_stream(tiny.data(), 32, kMax, &h));
    auto bad = buf;
    // Only the highest byte of the magic is wrong, so all four bytes have to be compared.
    bad[3] = 0;
    EXPECT_EQ(MpCheck::BadMagic, weftmsg_check_stream(bad.data(), 32, kMax, &h));
}

// The magic word is refused at 4 bytes and the size at 8, not when a whole
// header has come (a stranger may never send one).
TEST(WeftMessageStream, MagicAtFourBytesAndSizeAtEight) {
    auto buf = build(MT_TUPLES, 0x241, std::vector<char>(90, 'q'));
    MpHeader h;
    auto bad = buf;
    // The very first byte is already wrong, but the answer stays NeedMore until the whole 4-byte
    // word is there.
    bad[0] = 'G';
    for (size_t avail = 0; avail < 4; avail++)
        EXPECT_EQ(MpCheck::NeedMore, weftmsg_check_stream(bad.data(), avail, kMax, &h)) << avail;
    EXPECT_EQ(MpCheck::BadMagic, weftmsg_check_stream(bad.data(), 4, kMax, &h));
    // The refused word is still handed back in h, so a caller can look at what arrived; its lowest
    // byte is the first one received.
    EXPECT_EQ(h.magic & 0xFFu, static_cast<uint32_t>('G'));
    auto huge = with_len(buf, kMax + 1);
    // The magic is good and len incomplete, so bytes 4 to 7 still wait; with the eighth byte the
    // size can be judged.
    for (size_t avail = 4; avail < 8; avail++)
        EXPECT_EQ(MpCheck::NeedMore, weftmsg_check_stream(huge.data(), avail, kMax, &h)) << avail;
    EXPECT_EQ(MpCheck::BadSize, weftmsg_check_stream(huge.data(), 8, kMax, &h));
    // As with the magic, the refused length is left in h.
    EXPECT_EQ(h.len, kMax + 1);
    EXPECT_EQ(MpCheck::BadSize, weftmsg_check_stream(with_len(buf, 31).data(), 8, kMax, &h));
}

TEST(WeftMessageStream, HelloIsAFlowControlPacket) {
    std::vector<char> hello(MP_HELLO_SIZE, 0);
    MpHeader h = {};
    h.magic = MP_MAGIC;
    h.len = MP_HELLO_SIZE;
    h.flags = MpFlag_FlowControl;
    memcpy(hello.data(), &h, sizeof(h));
    memset(hello.data() + 32, 0xAB, 8);  // the link token where others carry a type
    // Bytes 32 and 33 would read as type 0xABAB if taken for one. The flow control flag keeps the
    // typed rules away from them, so the packet passes both checks.
    EXPECT_EQ(MpCheck::Ok, check(hello));
}

TEST(WeftMessageAddressing, EveryZeroFieldIsRefused) {
    // The four values merely have to be non-zero, as this check looks for nothing else in them
    // here.
    MpHeader good = {};
    good.origin_ip = 1;
    good.target_ip = 2;
    good.origin_port = 3;
    good.target_port = 4;
    EXPECT_EQ(MpCheck::Ok, weftmsg_check_addressing(good));
    for (int field = 0; field < 4; field++) {
        // Starts from the good header each time, so exactly one field is zero and every refusal
        // can be put down to that field.
        MpHeader h = good;
        switch (field) {
        case 0: h.origin_ip = 0; break;
        case 1: h.target_ip = 0; break;
        case 2: h.origin_port = 0; break;
        case 3: h.target_port = 0; break;
        }
        EXPECT_EQ(MpCheck::BadAddressing, weftmsg_check_addressing(h)) << field;
    }
}

TEST(WeftMessageError, StringsComeBackAndTruncationIsRefused) {
    // The empty detail sits between two filled strings: its lone terminator must still count, or
    // the context would be returned as the detail.
    auto buf = error_message(MT_ERROR, 0x83, "relation \"t\" does not exist", "", "SQL statement");
    // 27 characters of message and 13 of context on top of the 55 bytes of an error with empty
    // strings, 95 in total.
    ASSERT_EQ(55u + 27 + 13, buf.size());
    MpHeader h;
    // A separate copy of the header lets the loop below vary len while the buffer stays complete.
    memcpy(&h, buf.data(), sizeof(h));
    MpErrorView e;
    ASSERT_TRUE(weftmsg_read_error(buf.data(), h, &e));
    EXPECT_STREQ("relation \"t\" does not exist", e.message);
    EXPECT_STREQ("", e.detail);
    EXPECT_STREQ("SQL statement", e.context);
    EXPECT_EQ(0x0100007fu, e.node_ip);
    // Every shorter len cuts a terminator off: nothing may be read.
    for (uint32_t len = 0; len < buf.size(); len++) {
        // The terminators are all still in memory, so a refusal can only come from respecting len.
        // At 94 just the context's terminator lies outside.
        h.len = len;
        EXPECT_FALSE(weftmsg_read_error(buf.data(), h, &e)) << len;
    }
}

}  // namespace
}  // namespace quillet
