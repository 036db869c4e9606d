// Open-addressing tables and the local-frontend registry of cancel keys.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "collections/wd_hash_tables.hpp"
#include "frontend/wd_lfrontend_registry.hpp"
#include "coroutines/wd_thread.hpp"
#include "utils/wd_host_sink.hpp"
#include "wd_test_support.hpp"

TEST(Uint32Nohash, SmallTableGrowsOnSecondInsert) {
    // Requests for 0 and 1 entries both give two slots with a threshold of 1. The first insert
    // fits; the second finds the threshold reached and doubles the table to 4.
    for (uint32_t n : {0u, 1u}) {
        wd_uint32_nohash_hash *tb = wd_uint32_nohash_create(n, nullptr);
        EXPECT_EQ(tb->size, 2u);
        EXPECT_EQ(tb->grow_threshold, 1u);
        bool found;
        wd_uint32_nohash_insert(tb, 7, &found);
        EXPECT_FALSE(found);
        EXPECT_EQ(tb->size, 2u);
        wd_uint32_nohash_insert(tb, 8, &found);
        EXPECT_EQ(tb->size, 4u);
        // Inserting a key that is present returns its entry and adds no member. Key 7 went in
        // before the growth, so this also shows that it was carried over.
        wd_uint32_nohash_entry *again = wd_uint32_nohash_insert(tb, 7, &found);
        EXPECT_TRUE(found);
        EXPECT_EQ(again, wd_uint32_nohash_lookup(tb, 7));
        EXPECT_EQ(tb->members, 2u);
        wd_uint32_nohash_destroy(tb);
    }
    wd_uint32_nohash_hash *tb = wd_uint32_nohash_create(4096, nullptr);
    // 4096 is a power of two already, yet the table gets twice as many slots, which leaves free
    // ones when all the requested entries are in.
    EXPECT_EQ(tb->size, 8192u);
    wd_uint32_nohash_destroy(tb);
}

// Random operations against a reference map, with keys that collide in the
// low bits so that probing, Robin Hood moves, growth and backward shifts all run.
TEST(Uint32Nohash, MatchesAReferenceMap) {
    std::mt19937 rng(12345);
    wd_uint32_nohash_hash *tb = wd_uint32_nohash_create(8, nullptr);
    std::unordered_map<uint32_t, uintptr_t> ref;
    for (int i = 0; i < 200000; ++i) {
        // The shift binds tighter than the bitwise or. With a shift of 20, 5 and 2 make 5242882,
        // which shares its low 20 bits with any other shifted key that ends in 2. Only 316
        // different keys are possible, so over 200000 rounds inserts, deletes and look-ups meet
        // both present and absent keys.
        uint32_t key = (rng() % 64) << (rng() % 2 ? 20 : 0) | (rng() % 4);
        switch (rng() % 3) {
        case 0: {
            bool found;
            wd_uint32_nohash_entry *e = wd_uint32_nohash_insert(tb, key, &found);
            ASSERT_EQ(found, ref.count(key) == 1);
            if (!found)
                e->value = reinterpret_cast<void *>(uintptr_t(i) + 1);
            // For a key already present emplace changes nothing, so the reference keeps the value
            // of the first insert, as the table must. Values start at 1, so a stored one is never
            // null.
            ref.emplace(key, uintptr_t(e->value));
            break;
        }
        case 1: ASSERT_EQ(wd_uint32_nohash_delete(tb, key), ref.erase(key) == 1); break;
        default: {
            wd_uint32_nohash_entry *e = wd_uint32_nohash_lookup(tb, key);
            ASSERT_EQ(e != nullptr, ref.count(key) == 1);
            if (e) {
                ASSERT_EQ(uintptr_t(e->value), ref[key]);
            }
        }
        }
        // Compared after every operation, so a wrong count stops the test at the step that caused
        // it.
        ASSERT_EQ(tb->members, ref.size());
    }
    wd_uint32_nohash_destroy(tb);
}

TEST(Uint32Nohash, DeletingDuringIterationSkipsNothing) {
    wd_uint32_nohash_hash *tb = wd_uint32_nohash_create(16, nullptr);
    std::set<uint32_t> keys;
    for (uint32_t i = 0; i < 60; ++i) {
        // The low three bits take only 8 values for 60 keys, so 7 or 8 keys share each of them,
        // while i in the upper half keeps all keys distinct.
        uint32_t key = (i % 8) | (i << 16);  // many share a bucket
        bool found;
        wd_uint32_nohash_insert(tb, key, &found);
        keys.insert(key);
    }
    std::multiset<uint32_t> seen;
    wd_uint32_nohash::iterator it;
    wd_uint32_nohash::start_iterate(tb, &it);
    int n = 0;
    while (wd_uint32_nohash_entry *e = wd_uint32_nohash::iterate(tb, &it)) {
        // The key is noted before the delete, which may move another entry into this slot.
        seen.insert(e->key);
        if (n++ % 2 == 0)
            wd_uint32_nohash::delete_item(tb, e);
    }
    // The set comparison shows that no key was skipped, and the size of the multiset that none was
    // visited twice. Every second visit deletes, starting with the first, so 30 of the 60 entries
    // remain.
    EXPECT_EQ(std::set<uint32_t>(seen.begin(), seen.end()), keys);
    EXPECT_EQ(seen.size(), keys.size());
    EXPECT_EQ(tb->members, keys.size() / 2);
    wd_uint32_nohash_destroy(tb);
}

TEST(StringMurmur, KeysAreBytesNotPointers) {
    wd_string_murmur_hash *tb = wd_string_murmur::create(4, nullptr);
    std::string a = "alpha", a2 = "alpha", empty1, empty2;
    bool found;
    wd_string_murmur::insert(tb, {a.data(), a.size()}, &found)->value = &a;
    EXPECT_FALSE(found);
    // An empty std::string still has a non-null data pointer, while the look-up below passes a
    // null one. Both have size 0 and must find the same entry.
    wd_string_murmur::insert(tb, {empty1.data(), 0}, &found);
    EXPECT_FALSE(found);
    EXPECT_EQ(wd_string_murmur::lookup(tb, {a2.data(), a2.size()})->value, &a);
    EXPECT_NE(wd_string_murmur::lookup(tb, {nullptr, 0}), nullptr);  // empty strings are equal
    // Four bytes of "alpha" are a prefix only and must not match: the length is part of the
    // comparison.
    EXPECT_EQ(wd_string_murmur::lookup(tb, {a.data(), 4}), nullptr);
    EXPECT_TRUE(wd_string_murmur::delete_key(tb, {a2.data(), a2.size()}));
    EXPECT_FALSE(wd_string_murmur::delete_key(tb, {a2.data(), a2.size()}));
    wd_string_murmur::destroy(tb);
}

namespace {

// A stand-in for a local frontend: a reference count whose release marks it gone.
struct fake_frontend {
    wd_refcount refs;
    wd_lfrontend_self self;
    std::atomic<bool> released{false};
    fake_frontend() {
        // The callback gets just the count, so the frontend around it is found from the position
        // of the refs member. It sets a flag and frees nothing; the memory stays with the test.
        wd_refcount_init(&refs, [](wd_refcount *r) {
            wd_container_of(r, fake_frontend, refs)->released = true;
        });
        // self points into this same object, so a frontend must stay where it was built. The
        // atomic member rules out copying and moving.
        self = wd_lfrontend_self{&refs, 0, 0};
    }
};

// Destroys the registry at the end of the scope, also when an ASSERT leaves it early.
struct registry_guard {
    wd_lfrontend_registry *r = wd_lfrontend_registry_new();
    ~registry_guard() { wd_lfrontend_registry_destroy(r); }
};

}  // namespace

TEST(LfrontendRegistry, RegisterLookupUnregister) {
    wd_test_run([] {
        registry_guard g;
        ASSERT_NE(g.r, nullptr);
        fake_frontend f;
        ASSERT_TRUE(wd_lfrontend_registry_reg(g.r, &f.self));
        EXPECT_TRUE(f.self.registered);
        uint32_t key = f.self.cancel_key;
        // One reference belongs to the frontend and one to the registry. A look-up adds a third
        // until it is ended, and unregistering gives the registry's back, which leaves 1 at the
        // end of the test.
        EXPECT_EQ(f.refs.counter.load(), 2u);
        ASSERT_TRUE(wd_lfrontend_registry_reg(g.r, &f.self));  // twice: the first key stays
        EXPECT_EQ(f.self.cancel_key, key);
        EXPECT_EQ(f.refs.counter.load(), 2u);

        EXPECT_EQ(wd_lfrontend_registry_lookup_start(g.r, key + 1), nullptr);
        wd_lfrontend_self *found = wd_lfrontend_registry_lookup_start(g.r, key);
        ASSERT_EQ(found, &f.self);
        EXPECT_EQ(f.refs.counter.load(), 3u);
        wd_lfrontend_registry_lookup_end(found);
        // Ending a look-up that found nothing is allowed, so callers need not check for null
        // first.
        wd_lfrontend_registry_lookup_end(nullptr);

        EXPECT_FALSE(wd_lfrontend_registry_unreg(g.r, key + 1));
        EXPECT_TRUE(wd_lfrontend_registry_unreg(g.r, key));
        EXPECT_FALSE(f.self.registered);
        EXPECT_EQ(f.self.cancel_key, 0u);
        EXPECT_EQ(wd_lfrontend_registry_lookup_start(g.r, key), nullptr);
        EXPECT_FALSE(wd_lfrontend_registry_unreg(g.r, key));
        EXPECT_EQ(f.refs.counter.load(), 1u);
    });
}

// A session that ends while a cancel holds it is released only when the
// look-up ends.
TEST(LfrontendRegistry, LookupKeepsAnEndedSessionAlive) {
    wd_test_run([] {
        registry_guard g;
        auto *f = new fake_frontend;
        ASSERT_TRUE(wd_lfrontend_registry_reg(g.r, &f->self));
        uint32_t key = f->self.cancel_key;
        // With the look-up the count is 3. Unregistering takes it to 2 and the session's own unref
        // to 1, so that unref returns false; ending the look-up drops the last reference and runs
        // the release.
        wd_lfrontend_self *held = wd_lfrontend_registry_lookup_start(g.r, key);
        ASSERT_NE(held, nullptr);
        EXPECT_TRUE(wd_lfrontend_registry_unreg(g.r, key));
        EXPECT_FALSE(wd_refcount_unref(&f->refs));  // the session's own reference
        EXPECT_FALSE(f->released);
        wd_lfrontend_registry_lookup_end(held);
        EXPECT_TRUE(f->released);
        delete f;
    });
}

// Keys come from the strong random source: a source that always gives the
// same bytes collides from the second frontend on, and a failing one fails.
TEST(LfrontendRegistry, KeysFromTheStrongSource) {
    wd_captured_log log;
    const wd_host_sink saved = wd_host_sink_get();
    wd_test_run([&] {
        registry_guard g;
        // Starts as a copy of the current sink, so only the random source is replaced and the
        // other hooks keep working.
        wd_host_sink fixed = saved;
        fixed.strong_random = [](void *b, size_t n) {
            memset(b, 0x5a, n);
            return true;
        };
        wd_host_sink_set(fixed);
        fake_frontend a, b;
        EXPECT_TRUE(wd_lfrontend_registry_reg(g.r, &a.self));
        EXPECT_EQ(a.self.cancel_key, 0x5a5a5a5au);
        // Each new try draws the key that a already holds. The number of tries is bounded, so
        // registering fails with a log line and does not loop for ever.
        EXPECT_FALSE(wd_lfrontend_registry_reg(g.r, &b.self));
        EXPECT_TRUE(
            log.contains("wd_lfrontend_registry_reg: too many tries to register a frontend"));
        fixed.strong_random = [](void *, size_t) { return false; };
        wd_host_sink_set(fixed);
        EXPECT_FALSE(wd_lfrontend_registry_reg(g.r, &b.self));
        EXPECT_TRUE(log.contains("wd_lfrontend_registry_reg: wd_random() failed"));
        wd_host_sink_set(saved);
        // Removing a needs no random bytes, and the registration made with the fixed source is
        // still in place.
        EXPECT_TRUE(wd_lfrontend_registry_unreg(g.r, a.self.cancel_key));
    });
    wd_host_sink_set(saved);
}

TEST(LfrontendRegistryStress, ThreadsRegisterAndCancelTogether) {
    registry_guard g;
    constexpr int kThreads = 4, kEach = 300;
    std::vector<wd_thread *> threads;
    // Threads count their failures here, and the main thread checks the total after joining them.
    std::atomic<int> bad{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(wd_test_thread_start([&] {
            // Built at its full size, so no frontend moves while the registry holds pointers to
            // it.
            std::vector<fake_frontend> fs(kEach);
            for (auto &f : fs)
                if (!wd_lfrontend_registry_reg(g.r, &f.self))
                    ++bad;
            for (auto &f : fs) {
                wd_lfrontend_self *s = wd_lfrontend_registry_lookup_start(g.r, f.self.cancel_key);
                if (s != &f.self)
                    ++bad;
                wd_lfrontend_registry_lookup_end(s);
                // No other thread looks up these keys, so after unregistering only the frontend's
                // own reference may be left.
                if (!wd_lfrontend_registry_unreg(g.r, f.self.cancel_key) ||
                    f.refs.counter.load() != 1)
                    ++bad;
            }
        }));
    }
    // The lambdas use the registry and the counter by reference, so the threads have to be joined
    // before the checks below and before either goes out of scope. By then each of the 1200
    // registrations has been removed again.
    for (wd_thread *t : threads)
        EXPECT_EQ(wd_thread_join(t), 0);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(g.r->map->members, 0u);
}
