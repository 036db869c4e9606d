// Interconnect messages and start-up messages: the header layout, round
// trips of every type, the ring's edges, and every malformed record a peer
// can send.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interconnect/wd_wendrel_message.hpp"
#include "interconnect/wd_wendrel_message_io.hpp"
#include "interconnect/wd_wendrel_startup.hpp"
#include "protocol/wd_postgres.hpp"
#include "wd_memory_stream.hpp"
#include "wd_test_support.hpp"
#include "wd_test_wire.hpp"

using namespace std::string_literals;

namespace {

// A header as a peer would send it.
std::string header(uint8_t type, uint32_t length_field, uint64_t src = 1, uint64_t seqn = 2,
                   uint64_t ack = 3, uint64_t dst = 4, uint64_t packet = 5) {
    // A header is 44 bytes: one type byte, three length bytes and five 8-byte numbers. The length
    // goes high byte first, while the numbers after it go low byte first, so a length field of
    // 5000 (0x1388) becomes 00 13 88. The field holds the payload size less one, and nothing here
    // checks it against the type, which lets the tests build headers that the writer refuses.
    std::string h(1, char(type));
    h += char(length_field >> 16);
    h += char(length_field >> 8);
    h += char(length_field);
    return h + le(src, 8) + le(seqn, 8) + le(ack, 8) + le(dst, 8) + le(packet, 8);
}

// The payload buffer belongs to the message from here on and goes with it in
// wd_wendrel_message_destroy. The size comes from the string, so zero bytes inside a payload
// survive, and an empty string gives a buffer of size 0, not a null payload.
wd_wendrel_message *with_payload(uint32_t type, const std::string &payload) {
    wd_wendrel_message *m = wd_wendrel_message_create(type);
    m->payload = wd_buffer_create(payload.size());
    wd_buffer_append(m->payload, wd_memref{payload.data(), payload.size()});
    return m;
}

// Only reads the message: the caller still owns it and has to destroy it.
std::string written(const wd_wendrel_message *m) {
    wd_memory_stream out("");
    EXPECT_TRUE(wd_wendrel_message_write(&out, m));
    return out.output();
}

// Ties the read context to a scope, so that a failed ASSERT, which returns from the test at once,
// still releases it. The context holds bytes read ahead of the current message, so one holder must
// serve a whole stream and not be shared between streams.
struct rctx_holder {
    wd_wendrel_message_rctx rctx;
    rctx_holder() { EXPECT_TRUE(wd_wendrel_message_rctx_init(&rctx)); }
    ~rctx_holder() { wd_wendrel_message_rctx_deinit(&rctx); }
};

// Needs a message with a payload; for types without one the pointer is null, and callers check
// that first.
std::string payload_of(const wd_wendrel_message *m) {
    return std::string(wd_buffer_get_data(m->payload), wd_buffer_get_size(m->payload));
}

}  // namespace

// Pins the wire format byte by byte without using the reader, so a change made to writer and
// reader alike, which a round trip would not notice, fails here.
TEST(WendrelMessage, HeaderLayoutOfEveryField) {
    wd_wendrel_message *m = with_payload(WD_WENDREL_MESSAGE_TYPE_POSTGRES_TRAFFIC, "Q");
    // Eight different bytes, so that a wrong byte order shows: the low byte 08 has to come first.
    m->src_channel_id = 0x0102030405060708ULL;
    m->seqn = 9;
    m->ack = 10;
    m->dst_channel_id = WD_WENDREL_NO_CHANNEL;
    m->packet_id = 0xabcdef;
    m->wake_seqn = 77;  // memory only
    // The record is 45 bytes: type 8, a length field of 0 for the one-byte payload, five numbers
    // and the Q. The absent channel travels as eight ff bytes, and the 77 of wake_seqn appears
    // nowhere.
    std::string expected = "\x08\0\0\0"s + "\x08\x07\x06\x05\x04\x03\x02\x01"s + le(9, 8) +
                           le(10, 8) + std::string(8, '\xff') + le(0xabcdef, 8) + "Q";
    EXPECT_EQ(written(m), expected);
    wd_wendrel_message_destroy(m);
}

TEST(WendrelMessage, RoundTripOfEveryTypeThroughOneStream) {
    // Every type, with payloads around the ring's and the single write's
    // edges, written back to back and read in small and large pieces.
    struct {
        // With the 44-byte header, payloads of 404 and 405 bytes make records of 448 and 449
        // bytes, and 980 and 981 make 1024 and 1025. An off-by-one at either edge would also shift
        // the records behind it, since all of them share one stream.
        uint32_t type;
        size_t length;  // 0: no payload
    } cases[] = {
        {0, 0},   {1, 0},   {2, 32},  {3, 0},   {4, 1},    {5, 9},     {6, 0},  {7, 0},    {8, 1},
        {8, 404}, {8, 405}, {8, 980}, {8, 981}, {9, 5000}, {8, 70000}, {10, 8}, {11, 300}, {14, 0},
    };
    std::string wire;
    std::vector<std::string> payloads;
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::string p;
        // The alphabet starts at a letter that depends on the case, so neighbouring payloads
        // differ from their first byte: case 4 starts with e, case 5 with f. Bytes that leak from
        // one message into the next are then visible.
        for (size_t k = 0; k < cases[i].length; ++k)
            p += char('a' + (k + i) % 26);
        payloads.push_back(p);
        wd_wendrel_message *m =
            p.empty() ? wd_wendrel_message_create(cases[i].type) : with_payload(cases[i].type, p);
        // The three numbers differ within a message, so swapped fields are caught: case 4 carries
        // seqn 104, ack 4 and packet 12.
        m->seqn = i + 100;
        m->ack = i;
        m->packet_id = i * 3;
        wire += written(m);
        wd_wendrel_message_destroy(m);
    }
    // One-byte pieces split each header and each number in it; SIZE_MAX sets no limit, so a read
    // can bring the end of one message together with the start of the next.
    for (size_t piece : {size_t(1), size_t(7), size_t(1000), SIZE_MAX}) {
        SCOPED_TRACE(piece);
        wd_memory_stream in(wire, piece);
        // A new context for each piece size, because bytes left over from one pass would be taken
        // for the start of the next.
        rctx_holder h;
        for (size_t i = 0; i < std::size(cases); ++i) {
            wd_wendrel_message *m = wd_wendrel_message_read(&in, &h.rctx);
            ASSERT_NE(m, nullptr) << i;
            EXPECT_EQ(m->message_type, cases[i].type);
            EXPECT_EQ(m->seqn, i + 100);
            EXPECT_EQ(m->ack, i);
            EXPECT_EQ(m->packet_id, i * 3);
            // The test never set this field, so this checks both the default of a new message and
            // that it survives the wire.
            EXPECT_EQ(m->src_channel_id, WD_WENDREL_NO_CHANNEL);
            // A message just read is in no list, so its receiver can queue it straight away.
            EXPECT_TRUE(wd_list_empty(&m->link));
            if (cases[i].length == 0)
                EXPECT_EQ(m->payload, nullptr);
            else
                EXPECT_EQ(payload_of(m), payloads[i]) << i;
            wd_wendrel_message_destroy(m);
        }
        EXPECT_EQ(wd_wendrel_message_read(&in, &h.rctx), nullptr);  // end of stream
    }
}

// The field stores the size less one: one byte gives 0 and 16777216 bytes give ffffff, the largest
// value three bytes hold. That is why a payload of size 0 cannot be expressed for a type that
// carries one.
TEST(WendrelMessage, LengthFieldAtItsLimits) {
    wd_wendrel_message *one = with_payload(8, "x");
    EXPECT_EQ(written(one).substr(1, 3), "\0\0\0"s);
    wd_wendrel_message_destroy(one);

    // Marked first and last bytes, so that a payload shifted or cut by one byte does not compare
    // equal.
    std::string big(WD_WENDREL_MESSAGE_MAX_LENGTH, 'z');
    big[0] = 'a';
    big.back() = 'b';
    wd_wendrel_message *m = with_payload(8, big);
    std::string wire = written(m);
    wd_wendrel_message_destroy(m);
    EXPECT_EQ(wire.substr(1, 3), "\xff\xff\xff"s);
    ASSERT_EQ(wire.size(), WD_WENDREL_MESSAGE_HEADER_SIZE + big.size());
    wd_memory_stream in(wire);
    rctx_holder h;
    wd_wendrel_message *back = wd_wendrel_message_read(&in, &h.rctx);
    ASSERT_NE(back, nullptr);
    // EXPECT_TRUE on the comparison keeps a failure short; EXPECT_EQ would print both 16 MiB
    // strings.
    EXPECT_TRUE(payload_of(back) == big);
    wd_wendrel_message_destroy(back);
}

// The records take 44 and 48 bytes. The first call returns the ack but takes all 92 bytes from the
// stream, and the second call is served from what the context kept.
TEST(WendrelMessage, TwoSmallMessagesInOneSegmentNeedOneStreamRead) {
    wd_wendrel_message *a = wd_wendrel_message_create_ack();
    wd_wendrel_message *b = with_payload(5, "u\0d\0"s);
    std::string wire = written(a) + written(b);
    wd_wendrel_message_destroy(a);
    wd_wendrel_message_destroy(b);
    wd_memory_stream in(wire);
    rctx_holder h;
    wd_wendrel_message *first = wd_wendrel_message_read(&in, &h.rctx);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(in.consumed(), wire.size());  // both came with the first read
    wd_wendrel_message *second = wd_wendrel_message_read(&in, &h.rctx);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->message_type, 5u);
    EXPECT_EQ(payload_of(second), "u\0d\0"s);
    wd_wendrel_message_destroy(first);
    wd_wendrel_message_destroy(second);
}

// A null result means the connection cannot go on, because after a bad record the start of the
// next one is unknown. The cut payloads follow the size-less-one rule: a field of 9 announces 10
// bytes and gets 3, and one of 5000 announces 5001 and gets 2000.
TEST(WendrelMessage, MalformedRecordsCloseTheLink) {
    struct {
        const char *name;
        std::string wire;
        const char *logged;  // nullptr: a stream failure, which the caller logs
    } cases[] = {
        {"type 15", header(15, 0), "incorrect wendrel message type (15) received"},
        {"type 255", header(255, 0), "incorrect wendrel message type (255) received"},
        {"ack with a length", header(1, 1), "incorrect wendrel message length received"},
        {"new client with a length", header(14, 1), "incorrect wendrel message length received"},
        {"disconnect with a length", header(0, 0xffffff),
         "incorrect wendrel message length received"},
        {"short header", header(1, 0).substr(0, 43), nullptr},
        {"empty stream", "", nullptr},
        {"ring payload cut", header(8, 9) + "abc", nullptr},
        {"large payload cut", header(8, 5000) + std::string(2000, 'q'),
         "failed to read wendrel message payload from stream"},
        {"16 MiB announced, nothing sent", header(9, 0xffffff),
         "failed to read wendrel message payload from stream"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        wd_captured_log log;
        // Pieces of three bytes make even the 44-byte header arrive over many reads, so a refusal
        // cannot depend on a record coming whole.
        wd_memory_stream in(c.wire, 3);
        rctx_holder h;
        EXPECT_EQ(wd_wendrel_message_read(&in, &h.rctx), nullptr);
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged));
        }
        // No partly built message may stay in the context after a failure.
        EXPECT_EQ(h.rctx.message, nullptr);
    }
}

// The type is accepted like others with a payload, not refused as unknown: a length field of 2
// announces the three bytes that follow.
TEST(WendrelMessage, ReservedTypeWithPayloadIsRead) {
    wd_memory_stream in(header(4, 2) + "abc");
    rctx_holder h;
    wd_wendrel_message *m = wd_wendrel_message_read(&in, &h.rctx);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->message_type, WD_WENDREL_MESSAGE_TYPE_RESERVED);
    EXPECT_EQ(payload_of(m), "abc");
    wd_wendrel_message_destroy(m);
}

TEST(WendrelMessage, ResetDropsBytesOfTheOldConnection) {
    wd_wendrel_message *a = wd_wendrel_message_create_ack();
    std::string one = written(a);
    wd_wendrel_message_destroy(a);
    // One whole ack and the first 20 bytes of another, as a connection cut in the middle of a
    // header leaves them.
    wd_memory_stream old_link(one + one.substr(0, 20));
    rctx_holder h;
    wd_wendrel_message *m = wd_wendrel_message_read(&old_link, &h.rctx);
    ASSERT_NE(m, nullptr);
    wd_wendrel_message_destroy(m);
    // Without the reset, the 20 old bytes would be completed by the first 24 of the new
    // connection, giving a message with the old type, and every later record would be read out of
    // step.
    wd_wendrel_message_rctx_reset(&h.rctx);
    // Type 7 and channel 11 differ from those of the old ack, so the checks below can tell which
    // connection the message came from.
    wd_memory_stream new_link(header(7, 0, 11));
    m = wd_wendrel_message_read(&new_link, &h.rctx);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->message_type, 7u);
    EXPECT_EQ(m->src_channel_id, 11u);
    wd_wendrel_message_destroy(m);
}

// Four kinds of refusal: a type that needs a payload without one, a type that takes none with one,
// a payload of size 0, which the length field cannot express, and an unknown type.
TEST(WendrelMessage, WriterRefusesWhatHasNoWireForm) {
    wd_captured_log log;
    wd_memory_stream out("");
    wd_wendrel_message *no_payload = wd_wendrel_message_create(8);
    wd_wendrel_message *extra_payload = with_payload(1, "x");
    wd_wendrel_message *empty_payload = with_payload(5, "");
    wd_wendrel_message *bad_type = wd_wendrel_message_create(15);
    for (wd_wendrel_message *m : {no_payload, extra_payload, empty_payload, bad_type}) {
        EXPECT_FALSE(wd_wendrel_message_write(&out, m));
        wd_wendrel_message_destroy(m);
    }
    // Each refusal comes before the first byte is written. Part of a record on the stream would
    // put the peer out of step.
    EXPECT_EQ(out.output(), "");
}

TEST(WendrelMessage, Constructors) {
    uint8_t client[16], server[16];
    // The two ranges, 0 to 15 and 100 to 115, do not overlap, so the check on the payload also
    // proves that the client's generation comes first.
    for (int i = 0; i < 16; ++i) {
        client[i] = uint8_t(i);
        server[i] = uint8_t(100 + i);
    }
    wd_wendrel_message *sync = wd_wendrel_message_create_sync(42, client, server);
    ASSERT_NE(sync, nullptr);
    EXPECT_EQ(sync->message_type, WD_WENDREL_MESSAGE_TYPE_SYNC);
    EXPECT_EQ(sync->ack, 42u);
    EXPECT_EQ(payload_of(sync), std::string((char *)client, 16) + std::string((char *)server, 16));
    wd_wendrel_message_destroy(sync);

    wd_wendrel_message *open = wd_wendrel_message_create_channel_open_req("alice", "db");
    ASSERT_NE(open, nullptr);
    // User, then database, each ended by a zero byte: 6 + 3 = 9 bytes.
    EXPECT_EQ(payload_of(open), "alice\0db\0"s);
    EXPECT_EQ(open->dst_channel_id, WD_WENDREL_NO_CHANNEL);
    wd_wendrel_message_destroy(open);

    // The consumption report's total, little-endian; a payload of another
    // size carries none.
    wd_wendrel_message *consumed = wd_wendrel_message_create_channel_consumed(0x0102030405060708);
    ASSERT_NE(consumed, nullptr);
    EXPECT_EQ(consumed->message_type, WD_WENDREL_MESSAGE_TYPE_CHANNEL_CONSUMED);
    EXPECT_EQ(payload_of(consumed), "\x08\x07\x06\x05\x04\x03\x02\x01"s);
    uint64_t total = 0;
    EXPECT_TRUE(wd_wendrel_message_consumed_total(consumed, &total));
    EXPECT_EQ(total, 0x0102030405060708u);
    wd_wendrel_message_destroy(consumed);
    // One byte too few and one too many: the size has to be exactly 8, and a longer payload is not
    // read by its first 8 bytes.
    for (const char *odd : {"1234567", "123456789"}) {
        wd_wendrel_message *m = with_payload(WD_WENDREL_MESSAGE_TYPE_CHANNEL_CONSUMED, odd);
        EXPECT_FALSE(wd_wendrel_message_consumed_total(m, &total)) << odd;
        wd_wendrel_message_destroy(m);
    }

    struct {
        wd_wendrel_message *(*create)();
        uint32_t type;
    } bare[] = {{wd_wendrel_message_create_disconnect, 0},
                {wd_wendrel_message_create_ack, 1},
                {wd_wendrel_message_create_sync_ack, 3},
                {wd_wendrel_message_create_channel_open_resp, 6},
                {wd_wendrel_message_create_channel_close, 7}};
    for (auto &b : bare) {
        wd_wendrel_message *m = b.create();
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->message_type, b.type);
        EXPECT_EQ(m->payload, nullptr);
        wd_wendrel_message_destroy(m);
    }
}

// Follows the ownership of a packet through both conversions. A successful conversion takes over
// its argument, so the test destroys neither the first packet nor the message, only the packet
// that comes out at the end.
TEST(WendrelMessage, PacketsBecomePayloadsAndBack) {
    wd_postgres_packet *packet = wd_postgres_packet_create();
    ASSERT_NE(packet, nullptr);
    // The size is given explicitly because the literal contains zero bytes. The packet is a Q, a
    // length of 5 that counts itself and the one byte after it, and that byte.
    wd_buffer_append(packet->data, wd_memref{"Q\0\0\0\x05x", 6});
    // Saved now, since the packet must not be touched once the message has taken it.
    uint64_t id = packet->id;
    wd_wendrel_message *m = wd_wendrel_message_create_postgres_traffic(packet);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->packet_id, id);
    EXPECT_EQ(m->message_type, 8u);
    wd_postgres_packet *back = wd_wendrel_message_to_postgres_packet(m);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->id, id);
    EXPECT_EQ(std::string(back->data->ptr, back->data->size), "Q\0\0\0\x05x"s);

    // Data without a wire form stays with the caller.
    wd_buffer_resize(back->data, WD_WENDREL_MESSAGE_MAX_LENGTH + 1);
    // One byte over the maximum would need a length field of 0x1000000, which does not fit in
    // three bytes.
    EXPECT_EQ(wd_wendrel_message_create_varcache_sync(back), nullptr);
    wd_buffer_resize(back->data, 0);
    EXPECT_EQ(wd_wendrel_message_create_postgres_traffic(back), nullptr);
    // After both refusals the packet still holds its buffer, so the caller can destroy it as
    // usual.
    ASSERT_NE(back->data, nullptr);
    wd_postgres_packet_destroy(back);

    EXPECT_EQ(wd_wendrel_message_to_postgres_packet(wd_wendrel_message_create_ack()), nullptr);
}

namespace {

std::string startup(uint32_t count, const std::string &records, int64_t length = -1) {
    // The leading length counts the record count and the records but not itself: one 10-byte
    // record gives 14.
    std::string body = le(count, 4) + records;
    return le(length < 0 ? body.size() : (uint64_t)length, 4) + body;
}

std::string record(uint32_t version, const std::string &body) {
    // A record's length, unlike the message's, does count its own 8-byte head, so a record with a
    // 2-byte port has length 10.
    return le(8 + body.size(), 4) + le(version, 4) + body;
}

}  // namespace

// The records take 10, 10 and 12 bytes, since versions 3 and 2 carry a 2-byte port and version 1 a
// 4-byte index. With the 4-byte count that makes a length of 36, and 40 bytes on the wire.
TEST(WendrelStartup, ClientMessageOfThreeRecords) {
    wd_wendrel_startup_record v3 = wd_wendrel_startup_record_port(3, 4546);
    wd_wendrel_startup_record v2 = wd_wendrel_startup_record_port(2, 4546);
    wd_wendrel_startup_record v1 = wd_wendrel_startup_record_index(2);
    // Plain pointers into the records above, which therefore have to live until the write is done.
    const uint8_t *records[] = {v3.bytes, v2.bytes, v1.bytes};
    wd_memory_stream out("");
    ASSERT_TRUE(wd_wendrel_startup_message_write(&out, records, 3));
    std::string expected =
        startup(3, record(3, le(4546, 2)) + record(2, le(4546, 2)) + record(1, le(2, 4)));
    EXPECT_EQ(out.output(), expected);
    EXPECT_EQ(out.output().size(), 40u);
    EXPECT_EQ(out.output().substr(0, 4), le(36, 4));

    wd_memory_stream in(out.output(), 5);
    wd_wendrel_startup_message *m = wd_wendrel_startup_message_read(&in);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->records_count, 3u);
    const uint8_t *best = wd_wendrel_startup_message_find_max_supported(m);
    // The result points into the message and is no copy, so it must not be used after the message
    // is destroyed.
    ASSERT_EQ(best, m->records[0]);
    EXPECT_EQ(wd_wendrel_startup_record_port_of(best), 4546);
    EXPECT_EQ(wd_wendrel_startup_record_index_of(m->records[2]), 2u);
    wd_wendrel_startup_message_destroy(m);
}

// Record 4 has the higher number but must never win the choice of version: a peer that sends 3 and
// 4 still gets version 3, and the ticket is looked up separately.
TEST(WendrelStartup, TicketRecordRidesBesideTheVersionsItDoesNotChange) {
    uint8_t ticket[WD_WENDREL_STARTUP_TICKET_SIZE];
    for (size_t i = 0; i < sizeof ticket; ++i)
        ticket[i] = (uint8_t)(i + 1);
    wd_wendrel_startup_record records[2] = {wd_wendrel_startup_record_port(3, 4546),
                                            wd_wendrel_startup_record_ticket(ticket)};
    const uint8_t *pointers[2] = {records[0].bytes, records[1].bytes};
    wd_memory_stream out("");
    ASSERT_TRUE(wd_wendrel_startup_message_write(&out, pointers, 2));
    EXPECT_EQ(out.output(), startup(2, record(3, le(4546, 2)) +
                                           record(4, std::string((const char *)ticket, 32))));
    wd_memory_stream in(out.output());
    wd_wendrel_startup_message *m = wd_wendrel_startup_message_read(&in);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(wd_wendrel_startup_message_find_max_supported(m), m->records[0]);
    const uint8_t *found = wd_wendrel_startup_message_find_ticket(m);
    ASSERT_NE(found, nullptr);
    // The pointer leads to the 32 ticket bytes themselves, past the 8-byte head of the record.
    EXPECT_EQ(memcmp(found, ticket, sizeof ticket), 0);
    wd_wendrel_startup_message_destroy(m);
    // A record 4 too short for a ticket is no ticket; none at all, neither.
    for (const std::string &wire : {startup(2, record(3, le(1, 2)) + record(4, "abcdefgh")),
                                    startup(1, record(3, le(1, 2)))}) {
        wd_memory_stream short_in(wire);
        m = wd_wendrel_startup_message_read(&short_in);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(wd_wendrel_startup_message_find_ticket(m), nullptr);
        wd_wendrel_startup_message_destroy(m);
    }
}

// The highest version from 1 to 3 wins, wherever it stands, and the first of equal ones. So 7, 2,
// 1 picks the 2 at index 1, while 4 and 5 alone give none.
TEST(WendrelStartup, VersionChoice) {
    struct {
        std::vector<uint32_t> versions;
        int chosen;  // index of the record, -1 for none
    } cases[] = {
        {{1, 3, 2}, 1}, {{2, 2}, 0}, {{4, 5}, -1},   {{0, 1}, 1},
        {{3, 3}, 0},    {{}, -1},    {{7, 2, 1}, 1},
    };
    for (auto &c : cases) {
        std::string records;
        // Version 1 needs a 4-byte index and versions 2 and 3 a 2-byte port. A shorter body would
        // have the whole message rejected before any choice is made.
        for (uint32_t v : c.versions)
            records += v == 1 ? record(1, le(0, 4)) : record(v, le(1, 2));
        wd_memory_stream in(startup((uint32_t)c.versions.size(), records));
        wd_wendrel_startup_message *m = wd_wendrel_startup_message_read(&in);
        ASSERT_NE(m, nullptr);
        const uint8_t *best = wd_wendrel_startup_message_find_max_supported(m);
        // Comparing pointers, not version numbers, tells the first of two equal records from the
        // second.
        EXPECT_EQ(best, c.chosen < 0 ? nullptr : m->records[c.chosen]) << c.versions.size();
        wd_wendrel_startup_message_destroy(m);
    }
}

TEST(WendrelStartup, MalformedMessagesAreRejected) {
    std::string good = record(3, le(1, 2));
    struct {
        const char *name;
        std::string wire;
        const char *logged;
        // A length outside its limits is rejected after its own 4 bytes, before any of the body is
        // read. The other faults show only once the body is in, or the stream has ended.
        size_t consumed;  // bytes read before the rejection; SIZE_MAX: all
    } cases[] = {
        {"length 65537", le(65537, 4) + std::string(100, 'x'),
         "too big wendrel startup message (received length: 65537)", 4},
        {"length 2^32-1", le(0xffffffff, 4), "too big wendrel startup message", 4},
        {"length below the count", le(2, 4) + "ab", "too short wendrel startup message", 4},
        {"17 records", startup(17, std::string(17, '\0')), "too many records", SIZE_MAX},
        {"records end 2 bytes early", startup(1, good + "zz"), "extra data present", SIZE_MAX},
        {"count 0 with data", startup(0, good), "extra data present", SIZE_MAX},
        {"record past L", startup(2, good), "incorrect records length", SIZE_MAX},
        {"record length 0", startup(1, le(0, 4) + le(3, 4)), "incorrect records length", SIZE_MAX},
        {"record length 4", startup(1, le(4, 4) + le(3, 4)), "incorrect records length", SIZE_MAX},
        {"record length huge", startup(1, le(0xfffffff8, 4) + le(3, 4)), "incorrect records length",
         SIZE_MAX},
        {"head cut", startup(1, le(10, 4)), "incorrect records length", SIZE_MAX},
        {"v3 without its port", startup(1, record(3, "")), "too short", SIZE_MAX},
        {"v1 with a port only", startup(1, record(1, le(1, 2))), "too short", SIZE_MAX},
        {"body missing", le(40, 4) + le(1, 4), "failed to read wendrel startup message data",
         SIZE_MAX},
        {"nothing", "", "failed to read length of wendrel startup message", 0},
    };
    // The huge record length 0xfffffff8 guards against wrap-around: added to an offset of 8 in 32
    // bits it gives 0, which would pass a check made by adding. Lengths 0 and 4 are below the
    // 8-byte head, and accepting 0 would never move on to the next record.
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        wd_captured_log log;
        wd_memory_stream in(c.wire);
        EXPECT_EQ(wd_wendrel_startup_message_read(&in), nullptr);
        EXPECT_TRUE(log.contains(c.logged));
        EXPECT_EQ(in.consumed(), c.consumed == SIZE_MAX ? c.wire.size() : c.consumed);
    }
    // Count 0 with nothing else, and an unknown version of any length, pass.
    for (const std::string &wire :
         {startup(0, ""), startup(1, record(9, "")), startup(1, record(4, "abcdefgh"))}) {
        wd_memory_stream in(wire);
        wd_wendrel_startup_message *m = wd_wendrel_startup_message_read(&in);
        ASSERT_NE(m, nullptr);
        // Records of unknown versions are skipped and not treated as errors, which lets a newer
        // peer offer versions this side does not know.
        EXPECT_EQ(wd_wendrel_startup_message_find_max_supported(m), nullptr);
        wd_wendrel_startup_message_destroy(m);
    }
}

TEST(WendrelStartup, WriterRefusesTooLongMessages) {
    // The strings own the bytes that the pointers refer to, so they have to stay unchanged until
    // the write is done.
    std::vector<std::string> storage(16);
    std::vector<const uint8_t *> records;
    for (auto &s : storage) {
        s = record(9, std::string(4100, 'r'));
        records.push_back(reinterpret_cast<const uint8_t *>(s.data()));
    }
    wd_captured_log log;
    wd_memory_stream out("");
    // Sixteen records of 4108 bytes and the 4-byte count make 65732, above the 65537 that the
    // reader already rejects. Sixteen is one fewer than the count the reader refuses, so it is the
    // length that is tested here.
    EXPECT_FALSE(wd_wendrel_startup_message_write(&out, records.data(), 16));
    EXPECT_TRUE(log.contains("failed to write startup message: (length = 65732) too big"));
    EXPECT_EQ(out.output(), "");
}
