// The B-tree engine against a reference std::map: random changes with commits,
// aborts and savepoints over many seeds, reads at older snapshots, conflicts
// between two backends, readers during splits, and the limits of the undo
// ring and the page pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <string>

#include "engine_fixture.hpp"

namespace ramtab::testing {
namespace {

// A row as the model remembers it: its length and the last byte of its payload, which is enough to
// notice a wrong version or a copy cut short.
struct Value {
    uint32_t len;
    char fill;
    bool operator==(const Value &) const = default;
};
using Model = std::map<uint32_t, Value>;

// Returning 1 makes the engine replace the row with the tuple in arg, which must therefore stay
// alive until modify() returns.
int replace_cb(const char *, const void **data, int *kind, void *arg) {
    *data = arg;
    *kind = KeyTuple;
    return 1;
}
// Returning 2 makes the engine delete the row it found, even when the operation is an insert.
int delete_cb(const char *, const void **, int *, void *) { return 2; }

// Both page numbers must be in the tree before btree_create() runs. Call it once per store, before
// other backends use the tree.
void create_tree(Store &s, TestBackend &b) {
    s.tree.root = s.fsm.get_page();
    s.tree.meta = s.fsm.get_page();
    btree_create(b, &s.tree);
}

// Reads the whole tree into a model, checking the key order on the way. The tests pass 0 as snap
// where they want the newest rows instead of those of a snapshot.
Model scan(TestBackend &b, Store &s, uint64_t snap) {
    auto *it = new BtreeIterator;
    Model m;
    uint32_t last = 0;
    // Key 0 is valid and last starts at 0, so without this flag a first row with key 0 would fail
    // the order check.
    bool first = true;
    btree_iterator_open(b, *it, &s.tree, nullptr, KeyTuple, snap);
    while (const char *t = btree_iterate(b, *it)) {
        uint32_t k = key_of(t);
        EXPECT_TRUE(first || k > last) << "keys out of order or doubled at " << k;
        first = false;
        last = k;
        auto *tt = reinterpret_cast<const TestTuple *>(t);
        // The payload starts at byte 8, so its last byte is at len - 9: a tuple of 40 bytes ends
        // at payload[31]. A tuple of 8 bytes has no payload and gives a zero.
        m[k] = Value{tt->len, tt->len > 8 ? tt->payload[tt->len - 9] : '\0'};
    }
    delete it;
    return m;
}

// Looks up one key in its stored form; an empty result means that no version of the row is visible
// at snap.
std::optional<Value> fetch(TestBackend &b, Store &s, uint32_t key, uint64_t snap) {
    uint32_t k[2] = {8, key};
    TupleBuf out;
    if (!btree_fetch(b, &s.tree, k, KeyStored, snap, out))
        return std::nullopt;
    auto *tt = reinterpret_cast<const TestTuple *>(out.data);
    EXPECT_EQ(tt->key, key);
    return Value{tt->len, tt->len > 8 ? tt->payload[tt->len - 9] : '\0'};
}

// One random change, applied to the tree and to the model.
void random_change(std::mt19937 &rng, TestBackend &b, Model &m, uint32_t key_range) {
    uint32_t key = rng() % key_range;
    // Gives 16 to 248 bytes in steps of 8, so the payload is never empty and replacing a row often
    // changes its size.
    uint32_t len = 8 + 8 * (1 + rng() % 30);  // up to 256 bytes
    char fill = char('a' + rng() % 26);
    TestTuple t = make_tuple(key, len, fill);
    bool exists = m.count(key) != 0;
    // Taken right before the change, so no committed version can be newer than it and the single
    // backend never meets a serialization failure.
    uint64_t snap = b.snapshot();
    switch (rng() % 5) {
    case 0:  // plain insert
        // Without a callback an insert leaves an existing row alone and reports BtreeKept, so the
        // model changes only for a new key.
        EXPECT_EQ(b.modify(BtreeInsert, &t, key, nullptr, nullptr, snap),
                  exists ? BtreeKept : BtreeNew);
        if (!exists)
            m[key] = Value{len, fill};
        break;
    case 1:  // insert or replace
        EXPECT_EQ(b.modify(BtreeInsert, &t, key, replace_cb, &t, snap),
                  exists ? BtreeReplaced : BtreeNew);
        m[key] = Value{len, fill};
        break;
    case 2:
        // An update never adds a row: a missing key gives BtreeNotFound and the model stays as it
        // was.
        EXPECT_EQ(b.modify(BtreeUpdate, &t, key, replace_cb, &t, snap),
                  exists ? BtreeReplaced : BtreeNotFound);
        if (exists)
            m[key] = Value{len, fill};
        break;
    case 3:  // insert, or delete what is there
        EXPECT_EQ(b.modify(BtreeInsert, &t, key, delete_cb, nullptr, snap),
                  exists ? BtreeDeleted : BtreeNew);
        if (exists)
            m.erase(key);
        else
            m[key] = Value{len, fill};
        break;
    default:
        EXPECT_EQ(b.modify(BtreeDelete, &t, key, nullptr, nullptr, snap),
                  exists ? BtreeDeleted : BtreeNotFound);
        m.erase(key);
        break;
    }
}

class EngineSeeds : public ::testing::TestWithParam<int> {};

// Three models run beside the tree: committed holds the last committed state, work the open
// transaction, and saved one copy of work for each open savepoint. Every transaction is compared
// before it ends, and old snapshots are read again once all changes are done.
TEST_P(EngineSeeds, MatchesReferenceMapAtEverySnapshot) {
    std::mt19937 rng(GetParam());
    // At most 150 transactions of 25 changes, with tuples up to 248 bytes, leave under 1 MB of old
    // tuples, so the 64 MB ring still holds what the oldest snapshot needs.
    Store s(8192, 64 << 20);
    TestBackend b(s, 1);
    create_tree(s, b);
    Model committed;
    std::vector<std::pair<uint64_t, Model>> snapshots;
    uint32_t key_range = 200 + rng() % 3000;

    for (int txn = 0; txn < 150; txn++) {
        Model work = committed;
        std::vector<Model> saved;
        int ops = 1 + rng() % 25;
        for (int i = 0; i < ops; i++) {
            // One step in twenty each opens, rolls back or releases a savepoint. With none open,
            // the last two become ordinary changes, as the backend may not be asked to pop an
            // empty list.
            int what = rng() % 20;
            if (what == 0) {
                b.savepoint();
                saved.push_back(work);
            } else if (what == 1 && !saved.empty()) {
                b.rollback_to_savepoint();
                work = saved.back();
                saved.pop_back();
            } else if (what == 2 && !saved.empty()) {
                b.release_savepoint();
                // Only the copy is dropped: work keeps the changes made since the savepoint, now
                // as part of the enclosing level.
                saved.pop_back();
            } else {
                random_change(rng, b, work, key_range);
            }
        }
        // Own changes are seen, merged with the committed rows.
        ASSERT_EQ(scan(b, s, b.snapshot()), work) << "txn " << txn;
        // Savepoints may still be open here; ending the transaction clears the backend's marks,
        // and saved starts empty in the next round.
        if (rng() % 5 == 0) {
            b.abort();
        } else {
            b.commit();
            committed = work;
        }
        // Keeps 15 snapshots, after transactions 0, 10 and so on up to 140. After an abort the
        // model is simply the last committed one.
        if (txn % 10 == 0)
            snapshots.emplace_back(b.snapshot(), committed);
    }
    ASSERT_EQ(scan(b, s, 0), committed);
    for (auto &[snap, model] : snapshots) {
        ASSERT_EQ(scan(b, s, snap), model) << "snapshot " << snap;
        // Point lookups take another path than the scan. A step of 7 samples both present and
        // missing keys.
        for (uint32_t k = 0; k < key_range; k += 7) {
            auto v = fetch(b, s, k, snap);
            auto want = model.find(k);
            ASSERT_EQ(v.has_value(), want != model.end()) << "key " << k << " at " << snap;
            if (v) {
                ASSERT_EQ(*v, want->second);
            }
        }
    }
}

// The upper bound is excluded, so the seeds are 0 to 39. Each one fixes the whole run and can be
// repeated by its name.
INSTANTIATE_TEST_SUITE_P(Seeds, EngineSeeds, ::testing::Range(0, 40),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return "seed" + std::to_string(info.param);
                         });

// Checks when a change needs an undo record: write_pos() stands still when a transaction
// overwrites its own version and moves when a savepoint lies between the two changes.
TEST(Engine, SavepointRollbackAndUndoRecords) {
    Store s(2048, 1 << 20);
    TestBackend b(s, 1);
    create_tree(s, b);
    TestTuple v1 = make_tuple(1, 40, 'a'), v2 = make_tuple(1, 64, 'b'), v3 = make_tuple(1, 64, 'c');
    b.modify(BtreeInsert, &v1, 1, nullptr, nullptr, b.snapshot());
    b.commit();

    // Twice in one transaction: the second change writes no record.
    b.modify(BtreeUpdate, &v2, 1, replace_cb, &v2, b.snapshot());
    uint64_t before = s.undo.write_pos();
    b.modify(BtreeUpdate, &v3, 1, replace_cb, &v3, b.snapshot());
    EXPECT_EQ(s.undo.write_pos(), before);
    // Across a savepoint: the first update is kept for the rollback.
    b.savepoint();
    before = s.undo.write_pos();
    b.modify(BtreeUpdate, &v2, 1, replace_cb, &v2, b.snapshot());
    // The record keeps the 64-byte version v3, written before the savepoint, plus 16 bytes.
    EXPECT_EQ(s.undo.write_pos() - before, 64 + 16u);
    // With the update above, the rollback now has an update, an insert and a delete to undo,
    // newest first. Key 2 must vanish and key 1 must return to v3, not to the committed v1.
    TestTuple k2 = make_tuple(2, 16, 'x');
    b.modify(BtreeInsert, &k2, 2, nullptr, nullptr, b.snapshot());
    b.modify(BtreeDelete, &v1, 1, nullptr, nullptr, b.snapshot());
    b.rollback_to_savepoint();
    EXPECT_EQ(scan(b, s, b.snapshot()), (Model{{1, {64, 'c'}}}));
    // The changes made before the savepoint survived the rollback, and their actions are still
    // there to be run with the commit number.
    b.commit();
    EXPECT_EQ(scan(b, s, 0), (Model{{1, {64, 'c'}}}));
    // The committed item is trimmed back to its tuple's size.
    EXPECT_EQ(scan(b, s, b.snapshot()), (Model{{1, {64, 'c'}}}));
}

// Three states of one key must stay readable. If the first commit gets n, with_row is n + 1, the
// deletion also gets n + 1 and is hidden from with_row, and without is n + 2, which sees the
// deletion but not the new row.
TEST(Engine, InsertOverCommittedDeletionKeepsOldVersion) {
    Store s(2048, 1 << 20);
    TestBackend b(s, 1);
    create_tree(s, b);
    TestTuple v = make_tuple(7, 24, 'a');
    b.modify(BtreeInsert, &v, 7, nullptr, nullptr, b.snapshot());
    b.commit();
    uint64_t with_row = b.snapshot();
    b.modify(BtreeDelete, &v, 7, nullptr, nullptr, b.snapshot());
    b.commit();
    uint64_t without = b.snapshot();
    TestTuple w = make_tuple(7, 32, 'b');
    // A committed deletion counts as no row, so the insert reports BtreeNew and needs no callback.
    EXPECT_EQ(b.modify(BtreeInsert, &w, 7, nullptr, nullptr, b.snapshot()), BtreeNew);
    b.commit();
    EXPECT_EQ(fetch(b, s, 7, with_row), (Value{24, 'a'}));
    EXPECT_EQ(fetch(b, s, 7, without), std::nullopt);
    EXPECT_EQ(fetch(b, s, 7, b.snapshot()), (Value{32, 'b'}));
}

// Two backends on threads: the second writer waits for the first and then
// replaces its version, or fails under repeatable read.
struct ConflictCase {
    bool commit_first;
    bool repeatable_read;
    int want;  // -1: serialization failure
};

class Conflicts : public ::testing::TestWithParam<ConflictCase> {};

// Backend a leaves an update open while b tries the same row on another thread. The outcome
// depends on how a ends: after an abort b replaces the original row, after a commit b fails.
TEST_P(Conflicts, SecondWriterWaitsForTheFirst) {
    ConflictCase c = GetParam();
    Store s(2048, 1 << 20);
    TestBackend a(s, 1), b(s, 2);
    create_tree(s, a);
    TestTuple v = make_tuple(5, 16, 'o');
    a.modify(BtreeInsert, &v, 5, nullptr, nullptr, a.snapshot());
    a.commit();

    TestTuple va = make_tuple(5, 16, 'a'), vb = make_tuple(5, 16, 'b');
    a.modify(BtreeUpdate, &va, 5, replace_cb, &va, a.snapshot());
    b.repeatable_read = c.repeatable_read;
    // Taken while a is still open. If a then commits, it gets this very number, which is not below
    // the snapshot, so its version is too new for b.
    uint64_t bsnap = b.snapshot();
    int result = 0;
    // Engine failures are turned into a result inside the thread, because an exception leaving it
    // would end the process. Any failure but a serialization failure gives -2, which no case
    // expects.
    std::thread t([&] {
        try {
            result = b.modify(BtreeUpdate, &vb, 5, replace_cb, &vb, bsnap);
        } catch (const EngineFailure &e) {
            result = e.error == EngineError::SerializationFailure ? -1 : -2;
        }
    });
    // The first transaction may end only after b is blocked, or nothing would be tested. The loop
    // is bounded so that a writer that never waits fails the next check instead of hanging.
    for (int i = 0; i < 100000 && b.waits == 0; i++)
        std::this_thread::yield();
    EXPECT_EQ(b.waits.load(), 1);
    if (c.commit_first)
        a.commit();
    else
        a.abort();
    // After the join the main thread may read result and use b itself.
    t.join();
    EXPECT_EQ(result, c.want);
    if (result >= 0)
        b.commit();
    else
        b.abort();
    // The row holds b's version if b got through; otherwise it holds a's if a committed, and the
    // original 'o' if neither did.
    char want_fill = result >= 0 ? 'b' : c.commit_first ? 'a' : 'o';
    EXPECT_EQ(scan(a, s, 0), (Model{{5, {16, want_fill}}}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Conflicts,
    // A version committed after the writer's snapshot is
    // never overwritten blindly, at any isolation level.
    ::testing::Values(ConflictCase{true, false, -1}, ConflictCase{false, false, BtreeReplaced},
                      ConflictCase{true, true, -1}, ConflictCase{false, true, BtreeReplaced}),
    [](const ::testing::TestParamInfo<ConflictCase> &info) {
        std::string name = info.param.commit_first ? "FirstCommits" : "FirstAborts";
        return name + (info.param.repeatable_read ? "RepeatableRead" : "ReadCommitted");
    });

TEST(Engine, ReusedSlotCountsAsCommittedForWriters) {
    Store s(2048, 1 << 20);
    TestBackend a(s, 1), b(s, 2);
    create_tree(s, a);
    TestTuple v = make_tuple(3, 16, 'a');
    a.modify(BtreeInsert, &v, 3, nullptr, nullptr, a.snapshot());
    // The writer's slot is reused while its row still carries its id (as if
    // the stamping had not reached it yet): a writer must not wait forever.
    uint64_t x = a.current_rmxid();
    RmxidSlot &slot = rmxid_slot_of(s.entries.data(), x);
    // The slot now carries an id higher by kRmxidSlots, so a lookup of x finds another id in it.
    // Backend a never ends its transaction, so only this can let b through.
    slot.rmxid = x + kRmxidSlots;
    TestTuple w = make_tuple(3, 16, 'b');
    EXPECT_EQ(b.modify(BtreeUpdate, &w, 3, replace_cb, &w, b.snapshot()), BtreeReplaced);
    b.commit();
    EXPECT_EQ(b.waits.load(), 0);
}

// Fills the ring from a single transaction, whose records must all be kept for its rollback, and
// checks that the failure leaves no locks and that the abort still finds every old row.
TEST(Engine, UndoOverflowFailsTheStatementAndAbortRestores) {
    Store s(4096, 64 << 10);
    TestBackend b(s, 1);
    create_tree(s, b);
    Model before;
    for (uint32_t k = 0; k < 200; k++) {
        TestTuple t = make_tuple(k, 40, 'a');
        b.modify(BtreeInsert, &t, k, nullptr, nullptr, b.snapshot());
        before[k] = Value{40, 'a'};
        // Commits after keys 19, 39 and so on up to 199, so the rows come from ten transactions
        // and the commit after the loop finds no changes left.
        if (k % 20 == 19)
            b.commit();
    }
    b.commit();
    bool overflow = false;
    try {
        // With 16 bytes added to each tuple, round 0 keeps 200 rows of 40 bytes, about 11 KB, and
        // round 1 keeps 200 of 200 bytes, about 43 KB. The 64 KB ring therefore runs out in the
        // third round, far from the limit of 50.
        for (int round = 0; round < 50; round++) {
            b.savepoint();  // every savepoint makes each update keep a record
            for (uint32_t k = 0; k < 200; k++) {
                // The fill runs from 'b' to 'u' and never is 'a', so a row that the abort failed
                // to restore would show.
                TestTuple t = make_tuple(k, 200, char('b' + round % 20));
                b.modify(BtreeUpdate, &t, k, replace_cb, &t, b.snapshot());
            }
        }
    } catch (const EngineFailure &e) {
        overflow = e.error == EngineError::UndoOverflow;
    }
    ASSERT_TRUE(overflow);
    EXPECT_EQ(b.nlocked, 0);
    b.abort();
    EXPECT_EQ(scan(b, s, 0), before);
    // The abort must also have given the reservation back, or this small update would overflow
    // again.
    TestTuple t = make_tuple(1, 16, 'z');
    EXPECT_EQ(b.modify(BtreeUpdate, &t, 1, replace_cb, &t, b.snapshot()), BtreeReplaced);
    b.commit();
}

TEST(Engine, OldSnapshotAfterTheRingWrappedIsTooOld) {
    Store s(4096, 64 << 10);
    TestBackend b(s, 1);
    create_tree(s, b);
    TestTuple t = make_tuple(1, 100, 'a');
    b.modify(BtreeInsert, &t, 1, nullptr, nullptr, b.snapshot());
    b.commit();
    uint64_t old = b.snapshot();
    // Each update is its own transaction, so its space can be reused after the commit. At least
    // 200000 bytes of old tuples pass through a ring of 65536, which overwrites the version that
    // the old snapshot needs about three times over.
    for (int i = 0; i < 2000; i++) {
        TestTuple u = make_tuple(1, 100, char('a' + i % 26));
        b.modify(BtreeUpdate, &u, 1, replace_cb, &u, b.snapshot());
        b.commit();
    }
    try {
        fetch(b, s, 1, old);
        FAIL() << "expected snapshot too old";
    } catch (const EngineFailure &e) {
        EXPECT_EQ(e.error, EngineError::SnapshotTooOld);
    }
}

// Inserts until the pool of 64 pages runs out. The insert that fails must leave the tree whole,
// unlocked and still open to changes that need no new page.
TEST(Engine, FullPoolFailsTheInsertAndKeepsTheTree) {
    Store s(64, 1 << 20);
    TestBackend b(s, 1);
    create_tree(s, b);
    Model m;
    bool full = false;
    for (uint32_t k = 0; k < 10000 && !full; k++) {
        // 10007 is prime, so the keys are all different for k below 10000 but not in order: k =
        // 1429 gives 10003 and k = 1430 gives 3. Inserts thus land all over the tree.
        TestTuple t = make_tuple(k * 7 % 10007, 200, 'p');
        try {
            b.modify(BtreeInsert, &t, t.key, nullptr, nullptr, b.snapshot());
            // Reached only if the insert succeeded, so the key that met the full pool is not in
            // the model. Every row has its own transaction, and the abort takes no earlier row
            // with it.
            m[t.key] = Value{200, 'p'};
            b.commit();
        } catch (const EngineFailure &e) {
            EXPECT_EQ(e.error, EngineError::PoolFull);
            full = true;
            b.abort();
        }
    }
    ASSERT_TRUE(full);
    EXPECT_EQ(b.nlocked, 0);
    EXPECT_EQ(scan(b, s, 0), m);
    for (auto &[k, v] : m) {
        // Going from 200 to 16 bytes lets each update fit in its leaf, which matters because no
        // page is free for a split.
        TestTuple t = make_tuple(k, 16, 'q');
        ASSERT_EQ(b.modify(BtreeUpdate, &t, k, replace_cb, &t, b.snapshot()), BtreeReplaced);
    }
    b.commit();
    for (auto &[k, v] : m)
        v = Value{16, 'q'};
    EXPECT_EQ(scan(b, s, 0), m);
}

TEST(Engine, SplitsKeepTheRootAndShareSpaceByPosition) {
    Store s(2048, 1 << 20);
    TestBackend b(s, 1);
    create_tree(s, b);
    uint32_t root = s.tree.root;
    // The pointer stays good for the whole test because a split keeps the root on its page: the
    // loop ends when that same page stops being a leaf.
    char *rp = b.page_addr(root);
    uint32_t k = 0;
    // k goes up after each insert, the one that splits the root included, so it ends as the number
    // of rows.
    for (; is_leaf(rp); k++) {
        TestTuple t = make_tuple(k, 56, 'r');
        b.modify(BtreeInsert, &t, k, nullptr, nullptr, b.snapshot());
        b.commit();
    }
    EXPECT_EQ(page_level(rp), 1);
    // Appending at the right end leaves the left page nearly full.
    char *left = b.page_addr(internal_item(rp, 0)->downlink);
    char *right = b.page_addr(internal_item(rp, 1)->downlink);
    // If the left page has 500 bytes free, the right one must have more than 2000. A split in the
    // middle would leave both about equal and fail here.
    EXPECT_LT(free_space(left) * 4, free_space(right));
    EXPECT_EQ(scan(b, s, 0).size(), size_t(k));
}

TEST(Engine, CommittedDeletionsAreCompactedInsteadOfSplit) {
    Store s(2048, 1 << 20);
    TestBackend b(s, 1);
    create_tree(s, b);
    uint32_t k = 0;
    while (true) {
        TestTuple t = make_tuple(k, 64, 'c');
        b.modify(BtreeInsert, &t, k, nullptr, nullptr, b.snapshot());
        b.commit();
        // Leaves the loop before k is raised, so k is the last key written and the page holds k +
        // 1 rows.
        if (free_space(b.page_addr(s.tree.root)) < 90)
            break;
        k++;
    }
    for (uint32_t d = 0; d < 4; d++) {
        TestTuple t = make_tuple(d, 64, 'c');
        b.modify(BtreeDelete, &t, d, nullptr, nullptr, b.snapshot());
        b.commit();
    }
    TestTuple t = make_tuple(k + 1, 64, 'n');
    b.modify(BtreeInsert, &t, k + 1, nullptr, nullptr, b.snapshot());
    b.commit();
    // The root is still a leaf, so the new row found its place on the page without a split.
    EXPECT_TRUE(is_leaf(b.page_addr(s.tree.root)));
    // With k = 100 there were 101 rows; four deletions and one insert leave 98.
    EXPECT_EQ(scan(b, s, 0).size(), size_t(k + 1 - 4 + 1));
}

TEST(Engine, TruncateRollsBackAndFreesAtCommit) {
    Store s(2048, 4 << 20);
    TestBackend b(s, 1);
    create_tree(s, b);
    Model m;
    for (uint32_t k = 0; k < 300; k++) {
        TestTuple t = make_tuple(k, 64, 't');
        b.modify(BtreeInsert, &t, k, nullptr, nullptr, b.snapshot());
        m[k] = Value{64, 't'};
    }
    b.commit();
    uint64_t free_before = s.fsm.count_free_pages();
    btree_truncate(b, &s.tree);
    // The transaction sees its own truncation at once, before any commit.
    EXPECT_TRUE(scan(b, s, 0).empty());
    b.abort();
    EXPECT_EQ(scan(b, s, 0), m);
    // Pages that the truncation took or gave up must balance out after the rollback, so the count
    // is exactly what it was.
    EXPECT_EQ(s.fsm.count_free_pages(), free_before);
    btree_truncate(b, &s.tree);
    b.commit();
    EXPECT_TRUE(scan(b, s, 0).empty());
    // This time the old pages, deferred until the end of the transaction, really go back to the
    // map.
    EXPECT_GT(s.fsm.count_free_pages(), free_before + 20);
}

// Eight readers scan and look keys up at their snapshots while one writer
// inserts and deletes keys in random order, splitting pages all the time.
TEST(Engine, ReadersDuringSplitsSeeExactlyTheirSnapshot) {
    Store s(32768, 256 << 20, 16);
    TestBackend w(s, 1);
    create_tree(s, w);
    constexpr uint32_t kKeys = 6000;
    std::vector<uint32_t> order(kKeys);
    // The product wraps at 32 bits before the remainder is taken: i = 1 gives 427799, while i = 2
    // wraps to 1013904226 and gives 901187. The results stay below 1000003, the size of the tables
    // indexed by them.
    for (uint32_t i = 0; i < kKeys; i++)
        order[i] = i * 2654435761u % 1000003u;
    // Commit numbers by key, with 0 for never. Only the main thread touches them, so they need no
    // lock.
    std::vector<uint64_t> inserted(1000003, 0), deleted(1000003, 0);
    std::atomic<bool> done{false};

    struct Seen {
        uint64_t snap;
        std::vector<uint32_t> keys;
    };
    // Both vectors get their full size before the threads start, and each reader writes only its
    // own element, so nothing moves or is shared.
    std::vector<std::vector<Seen>> seen(8);
    std::vector<int> failures(8, 0);
    std::vector<std::thread> readers;
    for (int r = 0; r < 8; r++)
        readers.emplace_back([&, r] {
            TestBackend b(s, uint32_t(2 + r));
            while (!done.load() && seen[r].size() < 60) {
                Seen one{b.snapshot(), {}};
                auto *it = new BtreeIterator;
                try {
                    btree_iterator_open(b, *it, &s.tree, nullptr, KeyTuple, one.snap);
                    while (const char *t = btree_iterate(b, *it))
                        one.keys.push_back(key_of(t));
                } catch (const EngineFailure &e) {
                    // The added 1 keeps an error whose value is 0 apart from the 0 that means no
                    // failure.
                    failures[r] = int(e.error) + 1;
                }
                delete it;
                seen[r].push_back(std::move(one));
            }
        });
    for (uint32_t i = 0; i < kKeys; i += 10) {
        std::vector<uint32_t> batch;
        for (uint32_t j = i; j < i + 10 && j < kKeys; j++) {
            TestTuple t = make_tuple(order[j], 8 + 8 * (order[j] % 20), 'k');
            w.modify(BtreeInsert, &t, order[j], nullptr, nullptr, w.snapshot());
            batch.push_back(order[j]);
        }
        // From i = 500 on, every fifth batch also deletes the first key of the batch written 500
        // keys earlier: i = 500 removes order[0] and i = 550 removes order[50]. No position is
        // picked twice.
        if (i >= 500 && i % 50 == 0) {
            uint32_t victim = order[i - 500];
            TestTuple t = make_tuple(victim, 16, 'd');
            w.modify(BtreeDelete, &t, victim, nullptr, nullptr, w.snapshot());
            // The deletion and the ten inserts share one number, so a snapshot must see all of
            // them or none.
            uint64_t c = w.commit();
            for (uint32_t k : batch)
                inserted[k] = c;
            deleted[victim] = c;
        } else {
            uint64_t c = w.commit();
            for (uint32_t k : batch)
                inserted[k] = c;
        }
    }
    done = true;
    for (auto &t : readers)
        t.join();

    EXPECT_EQ(failures, std::vector<int>(8, 0));
    size_t scans = 0;
    for (auto &per_reader : seen)
        for (auto &one : per_reader) {
            scans++;
            std::vector<uint32_t> want;
            // A key inserted at 12 and deleted at 30 belongs to snapshots 13 to 30, as a change
            // counts only when its number is below the snapshot.
            for (uint32_t k : order)
                if (inserted[k] && inserted[k] < one.snap && !(deleted[k] && deleted[k] < one.snap))
                    want.push_back(k);
            std::sort(want.begin(), want.end());
            ASSERT_EQ(one.keys, want) << "snapshot " << one.snap;
        }
    // Guards against a run in which the writer finished before the readers had compared anything
    // worth the name.
    EXPECT_GT(scans, 8u);
}

// The leaves from left to right.
std::vector<const char *> leaves(TestBackend &b, Store &s) {
    // Goes down by the first downlink of each level, then right along the links. It takes no locks
    // and returns pointers into the pool, so no other thread may be writing meanwhile.
    const char *pg = b.page_addr(s.tree.root);
    while (!is_leaf(pg))
        pg = b.page_addr(internal_item(pg, 0)->downlink);
    std::vector<const char *> out{pg};
    while (!is_rightmost(pg)) {
        pg = b.page_addr(hdr(pg)->rightlink);
        out.push_back(pg);
    }
    return out;
}

// Writers take growing keys from one counter, as inserts from a sequence do,
// and all write to the rightmost leaf, splitting it every few rows; a fifth
// of their transactions abort.  Readers scanning meanwhile see exactly the
// rows committed before their snapshots, and at the end every committed row
// is there, stamped, and no aborted one.
TEST(Engine, ConcurrentInsertsOfGrowingKeysWithAborts) {
    constexpr int kWriters = 6, kTxns = 400;
    Store s(32768, 256 << 20, 16);
    TestBackend setup(s, 0);
    create_tree(s, setup);
    std::atomic<uint32_t> next_key{1};
    std::vector<std::vector<std::pair<uint32_t, uint64_t>>> committed(kWriters);
    std::atomic<int> writing{kWriters};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; w++)
        threads.emplace_back([&, w] {
            TestBackend b(s, uint32_t(1 + w));
            std::mt19937 rng(w);
            for (int i = 0; i < kTxns; i++) {
                std::vector<uint32_t> keys;
                for (int n = 1 + int(rng() % 2); n > 0; n--) {
                    // No key is handed out twice, not even after an abort, so each insert must
                    // report BtreeNew and two writers never wait for the same row.
                    uint32_t k = next_key.fetch_add(1);
                    TestTuple t = make_tuple(k, 16 + 8 * (k % 4), 'w');
                    EXPECT_EQ(b.modify(BtreeInsert, &t, k, nullptr, nullptr, b.snapshot()),
                              BtreeNew);
                    keys.push_back(k);
                }
                if (rng() % 5 == 0) {
                    b.abort();
                } else {
                    uint64_t c = b.commit();
                    // The number is known only after the commit, so each writer notes its keys in
                    // its own list and the lists are merged after the threads have joined.
                    for (uint32_t k : keys)
                        committed[w].emplace_back(k, c);
                }
            }
            writing.fetch_sub(1);
        });
    struct Seen {
        uint64_t snap;
        Model rows;
    };
    std::vector<Seen> seen;
    {
        // Entry 0 belongs to setup and 1 to 6 to the writers, so the reader takes 7; two live
        // backends must not share an entry.
        TestBackend r(s, uint32_t(1 + kWriters));
        while (writing.load() > 0) {
            // Taken before the scan, while commits go on. Rows that commit during the scan have
            // this number or a higher one and must not appear.
            uint64_t snap = r.snapshot();
            seen.push_back(Seen{snap, scan(r, s, snap)});
        }
    }
    for (auto &t : threads)
        t.join();

    std::map<uint32_t, uint64_t> all;
    for (auto &per_writer : committed)
        for (auto [k, c] : per_writer)
            all[k] = c;
    Model want;
    for (auto [k, c] : all)
        want[k] = Value{16 + 8 * (k % 4), 'w'};
    EXPECT_EQ(scan(setup, s, 0), want);
    for (const Seen &one : seen) {
        Model at;
        for (auto [k, c] : all)
            if (c < one.snap)
                at[k] = want[k];
        ASSERT_EQ(one.rows, at) << "snapshot " << one.snap;
    }
    // The writers are gone, so any row still counted as in progress was missed by the action that
    // should have stamped or removed it.
    for (const char *pg : leaves(setup, s)) {
        EXPECT_EQ(n_in_progress(pg), 0);
        for (int i = first_data_index(pg); i < hdr(pg)->count; i++)
            EXPECT_TRUE(xid_committed(leaf_item(pg, i)->xid))
                << "key " << key_of(item_ptr(pg, i) + kItemHeaderSize);
    }
}

// A writer's commit stamps its row where the splits of later writers moved
// it: its action remembers the leaf it wrote to, which each split of that
// leaf leaves to the left of the row (the row has the highest key, and later
// rows go in before it).
TEST(Engine, CommitStampsRowsThatSplitsMovedRight) {
    struct Case {
        const char *name;
        uint32_t later;  // rows written after the writer's, committed before it
    };
    // The three cases leave the row on its leaf, move it once, or move it across several splits,
    // so the search to the right is tried at each distance.
    for (const Case &c : {Case{"no split", 1}, Case{"one split", 20}, Case{"many splits", 200}}) {
        SCOPED_TRACE(c.name);
        Store s(2048, 1 << 20);
        TestBackend a(s, 1), b(s, 2);
        create_tree(s, a);
        uint32_t k = 0;
        auto insert_committed = [&](uint32_t key) {
            TestTuple t = make_tuple(key, 32, 'b');
            // A failed assertion here leaves only the lambda, not the test, so the later checks
            // still run.
            ASSERT_EQ(b.modify(BtreeInsert, &t, key, nullptr, nullptr, b.snapshot()), BtreeNew);
            b.commit();
        };
        // The root is split first: the writer's leaf is then an ordinary one.
        for (; k < 40; k++)
            insert_committed(k);
        ASSERT_GT(leaves(b, s).size(), 1u);
        // Every key that b writes is at most 239, so this row stays the highest and each split
        // moves it to the right-hand page.
        TestTuple mine = make_tuple(1000000, 32, 'm');
        ASSERT_EQ(a.modify(BtreeInsert, &mine, mine.key, nullptr, nullptr, a.snapshot()), BtreeNew);
        size_t before = leaves(b, s).size();
        for (uint32_t i = 0; i < c.later; i++, k++)
            insert_committed(k);
        // A single later row must not split a leaf, while 20 and 200 must, or the case would not
        // test what its name says.
        EXPECT_EQ(leaves(b, s).size() > before, c.later > 1);
        a.commit();
        for (const char *pg : leaves(b, s)) {
            EXPECT_EQ(n_in_progress(pg), 0);
            for (int i = first_data_index(pg); i < hdr(pg)->count; i++)
                EXPECT_TRUE(xid_committed(leaf_item(pg, i)->xid))
                    << "key " << key_of(item_ptr(pg, i) + kItemHeaderSize);
        }
        // k counts the rows of b, and the extra one is a's: 42, 61 and 241 rows in the three
        // cases.
        EXPECT_EQ(scan(b, s, 0).size(), size_t(k) + 1);
    }
}

}  // namespace
}  // namespace ramtab::testing
