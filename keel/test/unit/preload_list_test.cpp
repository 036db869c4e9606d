// The pooler's place in shared_preload_libraries.
#include <gtest/gtest.h>

#include <string>

#include "core/preload_list.hpp"

namespace {

// Checks lookup and removal of one name in a comma-separated list, where an item matches only as a
// whole, apart from surrounding spaces.
TEST(KeelPreloadList, WholeItemsOnly) {
    struct Case {
        const char *list;
        bool has;
    } cases[] = {
        {"wendrel", true},
        {"keel, wendrel", true},
        {"keel,wendrel", true},
        {"wendrel,keel", true},
        {"keel, wendrel_x", false},
        {"xwendrel", false},
        {"keel", false},
        {"", false},
        {"wendrel_x, wendrel", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(keel::keel_list_has_item(c.list, "wendrel"), c.has) << c.list;
}

// Items left over are joined again with a comma and one space and empty ones vanish, so "a,,b"
// comes out as "a, b".
TEST(KeelPreloadList, RemovesEveryEqualItem) {
    struct Case {
        const char *list;
        const char *expected;
    } cases[] = {
        {"keel, wendrel", "keel"},
        {"wendrel,keel", "keel"},
        {"keel, wendrel_x", "keel, wendrel_x"},
        {"wendrel, keel,  wendrel ", "keel"},
        {"wendrel", ""},
        {"a,,b", "a, b"},
    };
    for (const Case &c : cases) {
        char out[64];
        ASSERT_TRUE(keel::keel_list_without_item(c.list, "wendrel", out, sizeof out)) << c.list;
        EXPECT_STREQ(out, c.expected) << c.list;
    }
    // The result needs 19 bytes with its NUL; five hold just "keel", so the call must fail rather
    // than return a shortened list.
    char tiny[5];
    EXPECT_FALSE(keel::keel_list_without_item("keel, auto_explain", "wendrel", tiny, sizeof tiny));
}

}  // namespace
