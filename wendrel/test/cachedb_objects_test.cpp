// Store objects: registration, sharing and adoption, and reference deltas
// recorded on other threads and applied by the owner.
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <vector>

#include "cachedb/wd_ro_refcnt.hpp"
#include "cachedb_test_items.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_mpsc_queue.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "coroutines/wd_thread.hpp"
#include "wd_test_support.hpp"

namespace {

// Runs fn on a pooler thread of its own and waits for it.
void on_other_thread(std::function<void()> fn) {
    wd_thread *thread = wd_test_thread_start(std::move(fn), "other");
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(wd_thread_join(thread), 0);
}

std::vector<wd_ro_refcnt_entry> entries_of(wd_ro_refcnt_entry *snapshot) {
    std::vector<wd_ro_refcnt_entry> out;
    for (wd_ro_refcnt_entry *e = snapshot; e->key != nullptr; ++e)
        out.push_back(*e);
    return out;
}

// Owner ids of every object of a graph, depth first.
void collect_owners(wd_ro_hdr *object, std::vector<uint16_t> &owners) {
    if (object == nullptr)
        return;
    owners.push_back(object->ro_thrd_id);
    wd_ro_get_registered_type_impl(object->ro_type_id)
        ->traverse(
            object,
            [](wd_ro_hdr **slot, void *arg) {
                collect_owners(*slot, *static_cast<std::vector<uint16_t> *>(arg));
            },
            &owners);
}

}  // namespace

TEST(CacheDbObjects, RegistrationHappensOnceAndTellsWhichDescriptorHoldsTheId) {
    test_register_types();
    const unsigned count = wd_ro_type_desc_n;
    uint16_t id = test_item_typeid;
    EXPECT_TRUE(wd_ro_register_type(&k_test_item_type, &id));
    EXPECT_FALSE(wd_ro_register_type(&k_test_plain_type, &id));
    EXPECT_EQ(id, test_item_typeid);
    EXPECT_EQ(wd_ro_type_desc_n, count);
    EXPECT_EQ(wd_ro_get_registered_type_impl(test_item_typeid), &k_test_item_type);
    uint16_t iface = wd_rh_hasher_ifaceid;
    const wd_ro_iface_desc other = {"other", nullptr};
    EXPECT_FALSE(wd_ro_register_iface(&other, &iface));
    EXPECT_EQ(std::string(wd_ro_iface_descs[wd_rh_hasher_ifaceid - 1]->name), "wd_rh_hasher");
    EXPECT_DEATH(
        {
            for (unsigned i = 0; i <= WD_RO_MAX_TYPES; ++i) {
                uint16_t fresh = 0;
                wd_ro_register_type(&k_test_plain_type, &fresh);
            }
        },
        "count < Max");
}

TEST(CacheDbObjects, NullObjectsAreIgnored) {
    wd_test_run([] {
        wd_ro_addref(nullptr);
        wd_ro_release(nullptr);
        wd_ro_share_impl(nullptr);
        wd_ro_adopt(nullptr);
        EXPECT_EQ(wd_ro_get_iface(nullptr, 1), nullptr);
    });
}

// A table built on one thread is shared as a whole, then adopted as a whole
// by another; both walks reach the hasher, every node and every entry.
TEST(CacheDbObjects, ShareAndAdoptAcrossThreadsCoverTheWholeGraph) {
    wd_test_run([] {
        test_register_types();
        wd_rh_hashtbl *table = test_table_new();
        for (uint64_t i = 0; i < 100; ++i)
            test_insert(table, i, i * 0x9e3779b97f4a7c15ULL);
        std::vector<uint16_t> owners;
        collect_owners(&table->hdr, owners);
        EXPECT_GT(owners.size(), 100u + 2u);
        for (uint16_t owner : owners)
            EXPECT_EQ(owner, wd_ro_thread_id());
        wd_ro_share_impl(&table->hdr);
        owners.clear();
        collect_owners(&table->hdr, owners);
        for (uint16_t owner : owners)
            EXPECT_EQ(owner, 0u);
        on_other_thread([table] {
            wd_ro_adopt(&table->hdr);
            std::vector<uint16_t> adopted;
            collect_owners(&table->hdr, adopted);
            for (uint16_t owner : adopted)
                EXPECT_EQ(owner, wd_ro_thread_id());
            // The new owner changes and frees it with plain counting.
            test_insert(table, 1000, 1);
            wd_ro_release(&table->hdr);
        });
        EXPECT_EQ(g_test_items_live.load(), 0);
    });
}

// A worker that drops the last reference does not destroy the object; the
// owner does, when it applies the snapshot that carries the -1.  A reference
// taken and dropped between two snapshots leaves no entry.
TEST(CacheDbObjects, ANonOwnerThreadNeverDestroysAndTakeDropLeavesNoTrace) {
    wd_test_run([] {
        test_register_types();
        test_item *handed = test_item_new(1, 1);  // its reference goes to the worker
        test_item *visited = test_item_new(2, 2);
        wd_ro_refcnt_entry *snapshot = nullptr;
        on_other_thread([&] {
            wd_ro_addref(&visited->hdr);
            wd_ro_release(&visited->hdr);
            wd_ro_release(&handed->hdr);
            EXPECT_EQ(handed->hdr.ro_refcnt, 1u) << "a non-owner changed the count";
            ASSERT_EQ(wd_ro_steal_refcnts_snapshot(&snapshot), WD_OBJECT_OK);
        });
        ASSERT_NE(snapshot, nullptr);
        std::vector<wd_ro_refcnt_entry> entries = entries_of(snapshot);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].key, &handed->hdr);
        EXPECT_EQ(wd_ro_rc_delta(entries[0].rc_refcnt), -1);
        EXPECT_EQ(g_test_items_live.load(), 2);
        wd_ro_apply_refcnts_snapshot(snapshot);
        EXPECT_EQ(g_test_items_live.load(), 1);
        wd_ro_release(&visited->hdr);
        EXPECT_EQ(g_test_items_live.load(), 0);
    });
}

// A worker finds an entry in a table it was handed and then drops the
// table: the snapshot holds +1 for the entry and -1 for the table.  Applied
// decrements-first, the table's destruction would free the entry under the
// pending +1 (ASan: use after free).
TEST(CacheDbObjects, SnapshotsFromAnotherThreadApplyIncrementsFirst) {
    wd_test_run([] {
        test_register_types();
        wd_rh_hashtbl *table = test_table_new();
        test_item *item = test_insert(table, 7, 7);
        wd_ro_refcnt_entry *snapshot = nullptr;
        test_item *found = nullptr;
        on_other_thread([&] {
            test_key key = {7, 7};
            wd_rh_key rh = {RHK_PTR, &key};
            wd_ro_hdr *entry = nullptr;
            ASSERT_EQ(wd_rh_hashtbl_find(table, &rh, &entry), WD_OBJECT_OK);
            found = reinterpret_cast<test_item *>(entry);
            wd_ro_release(&table->hdr);
            ASSERT_EQ(wd_ro_steal_refcnts_snapshot(&snapshot), WD_OBJECT_OK);
        });
        ASSERT_EQ(found, item);
        std::vector<wd_ro_refcnt_entry> entries = entries_of(snapshot);
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_GT(wd_ro_rc_delta(entries[0].rc_refcnt), 0) << "increments come first";
        EXPECT_LT(wd_ro_rc_delta(entries[1].rc_refcnt), 0);
        EXPECT_EQ(wd_ro_rc_delta(snapshot[2].rc_refcnt), -1) << "the terminator reads as -1";
        wd_ro_apply_refcnts_snapshot(snapshot);
        EXPECT_EQ(g_test_items_live.load(), 1) << "the table is gone, the found entry stays";
        EXPECT_EQ(item->hdr.ro_refcnt, 1u);
        wd_ro_release(&item->hdr);
        EXPECT_EQ(g_test_items_live.load(), 0);
    });
}

// The snapshotter sleeps on an idle thread, wakes at the first delta, and
// its wait ends with CLOSED when it is cancelled.
TEST(CacheDbObjects, SnapshotterOfAnIdleThreadWakesAtTheFirstDelta) {
    wd_test_run([] {
        test_register_types();
        test_item *item = test_item_new(1, 1);
        struct state {
            wd_ro_refcnt_entry *snapshot = nullptr;
            int status = -1;
            int rounds = 0;
            wd_coroutine *snapshotter = nullptr;
        } s;
        on_other_thread([&] {
            s.snapshotter = wd_test_spawn(
                [](void *arg) {
                    auto *st = static_cast<state *>(arg);
                    st->status = wd_ro_steal_refcnts_snapshot(&st->snapshot);
                    ++st->rounds;
                    wd_ro_refcnt_entry *none = nullptr;
                    st->status = st->status * 100 + wd_ro_steal_refcnts_snapshot(&none);
                    ++st->rounds;
                },
                &s);
            wd_test_settle();
            EXPECT_EQ(s.rounds, 0) << "a snapshotter of an idle thread must wait";
            wd_ro_addref(&item->hdr);
            wd_ro_addref(&item->hdr);  // joins the entry already there
            EXPECT_TRUE(wd_test_yield_until([&] { return s.rounds == 1; }));
            wd_test_settle();
            EXPECT_EQ(s.rounds, 1) << "the second steal waits again";
            wd_coroutine_cancel(s.snapshotter);
            EXPECT_TRUE(wd_test_yield_until([&] { return s.rounds == 2; }));
        });
        EXPECT_EQ(s.status, WD_OBJECT_OK * 100 + WD_OBJECT_CLOSED);
        ASSERT_NE(s.snapshot, nullptr);
        std::vector<wd_ro_refcnt_entry> entries = entries_of(s.snapshot);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(wd_ro_rc_delta(entries[0].rc_refcnt), 2);
        wd_ro_apply_refcnts_snapshot(s.snapshot);
        EXPECT_EQ(item->hdr.ro_refcnt, 3u);
        for (int i = 0; i < 3; ++i)  // the worker's two (it has ended) and ours
            wd_ro_release(&item->hdr);
        EXPECT_EQ(g_test_items_live.load(), 0);
    });
}

namespace {

constexpr int k_workers = 4;
constexpr int k_objects = 64;
constexpr int k_shared_objects = 8;  // the first ones are counted atomically
constexpr int k_ops = 20000;

struct delta_run {
    wd_mpsc_queue queue;
    test_item *objects[k_objects];
    int held[k_workers][k_objects] = {};
};

}  // namespace

// Several threads take and drop references to objects another thread owns
// (and to shared ones) while their snapshotters hand the deltas over; once
// all are applied every count is the owner's own plus what the workers
// still hold, and releasing those frees everything.
TEST(CacheDbObjects, DeltasFromThreadsEndAtTheRightCounts) {
    wd_test_run([] {
        test_register_types();
        static delta_run run;
        memset(run.held, 0, sizeof(run.held));
        ASSERT_EQ(wd_mpsc_queue_init(&run.queue), WD_MPSC_OK);
        for (int j = 0; j < k_objects; ++j) {
            run.objects[j] = test_item_new(static_cast<uint64_t>(j), 0);
            if (j < k_shared_objects)
                wd_ro_share_impl(&run.objects[j]->hdr);
        }
        std::vector<wd_thread *> workers;
        for (int w = 0; w < k_workers; ++w) {
            workers.push_back(wd_test_thread_start(
                [w] {
                    wd_coroutine *snapshotter = wd_test_spawn(test_snapshotter_main, &run.queue);
                    std::mt19937 rng(static_cast<unsigned>(w) + 1);
                    std::vector<test_item *> held;
                    for (int i = 0; i < k_ops; ++i) {
                        if (held.empty() || rng() % 2 == 0) {
                            test_item *o = run.objects[rng() % k_objects];
                            wd_ro_addref(&o->hdr);
                            held.push_back(o);
                        } else {
                            size_t at = rng() % held.size();
                            wd_ro_release(&held[at]->hdr);
                            held[at] = held.back();
                            held.pop_back();
                        }
                        if (i % 64 == 0)
                            wd_coroutine_yield();
                    }
                    for (test_item *o : held)
                        ++run.held[w][o->key];
                    wd_coroutine_cancel(snapshotter);
                },
                "delta"));
            ASSERT_NE(workers.back(), nullptr);
        }
        int done = 0;
        test_apply_snapshots(&run.queue, true, &done, k_workers);
        ASSERT_EQ(done, k_workers);
        for (wd_thread *t : workers)
            ASSERT_EQ(wd_thread_join(t), 0);
        for (int j = 0; j < k_objects; ++j) {
            uint32_t expected = 1;
            for (int w = 0; w < k_workers; ++w)
                expected += static_cast<uint32_t>(run.held[w][j]);
            EXPECT_EQ(wd_ro_refcnt_of(&run.objects[j]->hdr), expected) << "object " << j;
            for (uint32_t r = 0; r < expected; ++r)
                wd_ro_release(&run.objects[j]->hdr);
        }
        EXPECT_EQ(g_test_items_live.load(), 0);
        wd_mpsc_queue_close(&run.queue);
        wd_mpsc_queue_deinit(&run.queue);
    });
}

// A coroutine takes a reference on one thread and, after it migrated, drops
// it on another; the first thread ends before its snapshotter ran.  Its +1
// must still reach the owner: the -1 alone would free the object under the
// owner's own reference.
TEST(CacheDbObjects, DeltasOfAThreadThatEndedTravelWithTheNextSnapshot) {
    wd_test_run([] {
        test_register_types();
        test_item *item = test_item_new(1, 1);
        on_other_thread([&] { wd_ro_addref(&item->hdr); });
        wd_ro_refcnt_entry *snapshot = nullptr;
        on_other_thread([&] {
            wd_ro_release(&item->hdr);
            ASSERT_EQ(wd_ro_steal_refcnts_snapshot(&snapshot), WD_OBJECT_OK);
        });
        ASSERT_NE(snapshot, nullptr);
        wd_ro_apply_refcnts_snapshot(snapshot);
        ASSERT_EQ(g_test_items_live.load(), 1) << "the ended thread's +1 was lost";
        EXPECT_EQ(item->hdr.ro_refcnt, 1u);
        wd_ro_release(&item->hdr);
        EXPECT_EQ(g_test_items_live.load(), 0);
    });
}

// When a run of CacheDB ends, the deltas its ended threads left are dropped
// unread: the next run's owner would otherwise apply them to objects of a
// store that is gone (a thread number of that run, or freed memory).
TEST(CacheDbObjects, DiscardedEndedDeltasNeverReachTheNextRun) {
    wd_test_run([] {
        test_register_types();
        test_item *item = test_item_new(1, 1);
        on_other_thread([&] { wd_ro_addref(&item->hdr); });  // the old run's delta
        wd_ro_refcnt_discard_ended_tables();
        wd_ro_refcnt_entry *snapshot = nullptr;
        on_other_thread([&] {
            wd_ro_addref(&item->hdr);
            ASSERT_EQ(wd_ro_steal_refcnts_snapshot(&snapshot), WD_OBJECT_OK);
        });
        ASSERT_NE(snapshot, nullptr);
        std::vector<wd_ro_refcnt_entry> entries = entries_of(snapshot);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(wd_ro_rc_delta(entries[0].rc_refcnt), 1);
        wd_ro_apply_refcnts_snapshot(snapshot);
        EXPECT_EQ(item->hdr.ro_refcnt, 2u);
        wd_ro_release(&item->hdr);
        wd_ro_release(&item->hdr);
        EXPECT_EQ(g_test_items_live.load(), 0);
    });
}

// A cancel that lands after a delta woke the snapshotter, before it ran,
// must not drop that delta: the snapshot still comes, the close after it.
TEST(CacheDbObjects, ASnapshotterThreadCancelledRightAfterADeltaStillHandsItOver) {
    wd_test_run([] {
        test_register_types();
        test_item *item = test_item_new(1, 1);
        struct state {
            wd_ro_refcnt_entry *snapshot = nullptr;
            int first = -1;
            int second = -1;
        } s;
        on_other_thread([&] {
            wd_coroutine *snapshotter = wd_test_spawn(
                [](void *arg) {
                    auto *st = static_cast<state *>(arg);
                    st->first = wd_ro_steal_refcnts_snapshot(&st->snapshot);
                    wd_ro_refcnt_entry *none = nullptr;
                    st->second = wd_ro_steal_refcnts_snapshot(&none);
                },
                &s);
            wd_test_settle();
            wd_ro_addref(&item->hdr);
            wd_coroutine_cancel(snapshotter);
            EXPECT_TRUE(wd_test_yield_until([&] { return s.second != -1; }));
        });
        EXPECT_EQ(s.first, WD_OBJECT_OK);
        EXPECT_EQ(s.second, WD_OBJECT_CLOSED);
        ASSERT_NE(s.snapshot, nullptr);
        wd_ro_apply_refcnts_snapshot(s.snapshot);
        EXPECT_EQ(item->hdr.ro_refcnt, 2u);
        wd_ro_release(&item->hdr);
        wd_ro_release(&item->hdr);
        EXPECT_EQ(g_test_items_live.load(), 0);
    });
}
