// Protocol messages: golden bytes of every writer, reading them back from a
// stream whole, truncated and oversized, and the server-message parsers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logger/wd_log.hpp"
#include "protocol/wd_postgres.hpp"
#include "wd_memory_stream.hpp"
#include "wd_test_support.hpp"

using namespace std::string_literals;

namespace {

// The explicit casts keep the low byte of each shift, most significant first, and avoid a
// narrowing error inside the braces. The braces build the string from a list of chars, so zero
// bytes stay in it: be32(7) is three NULs and then 7.
std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string be16(uint16_t v) { return {char(v >> 8), char(v)}; }
// Frames a payload as a regular message. The length field counts its own four bytes but not the
// type byte: msg('Z', "T") carries the length 5 and is 6 bytes long. Expected sizes below build on
// this, with a frame being its payload plus 5 bytes.
std::string msg(char type, const std::string &payload) {
    return type + be32(uint32_t(payload.size() + 4)) + payload;
}

// Owns a buffer for one scope, so it is freed even when a failing ASSERT leaves the test early.
// The buffer starts zeroed, without storage, which is why str() has to handle a null pointer.
struct buffer_guard {
    wd_buffer b = {};
    ~buffer_guard() { wd_buffer_deinit(&b); }
    std::string str() const { return std::string(b.ptr ? b.ptr : "", b.size); }
};

// The same scope ownership for a packet. str() gives the whole framed message, type byte and
// length included, not just the payload.
struct packet_guard {
    wd_postgres_packet *p = wd_postgres_packet_create();
    ~packet_guard() { wd_postgres_packet_destroy(p); }
    std::string str() const { return std::string(p->data->ptr, p->data->size); }
};

const uint32_t kTypes[] = {23, 25};
const int16_t kOneBinary[] = {1};
const int16_t kResultCodes[] = {0, 1};
// A value, an SQL NULL and an empty string. The last two both have size 0 and differ only in the
// pointer, so a writer has to look at the pointer to tell them apart.
const wd_memref kParams[] = {{"42", 2}, {nullptr, 0}, {"", 0}};

// One writer call and the exact bytes it must produce. The write member is a plain function
// pointer, so the lambdas in the table cannot capture anything.
struct golden {
    const char *name;
    bool (*write)(wd_buffer *);
    std::string bytes;
};

// Expected texts with NULs inside carry the s suffix, since a plain literal converted to
// std::string would stop at the first NUL. In a new row, do not let a digit from 0 to 7 follow \0
// directly: it would be read as part of the octal escape.
const golden kGolden[] = {
    {"ErrorMinimal",
     [](wd_buffer *b) {
         // Fields left null by the zeroing are absent from the message. Severity 2 gives type 'E'
         // and is written twice, under S and under V; one more NUL after the last field ends the
         // list.
         wd_postgres_status_response_data d = {};
         d.severity = 2;
         d.code = WD_POSTGRES_ERRCODE_INVALID_PASSWORD;
         d.message = "bad";
         return wd_postgres_write_status_response(b, &d);
     },
     msg('E', "SERROR\0VERROR\0C28P01\0Mbad\0\0"s)},
    {"NoticeEveryField",
     [](wd_buffer *b) {
         // Filled by position, so this depends on the order in which the struct declares its
         // members. The texts differ from one another, so two swapped fields would show up in the
         // bytes. Code 0 comes out as 00000 and severity 3 as a WARNING in an 'N' message.
         wd_postgres_status_response_data d = {3,   0,   "m", "d",  "h", "1", "2", "q", "w",
                                               "s", "t", "c", "ty", "n", "f", "9", "r"};
         return wd_postgres_write_status_response(b, &d);
     },
     msg('N',
         "SWARNING\0VWARNING\0C00000\0Mm\0Dd\0Hh\0P1\0p2\0qq\0Ww\0ss\0tt\0cc\0dty\0nn\0Ff\0L9\0Rr\0\0"s)},
    {"UnknownSeverityAndIndex",
     [](wd_buffer *b) {
         // Both values lie outside their tables: 259 is the last code with an SQLSTATE, so 260
         // turns into _UNK_. An unknown severity is sent as 'N', not as an error.
         wd_postgres_status_response_data d = {};
         d.severity = 9;
         d.code = 260;
         d.message = "x";
         return wd_postgres_write_status_response(b, &d);
     },
     msg('N', "SUNKNOWN\0VUNKNOWN\0C_UNK_\0Mx\0\0"s)},
    {"AuthOk", [](wd_buffer *b) { return wd_postgres_write_auth_message(b, 0, nullptr, 0); },
     msg('R', be32(0))},
    {"AuthSasl",
     [](wd_buffer *b) { return wd_postgres_write_auth_message(b, 10, "SCRAM-SHA-256\0\0", 15); },
     msg('R', be32(10) + "SCRAM-SHA-256\0\0"s)},
    {"Password", [](wd_buffer *b) { return wd_postgres_write_password_message(b, "secret"); },
     msg('p', "secret\0"s)},
    {"Token",
     [](wd_buffer *b) { return wd_postgres_write_wendrel_token_message(b, "\x01\0\x02", 3); },
     msg('p', "\x01\0\x02"s)},
    {"ParameterStatus",
     [](wd_buffer *b) { return wd_postgres_write_parameter_status_message(b, "TimeZone", "UTC"); },
     msg('S', "TimeZone\0UTC\0"s)},
    {"ReadyForQuery", [](wd_buffer *b) { return wd_postgres_write_ready_for_query(b, 'T'); },
     msg('Z', "T")},
    {"BackendKeyData",
     [](wd_buffer *b) { return wd_postgres_write_backend_key_data_message(b, 0x40000001, -2); },
     msg('K', be32(0x40000001) + be32(0xfffffffe))},
    {"Parse",
     [](wd_buffer *b) {
         // The struct holds the query first and the statement name second, while the message has
         // them the other way round: s1, then the text, then the count 2 and the two type numbers.
         wd_postgres_parse_params p = {"select $1, $2", "s1", 2, kTypes};
         return wd_postgres_write_parse_message(b, &p);
     },
     msg('P', "s1\0select $1, $2\0"s + be16(2) + be32(23) + be32(25))},
    {"ParseNullTexts",
     [](wd_buffer *b) {
         // Null texts are written as empty strings, one terminator each. Leaving them out would
         // make a reader take the parameter count for text.
         wd_postgres_parse_params p = {nullptr, nullptr, 0, nullptr};
         return wd_postgres_write_parse_message(b, &p);
     },
     msg('P', "\0\0"s + be16(0))},
    {"BindOneCodeForThreeParams",
     [](wd_buffer *b) {
         // A single format code stands for all three parameters, so the code count is 1 while the
         // parameter count is 3. On the wire the parameters become length 2 with "42", length -1
         // (0xffffffff) for the null pointer, and length 0 for the empty string. The result codes
         // follow with a count of their own.
         wd_postgres_bind_msg m = {"p", "s", 1, kOneBinary, 3, kParams, 2, kResultCodes};
         return wd_postgres_write_bind_message(b, &m);
     },
     msg('B', "p\0s\0"s + be16(1) + be16(1) + be16(3) + be32(2) + "42" + be32(0xffffffff) +
                  be32(0) + be16(2) + be16(0) + be16(1))},
    {"Execute", [](wd_buffer *b) { return wd_postgres_write_execute_message(b, nullptr, 7); },
     msg('E', "\0"s + be32(7))},
    {"Sync", [](wd_buffer *b) { return wd_postgres_write_sync_message(b); }, "S\0\0\0\x04"s},
};

// The fixture holds no state; it exists so that each row of kGolden runs as a test of its own.
class Golden : public ::testing::TestWithParam<golden> {};

}  // namespace

TEST_P(Golden, WriterBytesAndReadBack) {
    const golden &g = GetParam();
    buffer_guard out;
    // The buffer is not empty when the writer starts, so a writer that filled in the length at a
    // fixed offset from the start of the buffer would damage the prefix and be caught.
    ASSERT_TRUE(wd_buffer_append(&out.b, wd_memref_make("prefix", 6)));
    ASSERT_TRUE(g.write(&out.b));
    EXPECT_EQ(out.str(), "prefix" + g.bytes);  // appended after what was there

    // Read back, with the stream handing out one byte at a time.
    wd_memory_stream stream(g.bytes + "trailing", 1);
    packet_guard packet;
    ASSERT_TRUE(wd_postgres_read_packet(&stream, packet.p, WD_POSTGRES_SASL_MAX_LENGTH));
    EXPECT_EQ(packet.str(), g.bytes);
    EXPECT_EQ(stream.consumed(), g.bytes.size());  // nothing read past the message
    EXPECT_EQ(wd_postgres_packet_type(packet.p), g.bytes[0]);
    // The payload leaves out the type byte and the four length bytes, which makes 5.
    EXPECT_EQ(wd_postgres_packet_payload(packet.p).size, g.bytes.size() - 5);

    // Every truncation fails.
    for (size_t cut = 0; cut < g.bytes.size(); ++cut) {
        // Cuts 0 to 4 end inside the header, longer ones inside the payload. Sync is 5 bytes in
        // total, so its cuts all fall in the header. Each cut gets a new packet, so nothing read
        // earlier can complete it.
        wd_memory_stream short_stream(g.bytes.substr(0, cut));
        packet_guard p;
        EXPECT_FALSE(wd_postgres_read_packet(&short_stream, p.p, WD_POSTGRES_SASL_MAX_LENGTH))
            << cut;
    }

    // One byte under the message's length as the limit refuses it unread.
    int32_t length = (int32_t)(g.bytes.size() - 1);
    wd_memory_stream limited(g.bytes);
    packet_guard p;
    EXPECT_FALSE(wd_postgres_read_packet(&limited, p.p, length - 1));
    // The five bytes are the type and the length field. ReadyForQuery, for example, has length 5
    // and gets the limit 4: the reader must see the length to refuse it, but takes nothing of the
    // payload.
    EXPECT_EQ(limited.consumed(), 5u);
}

// The row name becomes part of the test name, so it has to be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Protocol, Golden, ::testing::ValuesIn(kGolden),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Protocol, RegularLengthLimits) {
    // The length includes its own field, so 4 is the smallest valid value and means an empty
    // payload. The limit itself is still accepted. The last two lengths have the top bit set and
    // would be negative as int32_t; even the largest limit must not let them through.
    struct {
        uint32_t length;
        int32_t limit;
        bool ok;
    } cases[] = {{3, 100, false},
                 {4, 100, true},
                 {100, 100, true},
                 {101, 100, false},
                 {0x80000000u, INT32_MAX, false},
                 {0xffffffffu, INT32_MAX, false}};
    for (auto &c : cases) {
        // Accepted lengths get a body that fits, 96 bytes for a length of 100. For 3 and for the
        // huge values there is none, because the length alone has to make the read fail.
        std::string body(c.length >= 4 && c.length <= 1000 ? c.length - 4 : 0, 'x');
        wd_memory_stream s("Q" + be32(c.length) + body);
        packet_guard p;
        EXPECT_EQ(wd_postgres_read_packet(&s, p.p, c.limit), c.ok) << c.length;
        if (c.ok) {
            // The stored message has the type byte in front, which the length does not count:
            // length 100 leaves 101 bytes.
            EXPECT_EQ(p.p->data->size, c.length + 1);
        }
    }
}

// A length field alone cannot make the reader reserve memory up to the limit:
// storage follows the bytes that arrive.
TEST(Protocol, LyingLengthDoesNotReserveTheLimit) {
    wd_memory_stream s("p" + be32(INT32_MAX) + std::string(1000, 'a'));
    packet_guard p;
    EXPECT_FALSE(wd_postgres_read_packet(&s, p.p, WD_POSTGRES_TOKEN_REPLY_MAX_LENGTH));
    // 1u << 18 is 262144 bytes, far above the 1000 that arrived and far below the declared length
    // of almost 2 GiB.
    EXPECT_LE(p.p->data->capacity, 1u << 18);

    // A big message that does arrive is read whole across the growth steps.
    std::string body(300000, 'b');
    // The last byte differs from the rest, so a lost or misplaced tail cannot go unnoticed among
    // equal bytes. With 300000 bytes the message is also larger than the capacity bound checked
    // above.
    body[299999] = 'e';
    wd_memory_stream big(msg('d', body), 4096);
    packet_guard q;
    ASSERT_TRUE(wd_postgres_read_packet(&big, q.p, WD_POSTGRES_SASL_MAX_LENGTH));
    EXPECT_EQ(q.str(), msg('d', body));
}

TEST(Protocol, StartupPacketsReadBuildAndName) {
    // A startup packet has no type byte. Its length covers itself and the four-byte version, so 8
    // is the minimum, and 9999 is the largest length accepted.
    struct {
        uint32_t length;
        bool ok;
    } cases[] = {{7, false}, {8, true}, {9999, true}, {10000, false}, {0xffffffffu, false}};
    for (auto &c : cases) {
        std::string body(c.length >= 8 && c.length < 20000 ? c.length - 8 : 0, 'v');
        wd_memory_stream s(be32(c.length) + be32(WD_POSTGRES_STARTUP_3_0) + body);
        wd_postgres_startup_packet sp;
        ASSERT_TRUE(wd_postgres_startup_packet_init(&sp));
        EXPECT_EQ(wd_postgres_read_startup_packet(&s, &sp), c.ok) << c.length;
        if (c.ok) {
            // Equal to the length, not one more as with regular messages, because there is no type
            // byte to store.
            EXPECT_EQ(sp.buffer.size, c.length);
        }
        wd_postgres_startup_packet_deinit(&sp);
    }

    // Building needs no init call before it, unlike reading. Even without any parameters the
    // packet holds the final NUL of the list, so its length is 4 + 4 + 1 = 9.
    wd_postgres_startup_packet sp;
    ASSERT_TRUE(wd_postgres_build_startup_packet(&sp, 0, nullptr, nullptr));
    EXPECT_EQ(std::string(sp.buffer.ptr, sp.buffer.size), "\0\0\0\x09\0\x03\0\0\0"s);
    wd_postgres_startup_packet_deinit(&sp);

    wd_variables vars = {};
    ASSERT_TRUE(wd_variables_push(&vars, wd_variable_create("search_path", "a,b")));
    // The count passed with this array is the number of strings, 4, not the number of name and
    // value pairs. The variables are written after these strings.
    const char *strings[] = {"user", "u", "database", "d"};
    ASSERT_TRUE(wd_postgres_build_startup_packet(&sp, 4, strings, &vars));
    std::string body = "user\0u\0database\0d\0search_path\0a,b\0\0"s;
    // 196608 is 3 << 16, protocol version 3.0. The body has 35 bytes, its closing NUL included, so
    // the length field is 43.
    std::string expected = be32(uint32_t(body.size() + 8)) + be32(196608) + body;
    EXPECT_EQ(std::string(sp.buffer.ptr, sp.buffer.size), expected);
    // Written to a stream and read back unchanged.
    wd_memory_stream out("");
    ASSERT_TRUE(wd_postgres_write_startup_packet(&out, &sp));
    // Chunks of three bytes split the four-byte length field, so the reader has to put it together
    // from several reads.
    wd_memory_stream in(out.output(), 3);
    wd_postgres_startup_packet back;
    ASSERT_TRUE(wd_postgres_startup_packet_init(&back));
    ASSERT_TRUE(wd_postgres_read_startup_packet(&in, &back));
    EXPECT_EQ(std::string(back.buffer.ptr, back.buffer.size), expected);
    wd_postgres_startup_packet_deinit(&back);
    wd_postgres_startup_packet_deinit(&sp);
    wd_variables_clear(&vars);

    buffer_guard g;
    // An empty payload is refused before anything is written, so the buffer stays empty for the
    // next call. A payload that is given is taken as it is: "ab" makes length 4 + 4 + 2 = 10, with
    // no terminator added.
    EXPECT_FALSE(wd_postgres_write_startup_with_payload(&g.b, "", 0));
    EXPECT_EQ(g.b.size, 0u);
    ASSERT_TRUE(wd_postgres_write_startup_with_payload(&g.b, "ab", 2));
    EXPECT_EQ(g.str(), be32(10) + be32(196608) + "ab");

    EXPECT_STREQ(wd_postgres_startup_packet_type_name(5), "<unknown>");
    EXPECT_STREQ(wd_postgres_startup_packet_type_name(80877103),
                 "POSTGRES_STARTUP_PACKET_TYPE_SSL");
    EXPECT_STREQ(wd_postgres_startup_packet_type_name(80877111),
                 "POSTGRES_STARTUP_PACKET_TYPE_WENDREL_TOKEN");
}

TEST(Protocol, WritePacketSendsTheWholeMessage) {
    packet_guard p;
    // Message writers append to a plain buffer, so a packet is filled by handing them its data
    // member. Sending then puts out those bytes as they are, header included.
    ASSERT_TRUE(wd_postgres_write_sync_message(p.p->data));
    wd_memory_stream s("");
    ASSERT_TRUE(wd_postgres_write_packet(&s, p.p));
    EXPECT_EQ(s.output(), "S\0\0\0\x04"s);
}

TEST(Protocol, ParameterStatusParser) {
    // A payload needs two terminated strings. The value may be empty, and bytes after the second
    // terminator are ignored. A missing value, an unterminated one and an empty payload all fail.
    struct {
        std::string payload;
        bool ok;
        const char *name;
        const char *value;
    } cases[] = {
        {"TimeZone\0UTC\0"s, true, "TimeZone", "UTC"},
        {"TimeZone\0\0"s, true, "TimeZone", ""},
        {"a\0b\0extra\0"s, true, "a", "b"},
        {"TimeZone\0"s, false, nullptr, nullptr},
        {"TimeZone\0UTC"s, false, nullptr, nullptr},
        {"", false, nullptr, nullptr},
        {"\0"s, false, nullptr, nullptr},
    };
    wd_postgres_parameter_packet out;
    wd_postgres_parameter_packet_init(&out);
    for (auto &c : cases) {
        // The record is reused: what an earlier parse held is released.
        EXPECT_EQ(wd_parameter_status_packet_create(&out, c.payload.data(), c.payload.size()), c.ok)
            << c.payload;
        if (c.ok) {
            EXPECT_STREQ(out.name, c.name);
            EXPECT_STREQ(out.value, c.value);
            // The recorded size counts the length field as well: "TimeZone", "UTC" and their
            // terminators are 13 bytes, which gives 17.
            EXPECT_EQ(out.size, c.payload.size() + 4);
        }
    }
    wd_postgres_parameter_packet_deinit(&out);

    packet_guard p;
    ASSERT_TRUE(wd_postgres_write_parameter_status_message(p.p->data, "DateStyle", "ISO, MDY"));
    wd_postgres_parameter_packet_init(&out);
    ASSERT_TRUE(wd_postgres_convert_to_parameter_status_packet(p.p, &out));
    EXPECT_STREQ(out.value, "ISO, MDY");
    wd_postgres_parameter_packet_deinit(&out);
    EXPECT_EQ(out.name, nullptr);
}

TEST(Protocol, BackendKeyDataAndTooManyConnections) {
    packet_guard p;
    ASSERT_TRUE(wd_postgres_write_backend_key_data_message(p.p->data, 1234, -5));
    wd_postgres_backend_key_data_packet k;
    wd_postgres_backend_key_data_packet_init(&k);
    // Init leaves -2 as the pid, so the 1234 seen after the conversion must have come from the
    // message.
    EXPECT_EQ(k.pid, -2);
    ASSERT_TRUE(wd_postgres_convert_to_backend_key_data_packet(p.p, &k));
    EXPECT_EQ(k.pid, 1234);
    EXPECT_EQ(k.key, -5);
    wd_postgres_backend_key_data_packet_deinit(&k);

    wd_buffer *short_key = wd_buffer_create(16);
    // Seven bytes are one short of the two four-byte numbers, pid and key, that the payload must
    // hold.
    std::string m = msg('K', "1234567");
    ASSERT_TRUE(wd_buffer_append(short_key, wd_memref_make(m.data(), m.size())));
    // The buffer is handed over to the packet, and only the packet is destroyed afterwards.
    wd_postgres_packet *sp = wd_postgres_packet_create_with_data(short_key);
    EXPECT_FALSE(wd_postgres_convert_to_backend_key_data_packet(sp, &k));
    wd_postgres_packet_destroy(sp);

    // The answer depends on a terminated C field that is exactly 53300. It may stand first or
    // after other fields, and the NUL that closes the field list may be missing.
    struct {
        std::string payload;
        bool full;
    } cases[] = {
        {"SFATAL\0C53300\0Msorry\0\0"s, true},
        {"C53300\0"s, true},
        {"SFATAL\0C53301\0\0"s, false},
        {"SFATAL\0Mno code\0\0"s, false},
        {"SFATAL\0C53300"s, false},  // the text never ends
        {"", false},
    };
    for (auto &c : cases) {
        wd_buffer *b = wd_buffer_create(16);
        std::string e = msg('E', c.payload);
        ASSERT_TRUE(wd_buffer_append(b, wd_memref_make(e.data(), e.size())));
        wd_postgres_packet *ep = wd_postgres_packet_create_with_data(b);
        EXPECT_EQ(wd_postgres_is_too_many_connections(ep), c.full) << c.payload;
        wd_postgres_packet_destroy(ep);
    }
}

TEST(Protocol, DataRowColumns) {
    // Three columns: "ab", a NULL marked by length -1, and an empty one with length 0. No data
    // bytes follow the last two. The NULL must come back as a null pointer, both from the call for
    // all columns and from the one for a single column.
    std::string row = be16(3) + be32(2) + "ab" + be32(0xffffffff) + be32(0);
    wd_memref payload = {row.data(), row.size()};
    int count = -1;
    ASSERT_TRUE(wd_postgres_data_row_get_column_num(payload, &count));
    EXPECT_EQ(count, 3);
    wd_memref cols[3];
    ASSERT_TRUE(wd_postgres_data_row_get_columns(payload, 3, cols));
    EXPECT_EQ(std::string((const char *)cols[0].ptr, cols[0].size), "ab");
    EXPECT_EQ(cols[1].ptr, nullptr);
    EXPECT_EQ(cols[1].size, 0u);
    EXPECT_EQ(cols[2].size, 0u);
    wd_memref one;
    ASSERT_TRUE(wd_postgres_data_row_get_column(payload, 1, &one));
    EXPECT_EQ(one.ptr, nullptr);
    // Column indexes start at 0, so 3 is the first one outside a row of three.
    EXPECT_FALSE(wd_postgres_data_row_get_column(payload, 3, &one));

    wd_captured_log log;
    std::string two = be16(2) + be32(1) + "x" + be32(1) + "y";
    wd_memref four[4];
    EXPECT_FALSE(wd_postgres_data_row_get_columns({two.data(), two.size()}, 3, four));
    EXPECT_TRUE(log.lines().empty());  // asking for too many columns logs nothing

    // In order: one byte where the count needs two, two bytes where a length needs four, a length
    // of 5 with three bytes left, and a negative length other than the -1 of a NULL.
    struct {
        std::string row;
        const char *line;
    } bad[] = {
        {"\x01", "wd_postgres_data_row_get_columns: failed to get column number"},
        {be16(1) + "\0\0"s, "wd_postgres_data_row_get_columns: failed to get column len"},
        {be16(1) + be32(5) + "abc",
         "wd_postgres_data_row_get_columns: failed to get column of 5 len"},
        {be16(1) + be32(0x80000000),
         "wd_postgres_data_row_get_columns: failed to get column of -2147483648 len"},
    };
    for (auto &b : bad) {
        wd_memref c[1];
        EXPECT_FALSE(wd_postgres_data_row_get_columns({b.row.data(), b.row.size()}, 1, c));
        // The log keeps its lines over the whole loop. Each row expects a different text, so the
        // message of an earlier row cannot satisfy a later one.
        EXPECT_TRUE(log.contains(b.line)) << b.line;
    }
}

TEST(Protocol, SqlstateTable) {
    // Error codes are positions in this table, so an entry inserted in the middle would change the
    // meaning of every code after it. The samples pin positions along the table, and a number
    // outside it, negative ones included, gives _UNK_.
    EXPECT_STREQ(wd_postgres_sqlstate(0), "00000");
    EXPECT_STREQ(wd_postgres_sqlstate(18), "08P01");
    EXPECT_STREQ(wd_postgres_sqlstate(118), "25P03");
    EXPECT_STREQ(wd_postgres_sqlstate(119), "26000");
    EXPECT_STREQ(wd_postgres_sqlstate(122), "28P01");
    EXPECT_STREQ(wd_postgres_sqlstate(200), "53300");
    EXPECT_STREQ(wd_postgres_sqlstate(WD_POSTGRES_ERRCODE_CANNOT_CONNECT_NOW), "57P03");
    EXPECT_STREQ(wd_postgres_sqlstate(259), "XX002");
    EXPECT_STREQ(wd_postgres_sqlstate(260), "_UNK_");
    EXPECT_STREQ(wd_postgres_sqlstate(-1), "_UNK_");
    // An SQLSTATE has five characters by definition, and a missing table entry would fail here as
    // well.
    for (int i = 0; i < WD_POSTGRES_SQLSTATE_COUNT; ++i)
        EXPECT_EQ(strlen(wd_postgres_sqlstate(i)), 5u) << i;
}

TEST(Protocol, MessageIdsAdvanceByOne) {
    // Members of one declaration are constructed from left to right, so a gets its id first.
    // Another packet created in between would break the expected step of one.
    packet_guard a, b;
    EXPECT_EQ(b.p->id, a.p->id + 1);
    EXPECT_TRUE(wd_list_empty(&a.p->link));
}

// Password, SASL and token messages and authentication requests never reach
// the log; other payloads print within their own bounds.
TEST(Protocol, DumpHidesSecretsAndStaysInBounds) {
    wd_captured_log log;
    // The log level outlives this test, so it is saved here and put back once the dumps are done.
    // The dumps are expected at debug level.
    int saved = wd_log_level();
    wd_log_set_level(WD_LOG_DEBUG);
    packet_guard pw, sasl, ps, empty;
    ASSERT_TRUE(wd_postgres_write_password_message(pw.p->data, "hunter2"));
    std::string client_first = "SCRAM-SHA-256\0"s + be32(30) + "n,,n=,r=secretnonce0123456789";
    ASSERT_TRUE(
        wd_postgres_write_auth_message(sasl.p->data, 11, "r=secretnonce,s=salt,i=4096", 27));
    ASSERT_TRUE(wd_postgres_write_parameter_status_message(ps.p->data, "TimeZone", "UTC"));
    ASSERT_TRUE(wd_postgres_write_sync_message(empty.p->data));
    // A payload without a final NUL, in a buffer with room behind it.
    ASSERT_TRUE(wd_buffer_reserve(ps.p->data, 4096));
    // These bytes lie behind the message, inside the reserved room, and the size is left
    // unchanged. A dump that ran past the size would print them, and the search for ZZZ would find
    // them.
    memset(ps.p->data->ptr + ps.p->data->size, 'Z', 100);
    for (auto *p : {pw.p, sasl.p, ps.p, empty.p})
        wd_postgres_packet_dump(p);
    wd_log_set_level(saved);
    std::string all;
    for (auto &l : log.lines())
        all += l + "\n";
    EXPECT_EQ(all.find("hunter2"), std::string::npos) << all;
    EXPECT_EQ(all.find("secretnonce"), std::string::npos) << all;
    // Only the payload size is shown: "hunter2" and its terminator are 8 bytes.
    EXPECT_NE(all.find("packet 'p' <8 bytes hidden>"), std::string::npos) << all;
    // NUL bytes are printed as dots, so both terminators of the payload are visible.
    EXPECT_NE(all.find("packet 'S' TimeZone.UTC."), std::string::npos) << all;
    EXPECT_EQ(all.find("ZZZ"), std::string::npos) << all;
    // Sync has type 'S' too, but no payload. The newline added when the lines were joined shows
    // that nothing follows the type.
    EXPECT_NE(all.find("packet 'S'\n"), std::string::npos) << all;
}
