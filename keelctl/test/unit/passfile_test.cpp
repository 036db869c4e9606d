// The password file read as libpq reads it.
#include <gtest/gtest.h>

#include "passfile.hpp"

namespace keelctl {
namespace {

const PassfileKey kKey{"10.0.0.1", "5432", "keel_db", "keel_replication_user"};

struct LookupCase {
    const char *text;
    const char *expected;  // nullptr: no line matches
};

TEST(Passfile, TheFirstLineMatchingAllFourFieldsWins) {
    const LookupCase cases[] = {
        {"*:*:*:keel_replication_user:pw\n", "pw"},
        {"10.0.0.1:5432:keel_db:keel_replication_user:pw", "pw"},
        // Another host, port, database or user does not match.
        {"10.0.0.2:*:*:keel_replication_user:no\n*:*:*:*:yes\n", "yes"},
        {"*:5433:*:keel_replication_user:no\n", nullptr},
        {"*:*:postgres:keel_replication_user:no\n", nullptr},
        {"*:*:*:keel_replication_user_2:no\n", nullptr},
        {"*:*:*:keel_replication:no\n", nullptr},
        // A field only starting like the value, or the value only starting
        // like the field.
        {"10.0.0.11:*:*:*:no\n", nullptr},
        {"10.0.0:*:*:*:no\n", nullptr},
        // The first match wins, whatever follows.
        {"*:*:*:keel_replication_user:first\n*:*:*:keel_replication_user:second\n", "first"},
        // Comments, blank lines, carriage returns.
        {"#*:*:*:keel_replication_user:no\n\n*:*:*:*:pw\r\n", "pw"},
        // "*" is a wildcard only as the whole field.
        {"1*:*:*:*:no\n", nullptr},
        {"**:*:*:*:no\n", nullptr},
        // Escapes in fields and in the password; the password ends at an
        // unescaped colon.
        {"*:*:*:keel_replication_user:a\\:b\\\\c:ignored\n", "a:b\\c"},
        {"*:*:keel\\_db:*:pw\n", "pw"},
        // The user name in another field is not the user field.
        {"keel_replication_user:*:*:*\n", nullptr},
        {"*:*:*:keel_replication_user:\n", ""},
        {"*:*:*:keel_replication_user\n", nullptr},
    };
    for (const LookupCase &c : cases) {
        std::optional<std::string> found = passfile_lookup(c.text, kKey);
        if (c.expected == nullptr)
            EXPECT_FALSE(found.has_value()) << c.text;
        else
            EXPECT_EQ(found.value_or("<none>"), c.expected) << c.text;
    }
}

}  // namespace
}  // namespace keelctl
