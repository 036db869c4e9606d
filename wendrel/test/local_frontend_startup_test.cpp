// A client session's startup packets, fake process id and welcome.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "frontend/wd_local_frontend_startup.hpp"
#include "frontend/wd_login_session_settings.hpp"
#include "memory/wd_allocator.hpp"
#include "utils/wd_host_sink.hpp"
#include "wd_test_support.hpp"

namespace {

// A startup packet with the given code and raw payload bytes.
struct startup_guard {
    wd_postgres_startup_packet p;
    // Builds the packet by hand: a length, the code, then the payload. The length counts its own
    // four bytes and the code's four, so the 8 payload bytes of user, u and the final zero give
    // 16. The payload goes in as it is, which lets a test cut it in the middle of a word.
    startup_guard(uint32_t code, const std::string &payload) {
        EXPECT_TRUE(wd_postgres_startup_packet_init(&p));
        uint8_t head[8];
        wd_postgres_put_u32(head, static_cast<uint32_t>(8 + payload.size()));
        wd_postgres_put_u32(head + 4, code);
        // Drop whatever the init left in the buffer, so that the length stands at offset 0 and not
        // behind older bytes.
        p.buffer.size = 0;
        EXPECT_TRUE(wd_buffer_append(&p.buffer, wd_memref_make(head, 8)));
        EXPECT_TRUE(wd_buffer_append(&p.buffer, wd_memref_make(payload.data(), payload.size())));
    }
    ~startup_guard() { wd_postgres_startup_packet_deinit(&p); }
};

// Ties a cache to a scope, so that it is also released when a failed ASSERT returns from the test
// or a loop moves on with continue.
struct cache_guard {
    wd_varcache c;
    cache_guard() { wd_varcache_init(&c); }
    ~cache_guard() { wd_varcache_deinit(&c); }
};

// Joins texts as they stand in a packet, each with its closing zero byte: user and u become 7
// bytes. The zero that ends the whole list isn't added, since some cases need a packet without it;
// the others append end.
std::string pairs(std::initializer_list<const char *> texts) {
    std::string out;
    for (const char *t : texts)
        out.append(t, strlen(t) + 1);
    return out;
}

}  // namespace

TEST(LocalFrontendStartup, Parameters) {
    // Made by count, because a string built from a literal zero alone would stop at that zero and
    // be empty.
    const std::string end(1, '\0');
    struct {
        const char *name;
        std::string payload;
        const char *user;  // NULL: refused
        // Where the packet has no database, or an empty one, the user's name is expected here.
        const char *database;
        const char *error;  // the line before the general one
        int slot;           // a varcache slot to check, -1 none
        // The value as the cache holds it, with a single quote doubled: O'Brien is read back as
        // O''Brien.
        const char *slot_value;
    } cases[] = {
        {"user only", pairs({"user", "alice"}) + end, "alice", "alice", nullptr, -1, nullptr},
        {"user and database", pairs({"database", "db1", "user", "bob"}) + end, "bob", "db1",
         nullptr, -1, nullptr},
        {"empty database is the user's", pairs({"user", "bob", "database", ""}) + end, "bob", "bob",
         nullptr, -1, nullptr},
        {"parameter to the cache", pairs({"user", "u", "application_name", "O'Brien"}) + end, "u",
         "u", nullptr, 0, "O''Brien"},
        {"options to the cache", pairs({"user", "u", "options", "-c TimeZone=UTC"}) + end, "u", "u",
         nullptr, 8, "UTC"},
        {"last user wins", pairs({"user", "a", "user", "b"}) + end, "b", "b", nullptr, -1, nullptr},
        {"no user", pairs({"database", "db1"}) + end, nullptr, nullptr,
         "local frontend: no user in a startup packet", -1, nullptr},
        {"empty user", pairs({"user", ""}) + end, nullptr, nullptr,
         "local frontend: no user in a startup packet", -1, nullptr},
        {"nothing at all", end, nullptr, nullptr, "local frontend: no user in a startup packet", -1,
         nullptr},
        {"replication", pairs({"user", "u", "replication", "true"}) + end, nullptr, nullptr,
         "local frontend: replication is not supported by Wendrel yet", -1, nullptr},
        {"bad options", pairs({"user", "u", "options", "-x"}) + end, nullptr, nullptr,
         "local frontend: couldn't parse options", -1, nullptr},
        {"no terminator", pairs({"user", "u"}), nullptr, nullptr,
         "local frontend: failed to read startup packet 'key' field", -1, nullptr},
        {"key cut", std::string("user\0u\0datab", 12), nullptr, nullptr,
         "local frontend: failed to read startup packet 'key' field", -1, nullptr},
        {"value cut", std::string("user\0u\0database\0db", 18), nullptr, nullptr,
         "local frontend: failed to read startup packet 'value' field", -1, nullptr},
        {"empty payload", "", nullptr, nullptr,
         "local frontend: failed to read startup packet 'key' field", -1, nullptr},
    };
    // The cut payloads give their byte count because they contain zeros. The 12 bytes end right
    // after datab and the 18 right after db, both before the closing zero, so the first fails as a
    // key and the second as a value.
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        startup_guard s(WD_POSTGRES_STARTUP_3_0, c.payload);
        cache_guard cache;
        // An address that is neither NULL nor usable, so that the checks below can tell a refusal
        // that sets both to NULL from one that leaves them alone.
        char *user = reinterpret_cast<char *>(1), *database = reinterpret_cast<char *>(1);
        // A new log for each case, so that a line from an earlier case can't satisfy the checks of
        // this one.
        wd_captured_log log;
        bool ok = wd_local_frontend_read_params(&s.p, &cache.c, &user, &database);
        // A refusal logs two lines, the exact cause and the general one, and hands out no strings,
        // so there is nothing to free before the next case.
        if (!c.user) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(user, nullptr);
            EXPECT_EQ(database, nullptr);
            EXPECT_TRUE(log.contains(c.error));
            EXPECT_TRUE(log.contains("local frontend: failed to process startup packet"));
            continue;
        }
        // Stops the test on failure, as the rest of the loop relies on both strings being set.
        ASSERT_TRUE(ok);
        EXPECT_STREQ(user, c.user);
        EXPECT_STREQ(database, c.database);
        if (c.slot >= 0) {
            EXPECT_STREQ(wd_varcache_get(&cache.c, static_cast<size_t>(c.slot)), c.slot_value);
        }
        // Both strings belong to the caller. They are freed one by one even where the database
        // took the user's name, so the call has to return two separate allocations then too.
        wd_free(user);
        wd_free(database);
    }
}

// The settings the server checks at login for the pooler: only those the
// pooler replays itself, the options' first, each as the client wrote it.
TEST(LocalFrontendStartup, SettingsTheServerChecksAtLogin) {
    const std::string end(1, '\0');
    struct {
        const char *name;
        std::string payload;
        std::vector<std::string> expected;  // "name=value" in order
    } cases[] = {
        {"none", pairs({"user", "u", "database", "d", "statement_timeout", "5s"}) + end, {}},
        {"spelt as sent",
         pairs({"user", "u", "timezone", "Nowhere/City"}) + end,
         {"timezone=Nowhere/City"}},
        {"options first",
         pairs({"DateStyle", "bogus", "options", "-c TimeZone=UTC -c work_mem=1MB"}) + end,
         {"TimeZone=UTC", "DateStyle=bogus"}},
        {"quotes as written",
         pairs({"options", "-c application_name=a'b"}) + end,
         {"application_name=a'b"}},
        {"reserved and protocol names left out",
         pairs({"user", "u", "database", "d", "replication", "false", "_pq_.x", "1"}) + end,
         {}},
        {"a repeated one twice",
         pairs({"session_authorization", "a", "session_authorization", "b"}) + end,
         {"session_authorization=a", "session_authorization=b"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        startup_guard s(WD_POSTGRES_STARTUP_3_0, c.payload);
        wd_variables out;
        // An empty list is a success as well, as in the first row. The call doesn't ask for a user
        // either: three of the rows send none.
        ASSERT_TRUE(wd_local_frontend_startup_settings(&s.p, &out));
        std::vector<std::string> got;
        for (size_t i = 0; i < wd_variables_count(&out); ++i) {
            const wd_variable *v = wd_variables_at(&out, i);
            got.push_back(std::string(v->key) + "=" + v->value);
        }
        // Whole lists are compared, so order and repeats count. DateStyle is sent before options
        // yet comes after TimeZone, work_mem is dropped, and both session_authorization values
        // stay.
        EXPECT_EQ(got, c.expected);
        wd_variables_clear(&out);
    }
}

// The word a login with a bad options string is refused for, as the
// server names it.
TEST(LocalFrontendStartup, StrayOptionWords) {
    const std::string end(1, '\0');
    struct {
        const char *options;
        const char *stray;  // NULL: none
    } cases[] = {
        {"-c a=b --c=d -ce=f", nullptr},
        {"-c a=b -x foo", "-x"},
        {"-c a=b stray", "stray"},
        {"-c -x", nullptr},  // the word after -c is its setting, good or bad
        {"-c a=b\\ -x c", "c"},
        {"\\-x", "-x"},
        {"   ", nullptr},
    };
    // A backslash makes the next character part of the word. In the fifth row it joins a=b, the
    // space and -x into one setting, which leaves c as the stray word; in the sixth the backslash
    // goes and -x is stray all the same.
    for (auto &c : cases) {
        SCOPED_TRACE(c.options);
        startup_guard s(WD_POSTGRES_STARTUP_3_0, pairs({"user", "u", "options", c.options}) + end);
        // Enough for the longest word expected here, stray, which takes 6 bytes with its closing
        // zero.
        char word[8];
        bool found = wd_local_frontend_stray_option(&s.p, word, sizeof word);
        EXPECT_EQ(found, c.stray != nullptr);
        // The word has no initial value, so it is read only when one was found. The second
        // condition covers a word found where none was expected, which the line above has already
        // reported.
        if (found && c.stray) {
            EXPECT_STREQ(word, c.stray);
        }
    }
}

// The payload is a four-byte process id and a four-byte key. Sizes 0 and 3 are too short for the
// id, 4 and 7 for the key, 8 fits exactly, and 12 shows that bytes after the key are accepted.
TEST(LocalFrontendStartup, CancelRequestPayload) {
    struct {
        size_t payload_size;
        const char *error;
    } cases[] = {
        {0, "internal__cancel_startup: could not get pid"},
        {3, "internal__cancel_startup: could not get pid"},
        {4, "internal__cancel_startup: could not get secret"},
        {7, "internal__cancel_startup: could not get secret"},
        {8, nullptr},
        {12, nullptr},
    };
    // The first eight bytes all differ, so a wrong offset or byte order shows in the result. The
    // length is given because the text holds zeros.
    const std::string bytes("\x41\x02\x03\x04\xfa\xfb\xfc\xfd\x00\x00\x00\x00", 12);
    for (auto &c : cases) {
        SCOPED_TRACE(c.payload_size);
        startup_guard s(WD_POSTGRES_STARTUP_CANCEL, bytes.substr(0, c.payload_size));
        uint32_t pid = 0, key = 0;
        wd_captured_log log;
        bool ok = wd_local_frontend_cancel_request(&s.p, &pid, &key);
        EXPECT_EQ(ok, c.error == nullptr);
        if (c.error) {
            EXPECT_TRUE(log.contains(c.error));
            EXPECT_TRUE(log.contains("local frontend: failed to process startup packet"));
        } else {
            // The highest byte comes first: 41 02 03 04 read the other way round would give
            // 0x04030241.
            EXPECT_EQ(pid, 0x41020304u);
            EXPECT_EQ(key, 0xfafbfcfdu);
        }
    }
}

TEST(LocalFrontendStartup, FakePidsHaveBit30SetAndBit31Clear) {
    wd_captured_log log;  // first: it installs a sink of its own
    // The replacement sinks below start as copies of this one, so only the random source changes
    // and log lines still reach the capture.
    const wd_host_sink saved = wd_host_sink_get();
    for (uint8_t fill : {0x00, 0xff, 0x80, 0x3f}) {
        wd_host_sink fixed = saved;
        // The lambda has no captures, so the fill byte reaches it through a static.
        static uint8_t s_fill;
        s_fill = fill;
        fixed.strong_random = [](void *b, size_t n) {
            memset(b, s_fill, n);
            return true;
        };
        wd_host_sink_set(fixed);
        uint32_t pid = 0;
        ASSERT_TRUE(wd_local_frontend_create_fake_pid(&pid));
        // The fill byte repeated four times, as the random source wrote it. For 0x3f that is
        // 0x3f3f3f3f, and setting bit 30 gives 0x7f3f3f3f; for 0x80 clearing bit 31 and setting
        // bit 30 gives 0x40808080.
        uint32_t raw = fill * 0x01010101u;
        EXPECT_EQ(pid, (raw & 0x7fffffffu) | 0x40000000u);
        // The bounds are 2^30 and 2^31 - 1, so the id stays positive as a signed 32-bit number.
        // Fill 0x00 hits the lower bound exactly and 0xff the upper one.
        EXPECT_GE(pid, 1073741824u);
        EXPECT_LE(pid, 2147483647u);
    }
    wd_host_sink fixed = saved;
    fixed.strong_random = [](void *, size_t) { return false; };
    wd_host_sink_set(fixed);
    // A mark to show that the output is left untouched when no random bytes can be had.
    uint32_t pid = 7;
    EXPECT_FALSE(wd_local_frontend_create_fake_pid(&pid));
    EXPECT_EQ(pid, 7u);
    EXPECT_TRUE(log.contains("internal__create_fake_pid: wd_random() failed"));
    EXPECT_TRUE(log.contains("local frontend: failed to create a fake pid"));
    // Without this the sink would keep the failing random source after the test's last check.
    wd_host_sink_set(saved);
}

TEST(LocalFrontendStartup, WelcomeCarriesTheCachedParametersThenKeyAndReady) {
    cache_guard cache;
    // The three are set in an order other than the slots', so the message order expected below
    // can't come from the order of these updates.
    ASSERT_TRUE(wd_varcache_update(&cache.c, "application_name", "it's mine"));
    ASSERT_TRUE(wd_varcache_update(&cache.c, "TimeZone", "UTC"));
    ASSERT_TRUE(wd_varcache_update(&cache.c, "client_encoding", "UTF8"));
    wd_buffer out = {};
    wd_captured_log log;
    ASSERT_TRUE(wd_local_frontend_write_welcome(&out, &cache.c, 0x40000001u, 0xdeadbeefu));

    std::string expected;
    // Appends one message as it goes over the wire: the type, a length that counts itself and the
    // body but not the type, then the body. Z with its one-byte body has length 5.
    auto message = [&](char type, const std::string &body) {
        uint8_t length[4];
        wd_postgres_put_u32(length, static_cast<uint32_t>(body.size() + 4));
        expected += type;
        expected.append(reinterpret_cast<char *>(length), 4);
        expected += body;
    };
    // Slot order; the client sees the quote once.
    message('S', pairs({"application_name", "it's mine"}));
    message('S', pairs({"client_encoding", "UTF8"}));
    message('S', pairs({"TimeZone", "UTC"}));
    // The process id and then the cancel key, four bytes each with the highest first.
    message('K', std::string("\x40\x00\x00\x01\xde\xad\xbe\xef", 8));
    message('Z', "I");
    // Built with an explicit size, since the messages contain zero bytes.
    EXPECT_EQ(std::string(out.ptr, out.size), expected);
    // Each of the 14 slots without a value is named once.
    int warned = 0;
    // Each matching line adds 1, so a slot that is skipped or named twice moves the sum away from
    // 14.
    for (const auto &line : log.lines())
        warned += line.find("local frontend (welcome msg): empty value for ") != std::string::npos;
    EXPECT_EQ(warned, 14);
    EXPECT_TRUE(log.contains("local frontend (welcome msg): empty value for DateStyle"));
    wd_buffer_deinit(&out);
}

TEST(LocalFrontendStartup, SessionModeNames) {
    EXPECT_STREQ(wd_session_mode_name(0), "proxy to leader");
    EXPECT_STREQ(wd_session_mode_name(1), "proxy to follower");
    EXPECT_STREQ(wd_session_mode_name(2), "local");
    // A number past the known modes gets a text and not NULL, so the result can be printed as it
    // is.
    EXPECT_STREQ(wd_session_mode_name(3), "<unknown>");
}

// The settings a login with login triggers carries into its server
// sessions' startup packet, and what it takes back from its login session.
TEST(LocalFrontendStartup, LoginSessionCarriesAndTakesSettings) {
    // client holds what the client sent, unnamed has no application_name, and own plays the login
    // session's cache with the values reported back.
    cache_guard client, unnamed, own;
    ASSERT_TRUE(wd_varcache_update(&client.c, "application_name", "it's mine"));
    ASSERT_TRUE(wd_varcache_update(&client.c, "TimeZone", "UTC"));
    ASSERT_TRUE(wd_varcache_update(&client.c, "session_authorization", "other"));
    ASSERT_TRUE(wd_varcache_update(&client.c, "temp_table_max_size", "1MB"));
    // Filled by the carry call and handed to the take call later, which ties what comes back to
    // what was sent along.
    uint32_t carried = 0, unnamed_carried = 0;
    // The client has an application_name of its own, so the fallback from_role isn't used here.
    ASSERT_TRUE(wd_login_session_carry(&client.c, "from_role", &carried));
    // As the client sent them (one quote), session_authorization left out.
    std::vector<std::pair<std::string, std::string>> vars;
    // The carry call leaves its list in the cache's uniq, where the values have their quotes
    // single again.
    for (size_t i = 0; i < wd_variables_count(&client.c.uniq); ++i) {
        const wd_variable *v = wd_variables_at(&client.c.uniq, i);
        vars.emplace_back(v->key, v->value);
    }
    EXPECT_EQ(vars,
              (std::vector<std::pair<std::string, std::string>>{{"application_name", "it's mine"},
                                                                {"TimeZone", "UTC"},
                                                                {"temp_table_max_size", "1MB"}}));
    // A login without application_name carries the one it shows.
    ASSERT_TRUE(wd_login_session_carry(&unnamed.c, "from_role", &unnamed_carried));
    EXPECT_EQ(unnamed_carried, 1u);
    ASSERT_EQ(wd_variables_count(&unnamed.c.uniq), 1u);
    EXPECT_STREQ(wd_variables_at(&unnamed.c.uniq, 0)->value, "from_role");
    // Back: what the login session reported; an unreported one stays.
    ASSERT_TRUE(wd_varcache_update(&own.c, "application_name", "it's mine (checked)"));
    ASSERT_TRUE(wd_varcache_update(&own.c, "TimeZone", "Asia/Tokyo"));
    // Reported by the login session but never carried, which tells taking back the carried
    // settings from copying the whole cache.
    ASSERT_TRUE(wd_varcache_update(&own.c, "DateStyle", "ISO, MDY"));
    ASSERT_TRUE(wd_login_session_take(&client.c, &own.c, carried));
    // Back in the cache, the quote is doubled again.
    EXPECT_STREQ(wd_varcache_get(&client.c, 0), "it''s mine (checked)");
    EXPECT_STREQ(wd_varcache_get(&client.c, 8), "Asia/Tokyo");
    // The login session reported no temp_table_max_size, so the client's own value has to survive.
    EXPECT_STREQ(wd_varcache_get(&client.c, 9), "1MB");
    EXPECT_EQ(wd_varcache_get(&client.c, 3), nullptr);  // not carried: left to fill_missing
}
