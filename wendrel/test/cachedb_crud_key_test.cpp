// The canonical key of a CRUD row: one text for every spelling of a key
// that the server reads as the same row, and a refusal for what is not one
// JSON object or lacks a key column.  The real server's reading of the same
// keys is in test_cachedb_clients.py.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "cachedb/wd_redis_crud.hpp"

namespace {

struct canon_case {
    const char *json;
    wd_redis_key_result result;
    const char *canonical;  // when the result is OK
};

std::string canonical(const std::vector<const char *> &columns, const std::string &json,
                      wd_redis_key_result *result) {
    std::vector<char *> names;
    for (const char *c : columns)
        names.push_back(const_cast<char *>(c));
    wd_rt_names key{names.data(), static_cast<uint32_t>(names.size())};
    wd_buffer out{};
    *result = wd_redis_canonical_key(&key, json.data(), json.size(), &out);
    std::string text(out.ptr ? out.ptr : "", out.size);
    wd_buffer_deinit(&out);
    return text;
}

// Cases are named by their place and what they expect: "key3_canonical".
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case> &info) {
    return "key" + std::to_string(info.index) +
           (info.param.result == WD_REDIS_KEY_OK ? "_canonical" : "_refused");
}

class CacheDbCanonicalKey : public ::testing::TestWithParam<canon_case> {};

TEST_P(CacheDbCanonicalKey, OneTextPerRow) {
    const canon_case &c = GetParam();
    wd_redis_key_result result;
    std::string text = canonical({"a", "b\"c"}, c.json, &result);
    EXPECT_EQ(result, c.result) << c.json;
    if (c.result == WD_REDIS_KEY_OK) {
        EXPECT_EQ(text, c.canonical) << c.json;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CacheDbCanonicalKey,
    ::testing::Values(
        canon_case{R"({"a":1,"b\"c":"x"})", WD_REDIS_KEY_OK, R"({"a":1,"b\"c":"x"})"},
        // Blanks, member order, other members, repeated members (the last
        // counts) and escapes of the same characters.
        canon_case{" {\n\t\"b\\\"c\" : \"x\" , \"a\" : 1 } \r\n", WD_REDIS_KEY_OK,
                   R"({"a":1,"b\"c":"x"})"},
        canon_case{R"({"z":[1,{"a":2}],"a":7,"b\u0022c":"x","a":1})", WD_REDIS_KEY_OK,
                   R"({"a":1,"b\"c":"x"})"},
        canon_case{R"({"a":1,"b\"c":"\u0078\/\ud83d\ude00\n\u0001"})", WD_REDIS_KEY_OK,
                   "{\"a\":1,\"b\\\"c\":\"x/\xf0\x9f\x98\x80\\n\\u0001\"}"},
        // Numbers and nested values keep their text: only the column's type
        // knows whether 1 and 1.0, or two orders of an object, are one value.
        canon_case{R"({"a":-1.50e+3,"b\"c":{ "y":1, "x":[true, null] }})", WD_REDIS_KEY_OK,
                   R"({"a":-1.50e+3,"b\"c":{ "y":1, "x":[true, null] }})"},
        canon_case{R"({"a":true,"b\"c":false})", WD_REDIS_KEY_OK, R"({"a":true,"b\"c":false})"},
        canon_case{R"({"a":1})", WD_REDIS_KEY_MISSING_COLUMN, ""},
        canon_case{R"({"a":1,"b\"c":null})", WD_REDIS_KEY_MISSING_COLUMN, ""},
        canon_case{R"({})", WD_REDIS_KEY_MISSING_COLUMN, ""},
        canon_case{"", WD_REDIS_KEY_NOT_JSON_OBJECT, ""},
        canon_case{R"([1])", WD_REDIS_KEY_NOT_JSON_OBJECT, ""},
        canon_case{R"({"a":1,"b\"c":"x"} {})", WD_REDIS_KEY_NOT_JSON_OBJECT, ""},
        canon_case{R"({"a":01,"b\"c":"x"})", WD_REDIS_KEY_NOT_JSON_OBJECT, ""},
        canon_case{R"({"a":1,"b\"c":"x",})", WD_REDIS_KEY_NOT_JSON_OBJECT, ""},
        canon_case{R"({"a":1 "b\"c":"x"})", WD_REDIS_KEY_NOT_JSON_OBJECT, ""},
        canon_case{R"({"a":1,"b\"c":"\ude00"})", WD_REDIS_KEY_NOT_JSON_OBJECT, ""},
        canon_case{R"({"a":1,"b\"c":"\x"})", WD_REDIS_KEY_NOT_JSON_OBJECT, ""},
        canon_case{"{\"a\":1,\"b\\\"c\":\"tab\there\"}", WD_REDIS_KEY_NOT_JSON_OBJECT, ""},
        canon_case{R"({"a":1,"b\"c":"x)", WD_REDIS_KEY_NOT_JSON_OBJECT, ""},
        canon_case{R"({"a":1,"b\"c":[1,2})", WD_REDIS_KEY_NOT_JSON_OBJECT, ""},
        canon_case{R"({"a":nul,"b\"c":"x"})", WD_REDIS_KEY_NOT_JSON_OBJECT, ""}),
    case_name<canon_case>);

struct spelling_case {
    const char *json;
    wd_redis_key_result result;
    const char *canonical;  // when the result is OK
};

class CacheDbKeySpelling : public ::testing::TestWithParam<spelling_case> {};

// An integer column "n" and a text column "s": one text per value the
// server reads, whichever JSON type the client wrote it as.
TEST_P(CacheDbKeySpelling, OneTextPerValue) {
    const spelling_case &c = GetParam();
    char *names[] = {const_cast<char *>("n"), const_cast<char *>("s")};
    wd_rt_names key{names, 2};
    wd_buffer out{};
    wd_redis_key_result result = wd_redis_canonical_key(&key, c.json, strlen(c.json), &out, "is");
    EXPECT_EQ(result, c.result) << c.json;
    if (c.result == WD_REDIS_KEY_OK) {
        EXPECT_EQ(std::string(out.ptr, out.size), c.canonical) << c.json;
    }
    wd_buffer_deinit(&out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CacheDbKeySpelling,
    ::testing::Values(
        spelling_case{R"({"n":12,"s":"x"})", WD_REDIS_KEY_OK, R"({"n":12,"s":"x"})"},
        spelling_case{R"({"n":"12","s":"x"})", WD_REDIS_KEY_OK, R"({"n":12,"s":"x"})"},
        spelling_case{"{\"n\":\" \\t+0012\\n \",\"s\":\"x\"}", WD_REDIS_KEY_OK,
                      R"({"n":12,"s":"x"})"},
        spelling_case{R"({"n":-0,"s":"x"})", WD_REDIS_KEY_OK, R"({"n":0,"s":"x"})"},
        spelling_case{R"({"n":"-00","s":"x"})", WD_REDIS_KEY_OK, R"({"n":0,"s":"x"})"},
        spelling_case{R"({"n":"-07","s":"x"})", WD_REDIS_KEY_OK, R"({"n":-7,"s":"x"})"},
        spelling_case{R"({"n":1,"s":1.50})", WD_REDIS_KEY_OK, R"({"n":1,"s":"1.50"})"},
        spelling_case{R"({"n":1,"s":false})", WD_REDIS_KEY_OK, R"({"n":1,"s":"false"})"},
        spelling_case{R"({"n":1.0,"s":"x"})", WD_REDIS_KEY_SPELLING, ""},
        spelling_case{R"({"n":1e2,"s":"x"})", WD_REDIS_KEY_SPELLING, ""},
        spelling_case{R"({"n":"+-1","s":"x"})", WD_REDIS_KEY_SPELLING, ""},
        spelling_case{R"({"n":"","s":"x"})", WD_REDIS_KEY_SPELLING, ""},
        spelling_case{R"({"n":"0x1","s":"x"})", WD_REDIS_KEY_SPELLING, ""},
        spelling_case{R"({"n":"1_000","s":"x"})", WD_REDIS_KEY_SPELLING, ""},
        spelling_case{R"({"n":true,"s":"x"})", WD_REDIS_KEY_SPELLING, ""},
        spelling_case{R"({"n":[1],"s":"x"})", WD_REDIS_KEY_SPELLING, ""},
        spelling_case{R"({"n":1,"s":{"a":1}})", WD_REDIS_KEY_SPELLING, ""},
        spelling_case{R"({"n":1})", WD_REDIS_KEY_MISSING_COLUMN, ""}),
    case_name<spelling_case>);

TEST(CacheDbCanonicalKeyDepth, DeepNestingIsPassedOverWithoutRecursion) {
    // A client chooses the depth: a million brackets must not use a frame each
    // (client coroutines run on small stacks).
    std::string deep(1000000, '[');
    deep += std::string(1000000, ']');
    wd_redis_key_result result;
    std::string text = canonical({"a"}, "{\"a\":" + deep + "}", &result);
    EXPECT_EQ(result, WD_REDIS_KEY_OK);
    EXPECT_EQ(text.size(), deep.size() + 6);
}

}  // namespace
