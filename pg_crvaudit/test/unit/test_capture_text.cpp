// Reassembling the pipe's chunks, redacting secrets, and object names from
// DDL identities.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "chunk_assembler.hpp"
#include "ddl_identity.hpp"
#include "pipe_chunk.hpp"
#include "redact.hpp"

using namespace crvaudit;

namespace {

// The assembler tests encode records with chunks_of, splice the resulting bytes into one stream in
// a chosen order, and push that stream through feed. Sink receives the assembler's callbacks
// through its `void *` argument, so a test can compare the finished records, in completion order,
// and the number of records begun. The redaction and identity tests need no such state: they run
// tables of input and expected text through plain functions.
struct Sink {
    std::vector<std::string> records;
    int new_records = 0;
    static void record(void *arg, const char *data, size_t len) {
        static_cast<Sink *>(arg)->records.emplace_back(data, len);
    }
    static void started(void *arg) { static_cast<Sink *>(arg)->new_records++; }
};

std::vector<uint8_t> chunks_of(const std::string &record, int32_t pid) {
    std::vector<uint8_t> out;
    for_each_pipe_chunk(record.data(), record.size(), kDestCsv, pid,
                        [&](const uint8_t *c, size_t n) { out.insert(out.end(), c, c + n); });
    return out;
}

// Feeds `bytes` to the assembler in reads of at most `step` bytes.
void feed(ChunkAssembler &a, const std::vector<uint8_t> &bytes, size_t step) {
    // A read is also capped by space_left(), so the copy stays inside the assembler's buffer. The
    // loop relies on added() leaving some space again: with none, n would be 0 and pos would stop
    // moving.
    for (size_t pos = 0; pos < bytes.size();) {
        size_t n = std::min({step, bytes.size() - pos, a.space_left()});
        std::memcpy(a.space(), bytes.data() + pos, n);
        a.added(n);
        pos += n;
    }
}

}  // namespace

// The expected order is that of completion, not of arrival: "big" starts first, but "alpha" and
// "gamma" get their last chunk while it is still open.
TEST(ChunkAssembler, InterleavedSendersAreKeptApart) {
    std::string big(10000, 'b');
    auto b = chunks_of(big, 300);  // three chunks; 300 and 44 share a list
    auto a = chunks_of("alpha", 44);
    auto c = chunks_of("gamma", 7);
    // 10000 bytes split into payloads of 4087, 4087 and 1826, and a header precedes each of them.
    ASSERT_EQ(b.size(), 10000 + 3 * kChunkHeaderSize);
    std::vector<uint8_t> stream;
    size_t first = kChunkMaxSize, second = 2 * kChunkMaxSize;
    stream.insert(stream.end(), b.begin(), b.begin() + first);
    stream.insert(stream.end(), a.begin(), a.end());
    stream.insert(stream.end(), b.begin() + first, b.begin() + second);
    stream.insert(stream.end(), c.begin(), c.end());
    stream.insert(stream.end(), b.begin() + second, b.end());
    // Steps of 1 and 7 bytes cut headers across reads, while 8192 can bring more than one chunk at
    // once. The outcome must not depend on the step.
    for (size_t step : {size_t(1), size_t(7), size_t(4096), size_t(8192)}) {
        Sink sink;
        ChunkAssembler asm_(Sink::record, Sink::started, &sink);
        feed(asm_, stream, step);
        EXPECT_EQ(sink.records, (std::vector<std::string>{"alpha", "gamma", big})) << step;
        // Three records in five chunks: the start callback runs once per record, not once per
        // chunk.
        EXPECT_EQ(sink.new_records, 3);
        EXPECT_EQ(asm_.held(), 0u);
    }
}

// The junk has no zero bytes, with which a chunk header begins. Of the 5000-byte record only the
// first 4087 bytes arrive, so it is held without its last chunk until flush_all hands out that
// part as it is.
TEST(ChunkAssembler, GarbageIsSkippedAndTheEndFlushesWhatIsLeft) {
    std::vector<uint8_t> stream = {'j', 'u', 'n', 'k'};
    auto a = chunks_of("whole", 5);
    stream.insert(stream.end(), a.begin(), a.end());
    std::string half(5000, 'h');
    auto h = chunks_of(half, 6);
    stream.insert(stream.end(), h.begin(), h.begin() + kChunkMaxSize);  // first chunk only
    Sink sink;
    ChunkAssembler asm_(Sink::record, Sink::started, &sink);
    feed(asm_, stream, 4096);
    EXPECT_EQ(sink.records, std::vector<std::string>{"whole"});
    asm_.flush_all();
    ASSERT_EQ(sink.records.size(), 2u);
    EXPECT_EQ(sink.records[1], std::string(kChunkMaxPayload, 'h'));
}

// A chunk flagged as first makes the assembler drop what it still held for that pid. Were the old
// part kept, flush_all would add a third record here.
TEST(ChunkAssembler, RecordItsSenderGaveUpOnIsNotGluedToTheNext) {
    // Pid 9 gives up on a record after its first chunk (and writes it
    // elsewhere), twice; its next records, of one chunk and of two, arrive
    // whole and alone, and nothing is left at the end.
    std::string big(5000, 'b');
    auto cut = chunks_of(std::string(9000, 'c'), 9);
    auto one = chunks_of("one", 9);
    auto two = chunks_of(big, 9);
    std::vector<uint8_t> stream(cut.begin(), cut.begin() + kChunkMaxSize);
    stream.insert(stream.end(), one.begin(), one.end());
    stream.insert(stream.end(), cut.begin(), cut.begin() + kChunkMaxSize);
    stream.insert(stream.end(), two.begin(), two.end());
    Sink sink;
    ChunkAssembler asm_(Sink::record, Sink::started, &sink);
    feed(asm_, stream, 4096);
    asm_.flush_all();
    EXPECT_EQ(sink.records, (std::vector<std::string>{"one", big}));
}

// A secret is a pair of byte offsets: where its option starts and where the next one starts, with
// -1 for the end of the text. In the first case PASSWORD starts at 20 and VALID at 33, so bytes 20
// to 32 are replaced, and the space before VALID is put back.
TEST(Redaction, Options) {
    struct Case {
        std::string query;
        std::vector<SecretOption> secrets;
        std::string expected;
    } cases[] = {
        // PASSWORD between other options, last, and alone.
        {"CREATE ROLE r LOGIN PASSWORD 'x' VALID UNTIL 'infinity'",
         {{20, 33}},
         "CREATE ROLE r LOGIN password <REDACTED> VALID UNTIL 'infinity'"},
        {"CREATE ROLE r LOGIN PASSWORD 'x'", {{20, -1}}, "CREATE ROLE r LOGIN password <REDACTED>"},
        {"ALTER ROLE r PASSWORD 'x'", {{13, -1}}, "ALTER ROLE r password <REDACTED>"},
        // Positions out of order: the first "password" stands for them.
        {"ALTER ROLE r PASSWORD 'x'", {{20, 5}}, "ALTER ROLE r password <REDACTED>"},
        {"no secret here", {}, "no secret here"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(redact_options(c.query, c.secrets, "password", "password"), c.expected)
            << c.query;
    // The options start at 44 and 54. The first range takes the comma with it, and the second runs
    // to the end, so the closing parenthesis is gone too.
    std::string mapping = "CREATE USER MAPPING FOR u SERVER s OPTIONS (user 'u', password 'p')";
    EXPECT_EQ(redact_options(mapping, {{44, 54}, {54, -1}}, "options", "options"),
              "CREATE USER MAPPING FOR u SERVER s OPTIONS (options <REDACTED> options <REDACTED>");
    // Everything from the keyword on is dropped, the harmless PUBLICATION clause included, since
    // no end offset is given.
    EXPECT_EQ(redact_from_keyword("CREATE SUBSCRIPTION s CONNECTION 'password=p' PUBLICATION x",
                                  "connection"),
              "CREATE SUBSCRIPTION s connection <REDACTED>");
}

// Quotes are removed and doubled ones become single. A parenthesis ends the name only outside
// quotes, so "Mixed(1)" stays whole while an argument list is cut off.
TEST(DdlIdentity, ObjectNames) {
    struct Case {
        const char *identity, *name;
    } cases[] = {
        {"", ""},
        {"public.t", "public.t"},
        {"public.f(integer,text)", "public.f"},
        {"\"Odd \"\"Name\"\"\".t", "Odd \"Name\".t"},
        {"s.\"Mixed(1)\"", "s.Mixed(1)"},
        {"(x)", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ddl_object_name(c.identity), c.name) << c.identity;
}
