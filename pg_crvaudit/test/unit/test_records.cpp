// Audit records: CSV and text rendering, syslog splitting, pipe chunks and
// UUIDv7 ordering.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pipe_chunk.hpp"
#include "record_format.hpp"
#include "syslog_split.hpp"
#include "uuidv7.hpp"

using namespace crvaudit;

namespace {

// The formatting tests start from the record built here, change the fields they are about, and
// compare the rendered CSV or text with literal output. The syslog and pipe tests cut a long text
// into pieces, check the size and marking of the pieces, and join them again to prove that nothing
// was lost. The UUID tests pass the clock and the random bytes in as arguments, so their results
// are repeatable.
RecordView sample() {
    RecordView r;
    r.log_time = "2026-03-01 12:00:00.042 UTC";
    r.user_name = "alice";
    r.database = "shop";
    r.pid = 4242;
    r.statement_id = 7;
    r.substatement_id = 2;
    r.event_type = "SELECT";
    r.object_type = "TABLE";
    r.object_name = "public.orders";
    r.result = 1;
    r.message = "";
    r.with_statement = true;
    r.statement = "select * from orders where id = $1";
    r.parameters = "1,NULL,x";
    r.session_user_name = "bob";
    r.uuid = {0x01, 0x8f, 0x3a, 0x10, 0x20, 0x30, 0x7a, 0xbc,
              0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xff};
    r.xid = 731;
    r.vxid_proc = 3;
    r.vxid_local = 18;
    return r;
}

// Undoes the CSV quoting. A line with n commas outside quotes gives n + 1 fields, and an empty
// line gives one empty field. Quoted and unquoted empty fields both come back as "", so tests that
// care about the difference search the raw line.
std::vector<std::string> split_csv(const std::string &line) {
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (quoted) {
            // A doubled quote inside a quoted field stands for one quote, so this test must come
            // before the one for a closing quote; the extra i++ skips the second of the pair.
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                fields.back() += '"';
                i++;
            } else if (c == '"') {
                quoted = false;
            } else {
                fields.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

}  // namespace

// Numbers, the level, the result, the UUID and the transaction ids are bare, while texts are
// quoted even when empty, as the message is here. The level is not set by sample(), so INFO is the
// default.
TEST(CsvRecord, FieldsInOrder) {
    RecordView r = sample();
    EXPECT_EQ(format_csv_record(r),
              "2026-03-01 12:00:00.042 UTC,\"alice\",\"shop\",4242,INFO,7,2,\"SELECT\","
              "\"TABLE\",\"public.orders\",SUCCESS,\"\",\"select * from orders where id = $1\","
              "\"1,NULL,x\",\"bob\",018F3A10-2030-7ABC-8001-0203040506FF,731,3/18");
}

TEST(CsvRecord, ReusedBufferHoldsOnlyTheNewRecord) {
    // A backend renders every record into one buffer: a short record after
    // a long one must not keep the long one's tail.
    RecordView longer = sample();
    std::string statement(5000, 's');
    longer.statement = statement.c_str();
    RecordView shorter = sample();
    shorter.with_statement = false;
    shorter.parameters = nullptr;
    std::string buffer;
    format_csv_record(longer, buffer);
    // The overload that returns a fresh string serves as the reference for the one that fills a
    // caller's buffer.
    EXPECT_EQ(buffer, format_csv_record(longer));
    format_csv_record(shorter, buffer);
    EXPECT_EQ(buffer, format_csv_record(shorter));
    // Absent statement and parameters still keep their commas, so the column count stays at 18.
    EXPECT_EQ(split_csv(buffer).size(), 18u);
}

TEST(CsvRecord, QuotingAndAbsentFields) {
    RecordView r = sample();
    r.level = RecordLevel::kError;
    r.result = kResultFailure;
    r.object_type = nullptr;  // absent: two double quotes
    r.object_name = "s.\"Odd, Name\"";
    r.message = "permission denied for \"s.t\"";
    r.statement = "select 1,\n  \"two\"";
    r.parameters = nullptr;
    std::string line = format_csv_record(r);
    auto f = split_csv(line);
    ASSERT_EQ(f.size(), 18u) << line;
    EXPECT_EQ(f[4], "ERROR");
    // Checked on the raw line, because split_csv cannot tell the two double quotes of an absent
    // object type from nothing at all.
    EXPECT_NE(line.find(",\"\",\"s.\"\"Odd, Name\"\"\","), std::string::npos) << line;
    EXPECT_EQ(f[9], "s.\"Odd, Name\"");
    EXPECT_EQ(f[10], "FAILURE");
    EXPECT_EQ(f[11], "permission denied for \"s.t\"");
    EXPECT_EQ(f[12], "select 1,\n  \"two\"");  // line feeds stay inside the literal
    EXPECT_EQ(f[13], "");
    // The three quotes are the doubled quote after "two" and the one closing the statement. Absent
    // parameters leave nothing between the commas, unlike an absent object type.
    EXPECT_NE(line.find("\"\"\",,\"bob\","), std::string::npos) << line;  // no parameters

    // Without command text (or once the statement went out) 13 and 14 are empty.
    r.with_statement = false;
    r.parameters = "1";
    line = format_csv_record(r);
    // with_statement governs the statement alone: its field is empty, while the parameters still
    // appear in quotes.
    EXPECT_NE(line.find(",FAILURE,\"permission denied for \"\"s.t\"\"\",,\"1\",\"bob\","),
              std::string::npos)
        << line;
}

// The `true` argument puts "[7-2] ", the statement and substatement ids, before each part. A line
// feed inside a part is followed by a tab, so a reader can tell a continuation line from the start
// of a new part.
TEST(TextRecord, HeaderMessageStatementArguments) {
    RecordView r = sample();
    r.message = "conntype: host, method: md5, host: 127.0.0.1";
    r.statement = "select *\nfrom orders\nwhere id = $1";
    r.parameters = "1,\nx";
    EXPECT_EQ(format_text_record(r, true),
              "[7-2] INFO: USER: alice, DB: shop, PID: 4242, EVENT TYPE: SELECT, "
              "OBJECT TYPE: TABLE, OBJECT NAME: public.orders, SUCCESS, SESSION USER: bob, "
              "UUID: 018F3A10-2030-7ABC-8001-0203040506FF, XID: 731, VXID: 3/18\n"
              "[7-2] MESSAGE: conntype: host, method: md5, host: 127.0.0.1\n"
              "[7-2] STATEMENT: select *\n\tfrom orders\n\twhere id = $1\n"
              "[7-2] ARGUMENTS: 1,\n\tx");
}

// Absent values differ by field: an empty event type and a null object name lose their label as
// well, but a null object type keeps "OBJECT TYPE: " with nothing after it. An empty message gives
// no MESSAGE line.
TEST(TextRecord, OptionalParts) {
    RecordView r = sample();
    r.event_type = "";
    r.object_type = nullptr;
    r.object_name = nullptr;
    r.result = kResultFailure;
    r.level = RecordLevel::kError;
    r.parameters = nullptr;
    r.with_statement = false;
    EXPECT_EQ(format_text_record(r, false),
              "ERROR: USER: alice, DB: shop, PID: 4242, OBJECT TYPE: , FAILURE, "
              "SESSION USER: bob, UUID: 018F3A10-2030-7ABC-8001-0203040506FF, XID: 731, "
              "VXID: 3/18\n");
    r.with_statement = true;
    r.statement = "vacuum";
    // Skips the header up to the first line feed, to look at what follows it.
    EXPECT_EQ(format_text_record(r, false).substr(format_text_record(r, false).find('\n') + 1),
              "STATEMENT: vacuum\n");
}

TEST(Syslog, ShortTextIsOneMessage) {
    auto m = split_for_syslog("AUDIT [1-1]", "INFO: USER: a", clip_bytes);
    EXPECT_EQ(m, std::vector<std::string>{"AUDIT [1-1] INFO: USER: a"});
}

TEST(Syslog, LongStatementIsCutAtWhiteSpace) {
    // A 2000-byte statement of 9-byte words: pieces end before a space.
    std::string statement;
    while (statement.size() < 2000)
        statement += "word_xyz ";
    // The loop stops at 223 words, 2007 bytes; the cut to 2000 leaves the text ending in "wo", so
    // its last piece does not end in a space.
    statement.resize(2000);
    std::string header = "INFO: USER: a, DB: d";
    std::string text = header + "\nSTATEMENT: " + statement + "\n";
    auto m = split_for_syslog("AUDIT [3-1]", text, clip_bytes);
    // The header line is a message of its own. The statement line has 11 + 2000 = 2011 bytes,
    // which need at least three pieces of 900. The closing line feed adds no empty message.
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0], "AUDIT [3-1] " + header);
    std::string rebuilt;
    for (size_t i = 1; i < m.size(); i++) {
        ASSERT_EQ(m[i].rfind("AUDIT [3-1] ", 0), 0u);
        // The prefix with its space is 12 bytes long and does not count towards the limit.
        std::string piece = m[i].substr(12);
        EXPECT_LE(piece.size(), kSyslogLimit);
        if (i > 1) {
            EXPECT_EQ(piece.front(), ' ');  // the white space starts the next piece
        }
        if (i + 1 < m.size()) {
            EXPECT_NE(piece.back(), ' ');
        }
        rebuilt += piece;
    }
    // Since the cut keeps the white space, plain joining restores the exact text.
    EXPECT_EQ(rebuilt, "STATEMENT: " + statement);
}

// With no white space to cut at, the pieces are 900, 900 and 200 bytes, each after the two bytes
// of "T ".
TEST(Syslog, WordLongerThanLimitIsCutHard) {
    std::string text(2000, 'x');
    auto m = split_for_syslog("T", text, clip_bytes);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].size(), 2 + 900u);
    EXPECT_EQ(m[2].size(), 2 + 200u);
}

TEST(Syslog, ClipNeverSplitsACharacter) {
    // Two-byte characters; a clipper that stops on a character boundary.
    auto utf8_clip = [](const char *s, size_t len, size_t limit) -> size_t {
        size_t n = len < limit ? len : limit;
        // Steps back while the byte after the cut is a UTF-8 continuation byte (binary 10xxxxxx).
        // The n < len check comes first, so nothing past the end of the text is read.
        while (n > 0 && n < len && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
            n--;
        return n;
    };
    // The single "x" puts the two-byte characters at odd offsets, so byte 900 is the second half
    // of one. The clip falls back to 899, and 1201 - 899 = 302 bytes remain.
    std::string text = "x";
    for (int i = 0; i < 600; i++)
        text += "\xC3\xA9";  // é
    auto m = split_for_syslog("T", text, utf8_clip);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].size(), 2 + 899u);  // 900 would end inside a character
    EXPECT_EQ(m[1].size(), 2 + 302u);
}

// 4087 bytes are the most one chunk carries: that length gives one chunk, and one byte more gives
// a second chunk with a payload of 1.
TEST(PipeChunks, SizesFlagsAndHeader) {
    struct Case {
        size_t len;
        int destination;
        std::vector<size_t> payloads;
        uint8_t kind;
    } cases[] = {
        {10000, kDestCsv, {4087, 4087, 1826}, kChunkCsv},
        {4087, kDestCsv, {4087}, kChunkCsv},
        {4088, kDestFallbackText, {4087, 1}, kChunkText},
        {1, kDestFallbackText, {1}, kChunkText},
    };
    for (const auto &c : cases) {
        std::string data(c.len, 'a');
        // 4087 is not a multiple of 26, so swapped or repeated chunks would break the letter
        // sequence and show up in the rebuilt text.
        for (size_t i = 0; i < c.len; i++)
            data[i] = char('a' + i % 26);
        std::vector<std::vector<uint8_t>> chunks;
        for_each_pipe_chunk(
            data.data(), data.size(), c.destination, 31337,
            [&](const uint8_t *chunk, size_t size) { chunks.emplace_back(chunk, chunk + size); });
        ASSERT_EQ(chunks.size(), c.payloads.size()) << c.len;
        std::string rebuilt;
        for (size_t i = 0; i < chunks.size(); i++) {
            const auto &ch = chunks[i];
            ASSERT_LE(ch.size(), kChunkMaxSize);
            EXPECT_EQ(ch[0], 0);
            EXPECT_EQ(ch[1], 0);
            uint16_t len;
            int32_t pid;
            // memcpy reads the fields in native byte order without assuming that the vector's
            // bytes are aligned or typed as integers.
            std::memcpy(&len, &ch[2], 2);
            std::memcpy(&pid, &ch[4], 4);
            EXPECT_EQ(len, c.payloads[i]);
            EXPECT_EQ(ch.size(), kChunkHeaderSize + len);
            EXPECT_EQ(pid, 31337);
            bool last = i + 1 == chunks.size();
            // A record that fits one chunk carries both the first and the last flag.
            EXPECT_EQ(ch[8],
                      uint8_t(c.kind | (i == 0 ? kChunkFirst : 0) | (last ? kChunkLast : 0)));
            rebuilt.append(reinterpret_cast<const char *>(&ch[9]), len);
        }
        EXPECT_EQ(rebuilt, data);
    }
}

// The random bytes are constant, so the order can come from the time bytes alone. The first UUID
// takes `now` itself and the other 4999 add 245 ns each, 1,224,755 ns in total, so the run also
// carries from the fraction into the millisecond.
TEST(Uuidv7, StrictlyIncreasingWithinOneMillisecond) {
    int64_t previous = 0;
    const uint8_t random[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const int64_t now = 1767225600123456789;  // one fixed instant: a stalled clock
    Uuid last{};
    for (int i = 0; i < 5000; i++) {
        Uuid u = generate_uuidv7(now, previous, random);
        EXPECT_EQ(u[6] >> 4, 7);       // version
        EXPECT_EQ(u[8] & 0xC0, 0x80);  // variant 10
        if (i > 0) {
            EXPECT_LT(last, u) << i;
        }
        last = u;
    }
    // The clock going back does not make identifiers go back either.
    Uuid back = generate_uuidv7(now - 1000000000, previous, random);
    EXPECT_LT(last, back);
}

TEST(Uuidv7, TimestampLayout) {
    int64_t previous = 0;
    const uint8_t random[8] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
    // 1,700,000,000,123 ms and half a millisecond: fraction 2048 = 0x800.
    Uuid u = generate_uuidv7(1700000000123500000, previous, random);
    // The version digit 7 and the fraction 0x800 form "7800". The first random byte 0x12 becomes
    // 0x92, because its top two bits are replaced by the variant.
    EXPECT_EQ(format_uuid(u), "018BCFE5-687B-7800-9234-56789ABCDEF0");
    EXPECT_EQ(previous, 1700000000123500000);
}
