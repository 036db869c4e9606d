// Network identities: literals, address classes, copies and comparison.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "netid/wd_netid.hpp"
#include "wd_test_support.hpp"

namespace {

// Checks identities made from address literals and from resolving localhost: their class flags,
// names, usable address, copies and comparison. The two helpers below turn the flag members into
// one string, a name and a trailing space per set flag, so a single comparison catches both a
// missing flag and an extra one. The tests then read the identity's fields directly, compare
// pointers where sharing matters, and destroy each identity they made.
std::string flags4(const wd_netid_ipv4 &e) {
    std::string f;
    if (e.loopback)
        f += "loopback ";
    if (e.link_local)
        f += "link-local ";
    if (e.regular)
        f += "regular ";
    if (e.multicast)
        f += "multicast ";
    if (e.broadcast)
        f += "broadcast ";
    return f;
}

// The order of the checks fixes the order of the names, so an expected string must follow it: "::"
// sets two flags and gives "unspecified anycast ".
std::string flags6(const wd_netid_ipv6 &e) {
    std::string f;
    if (e.unspecified)
        f += "unspecified ";
    if (e.loopback)
        f += "loopback ";
    if (e.link_local)
        f += "link-local ";
    if (e.regular)
        f += "regular ";
    if (e.anycast)
        f += "anycast ";
    if (e.multicast)
        f += "multicast ";
    return f;
}

}  // namespace

TEST(Netid, Ipv4LiteralClasses) {
    struct {
        const char *text;
        const char *flags;
        // Expected from wd_netid_get_ipv4_address: a link-local address is still recorded in
        // ipv4[0] but yields an empty string here.
        const char *usable;
    } cases[] = {
        {"10.1.2.3", "regular ", "10.1.2.3"},
        {"127.0.0.1", "loopback ", "127.0.0.1"},
        {"169.254.7.1", "link-local ", ""},
        {"224.0.0.5", "multicast ", "224.0.0.5"},
        {"255.255.255.255", "broadcast ", "255.255.255.255"},
    };
    for (auto &c : cases) {
        wd_netid *n = wd_netid_getaddr(c.text);
        ASSERT_NE(n, nullptr);
        // EXPECT_EQ on C strings compares pointers, so the unset names must be the one shared
        // empty text, not merely some empty string.
        EXPECT_EQ(n->host_name, wd_netid_empty());
        EXPECT_EQ(n->domain, wd_netid_empty());
        EXPECT_EQ(n->short_name, wd_netid_empty());
        // Fatal on mismatch, because the checks below index ipv4[0].
        ASSERT_EQ(n->ipv4_count, 1u);
        EXPECT_EQ(n->ipv6_count, 0u);
        EXPECT_STREQ(n->ipv4[0].text, c.text);
        EXPECT_EQ(flags4(n->ipv4[0]), c.flags) << c.text;
        EXPECT_STREQ(wd_netid_get_ipv4_address(n), c.usable);
        wd_netid_destroy(n);
    }
}

TEST(Netid, Ipv6LiteralClasses) {
    struct {
        const char *text;
        const char *flags;
        // A null scope means the field itself must be null; the link-local literal gets "0"
        // although its text names no zone.
        const char *scope;
    } cases[] = {
        {"fe80::1", "link-local ", "0"},         {"::1", "loopback ", nullptr},
        {"::", "unspecified anycast ", nullptr}, {"ff02::1", "multicast ", nullptr},
        {"2001:db8::1", "regular ", nullptr},    {"2001:db8::", "anycast ", nullptr},
    };
    for (auto &c : cases) {
        wd_netid *n = wd_netid_getaddr(c.text);
        ASSERT_NE(n, nullptr);
        ASSERT_EQ(n->ipv6_count, 1u);
        EXPECT_EQ(flags6(n->ipv6[0]), c.flags) << c.text;
        if (c.scope)
            EXPECT_STREQ(n->ipv6[0].scope, c.scope);
        else
            EXPECT_EQ(n->ipv6[0].scope, nullptr);
        wd_netid_destroy(n);
    }
}

TEST(Netid, GetAddressFallsBackToIpv6AndCompareRules) {
    wd_netid *link_local = wd_netid_getaddr("169.254.1.1");
    // With only a link-local IPv4 address and no IPv6 one, the result is an empty string, not
    // null.
    EXPECT_STREQ(wd_netid_get_address(link_local), "");

    wd_netid *a = wd_netid_getaddr("10.0.0.1");
    wd_netid *b = wd_netid_getaddr("10.0.0.2");
    // Copied before a gets a host name, so a2 can match a only by address.
    wd_netid *a2 = wd_netid_copy(a);
    ASSERT_NE(a2, nullptr);
    EXPECT_NE(a2->ipv4[0].text, a->ipv4[0].text);
    EXPECT_TRUE(wd_netid_compare(a, a));
    EXPECT_FALSE(wd_netid_compare(a, nullptr));
    EXPECT_FALSE(wd_netid_compare(a, b));  // empty names, no common address
    EXPECT_TRUE(wd_netid_compare(a, a2));  // a common address

    // Same non-empty host name with disjoint addresses: the same host.
    a->host_name = strdup_for_netid("node1.example");
    b->host_name = strdup_for_netid("node1.example");
    // The same pair compared unequal above; only the names have changed since.
    EXPECT_TRUE(wd_netid_compare(a, b));
    wd_netid_destroy(a);
    wd_netid_destroy(b);
    wd_netid_destroy(a2);
    wd_netid_destroy(link_local);
    EXPECT_EQ(wd_netid_copy(nullptr), nullptr);
}

TEST(Netid, ResolveLocalhostSplitsNamesAndCopiesShareNothing) {
    wd_netid *n = wd_netid_resolve("localhost");
    ASSERT_NE(n, nullptr);
    // Summed because the host decides which address families localhost resolves to.
    EXPECT_GT(n->ipv4_count + n->ipv6_count, 0u);
    EXPECT_STREQ(wd_netid_get_hostname(n), "localhost");
    EXPECT_EQ(n->short_name, n->host_name);  // no dot: the very same text
    EXPECT_EQ(n->domain, wd_netid_empty());
    wd_netid *copy = wd_netid_copy(n);
    ASSERT_NE(copy, nullptr);
    // The alias must be rebuilt inside the copy: short_name points at the copy's own host_name,
    // which the next check shows is not the original's.
    EXPECT_EQ(copy->short_name, copy->host_name);
    EXPECT_NE(copy->host_name, n->host_name);
    EXPECT_TRUE(wd_netid_compare(n, copy));
    wd_netid_destroy(n);
    wd_netid_destroy(copy);

    EXPECT_TRUE(wd_netid_is_ipv4_literal("1.2.3.4"));
    // Three-part text is refused, although inet_aton would read it as 1.2.0.3.
    EXPECT_FALSE(wd_netid_is_ipv4_literal("1.2.3"));
    EXPECT_TRUE(wd_netid_is_ipv6_literal("::ffff:1.2.3.4"));
}
