// Host names keel accepts and the connection strings it builds from them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/conninfo.hpp"

namespace {

TEST(KeelConninfo, HostNames) {
    struct Case {
        std::string host;
        bool ok;
    } cases[] = {
        {"127.0.0.1", true},
        {"db-1.example.org", true},
        {"o'brien", true},  // quoted where it is used
        {std::string(254, 'h'), true},
        {std::string(255, 'h'), false},
        {"", false},
        {"a b", false},
        {"a\tb", false},
        {"a\nlisten_addresses=*", false},
        {"db\x7f", false},
        {"::1", false},  // ':' separates the fields of keel.conf
        {"host:5432", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(keel::keel_host_acceptable(c.host.c_str()), c.ok) << c.host;
    EXPECT_FALSE(keel::keel_host_acceptable(nullptr));
}

std::string conninfo(const char *host) {
    char buf[256] = "user=keel_replication_user";
    if (!keel::keel_conninfo_append(buf, sizeof buf, "host", host))
        return "<too long>";
    return buf;
}

TEST(KeelConninfo, ValuesAreQuotedTheLibpqWay) {
    struct Case {
        const char *host;
        const char *expected;
    } cases[] = {
        {"127.0.0.1", "user=keel_replication_user host=127.0.0.1"},
        {"db_1-a.example", "user=keel_replication_user host=db_1-a.example"},
        {"", "user=keel_replication_user host=''"},
        // A blank would start a new option: quoted, it stays in the value.
        {"x dbname=other", "user=keel_replication_user host='x dbname=other'"},
        {"o'brien", "user=keel_replication_user host='o\\'brien'"},
        {"a\\b", "user=keel_replication_user host='a\\\\b'"},
        {"x=y", "user=keel_replication_user host='x=y'"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(conninfo(c.host), c.expected) << c.host;
}

TEST(KeelConninfo, TooLongLeavesTheTextAsItWas) {
    char buf[24] = "user=u";
    EXPECT_FALSE(keel::keel_conninfo_append(buf, sizeof buf, "host", "a-rather-long-host"));
    EXPECT_STREQ(buf, "user=u");
    // Exactly filling the buffer (with its terminating zero) fits.
    char exact[14] = "";
    EXPECT_TRUE(keel::keel_conninfo_append(exact, sizeof exact, "host", "12345678"));
    EXPECT_STREQ(exact, "host=12345678");
    EXPECT_EQ(strlen(exact), sizeof exact - 1);
}

}  // namespace
