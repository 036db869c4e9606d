// Session-parameter cache: slots, the options parser, differences and the
// SET query, and the serialised form.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "protocol/wd_postgres.hpp"
#include "varcache/wd_varcache.hpp"
#include "wd_test_support.hpp"

using namespace std::string_literals;

namespace {

// Checks the cache of session parameters: how it is filled from option strings, updates and a
// peer's bytes, and which SQL is made from it. Known parameters live in numbered slots, where
// single quotes are stored doubled; startup parameters without a slot go into the separate list
// uniq. Most tests fill a frontend and a backend cache, turn their difference into a query packet
// and compare its text. A zeroed cache is a valid empty one, and the guard releases it at the end
// of the scope.
struct cache_guard {
    wd_varcache c = {};
    ~cache_guard() { wd_varcache_deinit(&c); }
};

// Takes the difference, forms the query packet and returns its SQL without the frame. For "SET
// application_name='x';", 25 characters, the packet has 31 bytes: 'Q', a length field of 30, the
// text and a zero byte. Hence the text starts at 5 and is size - 6 long. An empty difference still
// gives a packet, with empty text.
std::string set_query(const wd_varcache *frontend, const wd_varcache *backend,
                      uint64_t *count = nullptr) {
    wd_varcache_diff_for_backend diff;
    wd_varcache_diff_for_backend_init(&diff);
    EXPECT_TRUE(wd_varcache_get_diff_for_backend(frontend, backend, &diff));
    // Read before the diff is released below.
    if (count)
        *count = diff.count;
    wd_postgres_packet *p = wd_postgres_packet_create();
    EXPECT_TRUE(wd_varcache_form_packet_from_diff(&diff, p));
    // Copied out, as the packet is destroyed on the next line.
    std::string bytes(p->data->ptr, p->data->size);
    wd_postgres_packet_destroy(p);
    wd_varcache_diff_for_backend_deinit(&diff);
    EXPECT_EQ(bytes[0], 'Q');
    uint32_t len = wd_postgres_get_u32(bytes.data() + 1);
    EXPECT_EQ(len, bytes.size() - 1);
    EXPECT_EQ(bytes.back(), '\0');
    return bytes.substr(5, bytes.size() - 6);
}

struct options_case {
    const char *name;
    const char *options;
    bool ok;
    // The slots used here are 0 for application_name, 3 for DateStyle and 8 for TimeZone.
    int slot;           // -1: none checked
    const char *value;  // stored value of the slot
    const char *log;    // expected error line, or NULL
};

const options_case kOptions[] = {
    {"EscapedSpace", "-c application_name=a\\ b", true, 0, "a b", nullptr},
    {"DoubleDash", "--DateStyle=ISO", true, 3, "ISO", nullptr},
    {"CaseIgnored", "-c datestyle=ISO", true, 3, "ISO", nullptr},
    {"SpaceAfterFlag", "  -c   TimeZone=UTC  ", true, 8, "UTC", nullptr},
    {"TwoOptions", "-c TimeZone=UTC\t--application_name=x\\\\y", true, 0, "x\\y", nullptr},
    {"QuoteDoubled", "-c application_name=O'Brien", true, 0, "O''Brien", nullptr},
    {"Empty", "", true, -1, nullptr, nullptr},
    {"Blank", " \t\n ", true, -1, nullptr, nullptr},
    {"BadSlash", "-c application_name=a\\x", false, -1, nullptr,
     "internal__get_val: invalid slash usage"},
    {"BadFlag", "-x foo=1", false, -1, nullptr, "internal__get_flag: bad options format"},
    {"NoDash", "c foo=1", false, -1, nullptr, "internal__get_flag: bad options format"},
    {"DashAtEnd", "-", false, -1, nullptr, "internal__get_flag: unexpected EOF in startup options"},
    {"NoName", "-c =1", false, -1, nullptr, "internal__get_opt: option name is missed"},
    {"NoValue", "-c a=", false, -1, nullptr, "internal__get_val: empty option value"},
    {"SpaceInName", "-c a b=1", false, -1, nullptr,
     "internal__get_opt: invalid format in option name"},
    {"FlagOnly", "-c", false, -1, nullptr, "internal__get_opt: unexpected EOF in startup options"},
    {"NoEquals", "-c abc", false, -1, nullptr,
     "internal__get_opt: unexpected EOF in startup options"},
    {"SlashInNameAtEnd", "-c ab\\", false, -1, nullptr,
     "internal__get_opt: unexpected EOF in startup options"},
    {"SlashAtEnd", "-c a=b\\", false, -1, nullptr,
     "internal__get_val: unexpected EOF in startup options"},
};

class Options : public ::testing::TestWithParam<options_case> {};

}  // namespace

TEST_P(Options, Parse) {
    const options_case &c = GetParam();
    // Set up before parsing, so that the error lines are caught.
    wd_captured_log log;
    cache_guard g;
    EXPECT_EQ(wd_varcache_process_options(&g.c, c.options), c.ok);
    if (c.slot >= 0) {
        EXPECT_STREQ(wd_varcache_get(&g.c, (size_t)c.slot), c.value);
    }
    if (c.log) {
        EXPECT_TRUE(log.contains(c.log)) << c.log;
    }
    // An accepted string without options must leave the slots unset.
    if (c.ok && c.slot < 0) {
        EXPECT_TRUE(wd_varcache_is_empty(&g.c));
    }
}

// The case names become test names, so they have to be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Varcache, Options, ::testing::ValuesIn(kOptions),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Varcache, UpdateNamesAndStartupVariables) {
    wd_captured_log log;
    cache_guard g;
    ASSERT_TRUE(wd_varcache_update(&g.c, "TIMEZONE", "Europe/Paris"));
    EXPECT_STREQ(wd_varcache_get(&g.c, 8), "Europe/Paris");
    ASSERT_TRUE(wd_varcache_update(&g.c, "TimeZone", "UTC"));  // replaces
    EXPECT_STREQ(wd_varcache_get(&g.c, 8), "UTC");
    // A name without a slot is logged and dropped, yet the update still reports success.
    ASSERT_TRUE(wd_varcache_update(&g.c, "search_path", "x"));
    EXPECT_TRUE(log.contains("Param dropped: {search_path: x}"));

    // A startup parameter without a slot is kept whatever the setting: it
    // goes to the client's server sessions, never dropped.
    for (bool protect : {false, true}) {
        // The setting is global, so it is switched off again after the loop.
        wd_varcache_set_protect_startup_params(protect);
        ASSERT_TRUE(wd_varcache_update_from_startup(&g.c, "search_path", protect ? "it's" : "x"));
    }
    wd_varcache_set_protect_startup_params(false);
    EXPECT_FALSE(log.contains("(dropped)"));
    // Both entries have the key search_path: the list appends and does not replace.
    ASSERT_EQ(wd_variables_count(&g.c.uniq), 2u);
    EXPECT_STREQ(wd_variables_at(&g.c.uniq, 0)->value, "x");
    EXPECT_STREQ(wd_variables_at(&g.c.uniq, 1)->value, "it's");  // kept unescaped
    EXPECT_FALSE(wd_varcache_is_empty(&g.c));
}

TEST(Varcache, DifferenceAndSetQuery) {
    cache_guard f, b;
    // Written by set_query before each use.
    uint64_t count;
    EXPECT_EQ(set_query(&f.c, &b.c, &count), "");
    EXPECT_EQ(count, 0u);

    ASSERT_TRUE(wd_varcache_update(&f.c, "application_name", "x"));
    ASSERT_TRUE(wd_varcache_update(&f.c, "TimeZone", "UTC"));
    ASSERT_TRUE(wd_varcache_update(&b.c, "TimeZone", "UTC"));
    // Only slots that the frontend has set are compared, so the backend's DateStyle stays as it is
    // and gets no statement.
    ASSERT_TRUE(wd_varcache_update(&b.c, "DateStyle", "ISO"));        // frontend unset: no change
    ASSERT_TRUE(wd_varcache_update(&f.c, "server_version", "17.0"));  // not synchronised
    EXPECT_EQ(set_query(&f.c, &b.c, &count), "SET application_name='x';");
    EXPECT_EQ(count, 1u);

    ASSERT_TRUE(wd_varcache_update(&b.c, "TimeZone", "Asia/Tokyo"));
    // Statements follow slot order: application_name is slot 0, TimeZone slot 8.
    EXPECT_EQ(set_query(&f.c, &b.c, &count), "SET application_name='x';SET TimeZone='UTC';");
    EXPECT_EQ(count, 2u);

    // Once the backend holds the same values, nothing is left to set.
    ASSERT_TRUE(wd_varcache_update(&b.c, "application_name", "x"));
    ASSERT_TRUE(wd_varcache_update(&b.c, "TimeZone", "UTC"));
    EXPECT_EQ(set_query(&f.c, &b.c, &count), "");
    EXPECT_EQ(count, 0u);
}

// No value can end the literal it is written in, whatever
// standard_conforming_strings says: quotes are doubled, and a value with a
// backslash is dollar-quoted with a tag it does not contain.
TEST(Varcache, SetLiteralsCannotBeLeft) {
    // The tag moves from $wd$ to $wd1$ when the value contains $wd$. The value a\$wd does not
    // contain it, but with that tag its end would join the first $ of the closing tag and end the
    // literal early, so it gets $wd1$ too. Inside dollar quotes a quote appears once, though the
    // slot stores it doubled.
    struct {
        const char *value;
        const char *statement;
    } cases[] = {
        {"O'Brien", "SET application_name='O''Brien';"},
        {"a';DROP TABLE t;--", "SET application_name='a'';DROP TABLE t;--';"},
        {"\\'; select 1; --", "SET application_name=$wd$\\'; select 1; --$wd$;"},
        {"x$wd$y\\", "SET application_name=$wd1$x$wd$y\\$wd1$;"},
        {"a\\$wd", "SET application_name=$wd1$a\\$wd$wd1$;"},
        {"", "SET application_name='';"},
    };
    for (auto &c : cases) {
        cache_guard f, b;
        ASSERT_TRUE(wd_varcache_update(&f.c, "application_name", c.value));
        EXPECT_EQ(set_query(&f.c, &b.c), c.statement) << c.value;
    }
    // A peer's cache arrives as sent: a lone quote in it is still quoted.
    cache_guard f, b;
    // Slot 0 is marked set by the byte 1 and followed by its zero-terminated value; the 16 zero
    // bytes mark the other slots unset. The literal is split after \x01 because the following a
    // would be read as part of the hex escape.
    std::string wire =
        "\x01"
        "a'b;\0"s +
        std::string(16, '\0');
    wd_buffer buf = {};
    ASSERT_TRUE(wd_buffer_append(&buf, wd_memref_make(wire.data(), wire.size())));
    ASSERT_TRUE(wd_varcache_deserialize(&f.c, &buf));
    // Released before the cache is used, so the cache must hold its own copy of the value.
    wd_buffer_deinit(&buf);
    EXPECT_EQ(set_query(&f.c, &b.c), "SET application_name='a''b;';");
}

// A hand-over names every start-up value of the client in one statement,
// session_authorization never; none at all is TO DEFAULT.  No value can end
// its literal.
TEST(Varcache, ClientDefaultsStatement) {
    // Each value is written as one name=value literal, quoted by the same rules as in the SET
    // query. The output follows slot order and not the order of the updates, so application_name
    // comes before TimeZone in the last case. An empty value is still listed, unlike an unset one.
    struct {
        const char *name;
        std::vector<std::pair<const char *, const char *>> values;
        const char *statement;
    } cases[] = {
        {"none", {}, "SET wendrel.client_default TO DEFAULT;"},
        {"a value",
         {{"TimeZone", "Asia/Kolkata"}},
         "SET wendrel.client_default='TimeZone=Asia/Kolkata';"},
        {"an empty name",
         {{"application_name", ""}},
         "SET wendrel.client_default='application_name=';"},
        {"a quote",
         {{"application_name", "O'Brien"}},
         "SET wendrel.client_default='application_name=O''Brien';"},
        {"a backslash",
         {{"application_name", "a\\'"}},
         "SET wendrel.client_default=$wd$application_name=a\\'$wd$;"},
        {"session_authorization alone",
         {{"session_authorization", "plain"}},
         "SET wendrel.client_default TO DEFAULT;"},
        {"slots in their order, session_authorization left out",
         {{"TimeZone", "UTC"}, {"session_authorization", "plain"}, {"application_name", "app"}},
         "SET wendrel.client_default='application_name=app','TimeZone=UTC';"},
    };
    for (auto &c : cases) {
        cache_guard client;
        for (auto &[name, value] : c.values)
            ASSERT_TRUE(wd_varcache_update(&client.c, name, value));
        wd_buffer out = {};
        ASSERT_TRUE(wd_varcache_append_client_defaults(&out, &client.c)) << c.name;
        EXPECT_EQ(std::string(out.ptr, out.size), c.statement) << c.name;
        wd_buffer_deinit(&out);
    }
    // A client of another node gave none here.
    wd_buffer out = {};
    ASSERT_TRUE(wd_varcache_append_client_defaults(&out, nullptr));
    EXPECT_EQ(std::string(out.ptr, out.size), "SET wendrel.client_default TO DEFAULT;");
    wd_buffer_deinit(&out);
}

TEST(Varcache, SerialisedForm) {
    cache_guard empty;
    wd_buffer buf = {};
    ASSERT_TRUE(wd_varcache_serialize(&empty.c, &buf));
    // One zero byte for each unset slot, and nothing after them when the list is empty.
    EXPECT_EQ(std::string(buf.ptr, buf.size), std::string(17, '\0'));

    // Sixteen bytes are one slot short. After the 17 slots, pairs of zero-terminated key and value
    // follow up to the end of the buffer; a key alone or a value without its zero is refused. The
    // same holds for a set slot whose value is missing or not terminated.
    struct {
        const char *name;
        std::string bytes;
        bool ok;
    } cases[] = {
        {"Sixteen", std::string(16, '\0'), false},
        {"OneVariable", std::string(17, '\0') + "k\0v\0"s, true},
        {"KeyWithoutValue", std::string(17, '\0') + "k\0"s, false},
        {"ValueWithoutNul", std::string(17, '\0') + "k\0v"s, false},
        {"SetSlotAtEnd", "\x01"s, false},
        {"SetSlotWithoutNul",
         "\x01"
         "abc"s,
         false},
    };
    for (auto &c : cases) {
        cache_guard g;
        wd_buffer in = {};
        ASSERT_TRUE(wd_buffer_append(&in, wd_memref_make(c.bytes.data(), c.bytes.size())));
        EXPECT_EQ(wd_varcache_deserialize(&g.c, &in), c.ok) << c.name;
        wd_buffer_deinit(&in);
        if (std::string(c.name) == "OneVariable") {
            // Emptiness is judged by the slots alone; the variable in the list does not count.
            EXPECT_TRUE(wd_varcache_is_empty(&g.c));
            ASSERT_EQ(wd_variables_count(&g.c.uniq), 1u);
            EXPECT_STREQ(wd_variables_at(&g.c.uniq, 0)->key, "k");
        }
    }

    // A full cache goes through and comes back equal; copies compare equal.
    cache_guard full, back, copy, filled;
    // Setting every second slot puts both set and unset slots into the serialised form.
    for (size_t i = 0; i < WD_VARCACHE_SIZE; i += 2)
        ASSERT_TRUE(
            wd_varcache_update(&full.c, wd_varcache_name(i), ("v'" + std::to_string(i)).c_str()));
    ASSERT_TRUE(wd_varcache_push_uniq_var(&full.c, "a", "1"));
    ASSERT_TRUE(wd_varcache_push_uniq_var(&full.c, "b", ""));
    // The buffer still holds the 17 bytes from above, and they must not precede the new form.
    buf.size = 0;
    ASSERT_TRUE(wd_varcache_serialize(&full.c, &buf));
    ASSERT_TRUE(wd_varcache_deserialize(&back.c, &buf));
    EXPECT_TRUE(wd_varcache_is_equal(&full.c, &back.c));
    // The quote was doubled by the update and is not doubled again on the way through the bytes.
    EXPECT_STREQ(wd_varcache_get(&back.c, 0), "v''0");
    ASSERT_TRUE(wd_varcache_deep_copy(&copy.c, &full.c));
    EXPECT_TRUE(wd_varcache_is_equal(&full.c, &copy.c));
    // Slot 8 was already set in the copy, so this replaces a value and breaks the equality.
    ASSERT_TRUE(wd_varcache_update(&copy.c, "TimeZone", "other"));
    EXPECT_FALSE(wd_varcache_is_equal(&full.c, &copy.c));

    ASSERT_TRUE(wd_varcache_update(&filled.c, "application_name", "mine"));
    // Fills only unset slots: the own value in slot 0 stays, slot 2 is taken over as stored, slot
    // 1 is unset in both, and the list is not copied.
    ASSERT_TRUE(wd_varcache_fill_missing(&filled.c, &full.c));
    EXPECT_STREQ(wd_varcache_get(&filled.c, 0), "mine");
    EXPECT_STREQ(wd_varcache_get(&filled.c, 2), "v''2");
    EXPECT_EQ(wd_varcache_get(&filled.c, 1), nullptr);
    EXPECT_EQ(wd_variables_count(&filled.c.uniq), 0u);
    wd_buffer_deinit(&buf);
}

TEST(Varcache, VariablesCompareInOrder) {
    wd_variables l = {}, r = {};
    ASSERT_TRUE(wd_variables_push(&l, wd_variable_create("a", "1")));
    ASSERT_TRUE(wd_variables_push(&l, wd_variable_create("b", "2")));
    ASSERT_TRUE(wd_variables_push(&r, wd_variable_create("b", "2")));
    ASSERT_TRUE(wd_variables_push(&r, wd_variable_create("a", "1")));
    // Both lists hold the same pairs, but order counts.
    EXPECT_FALSE(wd_variables_cmp(&l, &r));
    EXPECT_TRUE(wd_variables_cmp(&l, &l));
    wd_variables *dup = wd_variables_dup(&l);
    ASSERT_NE(dup, nullptr);
    EXPECT_TRUE(wd_variables_cmp(&l, dup));
    // The target already has two entries; the copy replaces them instead of adding to them.
    ASSERT_TRUE(wd_variables_deep_copy(dup, &r));
    EXPECT_TRUE(wd_variables_cmp(dup, &r));
    // dup came from the heap and is destroyed as a whole, while l and r are local and only
    // cleared.
    wd_variables_destroy(dup);
    wd_variables_clear(&l);
    wd_variables_clear(&r);
    EXPECT_TRUE(wd_variables_cmp(&l, &r));
}

TEST(Varcache, NewAndDelete) {
    wd_varcache *c = wd_varcache_new();
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(wd_varcache_is_empty(c));
    ASSERT_TRUE(wd_varcache_update(c, "is_superuser", "on"));
    // With a slot and a list entry both filled, the delete has both kinds of storage to release.
    ASSERT_TRUE(wd_varcache_push_uniq_var(c, "k", "v"));
    wd_varcache_delete(c);
}
