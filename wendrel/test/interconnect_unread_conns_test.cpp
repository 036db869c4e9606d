// The interconnect server's unread connections: which one gives way to a
// newcomer, which ones are silent too long, which one a hand-shake takes.
#include <gtest/gtest.h>

#include <string.h>
#include <vector>

#include "interconnect/wd_unread_conns.hpp"

namespace {

constexpr uint32_t A = 1, B = 2;

struct Conns {
    wd_unread_conns set;
    std::vector<wd_unread_conn> conns;

    // One connection per letter, accepted a second apart in order: 'a' from
    // A, 'b' from B, upper case once it has spoken.
    Conns(const char *layout, uint32_t per_address, uint32_t bound) : conns(strlen(layout)) {
        wd_unread_conns_init(&set, per_address, bound);
        for (size_t i = 0; layout[i]; ++i) {
            char c = layout[i];
            conns[i] = {};
            conns[i].address = (c == 'a' || c == 'A') ? A : B;
            conns[i].accepted_at = (double)i;
            conns[i].readable = c == 'A' || c == 'B';
            wd_unread_conns_add(&set, &conns[i]);
        }
    }
    // The index of a connection, -1 for none.
    int index(const wd_unread_conn *conn) const { return conn ? (int)(conn - conns.data()) : -1; }
};

}  // namespace

TEST(UnreadConns, ANewcomerPushesOutTheOldestSilentOneOfItsAddressOnlyAtTheBounds) {
    struct Case {
        const char *layout;
        uint32_t per_address, bound, newcomer;
        int gives_way;  // -1: none
        bool refused;
    } cases[] = {
        {"aab", 3, 8, A, -1, false},   // room
        {"aaba", 3, 8, A, 0, false},   // its address at its bound: its oldest
        {"Aaba", 3, 8, A, 1, false},   // one that spoke keeps its place
        {"AbAA", 3, 8, A, -1, true},   // all of them spoke: the newcomer is refused
        {"aaba", 3, 8, B, -1, false},  // another address is not touched
        {"bAab", 4, 4, A, 0, false},   // the whole bound: the oldest silent of all
        {"BAab", 4, 4, B, 2, false},   // ... from another address too
        {"BABA", 4, 4, A, -1, true},   // none of them silent: refused
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.layout);
        Conns conns(c.layout, c.per_address, c.bound);
        bool refused = false;
        EXPECT_EQ(conns.index(wd_unread_conns_make_room(&conns.set, c.newcomer, &refused)),
                  c.gives_way);
        EXPECT_EQ(refused, c.refused);
    }
}

TEST(UnreadConns, OnlySilentOnesExpireOldestFirst) {
    Conns conns("AabB", 8, 8);
    double next_at = -1;
    // At 3.5 s with a 2 s limit: 'a' (accepted at 1) is due, 'b' (at 2) at 4.
    EXPECT_EQ(conns.index(wd_unread_conns_expired(&conns.set, 3.5, 2.0, &next_at)), 1);
    wd_unread_conns_remove(&conns.set, &conns.conns[1]);
    EXPECT_EQ(conns.index(wd_unread_conns_expired(&conns.set, 3.5, 2.0, &next_at)), -1);
    EXPECT_DOUBLE_EQ(next_at, 4.0);
    wd_unread_conns_remove(&conns.set, &conns.conns[2]);
    EXPECT_EQ(conns.index(wd_unread_conns_expired(&conns.set, 100.0, 2.0, &next_at)), -1);
    EXPECT_EQ(next_at, 0.0);  // only those that spoke are left
    EXPECT_EQ(conns.set.count, 2u);
}

TEST(UnreadConns, AHandShakeTakesTheOldestThatSpoke) {
    Conns conns("abBA", 8, 8);
    EXPECT_EQ(conns.index(wd_unread_conns_first_readable(&conns.set)), 2);
    wd_unread_conns_remove(&conns.set, &conns.conns[2]);
    EXPECT_EQ(conns.index(wd_unread_conns_first_readable(&conns.set)), 3);
    wd_unread_conns_remove(&conns.set, &conns.conns[3]);
    EXPECT_EQ(conns.index(wd_unread_conns_first_readable(&conns.set)), -1);
}
