// Line editing of configuration files.
#include <gtest/gtest.h>

#include "conf_lines.hpp"

namespace keelctl {
namespace {

// Checks looking up and editing settings on small texts. Look-ups are rows of a table run by one
// loop, while the editing tests change a Lines value in place and compare all of it, so a stray
// change to a neighbouring line fails too.
struct FindCase {
    const char *text;
    const char *name;
    const char *expected;  // nullptr: not found
};

TEST(ConfLines, FindTakesTheLastLiveLine) {
    const FindCase cases[] = {
        {"port = 5432\n", "port", "5432"},
        {"port=1\nport = 2\n", "port", "2"},
        {"#port = 1\n", "port", nullptr},
        {"  # port = 1\nport = 3 # the server\n", "port", "3"},
        {"wal_level = 'minimal'\n", "wal_level", "minimal"},
        {"shared_preload_libraries = 'a, b'\n", "shared_preload_libraries", "a,b"},
        {"portx = 1\n", "port", nullptr},
        {"keel.port = 9\n", "port", nullptr},
        {"port = 7", "port", "7"},
    };
    for (const FindCase &c : cases) {
        auto found = keelctl_find_setting(split_lines(c.text), c.name);
        if (c.expected == nullptr)
            EXPECT_FALSE(found.has_value()) << c.text;
        else
            EXPECT_EQ(found.value_or("<none>"), c.expected) << c.text;
    }
}

TEST(ConfLines, SetKeepsReplacesOrAppends) {
    // The last line has no line end; it must gain one before "d" is appended.
    Lines lines = split_lines("a = 1\nb = 2\nc = 3");
    keelctl_set_setting(lines, "b", "2");
    keelctl_set_setting(lines, "a", "9");
    keelctl_set_setting(lines, "d", "'x'");
    EXPECT_EQ(lines, (Lines{"a = 9\n", "b = 2\n", "c = 3\n", "d = 'x'\n"}));
}

TEST(ConfLines, CommentOutKeepsTheOldLine) {
    Lines lines = split_lines("wal_level = minimal\n#wal_level = logical\nport = 1\n");
    EXPECT_TRUE(keelctl_comment_out(lines, "wal_level", "moved"));
    // The note and the old line share one element with two line ends.
    EXPECT_EQ(lines,
              (Lines{"# moved\n# wal_level = minimal\n", "#wal_level = logical\n", "port = 1\n"}));
    // Only commented lines are left, so nothing is changed.
    EXPECT_FALSE(keelctl_comment_out(lines, "wal_level", "moved"));
    EXPECT_FALSE(keelctl_find_setting(lines, "wal_level").has_value());
}

TEST(ConfLines, AddLineOnlyOnce) {
    Lines lines = split_lines("x = 1");
    keelctl_add_line(lines, "include 'k.conf'");
    // The second call must add neither the line nor another blank one.
    keelctl_add_line(lines, "include 'k.conf'");
    EXPECT_EQ(lines, (Lines{"x = 1\n", "\n", "include 'k.conf'\n"}));
}

}  // namespace
}  // namespace keelctl
