// A bounded fuzz run of the message readers and parsers: mutated messages and
// random bytes for a few seconds.  Its worth is in the sanitizer build, where
// any read outside a message or a leak fails the run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "logger/wd_log.hpp"
#include "protocol/wd_postgres.hpp"
#include "varcache/wd_varcache.hpp"
#include "utils/wd_host_sink.hpp"
#include "wd_fuzz_support.hpp"
#include "wd_memory_stream.hpp"

using namespace std::string_literals;

namespace {

// Feeds damaged protocol input to the message readers, the startup reader and the varcache parsers
// for three seconds. Each pass builds one input, either random bytes or a mutated seed message,
// and runs it through three independent blocks that each start from the same bytes. Parser results
// are ignored, since rejecting bad input is as good as accepting it; what counts is that the calls
// neither crash nor misuse memory. All choices come from one seeded generator, so the same seed
// gives the same sequence of inputs, though the clock decides how many are run.
std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// The s suffix keeps the embedded NULs, which a plain C string would stop at. Some literals are
// split because a hex escape takes every hex digit that follows: "\x02ab" would be read as one
// escape. In the first seed the length 0x11 is 17: 4 for the length itself, 9 for "TimeZone" and 4
// for "UTC", each with its NUL.
const std::string kSeeds[] = {
    "S\0\0\0\x11TimeZone\0UTC\0"s,
    "K\0\0\0\x0c\0\0\0\x01\0\0\0\x02"s,
    "E\0\0\0\x19SFATAL\0C53300\0Mx\0\0"s,
    "D\0\0\0\x14\0\x02\0\0\0\x02"
    "ab\xff\xff\xff\xff\0\0"s,
    "p\0\0\0\x0bsecret\0"s,
    be32(22) + be32(196608) + "user\0u\0\0"s + "\0\0\0\0\0"s,
    "\x01"
    "a\0"s +
        std::string(16, '\0') + "k\0v\0"s,
    "-c application_name=a\\ b --TimeZone=UTC"s,
};

std::string mutate(std::mt19937 &rng, std::string s) {
    // Offset 1 fits messages with a type byte, offset 0 the startup packet, which has none.
    return wd_fuzz_mutate(rng, std::move(s), [](std::mt19937 &rng, std::string &s) {
        // A lying length field in one of the likely places.
        size_t pos = rng() % 2 ? 1 : 0;
        // About one value in three is a full 32-bit number; the rest are 0 to 63, close to real
        // lengths, so they get past coarse size checks more often. Inputs too short to hold the
        // field stay as they are.
        uint32_t v = rng() % 3 == 0 ? uint32_t(rng()) : uint32_t(rng() % 64);
        if (s.size() >= pos + 4)
            s.replace(pos, 4, be32(v));
    });
}

void exercise(const std::string &input, size_t piece) {
    {
        wd_memory_stream s(input, piece);
        wd_postgres_packet *p = wd_postgres_packet_create();
        // Several packets go through the same object, so leftovers of one message are present when
        // the next is read.
        for (int i = 0; i < 4 && wd_postgres_read_packet(&s, p, 1 << 20); ++i) {
            wd_postgres_packet_dump(p);
            wd_memref payload = wd_postgres_packet_payload(p);
            // Each payload goes to every parser whatever its type byte says, so the parsers also
            // meet messages of the wrong kind.
            wd_postgres_parameter_packet pp;
            wd_postgres_parameter_packet_init(&pp);
            (void)wd_parameter_status_packet_create(&pp, payload.ptr, payload.size);
            wd_postgres_parameter_packet_deinit(&pp);
            (void)wd_postgres_is_too_many_connections(p);
            int n;
            // The column count comes from the message itself, so it is capped at this array's
            // size: a claimed 300 asks for 8.
            wd_memref cols[8];
            if (wd_postgres_data_row_get_column_num(payload, &n))
                (void)wd_postgres_data_row_get_columns(payload, n < 8 ? n : 8, cols);
            (void)wd_postgres_data_row_get_column(payload, 1, cols);
        }
        wd_postgres_packet_destroy(p);
    }
    {
        wd_memory_stream s(input, piece);
        wd_postgres_startup_packet sp;
        wd_postgres_startup_packet_init(&sp);
        (void)wd_postgres_read_startup_packet(&s, &sp);
        wd_postgres_startup_packet_deinit(&sp);
    }
    {
        wd_varcache c = {};
        wd_buffer b = {};
        wd_buffer_append(&b, wd_memref_make(input.data(), input.size()));
        (void)wd_varcache_deserialize(&c, &b);
        wd_buffer_deinit(&b);
        // The options go into the same cache the deserializer has just worked on, whether or not
        // that call succeeded.
        std::string text(input.c_str());  // up to the first NUL
        (void)wd_varcache_process_options(&c, text.c_str());
        wd_varcache_deinit(&c);
    }
}

}  // namespace

TEST(ProtocolFuzz, ReadersAndParsersForABoundedTime) {
    // Every line is formatted (the dump included) and then dropped.
    wd_fuzz_run fuzz("protocol");
    uint32_t seed = fuzz.seed;
    SCOPED_TRACE("WD_FUZZ_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    unsigned runs = 0;
    while (std::chrono::steady_clock::now() < end) {
        std::string input;
        // One input in eight is 0 to 63 random bytes; the others start from a seed.
        if (rng() % 8 == 0) {
            input.resize(rng() % 64);
            for (char &c : input)
                c = char(rng());
        } else {
            input = mutate(rng, kSeeds[rng() % std::size(kSeeds)]);
        }
        // The piece size runs from 1 to 7 bytes.
        exercise(input, 1 + rng() % 7);
        ++runs;
    }
    // Guards against a run that passes only because it hardly did anything.
    EXPECT_GT(runs, 100u);
}
