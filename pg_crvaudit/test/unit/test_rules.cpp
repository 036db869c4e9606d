// The rule table's order and identity, the rule file's line formats, and
// matching, on plain memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rule.hpp"
#include "rule_file.hpp"
#include "rule_match.hpp"

using namespace crvaudit;

namespace {

// Rules are built in memory here, without a server, and given their weight as the last step, since
// it depends on the other fields. The table tests put such rules into a TableFixture and watch two
// orders, that of insertion and that of weight. The file tests turn lines into rules and back, and
// the matching tests hold rules against an Event whose fields they can vary. Comments serve as
// labels, so a test can tell which rule ended up where.
AuditRule make_rule(const char *db, const char *event, const char *otype = "",
                    const char *oname = "", const char *role = "", const char *comment = "") {
    AuditRule r;
    std::memset(&r, 0, sizeof r);
    str_make_lower(r.database, db);
    r.code = event_group_code(event);
    if (r.code == kSpecific)
        str_make_lower(r.event_name, event);
    str_make_lower(r.object_type, otype);
    str_make_lower(r.object_name, oname);
    str_make_lower(r.role, role);
    std::strcpy(r.comment, comment);
    r.weight = conf_rule_weight(r);
    return r;
}

// The table is a view into `mem`, which must outlive it and must not be resized. The vector starts
// zero-filled, so the rule count begins at 0 and just the capacity has to be set. A copied fixture
// would still point into the original's memory.
struct TableFixture {
    explicit TableFixture(int capacity) : mem(rule_table_size(capacity)) {
        auto *h = reinterpret_cast<AuditRuleTableHeader *>(mem.data());
        h->capacity = capacity;
        table = RuleTable(h);
    }
    std::vector<std::string> order() const {
        std::vector<std::string> names;
        // in_order(k) takes a rank by weight, whereas at(k) takes a position by insertion.
        for (uint32_t k = 0; k < table.count(); k++)
            names.push_back(table.in_order(k).comment);
        return names;
    }
    std::vector<char> mem;
    RuleTable table{nullptr};
};

}  // namespace

// Names are compared without regard to case, and an empty name means ALL. Text that is not a
// complete group name, such as "ALL_", is taken as the name of one event.
TEST(EventGroups, CodesAndNames) {
    struct Case {
        const char *text;
        int32_t code;
        const char *name;
    } cases[] = {
        {"", kAll, "ALL"},
        {"all", kAll, "ALL"},
        {"All_Role", kAllRole, "ALL_ROLE"},
        {"ALL_DDL", kAllDdl, "ALL_DDL"},
        {"all_proc", kAllProc, "ALL_PROC"},
        {"ALL_MOD", kAllMod, "ALL_MOD"},
        {"ALL_DML", kAllDml, "ALL_DML"},
        {"all_ddl_nontemp", kAllDdlNonTemp, "ALL_DDL_NONTEMP"},
        {"ALL_DML_NONTEMP", kAllDmlNonTemp, "ALL_DML_NONTEMP"},
        {"select", kSpecific, "SPECIFIC"},
        {"ALL_", kSpecific, "SPECIFIC"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(event_group_code(c.text), c.code) << c.text;
        EXPECT_STREQ(event_group_name(c.code), c.name) << c.text;
    }
}

// Naming more lowers the weight, but not by fixed amounts: a database takes ALL from 62 to 36, yet
// takes the fully named select rule from 16 to 0. With a database alone, ALL and "select" both
// weigh 36.
TEST(RuleWeight, GeneralRulesWeighMore) {
    struct Case {
        AuditRule rule;
        int weight;
    } cases[] = {
        {make_rule("", "ALL"), 62},
        {make_rule("db", "ALL"), 36},
        {make_rule("", "ALL_ROLE"), 53},
        {make_rule("", "ALL_DDL"), 57},
        {make_rule("", "ALL_PROC"), 55},
        {make_rule("", "ALL_MOD"), 59},
        {make_rule("", "ALL_DML_NONTEMP"), 60},
        {make_rule("", "select", "table", "t", "r"), 16},
        {make_rule("db", "select", "table", "t", "r"), 0},
        {make_rule("db", "select", "", "", ""), 36},
    };
    for (const auto &c : cases)
        EXPECT_EQ(conf_rule_weight(c.rule), c.weight) << c.rule.event_name << c.rule.code;
}

// Heavier rules come first. "ddl2" is inserted after "ddl-alice" but precedes it, because naming a
// role made the latter lighter. "narrow" and "narrow2" stay in the order of insertion.
TEST(RuleTable, OrderIsByWeightThenInsertion) {
    TableFixture f(8);
    f.table.insert(make_rule("db", "select", "table", "t", "r", "narrow"));
    f.table.insert(make_rule("", "ALL_DDL", "", "", "", "ddl"));
    f.table.insert(make_rule("db", "insert", "table", "t", "r", "narrow2"));
    f.table.insert(make_rule("", "ALL", "", "", "", "all"));
    f.table.insert(make_rule("", "ALL_DDL", "", "", "alice", "ddl-alice"));
    f.table.insert(make_rule("", "ALL_DDL_NONTEMP", "", "", "", "ddl2"));
    EXPECT_EQ(f.order(),
              (std::vector<std::string>{"all", "ddl", "ddl2", "ddl-alice", "narrow", "narrow2"}));
    // Entries themselves stay in insertion order.
    EXPECT_STREQ(f.table.at(0).comment, "narrow");
    EXPECT_STREQ(f.table.at(3).comment, "all");
}

TEST(RuleTable, RemoveKeepsOrderOfTheRest) {
    TableFixture f(8);
    const char *names[] = {"a", "b", "c", "d", "e"};
    const char *events[] = {"select", "ALL", "insert", "ALL_MOD", "update"};
    for (int i = 0; i < 5; i++)
        f.table.insert(make_rule("", events[i], "table", "", "", names[i]));
    ASSERT_EQ(f.order(), (std::vector<std::string>{"b", "d", "a", "c", "e"}));

    // remove() takes the insertion position, not the rank, so the position is looked up by comment
    // on each round: an earlier removal may have moved the entry. The expected order is the one
    // just before, less the removed name.
    for (const char *gone : {"d", "a", "e", "b", "c"}) {
        int i = -1;
        for (uint32_t k = 0; k < f.table.count(); k++)
            if (std::strcmp(f.table.at(k).comment, gone) == 0)
                i = int(k);
        ASSERT_GE(i, 0);
        std::vector<std::string> expected = f.order();
        std::erase(expected, std::string(gone));
        f.table.remove(uint32_t(i));
        EXPECT_EQ(f.order(), expected) << "after removing " << gone;
    }
    EXPECT_EQ(f.table.count(), 0u);
}

// find() returns the insertion position or -1. The rule with another comment and upper-case input
// is found because make_rule lowers the names; a different event or role makes a different rule.
TEST(RuleTable, IdentityIgnoresCommentAndGroupEventName) {
    TableFixture f(4);
    f.table.insert(make_rule("", "select", "table", "t", "", "first"));
    EXPECT_EQ(f.table.find(make_rule("", "SELECT", "TABLE", "T", "", "other")), 0);
    EXPECT_EQ(f.table.find(make_rule("", "insert", "table", "t", "")), -1);
    EXPECT_EQ(f.table.find(make_rule("", "select", "table", "t", "bob")), -1);

    AuditRule group = make_rule("", "ALL_MOD");
    f.table.insert(group);
    // For a group the code alone identifies the event, so a stored name must not make the same
    // rule look new.
    std::strcpy(group.event_name, "all_mod");  // as the rule file stores it
    EXPECT_EQ(f.table.find(group), 1);
    EXPECT_FALSE(f.table.full());
    f.table.insert(make_rule("", "x"));
    f.table.insert(make_rule("", "y"));
    EXPECT_TRUE(f.table.full());
}

// A name holds 63 characters plus the terminator. A longer one is reported by a false result,
// though its first 63 characters are still written.
TEST(Names, LowerCaseAndLimit) {
    char out[64];
    EXPECT_TRUE(str_make_lower(out, "MixedCase_1"));
    EXPECT_STREQ(out, "mixedcase_1");
    EXPECT_TRUE(str_make_lower(out, std::string(63, 'A')));
    EXPECT_EQ(std::string(out), std::string(63, 'a'));
    EXPECT_FALSE(str_make_lower(out, std::string(64, 'A')));
    EXPECT_EQ(std::string(out), std::string(63, 'a'));  // cut, still terminated

    char event[64] = "connect";
    // Rewrites the name in place with a longer one, so the caller's buffer must have room for it.
    conf_alias_event(event);
    EXPECT_STREQ(event, "authenticate");
}

// A successful read moves the cursor past the comma; at_end tells a field closed by the end of the
// line from one closed by a comma. Unquoted text is trimmed and lower-cased, quoted text is kept
// as written. A missing closing quote is accepted at the end of the line, but text after a closing
// quote is refused.
TEST(RuleFile, FieldReader) {
    struct Case {
        const char *input;
        bool quotes;
        bool ok;
        const char *value;
        const char *rest;
        bool at_end;
    } cases[] = {
        {"abc,def", true, true, "abc", "def", false},
        {"  AbC  ,x", true, true, "abc", "x", false},
        {",x", true, true, "", "x", false},
        {"", true, true, "", "", true},
        {"a b c", false, true, "a b c", "", true},
        {"\"Keep, Case\" ,x", true, true, "Keep, Case", "x", false},
        {"\"say \"\"hi\"\"\"", true, true, "say \"hi\"", "", true},
        {"\"unterminated, runs on", true, true, "unterminated, runs on", "", true},
        {"\"a\" b,x", true, false, "", "", false},
        {"\"a\"\"", true, true, "a\"", "", true},
        {"a\"b,x", true, false, "", "", false},
        {"a\"b,x", false, true, "a\"b", "x", false},
        {"#comment,x", true, false, "", "", false},
        // Only an unquoted '#' makes a comment; a quoted one is a value.
        {"\"#quoted\",x", true, true, "#quoted", "x", false},
        {" #x,y", true, false, "", "", false},
    };
    for (const auto &c : cases) {
        std::string_view cursor = c.input;
        std::string value;
        bool at_end = false;
        bool ok = conf_read_field(cursor, value, c.quotes, kNameMax, at_end);
        EXPECT_EQ(ok, c.ok) << c.input;
        // After a refused field the outputs mean nothing to the caller, so they are not compared.
        if (ok && c.ok) {
            EXPECT_EQ(value, c.value) << c.input;
            EXPECT_EQ(cursor, c.rest) << c.input;
            EXPECT_EQ(at_end, c.at_end) << c.input;
        }
    }
    std::string_view cursor;
    std::string value;
    bool at_end;
    // 63 characters is the longest accepted name; one more refuses the field instead of cutting
    // it.
    std::string s63(63, 'x'), s64(64, 'x');
    cursor = s63;
    EXPECT_TRUE(conf_read_field(cursor, value, true, kNameMax, at_end));
    cursor = s64;
    EXPECT_FALSE(conf_read_field(cursor, value, true, kNameMax, at_end));
}

TEST(RuleFile, CurrentLines) {
    AuditRule r;
    // Quoted names keep their case, while the unquoted event and object type are lowered.
    EXPECT_EQ(parse_current_line("\"Db\",ALL_DDL,All,\"O\",\"R\",\"c, d\"", r), LineKind::kRule);
    EXPECT_STREQ(r.database, "Db");
    EXPECT_EQ(r.code, kAllDdl);
    EXPECT_STREQ(r.event_name, "all_ddl");  // kept as read
    EXPECT_STREQ(r.object_type, "all");     // emptied by the loader after weighing
    EXPECT_STREQ(r.comment, "c, d");

    EXPECT_EQ(parse_current_line(",connect,,,,", r), LineKind::kRule);
    EXPECT_STREQ(r.event_name, "connect");  // no alias in this form
    // The number of fields decides the format: five make a legacy line, and a trailing comma adds
    // an empty sixth, the comment, which makes it a current one.
    EXPECT_EQ(parse_current_line("db,select,table,t,r", r), LineKind::kLegacy);
    EXPECT_EQ(parse_current_line("db,select,table,t,r,", r), LineKind::kRule);
    EXPECT_EQ(parse_current_line("# a comment", r), LineKind::kSkip);
    EXPECT_EQ(parse_current_line("   \t", r), LineKind::kSkip);
    // One character over the comment's limit; a comment of 2047 is read back in the next test.
    EXPECT_EQ(parse_current_line("db,select,table,t,r,\"" + std::string(2048, 'c') + "\"", r),
              LineKind::kSkip);
}

// The samples hold what quoting must protect: commas, quotes, a leading '#' and outer spaces. A
// comment of 2047 quotes doubles to 4094 characters in the line, yet must still count as 2047 when
// read.
TEST(RuleFile, SavedLinesReadBack) {
    AuditRule rules[] = {
        make_rule("db", "ALL_MOD", "", "", "", "plain"),
        make_rule("", "select", "table", "s.\"q,t\"", "r", "say \"hi\", twice \"\""),
        make_rule("", "authenticate", "", "", "", std::string(2047, '"').c_str()),
        make_rule("#db", "select", "table", "#t", " r ", "# not a comment, "),
    };
    EXPECT_EQ(format_rule_line(rules[0]), "\"db\",ALL_MOD,,\"\",\"\",\"plain\"\n");
    for (const AuditRule &saved : rules) {
        std::string line = format_rule_line(saved);
        // The parser expects a line without its line feed.
        line.pop_back();
        AuditRule back;
        ASSERT_EQ(parse_current_line(line, back), LineKind::kRule) << line;
        // A saved line carries no weight, so it is copied here to keep it out of the comparison.
        back.weight = saved.weight;
        EXPECT_TRUE(rules_identical(back, saved)) << line;
        EXPECT_STREQ(back.comment, saved.comment);
    }
}

// Null means the field can be written without quotes. A comma would end it, outer white space
// would be trimmed, and a leading '#' would turn the line into a comment; a quote or a '#' further
// in does no harm.
TEST(RuleFile, UnquotedFieldsRefuseWhatTheReaderWouldChange) {
    for (const char *ok : {"", "select", "create table", "a\"b", "x#"})
        EXPECT_EQ(unquoted_field_problem(ok), nullptr) << ok;
    for (const char *bad : {"a,b", " select", "select ", "\tx", "#x"})
        EXPECT_NE(unquoted_field_problem(bad), nullptr) << bad;
}

// The fields are database, event, object type, object OID and role. An empty OID reads as 0 and
// the role keeps its case. 4294967295 is the largest 32-bit value, so one more is out of range,
// while a number of 23 digits, too long even for 64 bits, counts as invalid.
TEST(RuleFile, LegacyLines) {
    using E = LegacyLine::Error;
    struct Case {
        const char *line;
        E error;
        unsigned long oid;
        const char *role;
    } cases[] = {
        {"db,SELECT,table,16384,Alice", E::kNone, 16384, "Alice"},
        {",ALL,, 0,", E::kNone, 0, ""},
        {",insert,table,,bob", E::kNone, 0, "bob"},
        {",select,table,4294967295,", E::kNone, 4294967295UL, ""},
        {",select,table,4294967296,", E::kOidOutOfRange, 0, ""},
        {",select,table,12x,", E::kInvalidOid, 0, ""},
        {",select,table,99999999999999999999999,", E::kInvalidOid, 0, ""},
        {",,table,1,", E::kEmptyEvent, 0, ""},
        {"", E::kEmptyEvent, 0, ""},
    };
    for (const auto &c : cases) {
        LegacyLine l = parse_legacy_line(c.line);
        EXPECT_EQ(l.kind, LegacyLine::Kind::kFields) << c.line;
        EXPECT_EQ(l.error, c.error) << c.line;
        if (c.error == E::kNone) {
            EXPECT_EQ(l.oid, c.oid) << c.line;
            EXPECT_EQ(l.role, c.role) << c.line;
        }
    }
    // In this format a '#' anywhere, even inside a name, makes the line a comment.
    EXPECT_EQ(parse_legacy_line("db#x,select,table,1,").kind, LegacyLine::Kind::kComment);
    // Legacy fields stop at 62 characters, one fewer than names in the current format.
    std::string long_field(63, 'e');
    EXPECT_EQ(parse_legacy_line("," + long_field + ",table,1,").error, E::kFieldTooLong);
    EXPECT_EQ(parse_legacy_line(",select,table,1," + long_field).error, E::kFieldTooLong);
    EXPECT_EQ(parse_legacy_line("," + std::string(62, 'e') + ",t,1,").error, E::kNone);
    LegacyLine bad = parse_legacy_line(",select,table, 12x,r");
    // The offset skips the space before the OID and is 15 here, so an error can point at the
    // offending text itself.
    EXPECT_EQ(std::string(",select,table, 12x,r").substr(bad.oid_offset), "12x,r");
}

namespace {

// The default is one select on a table by alice, and a test changes just the fields it is about.
// keys() passes them by position, so swapping two strings of the same type, such as user and
// session, would still compile. The keys are built anew on each call and so pick up changes.
struct Event {
    const char *type = "select";
    const char *otype = "table";
    const char *oname = "sales.orders";
    const char *db = "db1";
    const char *user = "alice";
    const char *session = "alice";
    const char *schema = "sales";
    int32_t groups = kAllDml | kAllDmlNonTemp;

    MatchKeys keys() const { return {type, otype, oname, db, user, session, schema, groups}; }
};

// Three answers are needed because 0 is final, while -1 makes the matcher compare the rule's role
// with the user's name instead.
int member_of_auditors(const char *role, void *) {
    if (std::strcmp(role, "auditors") == 0)
        return 1;  // the event's user is a member
    if (std::strcmp(role, "admins") == 0)
        return 0;  // exists, not a member
    return -1;     // no such role
}

}  // namespace

// A group rule matches when its bit is among the event's groups. A schema rule is compared with
// the event's schema rather than its object name, and it needs a database, since the same schema
// name can exist in several.
TEST(Matching, Cases) {
    Event ev;
    struct Case {
        const char *what;
        AuditRule rule;
        bool match;
    } cases[] = {
        {"any", make_rule("", "ALL"), true},
        {"other database", make_rule("db2", "ALL"), false},
        {"group bit", make_rule("", "ALL_DML"), true},
        {"other group", make_rule("", "ALL_DDL"), false},
        {"event name", make_rule("", "select"), true},
        {"other event", make_rule("", "insert"), false},
        {"object type and name", make_rule("", "ALL", "table", "sales.orders"), true},
        {"other object name", make_rule("", "ALL", "table", "sales.other"), false},
        {"other object type", make_rule("", "ALL", "view"), false},
        {"schema rule with database", make_rule("db1", "ALL", "schema", "sales"), true},
        {"schema rule without database", make_rule("", "ALL", "schema", "sales"), false},
        {"member of role", make_rule("", "ALL", "", "", "auditors"), true},
        {"not a member", make_rule("", "ALL", "", "", "admins"), false},
        {"missing role falls back to the name", make_rule("", "ALL", "", "", "alice"), true},
        {"missing role, other name", make_rule("", "ALL", "", "", "bob"), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(rule_matches(c.rule, ev.keys(), member_of_auditors, nullptr), c.match) << c.what;

    // Without a membership answer, the session user's name counts as well.
    ev.user = "carol";
    ev.session = "bob";
    EXPECT_TRUE(rule_matches(make_rule("", "ALL", "", "", "bob"), ev.keys(), nullptr, nullptr));
}

// The rule for db2 weighs more and is tried first, but its mismatch must not end the search: the
// lighter rule for db1 still gets its turn. With no matching rule the result is false.
TEST(Matching, FirstRuleInOrderDecides) {
    TableFixture f(4);
    Event ev;
    f.table.insert(make_rule("db2", "select", "", "", "", "a"));
    EXPECT_FALSE(conf_match_rules(f.table, ev.keys(), nullptr, nullptr));
    f.table.insert(make_rule("db1", "select", "table", "sales.orders", "", "b"));
    EXPECT_TRUE(conf_match_rules(f.table, ev.keys(), nullptr, nullptr));
}
