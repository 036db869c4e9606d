// The table registry and the store: ids, negative entries and their random
// eviction, path identity, and clones read on other threads while the owner
// goes on putting.
#include <gtest/gtest.h>

#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "cachedb/wd_ro_refcnt.hpp"
#include "cachedb/wd_rs_store.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_mpsc_queue.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "coroutines/wd_thread.hpp"
#include "memory/wd_allocator.hpp"
#include "cachedb_test_items.hpp"
#include "wd_test_support.hpp"

namespace {

// The key borrows the bytes of the two strings instead of owning any, so a holder has to stay in
// place and alive while its key is used. A copied holder's key would still point into the strings
// of the first one.
struct path_holder {
    std::string database, relation;
    cr_table_key key{};
    path_holder(std::string db, std::string rel)
        : database(std::move(db)), relation(std::move(rel)) {
        // Built in the body, once both members hold their text, because the pointers must be those
        // of the members and not of the moved-from parameters. The hash comes last since it
        // depends on the finished key.
        key = cr_table_key{0, database.data(), database.size(), relation.data(), relation.size()};
        wd_rt_path_hash(&key);
    }
};

// Copies the text with its terminator into a wd_malloc block, the form in which a tabmeta takes
// over its strings.
char *owned(const std::string &s) {
    char *p = static_cast<char *>(wd_malloc(s.size() + 1));
    memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// Each item and the array itself are separate blocks. An empty list allocates nothing and yields
// null items with count 0, which is how meta_for asks for a negative entry.
wd_rt_names names(const std::vector<std::string> &list) {
    wd_rt_names out{nullptr, static_cast<uint32_t>(list.size())};
    if (!list.empty()) {
        out.items = static_cast<char **>(wd_malloc(list.size() * sizeof(char *)));
        for (size_t i = 0; i < list.size(); ++i)
            out.items[i] = owned(list[i]);
    }
    return out;
}

// A table "t<n>" in database db; with no key columns it is negative.
wd_rt_tabmeta *meta_for(const std::string &db, int n, bool positive) {
    path_holder p(db, "\"public\".\"t" + std::to_string(n) + "\"");
    // p and its strings die when this function returns, so the meta needs a path with bytes of its
    // own.
    cr_table_key path{};
    EXPECT_EQ(wd_rt_path_copy(&path, &p.key), WD_OBJECT_OK);
    wd_rt_names keys =
        names(positive ? std::vector<std::string>{"id"} : std::vector<std::string>{});
    wd_rt_names others = names({"v"});
    wd_rt_sql sql{owned("get"), owned("set"), owned("del")};
    wd_rt_tabmeta *meta = nullptr;
    // The parts go in by address so that the call can empty them. After success the caller must
    // not free them, which the null checks below confirm for one pointer of each part.
    EXPECT_EQ(wd_rt_tabmeta_new(&path, &keys, &others, &sql, &meta), WD_OBJECT_OK);
    EXPECT_EQ(path.database, nullptr) << "the parts are taken over";
    EXPECT_EQ(keys.items, nullptr);
    EXPECT_EQ(sql.get, nullptr);
    // The one reference to the new meta passes to the caller.
    return meta;
}

// Puts a new entry and drops the caller's reference.
void put(wd_rt_tabregistry *r, const std::string &db, int n, bool positive) {
    wd_rt_tabmeta *meta = meta_for(db, n, positive);
    ASSERT_EQ(wd_rt_tabregistry_put(r, meta), WD_OBJECT_OK);
    // The entry is still found after this release, so the registry holds a reference of its own
    // and put must not be relied on to consume the caller's.
    wd_ro_release(&meta->hdr);
}

// The table id of t<n> in db, 0 for a negative entry, -1 when absent.
long id_of(wd_rt_tabregistry *r, const std::string &db, int n) {
    path_holder p(db, "\"public\".\"t" + std::to_string(n) + "\"");
    wd_rt_tabmeta *meta = nullptr;
    // An absent path is not an error: the status is still OK and meta simply stays null.
    EXPECT_EQ(wd_rt_tabregistry_find(r, &p.key, &meta), WD_OBJECT_OK);
    if (meta == nullptr)
        return -1;
    EXPECT_TRUE(wd_rt_path_eq(&meta->path, &p.key));
    // Read before the release, because find handed out a reference and the meta may not be touched
    // once that is given back.
    long id = meta->table_id;
    wd_ro_release(&meta->hdr);
    return id;
}

// Registers the object types before creating the registry. Every test that calls this repeats the
// registration within one process.
wd_rt_tabregistry *new_registry() {
    wd_rs_store_register_types();
    wd_rt_tabregistry *r = nullptr;
    EXPECT_EQ(wd_rt_tabregistry_new(&r), WD_OBJECT_OK);
    return r;
}

// One counter serves all databases of a registry. The negative t1 takes no id, so t2 in "a" gets
// 1, t2 in "b" gets 2 and t3 in "a" gets 3. A table known in one database stays absent in another.
TEST(CacheDbRegistry, IdsGoToPositiveEntriesOnlyAndDatabasesKeepTablesApart) {
    wd_test_run([] {
        wd_rt_tabregistry *r = new_registry();
        put(r, "\"a\"", 1, false);
        put(r, "\"a\"", 1 + 1, true);
        put(r, "\"b\"", 1 + 1, true);
        put(r, "\"a\"", 3, true);
        EXPECT_EQ(id_of(r, "\"a\"", 1), 0);
        EXPECT_EQ(id_of(r, "\"a\"", 2), 1);
        EXPECT_EQ(id_of(r, "\"b\"", 2), 2);
        EXPECT_EQ(id_of(r, "\"a\"", 3), 3);
        EXPECT_EQ(id_of(r, "\"b\"", 3), -1);
        EXPECT_EQ(id_of(r, "\"ab\"", 2), -1);
        wd_ro_release(&r->hdr);
    });
}

// The counter at its end refuses positive entries but still takes negative
// ones.
TEST(CacheDbRegistry, ExhaustedIdCounter) {
    wd_test_run([] {
        wd_rt_tabregistry *r = new_registry();
        // Sets the counter directly, as reaching its end through puts would take billions of
        // entries.
        r->id_counter = UINT32_MAX;
        wd_rt_tabmeta *meta = meta_for("\"a\"", 1, true);
        EXPECT_EQ(wd_rt_tabregistry_put(r, meta), WD_OBJECT_BUFFER_TOO_SMALL);
        // A refused put leaves the caller's reference with the caller, so it is dropped here just
        // as after a successful one.
        wd_ro_release(&meta->hdr);
        EXPECT_EQ(id_of(r, "\"a\"", 1), -1);
        put(r, "\"a\"", 2, false);
        EXPECT_EQ(id_of(r, "\"a\"", 2), 0);
        wd_ro_release(&r->hdr);
    });
}

TEST(CacheDbRegistry, NegativeEntriesAreEvictedAtRandomPositiveOnesNever) {
    wd_test_run([] {
        wd_rt_tabregistry *r = new_registry();
        // Numbers from 1000 up keep these tables clear of the negative ones, which use 0 to 199.
        for (int n = 0; n < 10; ++n)
            put(r, "\"a\"", 1000 + n, true);
        std::set<int> evicted_overall;
        for (int n = 0; n < 200; ++n) {
            put(r, "\"a\"", n, false);
            int present = 0;
            for (int m = 0; m <= n; ++m)
                present += id_of(r, "\"a\"", m) == 0;
            // At most 33 negative entries remain. The count grows to 33 with n = 32, and from n =
            // 33 on each put pushes out exactly one older entry.
            ASSERT_EQ(present, std::min(n + 1, 33)) << "after negative entry " << n;
            ASSERT_EQ(r->negative_count, static_cast<uint32_t>(present));
            ASSERT_EQ(id_of(r, "\"a\"", n), 0) << "the newest one stays";
        }
        for (int m = 0; m < 200; ++m)
            if (id_of(r, "\"a\"", m) == -1)
                evicted_overall.insert(m);
        // 200 puts with 33 survivors leave 167 evicted, each counted once by the set.
        EXPECT_EQ(evicted_overall.size(), 200u - 33u);
        EXPECT_LT(*evicted_overall.rbegin(), 199);
        // Evicting the oldest first would remove exactly 0 to 166, making 166 the largest number
        // evicted. A larger one shows that a newer entry went while an older one stayed.
        EXPECT_GT(*evicted_overall.rbegin(), 166) << "eviction picks at random, not the oldest";
        // The ten positive entries came first and got ids 1 to 10. The 200 negative puts neither
        // removed them nor changed their ids.
        for (int n = 0; n < 10; ++n)
            EXPECT_EQ(id_of(r, "\"a\"", 1000 + n), n + 1);
        wd_ro_release(&r->hdr);
    });
}

TEST(CacheDbRegistry, PathOrderAndEquality) {
    path_holder x("\"d\"", "\"s\".\"t\"");
    path_holder same("\"d\"", "\"s\".\"t\"");
    path_holder other_db("\"e\"", "\"s\".\"t\"");
    // Joined together, database and relation give the same text as in x, so only a comparison that
    // respects the boundary between them tells the two apart.
    path_holder moved("\"d\"\"s\"", ".\"t\"");  // the same bytes split elsewhere
    EXPECT_TRUE(wd_rt_path_eq(&x.key, &same.key));
    EXPECT_EQ(wd_rt_path_cmp(&x.key, &same.key), 0);
    for (const path_holder *p : {&other_db, &moved}) {
        EXPECT_FALSE(wd_rt_path_eq(&x.key, &p->key));
        int c = wd_rt_path_cmp(&x.key, &p->key);
        EXPECT_NE(c, 0);
        // Swapping the arguments must flip the sign, otherwise a sorted structure could not find
        // its entries again.
        EXPECT_EQ(c < 0, wd_rt_path_cmp(&p->key, &x.key) > 0) << "antisymmetric";
    }
    // Equal hashes fall back to the relation, then the database text.
    cr_table_key a = x.key, b = x.key;
    // The copied hash is kept, so the hashes tie and the relation decides: b's is one byte
    // shorter, a prefix of a's, and sorts first.
    b.relation_length = a.relation_length - 1;
    EXPECT_GT(wd_rt_path_cmp(&a, &b), 0);
    b = x.key;
    // The relation is whole again, so only the database differs. Both names are 3 bytes long with
    // their quotes, so the copied length still fits.
    b.database = "\"c\"";
    EXPECT_GT(wd_rt_path_cmp(&a, &b), 0);
}

TEST(CacheDbRegistry, CloneAnswersForItsMomentOnly) {
    wd_test_run([] {
        wd_rt_tabregistry *r = new_registry();
        put(r, "\"a\"", 1, true);
        put(r, "\"a\"", 2, false);
        wd_rt_tabregistry *clone = nullptr;
        ASSERT_EQ(wd_rt_tabregistry_clone(r, &clone), WD_OBJECT_OK);
        put(r, "\"a\"", 3, true);
        put(r, "\"a\"", 4, false);
        EXPECT_EQ(id_of(clone, "\"a\"", 1), 1);
        EXPECT_EQ(id_of(clone, "\"a\"", 2), 0);
        EXPECT_EQ(id_of(clone, "\"a\"", 3), -1);
        EXPECT_EQ(id_of(clone, "\"a\"", 4), -1);
        // The owner's t3 gets id 2, since the negative t2 used none. The clone taken before that
        // put still reports it absent.
        EXPECT_EQ(id_of(r, "\"a\"", 3), 2);
        wd_ro_release(&clone->hdr);
        wd_ro_release(&r->hdr);
    });
}

wd_rs_store *new_store() {
    wd_rt_tabregistry *r = new_registry();
    wd_rc_cache *cache = nullptr;
    EXPECT_EQ(wd_rc_cache_new(1 << 20, &cache), WD_OBJECT_OK);
    wd_rs_store *store = nullptr;
    EXPECT_EQ(wd_rs_store_new(cache, r, &store), WD_OBJECT_OK);
    // The store keeps its own references to the cache and the registry, so the local ones are
    // dropped and releasing the store is enough for callers.
    wd_ro_release(&cache->hdr);
    wd_ro_release(&r->hdr);
    return store;
}

TEST(CacheDbStore, CloneKeepsTheVersion) {
    wd_test_run([] {
        wd_rs_store *store = new_store();
        EXPECT_EQ(store->version, 0u);
        put(store->registry, "\"a\"", 1, true);
        store->version = 7;
        wd_rs_store *clone = nullptr;
        ASSERT_EQ(wd_rs_store_clone(store, &clone), WD_OBJECT_OK);
        EXPECT_EQ(clone->version, 7u);
        // The clone has its own cache and registry objects, while the lookup below shows that the
        // contents came along.
        EXPECT_NE(clone->cache, store->cache);
        EXPECT_NE(clone->registry, store->registry);
        EXPECT_EQ(id_of(clone->registry, "\"a\"", 1), 1);
        wd_ro_release(&clone->hdr);
        wd_ro_release(&store->hdr);
    });
}

// Every allocation a store clone makes may fail: the status says so, and
// nothing is left behind (ASan would report the leak).
TEST(CacheDbStore, OutOfMemoryWhileCloning) {
    wd_test_run([] {
        failing_allocator_scope failing;
        wd_rs_store *store = new_store();
        put(store->registry, "\"a\"", 1, true);
        bool succeeded = false;
        // Each round lets the clone get one allocation further before failing, until the countdown
        // outlasts all of them and the clone succeeds. The bound of 64 ends the loop if that never
        // happens, and the check after it then fails.
        for (long fail_at = 0; !succeeded && fail_at < 64; ++fail_at) {
            wd_rs_store *clone = nullptr;
            g_fail_countdown = fail_at;
            int status = wd_rs_store_clone(store, &clone);
            // Switched off at once, so that the lookup and the releases below do not run into the
            // failure.
            g_fail_countdown = -1;
            if (status == WD_OBJECT_OK) {
                succeeded = true;
                EXPECT_EQ(id_of(clone->registry, "\"a\"", 1), 1);
                wd_ro_release(&clone->hdr);
            } else {
                EXPECT_EQ(status, WD_OBJECT_NO_MEMORY) << "failing allocation " << fail_at;
            }
        }
        EXPECT_TRUE(succeeded);
        wd_ro_release(&store->hdr);
    });
}

// Readers on other threads find in published store clones while the owner
// puts one table per version: a clone of version v knows exactly the
// tables 0..v-1, with their ids.
constexpr int k_readers = 3;

// Each reader has its own inbox, while owner_inbox points to the one queue shared by all readers.
struct reader_ctx {
    wd_mpsc_queue inbox;         // published stores (value 1) or stop (0)
    wd_mpsc_queue *owner_inbox;  // snapshots (1) and "done" (0)
};

void reader_main(reader_ctx *ctx) {
    wd_coroutine *snapshotter = wd_test_spawn(test_snapshotter_main, ctx->owner_inbox);
    for (;;) {
        wd_mpsc_item item;
        ASSERT_EQ(wd_mpsc_queue_pop(&ctx->inbox, &item), WD_MPSC_OK);
        if (item.value == 0)
            break;
        auto *published = static_cast<wd_rs_store *>(item.data);
        long known = static_cast<long>(published->version);
        // Looks two tables past the known ones. For version 1, t0 has id 1 while t1 and t2 are
        // absent, even if the owner has put them by now.
        for (long n = 0; n < known + 2; ++n)
            ASSERT_EQ(id_of(published->registry, "\"a\"", static_cast<int>(n)),
                      n < known ? n + 1 : -1)
                << "version " << known;
        // Every message carries one reference, which the reader gives back after its checks.
        wd_ro_release(&published->hdr);
    }
    wd_coroutine_cancel(snapshotter);
}

TEST(CacheDbStore, ClonesReadOnOtherThreadsWhileTheOwnerPuts) {
    wd_test_run([] {
        wd_rs_store *store = new_store();
        wd_mpsc_queue owner_inbox;
        ASSERT_EQ(wd_mpsc_queue_init(&owner_inbox), WD_MPSC_OK);
        // Being static, the array can be named in the thread's lambda, which captures only the
        // index r, by value.
        static reader_ctx readers[k_readers];
        std::vector<wd_thread *> threads;
        for (int r = 0; r < k_readers; ++r) {
            ASSERT_EQ(wd_mpsc_queue_init(&readers[r].inbox), WD_MPSC_OK);
            readers[r].owner_inbox = &owner_inbox;
            threads.push_back(wd_test_thread_start([r] { reader_main(&readers[r]); }, "reader"));
            ASSERT_NE(threads.back(), nullptr);
        }
        int done = 0;
        for (int n = 0; n < 100; ++n) {
            put(store->registry, "\"a\"", n, true);
            // One step per put keeps the version equal to the number of tables, which reader_main
            // uses to know what to expect.
            store->version++;
            wd_rs_store *published = nullptr;
            ASSERT_EQ(wd_rs_store_clone(store, &published), WD_OBJECT_OK);
            // Both marks are set before the first push, while no other thread can see this clone.
            wd_rc_cache_mark_shared(published->cache);
            published->registry->table->frozen = 1;
            for (int r = 0; r < k_readers; ++r) {
                // Taken before the push, because a reader may release the store as soon as it pops
                // it. With three readers the count reaches 4 before the owner drops its own, and
                // the last holder frees the clone.
                wd_ro_addref(&published->hdr);
                ASSERT_EQ(wd_mpsc_queue_push(&readers[r].inbox, 1, published), WD_MPSC_OK);
            }
            wd_ro_release(&published->hdr);
            test_apply_snapshots(&owner_inbox, false, &done, k_readers);
            wd_coroutine_yield();
        }
        for (int r = 0; r < k_readers; ++r)
            ASSERT_EQ(wd_mpsc_queue_push(&readers[r].inbox, 0, nullptr), WD_MPSC_OK);
        // Unlike the calls in the loop, this one has to last until every reader is done, as the
        // next line asserts.
        test_apply_snapshots(&owner_inbox, true, &done, k_readers);
        ASSERT_EQ(done, k_readers);
        // The threads use the queues until they end, so they are joined before any queue is closed
        // and torn down.
        for (wd_thread *t : threads)
            ASSERT_EQ(wd_thread_join(t), 0);
        EXPECT_EQ(id_of(store->registry, "\"a\"", 99), 100);
        wd_ro_release(&store->hdr);
        for (int r = 0; r < k_readers; ++r) {
            wd_mpsc_queue_close(&readers[r].inbox);
            wd_mpsc_queue_deinit(&readers[r].inbox);
        }
        wd_mpsc_queue_close(&owner_inbox);
        wd_mpsc_queue_deinit(&owner_inbox);
    });
}

}  // namespace
