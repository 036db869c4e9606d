// Identifier quoting and the per-table statement texts of CacheDB: names are
// always quoted (quotes doubled), lists keep the key columns first, and the
// relation text goes in verbatim.  test/sql runs the statements on a server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cachedb/wd_redis_table_sql.hpp"
#include "memory/wd_allocator.hpp"

namespace {

// Owns the names and shows them as the pointer array that the functions under test take. The names
// field points into the two vectors, so the holder must outlive each use of it, and a copied
// holder would still point into its source.
struct names_holder {
    std::vector<std::string> strings;
    std::vector<char *> pointers;
    wd_rt_names names{};
    explicit names_holder(std::vector<std::string> list) : strings(std::move(list)) {
        // The pointers are taken from the member strings and not from the argument, which is gone
        // after the constructor. The vector must not change afterwards, as moving short strings
        // would move their characters.
        for (std::string &s : strings)
            pointers.push_back(s.data());
        // Set only once the pointer vector is complete, because push_back may move its array.
        names = wd_rt_names{pointers.data(), static_cast<uint32_t>(pointers.size())};
    }
};

// Takes over a text allocated by the code under test and frees it, so it may be called once per
// text. A null is reported and becomes an empty string, since std::string must not be built from
// null.
std::string take(char *text) {
    EXPECT_NE(text, nullptr);
    std::string out = text ? text : "";
    wd_free(text);
    return out;
}

std::string quoted(const std::string &name) {
    wd_buffer buffer{};
    EXPECT_EQ(wd_redis_quote_ident(&buffer, name.data(), name.size()), 0);
    // An untouched buffer may still have a null pointer, which std::string must not be given.
    std::string out(buffer.ptr ? buffer.ptr : "", buffer.size);
    wd_buffer_deinit(&buffer);
    return out;
}

}  // namespace

TEST(CacheDbTableSql, QuoteIdentDoublesEveryQuote) {
    EXPECT_EQ(quoted(""), "\"\"");
    EXPECT_EQ(quoted("a"), "\"a\"");
    // A name of one quote gives four: the opening one, the doubled one and the closing one.
    EXPECT_EQ(quoted("\""), "\"\"\"\"");
    EXPECT_EQ(quoted("x\"; DROP TABLE t; --\"\""), "\"x\"\"; DROP TABLE t; --\"\"\"\"\"");
    EXPECT_EQ(quoted("Mixed Case.dot"), "\"Mixed Case.dot\"");
}

TEST(CacheDbTableSql, QuoteIdentRefusesNul) {
    wd_buffer buffer{};
    // Four bytes plus the terminator. The explicit length carries the name past its NUL, where
    // strlen would see only "a".
    const char name[] = "a\0\"b";
    EXPECT_EQ(wd_redis_quote_ident(&buffer, name, sizeof name - 1), WD_OBJECT_INCORRECT_DATA);
    // The refusal must leave nothing in the buffer, not even the opening quote.
    EXPECT_EQ(buffer.size, 0u);
    wd_buffer_deinit(&buffer);
}

TEST(CacheDbTableSql, QuoteQualified) {
    wd_buffer buffer{};
    // The lengths count the raw names, 9 and 3 bytes. The dot inside t.1 stays within its quotes,
    // so only the dot between the names separates schema and table.
    ASSERT_EQ(wd_redis_quote_qualified(&buffer, "my\"schema", 9, "t.1", 3), 0);
    EXPECT_EQ(std::string(buffer.ptr, buffer.size), "\"my\"\"schema\".\"t.1\"");
    wd_buffer_deinit(&buffer);
}

TEST(CacheDbTableSql, FormatColumns) {
    names_holder key({"a", "b"}), other({"c\""});
    // Every %s in the format gets the same column name, and the separator stands only between
    // columns.
    EXPECT_EQ(take(do_format_columns(&key.names, nullptr, "target.%s=json_row.%s", " AND ")),
              "target.\"a\"=json_row.\"a\" AND target.\"b\"=json_row.\"b\"");
    EXPECT_EQ(take(do_format_columns(&key.names, &other.names, "%s", ", ")),
              "\"a\", \"b\", \"c\"\"\"");
    // The second list alone still gets separators between its own names.
    names_holder none({});
    EXPECT_EQ(take(do_format_columns(&none.names, &key.names, "json_row.%s", ", ")),
              "json_row.\"a\", json_row.\"b\"");
    // Two empty lists give an empty text and not null, which take would report.
    EXPECT_EQ(take(do_format_columns(&none.names, &none.names, "%s", ", ")), "");
    // A name holding "%s" is data, never a further hole of the format.
    names_holder tricky({"%s"});
    EXPECT_EQ(take(do_format_columns(&tricky.names, nullptr, "x.%s=y.%s", ",")),
              "x.\"%s\"=y.\"%s\"");
}

TEST(CacheDbTableSql, CompositeKeyStatements) {
    names_holder key({"a", "b"}), other({"c"});
    const std::string r = "\"s\".\"t\"";
    wd_rt_sql sql{};
    ASSERT_TRUE(wd_redis_fill_table_queries(r.data(), r.size(), &key.names, &other.names, &sql));
    // Only the key columns appear here. Naming the operator with its schema keeps the comparison
    // independent of the search path.
    EXPECT_EQ(
        take(sql.get),
        "SELECT pg_catalog.row_to_json(target.*) FROM ONLY \"s\".\"t\" as target JOIN "
        "pg_catalog.json_populate_record(NULL::\"s\".\"t\", $1::pg_catalog.json) AS json_row ON "
        "target.\"a\" OPERATOR(pg_catalog.=) json_row.\"a\" AND target.\"b\" "
        "OPERATOR(pg_catalog.=) json_row.\"b\";");
    // The subquery yielding true is a scalar one, and PostgreSQL raises an error when such a
    // subquery returns more than one row. A key that matches two rows thus stops the statement
    // instead of updating both. Without a shape digest the source row's condition is just true.
    EXPECT_EQ(take(sql.set),
              "MERGE INTO ONLY \"s\".\"t\" target USING (SELECT * FROM "
              "pg_catalog.json_populate_record(NULL::\"s\".\"t\", $1::pg_catalog.json) AS json_row "
              "WHERE true) AS json_row ON target.\"a\" OPERATOR(pg_catalog.=) json_row.\"a\" AND "
              "target.\"b\" OPERATOR(pg_catalog.=) json_row.\"b\" WHEN MATCHED AND (SELECT true "
              "FROM ONLY \"s\".\"t\" AS "
              "other WHERE other.\"a\" OPERATOR(pg_catalog.=) json_row.\"a\" AND other.\"b\" "
              "OPERATOR(pg_catalog.=) json_row.\"b\") THEN "
              "UPDATE SET \"a\"=json_row.\"a\", "
              "\"b\"=json_row.\"b\", \"c\"=json_row.\"c\" WHEN NOT MATCHED THEN INSERT (\"a\", "
              "\"b\", \"c\") VALUES (json_row.\"a\", json_row.\"b\", json_row.\"c\") "
              "RETURNING pg_catalog.row_to_json(target.*);");
    // The delete carries the same one-row guard as the write and returns the removed row as JSON.
    EXPECT_EQ(take(sql.del),
              "DELETE FROM ONLY \"s\".\"t\" as target USING "
              "pg_catalog.json_populate_record(NULL::\"s\".\"t\", $1::pg_catalog.json) AS json_row "
              "WHERE target.\"a\" OPERATOR(pg_catalog.=) json_row.\"a\" AND "
              "target.\"b\" OPERATOR(pg_catalog.=) json_row.\"b\" AND (SELECT true FROM ONLY "
              "\"s\".\"t\" AS other WHERE "
              "other.\"a\" OPERATOR(pg_catalog.=) json_row.\"a\" AND other.\"b\" "
              "OPERATOR(pg_catalog.=) json_row.\"b\") "
              "RETURNING pg_catalog.row_to_json(target.*);");
}

TEST(CacheDbTableSql, PartitionedTablesAndShapes) {
    names_holder key({"k"}), none({});
    const std::string r = "\"p\"";
    wd_rt_sql sql{};
    // A partitioned table's key covers its partitions: no ONLY.
    ASSERT_TRUE(wd_redis_fill_table_queries(r.data(), r.size(), &key.names, &none.names, &sql, true,
                                            "0123456789abcdef0123456789abcdef"));
    std::string get = take(sql.get), set = take(sql.set), del = take(sql.del);
    EXPECT_EQ(get.find("ONLY"), std::string::npos) << get;
    EXPECT_EQ(set.find("ONLY"), std::string::npos) << set;
    // The write checks the shape once, in its source row, before either
    // branch; so does the delete.
    const std::string digest = "OPERATOR(pg_catalog.=) '0123456789abcdef0123456789abcdef'";
    EXPECT_NE(set.find(digest), std::string::npos) << set;
    // The first and the last occurrence coincide, so the digest stands in the text exactly once.
    EXPECT_EQ(set.find(digest), set.rfind(digest)) << set;
    // The digest must come before the end of the source subquery, so that it filters the row ahead
    // of both the update and the insert.
    EXPECT_LT(set.find(digest), set.find(") AS json_row ON ")) << set;
    EXPECT_NE(del.find(digest), std::string::npos) << del;
    EXPECT_EQ(get.find(digest), std::string::npos) << get;
    // Anything but the server's hex digest never reaches the text.
    wd_rt_sql odd{};
    ASSERT_TRUE(wd_redis_fill_table_queries(r.data(), r.size(), &key.names, &none.names, &odd,
                                            false, "x'; DROP TABLE t; --"));
    std::string odd_set = take(odd.set);
    EXPECT_EQ(odd_set.find("DROP"), std::string::npos) << odd_set;
    EXPECT_EQ(odd_set.find("generate_series"), std::string::npos) << odd_set;
    // These two texts are not looked at but are still owned by the test.
    wd_free(odd.get);
    wd_free(odd.del);
}

TEST(CacheDbTableSql, RelationIsAViewNotAString) {
    // Only the given length belongs to the relation; what follows is not read.
    const std::string buffer = "\"s\".\"t\"{\"k\":1}";
    names_holder key({"k"}), none({});
    wd_rt_sql sql{};
    // The quoted relation is 7 characters long, and the JSON behind it in the same buffer must
    // stay out of the statement.
    ASSERT_TRUE(wd_redis_fill_table_queries(buffer.data(), 7, &key.names, &none.names, &sql));
    std::string get = take(sql.get);
    EXPECT_NE(get.find("FROM ONLY \"s\".\"t\" as target"), std::string::npos) << get;
    EXPECT_EQ(get.find("{"), std::string::npos) << get;
    wd_free(sql.set);
    wd_free(sql.del);
}

TEST(CacheDbTableSql, MetaQueryKeepsItsTab) {
    std::string q = wd_redis_meta_query();
    EXPECT_NE(q.find("indisvalid AND \ti.indrelid"), std::string::npos);
    // For an unknown relation to_regclass returns null instead of raising an error.
    EXPECT_NE(q.find("pg_catalog.to_regclass($1)"), std::string::npos);
}
