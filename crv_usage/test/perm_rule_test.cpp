// What a granted permission record counts as, for the statements that
// produce each kind of record.
#include "usage_perm_rule.hpp"

#include <gtest/gtest.h>

namespace crv::usage {
namespace {

// These equal PostgreSQL's own numbers for AccessShareLock, RowShareLock and RowExclusiveLock. The
// mode decides between rows with equal bits: SELECT plus UPDATE on a plain table counts as a
// select at 2 but is skipped at 3.
constexpr int kAccessShare = 1;
constexpr int kRowShare = 2;
constexpr int kRowExclusive = 3;

// Rows fill this by position, so swapping the two adjacent bools would still compile and test a
// different case.
struct Case {
    const char *statement;
    // May carry bits beyond the counted ones; one row adds bits 5 and 6 and expects them dropped.
    unsigned required;
    int lockmode;
    bool partitioned;
    // Independent of partitioned: a sub-partitioned partition sets both.
    bool partition;
    PermCount expected;
};

// counts(0) is not skipped(): its count flag stays true, so the entry is still created with
// nothing added.
constexpr PermCount counts(unsigned bits, bool remember = false) { return {true, bits, remember}; }
// The zero bits and false remember are checked too, so perm_count must return them cleared when it
// declines a record.
constexpr PermCount skipped() { return {false, 0, false}; }

// Rows share no state, so their order is free and a new case needs only a new row.
const Case kCases[] = {
    {"select from a table", kPermSelect, kAccessShare, false, false, counts(kPermSelect)},
    {"select ... for update", kPermSelect | kPermUpdate, kRowShare, false, false,
     counts(kPermSelect)},
    // The parent's own rule comes first: row locks on a partitioned table
    // count as an update of it.
    {"select ... for update of a partitioned table", kPermSelect | kPermUpdate, kRowShare, true,
     false, counts(kPermUpdate)},
    {"insert", kPermInsert, kRowExclusive, false, false, counts(kPermInsert)},
    {"insert ... returning", kPermInsert | kPermSelect, kRowExclusive, false, false,
     counts(kPermInsert | kPermSelect)},
    {"insert ... on conflict do update", kPermInsert | kPermUpdate | kPermSelect, kRowExclusive,
     false, false, skipped()},
    {"update with where: left to the plan", kPermUpdate | kPermSelect, kRowExclusive, false, false,
     skipped()},
    {"update without where: left to the plan", kPermUpdate, kRowExclusive, false, false, skipped()},
    {"delete with where", kPermDelete | kPermSelect, kRowExclusive, false, false,
     counts(kPermDelete)},
    {"update of a partitioned table", kPermUpdate | kPermSelect, kRowExclusive, true, false,
     counts(kPermUpdate)},
    {"delete from a partitioned table", kPermDelete | kPermSelect, kRowExclusive, true, false,
     counts(kPermDelete)},
    {"select from a partition: remembered", kPermSelect, kAccessShare, false, true,
     counts(kPermSelect, true)},
    {"insert into a partition: left to the plan", kPermInsert, kRowExclusive, false, true,
     skipped()},
    {"delete from a partition: left to the plan", kPermDelete | kPermSelect, kRowExclusive, false,
     true, skipped()},
    {"select from a sub-partitioned partition", kPermSelect, kAccessShare, true, true,
     counts(kPermSelect, true)},
    {"bits the counters do not know are ignored", kPermSelect | (1u << 5) | (1u << 6), kAccessShare,
     false, false, counts(kPermSelect)},
    {"a record that asks for nothing only creates the entry", 0, kAccessShare, false, false,
     counts(0)},
};

TEST(PermRule, CountsWhatTheStatementDoes) {
    for (const Case &c : kCases) {
        // Names the row in a failure message, since all rows fail at the same lines below.
        SCOPED_TRACE(c.statement);
        PermCount got = perm_count(c.required, c.lockmode, c.partitioned, c.partition);
        // EXPECT rather than ASSERT lets the remaining fields and rows run after a mismatch.
        EXPECT_EQ(got.count, c.expected.count);
        EXPECT_EQ(got.bits, c.expected.bits);
        EXPECT_EQ(got.remember, c.expected.remember);
    }
}

}  // namespace
}  // namespace crv::usage
