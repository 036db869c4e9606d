// The RESP request parser: both request forms, every malformed input, and the
// same requests whatever the split of the input into chunks.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

#include "cachedb/wd_redis_req_parser.hpp"

namespace {

using Parts = std::vector<std::string>;

// One run over an input, reduced to what must not depend on how the input was cut into pieces. The
// defaulted comparison covers both fields, so a single EXPECT_EQ sets a chunked run against the
// whole one.
struct Outcome {
    std::vector<Parts> requests;  // every finished request, in order
    uint32_t last_state;          // state when the input ran out or failed
    bool operator==(const Outcome &) const = default;
};

// Feeds the input in pieces of at most `chunk` bytes the way a client
// connection does: a finished request is taken and the parser reset, an
// error stops everything.
Outcome feed(const std::string &input, size_t chunk, std::mt19937 *random_chunks = nullptr) {
    wd_redis_req_parser p;
    wd_redis_req_parser_init(&p);
    // A fresh parser must not count as failed, or the loop below would never start.
    EXPECT_FALSE(wd_redis_req_parser_failed(&p));
    Outcome out{{}, 0};
    size_t pos = 0;
    // A failed parser is not reset, so the first error ends the loop and the rest of the input
    // stays unread.
    while (pos < input.size() && !wd_redis_req_parser_failed(&p)) {
        size_t n = std::min(chunk, input.size() - pos);
        // The random size lies between 1 and n, never 0: an empty piece would give the parser
        // nothing to take and the loop no progress.
        if (random_chunks)
            n = 1 + (*random_chunks)() % n;
        size_t used = wd_redis_req_parser_parse(&p, input.data() + pos, n);
        EXPECT_LE(used, n);
        // Moves on by what was taken, not by what was offered. With "*0\r\n*0\r\n" offered whole,
        // the first call takes 4 of the 8 bytes, and the second request is offered again from
        // position 4 after the reset.
        pos += used;
        if (p.state == WDRP_FINISHED) {
            // The parts are copied into strings while the parser is still in its finished state,
            // before the reset. Pointer and size together keep NUL bytes that a plain C string
            // would lose.
            Parts parts;
            for (uint32_t i = 0; i < p.part_current; ++i) {
                wd_redis_req_part part = wd_redis_req_parser_part_n(&p, i);
                parts.emplace_back(part.ptr, part.size);
            }
            out.requests.push_back(parts);
            wd_redis_req_parser_reset(&p);
        } else if (!wd_redis_req_parser_failed(&p)) {
            EXPECT_EQ(used, n) << "an unfinished request must take every byte";
        }
    }
    // When the input ends exactly on a finished request, this is the state after the reset and not
    // WDRP_FINISHED. Callers must look at the requests to learn that something finished.
    out.last_state = p.state;
    wd_redis_req_parser_deinit(&p);
    return out;
}

// A row gives the outcome of one single parse call, so it describes the first request only, even
// where more bytes follow it.
struct Case {
    const char *name;
    // A std::string rather than a C string, so that a row can hold NUL bytes. Rows with a raw NUL
    // need the s suffix, because a plain literal would be cut off there.
    std::string input;
    uint32_t state;   // after the first request
    Parts parts;      // of the first request, when it finished
    // On WDRP_ERR_WRONG_CHAR the offending byte is not counted: "*x" takes 1 byte and "*01" takes
    // 2. A limit error may come later: "*2000\r\n" is read to its line end, 7 bytes, while eleven
    // digits are refused after the last digit, at 12.
    size_t consumed;  // by the whole input in one call
};

using namespace std::string_literals;

// Some rows pin down leniency on purpose. In line_ends_unchecked only the CR after a number is
// checked, so X, Y and the two bytes after the content may be anything. In double quotes an
// unknown escape drops its backslash, so \q gives q and \x4g gives x4g. In single quotes \' is
// unescaped while \b keeps its backslash. Quoted and bare pieces that touch form one part, so
// abc"def" is abcdef.
const Case cases[] = {
    {"get", "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n", WDRP_FINISHED, {"GET", "k"}, 20},
    {"count_zero", "*0\r\n", WDRP_FINISHED, {}, 4},
    {"count_minus_one", "*-1\r\n", WDRP_FINISHED, {}, 5},
    {"count_minus_zero", "*-0\r\n", WDRP_FINISHED, {}, 5},
    {"count_2000", "*2000\r\n", WDRP_ERR_TOO_MANY_PARTS, {}, 7},
    {"count_11_digits", "*12345678901\r\n", WDRP_ERR_TOO_MANY_PARTS, {}, 12},
    {"count_billion", "*1000000000\r\n", WDRP_ERR_TOO_MANY_PARTS, {}, 13},
    {"count_letter", "*x\r\n", WDRP_ERR_WRONG_CHAR, {}, 1},
    {"count_double_minus", "*--1\r\n", WDRP_ERR_WRONG_CHAR, {}, 2},
    {"count_lone_minus", "*-\r\n", WDRP_ERR_WRONG_CHAR, {}, 2},
    {"count_leading_zero", "*01\r\n", WDRP_ERR_WRONG_CHAR, {}, 2},
    {"count_not_ended_by_cr", "*1\n", WDRP_ERR_WRONG_CHAR, {}, 2},
    {"length_without_dollar", "*1\r\n#1\r\nk\r\n", WDRP_ERR_WRONG_CHAR, {}, 4},
    {"length_minus_one", "*1\r\n$-1\r\n", WDRP_ERR_TOO_LARGE, {}, 9},
    {"length_leading_zero", "*1\r\n$01\r\nx\r\n", WDRP_ERR_WRONG_CHAR, {}, 6},
    {"length_2GB", "*1\r\n$2147483648\r\n", WDRP_ERR_TOO_LARGE, {}, 17},
    {"length_overflow", "*1\r\n$4294967295\r\n", WDRP_ERR_TOO_MANY_PARTS, {}, 15},
    {"length_letter", "*1\r\n$3x\r\nabc\r\n", WDRP_ERR_WRONG_CHAR, {}, 6},
    {"empty_part", "*2\r\n$0\r\n\r\n$1\r\nk\r\n", WDRP_FINISHED, {"", "k"}, 17},
    {"binary_part", "*1\r\n$5\r\na\r\n\0b\r\n"s, WDRP_FINISHED, {"a\r\n\0b"s}, 15},
    {"line_ends_unchecked", "*1\rX$3\rYabcZW", WDRP_FINISHED, {"abc"}, 13},
    {"blank_lines_first", "\r\n\n\r*1\r\n$4\r\nPING\r\n", WDRP_FINISHED, {"PING"}, 18},
    {"only_blank_lines", "\r\n\r\n", WDRP_WAIT_PARTS_COUNT, {}, 4},
    {"text_quoted", "SET a 'b c'\r\n", WDRP_FINISHED, {"SET", "a", "b c"}, 13},
    {"text_hex", "GET \"x\\x41y\"\n", WDRP_FINISHED, {"GET", "xAy"}, 13},
    {"text_hex_lower_and_nul", "\"\\x4a\\x00\"\n", WDRP_FINISHED, {"J\0"s}, 11},
    {"text_hex_not_hex", "\"\\x4g\"\n", WDRP_FINISHED, {"x4g"}, 7},
    {"text_escapes", "\"\\n\\r\\t\\b\\a\\q\\\\\\\"\"\n", WDRP_FINISHED, {"\n\r\t\b\aq\\\""}, 19},
    {"text_single_escape", "'it\\'s' 'a\\b'\n", WDRP_FINISHED, {"it's", "a\\b"}, 14},
    {"text_joined", "abc\"def\" x'y'\n", WDRP_FINISHED, {"abcdef", "xy"}, 14},
    {"text_empty_quotes", "'' \"\"\n", WDRP_FINISHED, {"", ""}, 6},
    {"text_blanks_only", " \t\v\f\r\n", WDRP_FINISHED, {}, 6},
    {"text_nul_ends_line", "PING\0*1\r\n$1\r\nk\r\n"s, WDRP_FINISHED, {"PING"}, 5},
    {"text_open_double", "\"abc\n", WDRP_ERR_QUOTES, {}, 5},
    {"text_open_single", "'abc\n", WDRP_ERR_QUOTES, {}, 5},
    {"text_backslash_last", "\"ab\\\n", WDRP_ERR_QUOTES, {}, 5},
    {"text_letter_after_quote", "'ab'c\n", WDRP_ERR_QUOTES, {}, 6},
};

class ReqParserCase : public testing::TestWithParam<Case> {};

// Calls the parser directly instead of through feed, since feed resets after each request and
// would hide the finished state and the byte count.
TEST_P(ReqParserCase, WholeInput) {
    const Case &c = GetParam();
    wd_redis_req_parser p;
    wd_redis_req_parser_init(&p);
    // The call must stop at the end of the first request. In text_nul_ends_line it takes "PING"
    // and the NUL, 5 bytes, and leaves the second request alone.
    EXPECT_EQ(wd_redis_req_parser_parse(&p, c.input.data(), c.input.size()), c.consumed);
    EXPECT_EQ(p.state, c.state) << wd_redis_req_parser_state_name(p.state);
    if (p.state == WDRP_FINISHED) {
        Parts parts;
        // After a finish part_current is the number of parts. For "*0\r\n" it is 0, the loop does
        // not run, and the empty list is what the row expects.
        for (uint32_t i = 0; i < p.part_current; ++i) {
            wd_redis_req_part part = wd_redis_req_parser_part_n(&p, i);
            parts.emplace_back(part.ptr, part.size);
        }
        EXPECT_EQ(parts, c.parts);
    }
    // No claim reserves anything: the buffers keep their first sizes.
    if (wd_redis_req_parser_failed(&p)) {
        // A refused "*1000000000" must leave the offset table at its initial 7 places, so a large
        // number alone cannot make the parser allocate.
        EXPECT_EQ(p.parts_capacity, 7u);
        EXPECT_EQ(p.valdata.capacity, 128u);
    }
    wd_redis_req_parser_deinit(&p);
}

TEST_P(ReqParserCase, AnyChunkingGivesTheSameRequests) {
    const Case &c = GetParam();
    // The reference run goes on past the first request, so bytes after it are compared too:
    // text_nul_ends_line yields two requests here, PING and then k.
    Outcome whole = feed(c.input, c.input.size());
    // Pieces of one byte put a break at every possible place, such as between CR and LF or inside
    // \x41; the others make breaks fall at shifting places.
    for (size_t chunk : {1, 2, 3, 7})
        EXPECT_EQ(feed(c.input, chunk), whole) << "chunk " << chunk;
}

// The row names become part of the test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(CacheDb, ReqParserCase, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

// Every finished case back to back is one client's stream: the requests must
// come out the same, one by one, whatever the chunks.
TEST(CacheDbReqParser, StreamOfRequestsAcrossChunks) {
    std::string stream;
    std::vector<Parts> expected;
    for (const Case &c : cases) {
        // An error would end the stream early, and only_blank_lines never finishes a request, so
        // both kinds are left out.
        if (c.state != WDRP_FINISHED)
            continue;
        // Only the bytes of the first request go in. Otherwise the rest of text_nul_ends_line
        // would add a request that the expected list lacks.
        stream += c.input.substr(0, c.consumed);
        expected.push_back(c.parts);
    }
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{5}, stream.size()}) {
        Outcome out = feed(stream, chunk);
        EXPECT_EQ(out.requests, expected) << "chunk " << chunk;
    }
}

// A zero-length last part completes on the first byte after its length line.
TEST(CacheDbReqParser, EmptyLastPartNeedsOneMoreByte) {
    wd_redis_req_parser p;
    wd_redis_req_parser_init(&p);
    std::string head = "*1\r\n$0\r\n";
    EXPECT_EQ(wd_redis_req_parser_parse(&p, head.data(), head.size()), head.size());
    // All 8 bytes are taken, yet the request is still open although its only part needs no
    // content.
    EXPECT_EQ(p.state, WDRP_IN_PART_CONTENT);
    // The CR alone finishes the request. A line feed arriving later then stands before the next
    // request, where blank line ends are skipped, as in blank_lines_first.
    EXPECT_EQ(wd_redis_req_parser_parse(&p, "\r", 1), 1u);
    EXPECT_EQ(p.state, WDRP_FINISHED);
    EXPECT_EQ(wd_redis_req_parser_part_n(&p, 0).size, 0u);
    wd_redis_req_parser_deinit(&p);
}

// A client that announces the largest part allowed and sends three bytes
// holds memory for three bytes, not for the announced length.
TEST(CacheDbReqParser, ClaimedPartLengthReservesNothing) {
    wd_redis_req_parser p;
    wd_redis_req_parser_init(&p);
    // 268435456 is 256 MiB, exactly the upper length limit, so the length line is accepted and the
    // parser waits for content instead of failing.
    std::string input = "*2\r\n$268435456\r\nabc";
    EXPECT_EQ(wd_redis_req_parser_parse(&p, input.data(), input.size()), input.size());
    EXPECT_EQ(p.state, WDRP_IN_PART_CONTENT);
    EXPECT_EQ(p.valdata.size, 3u);
    EXPECT_EQ(p.valdata.capacity, 128u);
    wd_redis_req_parser_deinit(&p);
}

// An idle client keeps no trace of its largest request: the part buffer
// and the offset table shrink back after it, and the next request parses as
// on a fresh parser; ordinary sizes are kept for reuse.
TEST(CacheDbReqParser, TrimGivesBackWhatALargeRequestGrew) {
    (void)wd_redis_req_parser_max_length(268435456);
    (void)wd_redis_req_parser_max_parts(1024);
    wd_redis_req_parser p;
    wd_redis_req_parser_init(&p);
    std::string big(1 << 20, 'x');
    // One part of 1 MiB and 1023 parts of one byte make 1024, the most allowed, so this one
    // request grows both the part buffer and the offset table.
    std::string large = "*1024\r\n$" + std::to_string(big.size()) + "\r\n" + big + "\r\n";
    for (int i = 1; i < 1024; ++i)
        large += "$1\r\ny\r\n";
    EXPECT_EQ(wd_redis_req_parser_parse(&p, large.data(), large.size()), large.size());
    ASSERT_EQ(p.state, WDRP_FINISHED);
    EXPECT_GE(p.valdata.capacity, big.size());
    // The reset comes first, so the finished request is dropped before its memory is given back.
    wd_redis_req_parser_reset(&p);
    wd_redis_req_parser_trim(&p);
    EXPECT_LE(p.valdata.capacity, WD_REDIS_REQ_PARSER_KEPT_BYTES);
    EXPECT_LE(p.parts_capacity, WD_REDIS_REQ_PARSER_KEPT_PARTS);
    std::string next = "*2\r\n$4\r\nECHO\r\n$2\r\nhi\r\n";
    EXPECT_EQ(wd_redis_req_parser_parse(&p, next.data(), next.size()), next.size());
    ASSERT_EQ(p.state, WDRP_FINISHED);
    wd_redis_req_part echo = wd_redis_req_parser_part_n(&p, 1);
    EXPECT_EQ(std::string(static_cast<const char *>(echo.ptr), echo.size), "hi");
    // A buffer of an ordinary size stays.
    std::string mid(32 << 10, 'm');
    std::string medium = "*1\r\n$" + std::to_string(mid.size()) + "\r\n" + mid + "\r\n";
    wd_redis_req_parser_reset(&p);
    EXPECT_EQ(wd_redis_req_parser_parse(&p, medium.data(), medium.size()), medium.size());
    // The capacity is noted before the reset and the trim, and must be the same afterwards: 32 KiB
    // of content is not enough to make the trim shrink the buffer.
    size_t kept = p.valdata.capacity;
    wd_redis_req_parser_reset(&p);
    wd_redis_req_parser_trim(&p);
    EXPECT_EQ(p.valdata.capacity, kept);
    wd_redis_req_parser_deinit(&p);
}

struct LimitCase {
    const char *name;
    std::string input;
    uint32_t state;
};

// Each word is followed by a space, also the last: words(2) is "w w \n". The blank before the line
// end must not count as a further part.
std::string words(int n) {
    std::string line;
    for (int i = 0; i < n; ++i)
        line += "w ";
    return line + "\n";
}

// Lengths are byte counts taken from the strings: {"ab", "c"} becomes
// "*2\r\n$2\r\nab\r\n$1\r\nc\r\n".
std::string multibulk(const std::vector<std::string> &parts) {
    std::string out = "*" + std::to_string(parts.size()) + "\r\n";
    for (const std::string &p : parts)
        out += "$" + std::to_string(p.size()) + "\r\n" + p + "\r\n";
    return out;
}

// With the length limit lowered to 32 bytes and the default of 1024 parts.
class ReqParserLimits : public testing::TestWithParam<LimitCase> {
protected:
    void SetUp() override { wd_redis_req_parser_max_length(32); }
    // The limit belongs to no single parser, as the setter takes none, so it outlives the test.
    // Without this line later tests with long parts would fail.
    void TearDown() override { wd_redis_req_parser_max_length(268435456); }
};

TEST_P(ReqParserLimits, Apply) {
    const LimitCase &c = GetParam();
    Outcome whole = feed(c.input, c.input.size());
    // Feed resets the parser after a finished request, so its last state cannot show success. A
    // request in the list stands for WDRP_FINISHED, and otherwise the last state is compared.
    EXPECT_EQ(whole.requests.empty() ? whole.last_state : WDRP_FINISHED, c.state);
    EXPECT_EQ(feed(c.input, 1), whole);
}

// The limit covers all parts together and not each one: 16 + 16 = 32 bytes pass, while 16 + 17 =
// 33 fail although both parts are far below 32. For a text line the line end is not counted.
const LimitCase limit_cases[] = {
    {"text_line_at_limit", std::string(32, 'a') + "\n", WDRP_FINISHED},
    {"text_line_over_limit", std::string(33, 'a') + "\n", WDRP_ERR_TOO_LARGE},
    {"parts_at_limit", multibulk({std::string(16, 'a'), std::string(16, 'b')}), WDRP_FINISHED},
    {"parts_over_limit", multibulk({std::string(16, 'a'), std::string(17, 'b')}),
     WDRP_ERR_TOO_LARGE},
};

INSTANTIATE_TEST_SUITE_P(CacheDb, ReqParserLimits, testing::ValuesIn(limit_cases),
                         [](const testing::TestParamInfo<LimitCase> &info) {
                             return info.param.name;
                         });

TEST(CacheDbReqParser, PartsCountLimit) {
    wd_redis_req_parser_max_length(268435456);
    std::vector<std::string> many(1024, "x");
    // The request is 7 + 1024 * 7 = 7175 bytes long, so it spans two pieces of up to 4096. With
    // at(0) a missing request throws and fails the test.
    EXPECT_EQ(feed(multibulk(many), 4096).requests.at(0).size(), 1024u);
    // The count line is enough for the refusal; no part has to arrive.
    EXPECT_EQ(feed("*1025\r\n", 64).last_state, WDRP_ERR_TOO_MANY_PARTS);
    EXPECT_EQ(feed(words(1024), 8192).requests.at(0).size(), 1024u);
    EXPECT_EQ(feed(words(1025), 8192).last_state, WDRP_ERR_TOO_MANY_PARTS);
}

// Each setter returns the value now in force. Zero differs between them: it gives 1024 for the
// parts but the minimum of 32 for the length. The last call of each kind leaves the usual limit
// behind for other tests.
TEST(CacheDbReqParser, LimitsClampIntoTheirRanges) {
    EXPECT_EQ(wd_redis_req_parser_max_parts(0), 1024u);
    EXPECT_EQ(wd_redis_req_parser_max_parts(1), 10u);
    EXPECT_EQ(wd_redis_req_parser_max_parts(1u << 20), 65536u);
    EXPECT_EQ(wd_redis_req_parser_max_parts(1024), 1024u);
    EXPECT_EQ(wd_redis_req_parser_max_length(1), 32u);
    EXPECT_EQ(wd_redis_req_parser_max_length(0), 32u);
    EXPECT_EQ(wd_redis_req_parser_max_length(0xffffffffu), 268435456u);
}

TEST(CacheDbReqParser, StateNames) {
    EXPECT_STREQ(wd_redis_req_parser_state_name(WDRP_FINISHED),
                 "Redis Request Parser finished parsing request");
    EXPECT_STREQ(wd_redis_req_parser_state_name(WDRP_ERR_QUOTES),
                 "Redis Request Parser found inbalanced quotes");
    EXPECT_STREQ(wd_redis_req_parser_state_name(WDRP_ERR_CORRUPTED),
                 "Redis Request Parser state is corrupted");
    for (uint32_t code : {7u, 255u, 264u})
        EXPECT_STREQ(wd_redis_req_parser_state_name(code), "Unknown Redis Request Parser state");
}

// Mutated requests and random bytes in random chunks: the parser must never
// read out of bounds (ASan watches) and must find the same requests and the
// same final state as with the whole input in one call.
TEST(CacheDbReqParser, FuzzChunkingAgreesWithWholeInput) {
    const char *env = getenv("WD_FUZZ_SEED");
    unsigned seed = env ? static_cast<unsigned>(strtoul(env, nullptr, 10)) : std::random_device{}();
    printf("request parser fuzz seed %u (set WD_FUZZ_SEED to repeat)\n", seed);
    std::mt19937 rng(seed);
    // The s suffix keeps the NUL and all that follows it in the alphabet.
    const std::string alphabet = "*$-0123456789\r\n\0 \t'\"\\xAaZ"s;
    // A low limit lets short inputs reach the too-large error as well.
    wd_redis_req_parser_max_length(64);
    for (int round = 0; round < 3000; ++round) {
        std::string input;
        int pieces = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < pieces; ++i)
            input += cases[rng() % std::size(cases)].input;
        int mutations = static_cast<int>(rng() % 4);
        // Erasing may empty the input, and the remainder by its size would then divide by zero.
        for (int i = 0; i < mutations && !input.empty(); ++i) {
            size_t at = rng() % input.size();
            switch (rng() % 3) {
            case 0: input[at] = alphabet[rng() % alphabet.size()]; break;
            case 1: input.erase(at, 1); break;
            default: input.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
            }
        }
        // One more than the size keeps the piece length above 0 even for an empty input; feed cuts
        // it down to what is there.
        Outcome whole = feed(input, input.size() + 1);
        Outcome chunked = feed(input, 9, &rng);
        ASSERT_EQ(chunked, whole) << "round " << round << " seed " << seed;
    }
    wd_redis_req_parser_max_length(268435456);
}

}  // namespace
