// A bounded, seeded fuzz of the interconnect's record readers: mutated
// messages and start-up messages and random bytes.  Its worth is in the
// sanitizer build, where a read outside a record, a leak or an allocation
// driven by a lying length fails the run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "interconnect/wd_wendrel_message_io.hpp"
#include "interconnect/wd_wendrel_startup.hpp"
#include "wd_fuzz_support.hpp"
#include "wd_memory_stream.hpp"
#include "wd_test_wire.hpp"

using namespace std::string_literals;

namespace {

// The header is the type byte, the payload size less one as 24 bits with the high byte first, then
// 40 filler bytes. The six-byte payload of type 8 gives 5; an empty payload and a one-byte payload
// both give 0.
std::string message(uint8_t type, const std::string &payload) {
    uint32_t field = payload.empty() ? 0 : uint32_t(payload.size() - 1);
    std::string h{char(type), char(field >> 16), char(field >> 8), char(field)};
    return h + std::string(40, '\x01') + payload;
}

// The length counts itself and the version: a two-byte body gives 10.
std::string record(uint32_t version, const std::string &body) {
    return le(8 + body.size(), 4) + le(version, 4) + body;
}

// The leading size leaves itself out, so three records of 10, 10 and 12 bytes make it 36.
std::string startup(const std::string &records, uint32_t count) {
    std::string body = le(count, 4) + records;
    return le(body.size(), 4) + body;
}

const std::string kSeeds[] = {
    message(1, "") + message(8, "Q\0\0\0\x05x"s),
    message(5, "user\0db\0"s) + message(7, ""),
    message(2, std::string(32, 'g')),
    message(9, std::string(1200, 'v')),
    startup(record(3, le(4546, 2)) + record(2, le(4546, 2)) + record(1, le(1, 4)), 3),
    startup(record(1, le(7, 4)), 1),
};

std::string mutate(std::mt19937 &rng, std::string s) {
    return wd_fuzz_mutate(rng, std::move(s), [](std::mt19937 &rng, std::string &s) {
        // A lying length or count where the readers look for one.
        static const size_t places[] = {0, 1, 4, 8, 12};
        // In a start-up message offset 0 is the whole size, 4 the count, 8 the first record's
        // length and 12 its version; in a message the 24-bit size begins at 1.
        size_t pos = places[rng() % std::size(places)];
        uint32_t v = rng() % 3 == 0 ? uint32_t(rng()) : uint32_t(rng() % 64);
        // Four bytes replace four, so the string keeps its size; one too short for the place stays
        // as it is.
        if (s.size() >= pos + 4)
            s.replace(pos, 4, le(v, 4));
    });
}

void exercise(const std::string &input, size_t piece) {
    {
        wd_memory_stream s(input, piece);
        wd_wendrel_message_rctx rctx;
        ASSERT_TRUE(wd_wendrel_message_rctx_init(&rctx));
        for (int i = 0; i < 8; ++i) {
            wd_wendrel_message *m = wd_wendrel_message_read(&s, &rctx);
            if (!m)
                break;
            // A size stored less one cannot express zero, so a payload that exists has at least
            // one byte.
            if (m->payload) {
                ASSERT_GE(wd_buffer_get_size(m->payload), 1u);
            }
            wd_wendrel_message_destroy(m);
        }
        wd_wendrel_message_rctx_deinit(&rctx);
    }
    {
        wd_memory_stream s(input, piece);
        wd_wendrel_startup_message *m = wd_wendrel_startup_message_read(&s);
        if (m) {
            const uint8_t *best = wd_wendrel_startup_message_find_max_supported(m);
            // A version 1 record is asked for its index, any other for its port. The value is
            // dropped: the read itself is what is tested.
            if (best)
                (void)(wd_wendrel_startup_record_version(best) == 1
                           ? wd_wendrel_startup_record_index_of(best)
                           : wd_wendrel_startup_record_port_of(best));
            wd_wendrel_startup_message_destroy(m);
        }
    }
}

}  // namespace

TEST(InterconnectFuzz, RecordReadersOnMutatedInput) {
    wd_fuzz_run fuzz("interconnect");
    uint32_t seed = fuzz.seed;
    SCOPED_TRACE("WD_FUZZ_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int run = 0; run < 20000; ++run) {
        std::string input;
        if (rng() % 8 == 0) {
            input.resize(rng() % 96);
            for (char &c : input)
                c = char(rng());
        } else {
            input = mutate(rng, kSeeds[rng() % std::size(kSeeds)]);
        }
        exercise(input, 1 + rng() % 9);
        // An ASSERT in exercise() returns only from exercise(), so the loop has to look for the
        // failure itself.
        if (HasFatalFailure())
            break;
    }
}
