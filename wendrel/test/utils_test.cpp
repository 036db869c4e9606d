// Utilities: step tables, hashing, random numbers, formatting, time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/un.h>

#include <string>
#include <vector>

#include "hash/wd_murmur.hpp"
#include "memory/wd_allocator.hpp"
#include "utils/wd_code_transaction.hpp"
#include "utils/wd_random.hpp"
#include "utils/wd_string.hpp"
#include "utils/wd_time.hpp"

namespace {

// Checks small utilities against fixed expectations: step tables with rollback, hashing, random
// numbers, text formatting and time. For the step tables, numbered do and undo functions write
// their names into a shared log, so the order of calls can be compared as a list, and the log also
// tells which step has to fail. The other tests stand alone, and several run a table of inputs and
// exact results through one call.
struct step_log {
    std::vector<std::string> events;
    int fail_at = -1;  // index of the step whose do fails
};

// A plain function pointer carries no index, so the template argument supplies it. The event is
// logged before the result is decided, so a failing step shows up in the log too.
template <int N>
bool do_step(void *arg) {
    auto *log = static_cast<step_log *>(arg);
    log->events.push_back("do" + std::to_string(N));
    return log->fail_at != N;
}

template <int N>
void undo_step(void *arg) {
    static_cast<step_log *>(arg)->events.push_back("undo" + std::to_string(N));
}

// Each N equals the position in the table, which is what makes fail_at an index. Step 1 has no
// undo, and the pair of nulls ends the table.
const wd_code_transaction_step k_steps[] = {
    {do_step<0>, undo_step<0>}, {do_step<1>, nullptr}, {do_step<2>, undo_step<2>},
    {do_step<3>, undo_step<3>}, {nullptr, nullptr},
};

}  // namespace

TEST(CodeTransaction, FailedStepUndoesEarlierStepsInReverseSkippingNull) {
    step_log log;
    log.fail_at = 3;
    EXPECT_FALSE(wd_code_transaction_execute(k_steps, &log));
    // do3 failed, so its own undo is not run; undo starts at step 2 and passes over step 1.
    EXPECT_EQ(log.events, (std::vector<std::string>{"do0", "do1", "do2", "do3", "undo2", "undo0"}));
}

TEST(CodeTransaction, FirstStepFailingUndoesNothing) {
    step_log log;
    log.fail_at = 0;
    EXPECT_FALSE(wd_code_transaction_execute(k_steps, &log));
    EXPECT_EQ(log.events, (std::vector<std::string>{"do0"}));
}

TEST(CodeTransaction, SuccessThenRollbackRunsAllUndosBackward) {
    step_log log;
    EXPECT_TRUE(wd_code_transaction_execute(k_steps, &log));
    log.events.clear();
    wd_code_transaction_rollback(k_steps, &log);
    EXPECT_EQ(log.events, (std::vector<std::string>{"undo3", "undo2", "undo0"}));

    const wd_code_transaction_step empty[] = {{nullptr, nullptr}};
    EXPECT_TRUE(wd_code_transaction_execute(empty, &log));
    wd_code_transaction_rollback(empty, &log);
    // Still the three undo events from above: an empty table succeeds and calls nothing.
    EXPECT_EQ(log.events.size(), 3u);
}

TEST(Murmur1, KnownValuesAndEveryTailByteCounts) {
    // The lengths leave tails of 0, 1, 2 and 3 bytes after the four-byte blocks. "ab" and "xb"
    // differ only in the first byte of the tail.
    struct {
        const char *text;
        uint32_t hash;
    } cases[] = {
        {"", 0x5f14c94bu},
        {"a", 0x4459c92u},
        {"ab", 0x2ae776e2u},
        {"xb", 0xdfe2e9ccu},
        {"abc", 0x6b87e07bu},
        {"abcd", 0xab727b5au},
        {"hello world", 0x53b614bbu},
        {"postgres", 0x1efe6cbu},
    };
    for (auto &c : cases)
        EXPECT_EQ(wd_murmur1(c.text, strlen(c.text)), c.hash) << c.text;

    // The empty input is the final mixing applied to the seed alone.
    uint32_t m = 0xc6a4a793u, h = 0x5bd1e995u;
    h *= m;
    h ^= h >> 10;
    h *= m;
    h ^= h >> 17;
    EXPECT_EQ(wd_murmur1("", 0), h);
    // High bytes must not sign-extend.
    const unsigned char high[] = {0xff, 0x80, 0xfe};
    // The two inputs differ only in the top bit of the first byte, 0xff against 0x7f.
    EXPECT_NE(wd_murmur1(high, 3), wd_murmur1("\x7f\x80\xfe", 3));
}

TEST(Random, BoundedDrawsStayInRange) {
    wd_rand_thread_init();
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(wd_rand_u64n(1), 0u);
    // Small bounds, powers of two and their neighbours, such as 2^20 - 1, 2^20 and 2^20 + 1, up to
    // 2^63.
    const uint64_t bounds[] = {
        2, 3, 7, 8, 1000, 1048575, 1048576, 1048577, 3000000000ULL, (1ULL << 63) - 25, 1ULL << 63};
    for (uint64_t n : bounds)
        for (int i = 0; i < 2000; ++i)
            ASSERT_LT(wd_rand_u64n(n), n) << n;
    for (int i = 0; i < 1000; ++i) {
        double d = wd_rand_double();
        ASSERT_GE(d, 0.0);
        ASSERT_LT(d, 1.0);
        ASSERT_LT(wd_rand_u32n(10), 10u);
    }
}

TEST(Random, SmallBoundsReachEveryValue) {
    wd_rand_thread_init();
    bool seen[5] = {};
    // With 2000 draws over five values, the chance of missing one is negligible.
    for (int i = 0; i < 2000; ++i)
        seen[wd_rand_u64n(5)] = true;
    for (bool s : seen)
        EXPECT_TRUE(s);
}

TEST(Random, ThreadsSeededInTurnGetDifferentStreams) {
    wd_rand_seed();
    wd_rand_thread_init();
    uint64_t a = wd_rand_next();
    // A second initialisation on the same thread stands in for a second thread; it must not
    // restart the stream that gave a.
    wd_rand_thread_init();
    uint64_t b = wd_rand_next();
    EXPECT_NE(a, b);
    unsigned char bytes[32] = {};
    EXPECT_TRUE(wd_strong_random(bytes, sizeof bytes));
}

TEST(Strings, VsprintfLongResultIsExact) {
    std::string expected(200, 'x');
    char *text = wd_sprintf("%s", expected.c_str());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), expected);
    wd_free(text);

    char *short_text = wd_sprintf("%d-%s", 42, "abc");
    ASSERT_NE(short_text, nullptr);
    EXPECT_STREQ(short_text, "42-abc");
    wd_free(short_text);
}

TEST(Strings, DupCopies) {
    char *s = wd_strdup("pooler");
    EXPECT_STREQ(s, "pooler");
    wd_free(s);
    const int values[] = {1, 2, 3};
    auto *copy = static_cast<int *>(wd_memdup(values, sizeof values));
    EXPECT_EQ(memcmp(copy, values, sizeof values), 0);
    wd_free(copy);
}

TEST(Strings, SockaddrToText) {
    sockaddr_in in4{};
    in4.sin_family = AF_INET;
    in4.sin_port = htons(5432);
    inet_pton(AF_INET, "10.1.2.3", &in4.sin_addr);
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(6432);
    inet_pton(AF_INET6, "::1", &in6.sin6_addr);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    strcpy(un.sun_path, "/tmp/.s.PGSQL.5432");

    // The result is the text length without the final zero: 8 for the address, plus 5 for ":5432".
    // With a 5-byte buffer the address does not fit, so the text is empty while the result is
    // still 8. IPv6 gets no brackets before the port; a socket path does, and its 18 characters
    // become 20.
    struct {
        const sockaddr *address;
        size_t size;
        bool with_port;
        size_t result;
        const char *text;
    } cases[] = {
        {(sockaddr *)&in4, 32, true, 13, "10.1.2.3:5432"},
        {(sockaddr *)&in4, 32, false, 8, "10.1.2.3"},
        {(sockaddr *)&in4, 5, true, 8, ""},
        {(sockaddr *)&in6, 32, true, 8, "::1:6432"},
        {(sockaddr *)&un, 64, true, 20, "[/tmp/.s.PGSQL.5432]"},
    };
    for (auto &c : cases) {
        char buffer[64];
        // Filled with '#' so that text left from an earlier case cannot satisfy the comparison.
        memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(wd_sockaddr_to_text(buffer, c.size, c.address, c.with_port), c.result);
        EXPECT_STREQ(buffer, c.text);
    }
    EXPECT_EQ(wd_sockaddr_to_text(nullptr, 10, (sockaddr *)&in4, true), 0u);

    sockaddr other{};
    // A family with no text form gives 0, as a null buffer does.
    other.sa_family = AF_PACKET;
    char buffer[16];
    EXPECT_EQ(wd_sockaddr_to_text(buffer, sizeof buffer, &other, true), 0u);
}

TEST(Strings, FormatVersionAndBase62) {
    char buffer[32];
    EXPECT_EQ(wd_format_version(buffer, sizeof buffer, 1, 22, 333), 8u);
    EXPECT_STREQ(buffer, "1.22.333");
    EXPECT_EQ(wd_format_version(nullptr, 0, 1, 2, 3), 0u);

    // Digits run 0-9, a-z, A-Z, so 61 is Z. 79 is 1 * 62 + 17, and 17 is h. The largest value
    // takes 11 digits.
    struct {
        uint64_t value;
        const char *text;
    } cases[] = {{0, "0"},
                 {9, "9"},
                 {10, "a"},
                 {61, "Z"},
                 {62, "10"},
                 {79, "1h"},
                 {UINT64_MAX, "lYGhA16ahyf"}};
    for (auto &c : cases) {
        wd_base62_format(buffer, sizeof buffer, c.value);
        EXPECT_STREQ(buffer, c.text) << c.value;
    }
}

TEST(Time, DeadlinesAndDifferences) {
    EXPECT_EQ(wd_time_deadline(-1), 0.0);
    double now = wd_time_now();
    double d = wd_time_deadline(10);
    // now was read first, so the deadline cannot be earlier than now + 10 unless the clock goes
    // back.
    EXPECT_GE(d, now + 10);
    EXPECT_EQ(wd_time_diff(3.0, 5.5), 2.5);
    EXPECT_EQ(wd_time_diff(5.5, 3.0), 2.5);
}
