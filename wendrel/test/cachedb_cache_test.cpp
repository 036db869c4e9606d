// The value cache: key hash, access words, changes with their memory
// accounting, published clones, and eviction under a memory limit, also
// with readers on other threads touching a published version.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "cachedb/wd_rc_cache.hpp"
#include "cachedb/wd_rc_hash.hpp"
#include "cachedb/wd_ro_refcnt.hpp"
#include "coroutines/wd_coroutine.hpp"
#include "coroutines/wd_mpsc_queue.hpp"
#include "coroutines/wd_scheduler.hpp"
#include "coroutines/wd_thread.hpp"
#include "cachedb_test_items.hpp"
#include "wd_test_support.hpp"

namespace {

// Exercises a cache of rows keyed by table and key text: hashing, the frequency and tick packed
// into each value's access word, exact memory accounting, frozen published clones and eviction.
// The helpers wrap the raw calls, and looking a row up also touches it, so a check made through
// them can itself raise a frequency. Clones share values and the clock with the working cache,
// which is how use of a published version reaches the owner's eviction. Types must be registered
// before a cache or value is made. The last tests add reader threads and failing allocations.
void register_types() {
    wd_rc_register_types();
    wd_string_register_type();
}

// Keeps a key's text alive next to the key that points into it. The object must outlive each call
// that is given the key.
struct row_key {
    std::string text;
    wd_rc_key key;
    row_key(uint32_t table, std::string t) : text(std::move(t)) {
        // The key is built from the member text and not from the parameter, which has been moved
        // from by now. Its hash covers the same table and bytes that the key carries.
        key = {wd_rc_key_hash(table, text.data(), text.size()), table, text.data(), text.size()};
    }
    // A copy would hold a key that still points into the other object's text.
    row_key(const row_key &) = delete;
};

// Key text as JSON, for example {"id":7} for 7. Distinct numbers give distinct texts.
std::string pk(int i) { return "{\"id\":" + std::to_string(i) + "}"; }

// Uses EXPECT because ASSERT can't be used in a function that returns a value; if creation fails
// the result may be null.
wd_rc_cache *new_cache(uint64_t limit) {
    wd_rc_cache *cache = nullptr;
    EXPECT_EQ(wd_rc_cache_new(limit, &cache), WD_OBJECT_OK);
    return cache;
}

// The value for the key with no reference kept, or null; touches it.
wd_rc_value *find(wd_rc_cache *cache, uint32_t table, const std::string &text) {
    row_key k(table, text);
    wd_rc_value *value = nullptr;
    EXPECT_EQ(wd_rc_cache_find(cache, &k.key, &value), WD_OBJECT_OK);
    // Gives back the reference the look-up took. The returned pointer is then good just as long as
    // a cache still holds that value, so read it before replacing, deleting or evicting the row.
    wd_ro_release(value ? &value->hdr : nullptr);
    return value;
}

int set(wd_rc_cache *cache, uint32_t table, const std::string &text, const std::string &body) {
    row_key k(table, text);
    return wd_rc_cache_set(cache, &k.key, body.data(), body.size());
}

// The access word holds the frequency in its upper 16 bits and the tick of the last counted touch
// in the lower 16. A word of 8 << 16 | 5 gives 8.
uint16_t frequency(const wd_rc_value *v) {
    return static_cast<uint16_t>(wd_rc_value_load_access(v) >> 16);
}

// Moves the clock on by one so that the next touch counts. The counter sits in the bytes of a
// shared object and is changed atomically.
void advance_tick(wd_rc_cache *cache) {
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(cache->tick->bytes())).fetch_add(1);
}

}  // namespace

// For lengths 0 to 24, compares the hash with that of another table, of one zero byte more, and of
// each single byte changed in its lowest bit.
TEST(CacheDbCache, KeyHashDependsOnEveryByteTheLengthAndTheTable) {
    for (size_t n = 0; n <= 24; ++n) {
        std::string text(n, 'k');
        uint64_t base = wd_rc_key_hash(1, text.data(), n);
        EXPECT_NE(base, wd_rc_key_hash(2, text.data(), n)) << n;
        // The added byte is zero, so a hash that padded short keys with zeros and ignored the
        // length would be caught here.
        std::string longer = text + '\0';
        EXPECT_NE(base, wd_rc_key_hash(1, longer.data(), n + 1)) << n;
        for (size_t i = 0; i < n; ++i) {
            std::string flipped = text;
            flipped[i] ^= 1;
            EXPECT_NE(base, wd_rc_key_hash(1, flipped.data(), n))
                << "length " << n << " byte " << i;
        }
    }
}

// Frequency gains 8 per tick up to 32 for a row, 2 up to 8 for a cached
// "no such row"; a second touch at the same (or an older) tick changes
// nothing.
TEST(CacheDbCache, TouchRaisesFrequencyOncePerTickUpToItsCap) {
    struct touch_case {
        const char *body;
        // Expected frequency after each tick in turn. Four steps of 8 reach 32, four of 2 reach 8,
        // and the fifth entry shows that the cap holds.
        std::vector<uint16_t> after_each_tick;
    };
    const touch_case cases[] = {
        {"{\"v\":1}", {8, 16, 24, 32, 32}},
        {"", {2, 4, 6, 8, 8}},
    };
    wd_test_run([&] {
        register_types();
        for (const touch_case &c : cases) {
            SCOPED_TRACE(std::string("body '") + c.body + "'");
            row_key k(3, pk(1));
            wd_rc_value *v = nullptr;
            // The value is made without a cache, so the test holds the reference to it and
            // releases it at the end of the case.
            ASSERT_EQ(wd_rc_value_new(&k.key, c.body, strlen(c.body), &v), WD_OBJECT_OK);
            EXPECT_EQ(wd_rc_value_load_access(v), 0u);
            for (size_t t = 0; t < c.after_each_tick.size(); ++t) {
                // Starts at 1 because a new value's word is 0, tick included; a touch at tick 0
                // would not be newer and would count for nothing.
                uint16_t tick = static_cast<uint16_t>(t + 1);
                wd_rc_value_touch(v, tick);
                // The repeat at the same tick and the older one after it must change neither the
                // frequency nor the stored tick.
                wd_rc_value_touch(v, tick);
                wd_rc_value_touch(v, static_cast<uint16_t>(tick - 1));
                EXPECT_EQ(frequency(v), c.after_each_tick[t]) << "tick " << tick;
                EXPECT_EQ(wd_rc_value_load_access(v) & 0xffff, tick);
            }
            // Ticks wrap at 16 bits: 3 is newer than 65535.
            v->access = 8u << 16 | 65535u;
            // In 16 bits 3 - 65535 is 4, a short step forward. A plain comparison would take 3 for
            // older and leave the value untouched.
            wd_rc_value_touch(v, 3);
            EXPECT_EQ(wd_rc_value_load_access(v) & 0xffff, 3u);
            wd_ro_release(&v->hdr);
        }
    });
}

// Keeps its own sum of each stored value's rounded size through inserts, replacements and deletes,
// and compares it with the cache's total after each phase.
TEST(CacheDbCache, ChangesKeepTheMemoryAccountingExact) {
    wd_test_run([] {
        register_types();
        wd_rc_cache *cache = new_cache(1 << 20);
        uint64_t expected = 0;
        for (int i = 0; i < 200; ++i) {
            // Body sizes run from 0 to 199, so the sum covers many roundings and, at 0, the cached
            // "no such row".
            ASSERT_EQ(set(cache, 1, pk(i), std::string(static_cast<size_t>(i), 'x')), WD_OBJECT_OK);
            expected += wd_rc_value_rounded_memory(find(cache, 1, pk(i)));
        }
        EXPECT_EQ(wd_rc_cache_memory(cache), expected);
        for (int i = 0; i < 200; i += 2) {
            // Measured before the set, because the old value may be gone once it has been
            // replaced.
            uint64_t old = wd_rc_value_rounded_memory(find(cache, 1, pk(i)));
            ASSERT_EQ(set(cache, 1, pk(i), std::string(1000, 'y')), WD_OBJECT_OK);
            expected += wd_rc_value_rounded_memory(find(cache, 1, pk(i))) - old;
        }
        EXPECT_EQ(wd_rc_cache_memory(cache), expected);
        for (int i = 0; i < 200; i += 3) {
            // Read from the cache again, since rows divisible by 6 were replaced by 1000-byte
            // bodies in the phase before.
            uint64_t old = wd_rc_value_rounded_memory(find(cache, 1, pk(i)));
            row_key k(1, pk(i));
            bool existed = false;
            ASSERT_EQ(wd_rc_cache_del(cache, &k.key, &existed), WD_OBJECT_OK);
            EXPECT_TRUE(existed);
            // Deleting a row that is already gone succeeds; the flag alone tells the two cases
            // apart.
            ASSERT_EQ(wd_rc_cache_del(cache, &k.key, &existed), WD_OBJECT_OK);
            EXPECT_FALSE(existed);
            expected -= old;
        }
        EXPECT_EQ(wd_rc_cache_memory(cache), expected);
        // The multiples of 3 below 200 run from 0 to 198, which makes 67 deleted rows and leaves
        // 133.
        EXPECT_EQ(wd_rc_cache_count(cache), 200u - 67u);
        // The same key text under another table is another row.
        EXPECT_EQ(find(cache, 2, pk(1)), nullptr);
        // Row 4 is even, so it was replaced, and not a multiple of 3, so it was not deleted.
        wd_rc_body body = wd_rc_value_body(find(cache, 1, pk(4)));
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(body.data), body.length),
                  std::string(1000, 'y'));
        wd_ro_release(&cache->hdr);
    });
}

// A replaced row keeps its frequency; a cached "no such row" passes none on.
TEST(CacheDbCache, ReplacingKeepsTheFrequencyOnlyOfARealRow) {
    wd_test_run([] {
        register_types();
        wd_rc_cache *cache = new_cache(1 << 20);
        struct replace_case {
            const char *old_body;
            uint16_t before;  // after the set and two more ticks of use
            uint16_t after;
        };
        // A real row gets 8 from the set and 8 for each of two ticks, making 24; its replacement
        // goes on to 32. A "no such row" reaches 2 + 2 + 2 = 6, and the row that replaces it
        // starts at 8, not at 6 + 8 = 14.
        const replace_case cases[] = {{"{\"v\":1}", 24, 32}, {"", 6, 8}};
        int key = 0;
        for (const replace_case &c : cases) {
            SCOPED_TRACE(std::string("old body '") + c.old_body + "'");
            ASSERT_EQ(set(cache, 1, pk(++key), c.old_body), WD_OBJECT_OK);
            for (int t = 0; t < 2; ++t) {
                advance_tick(cache);
                find(cache, 1, pk(key));
            }
            EXPECT_EQ(frequency(find(cache, 1, pk(key))), c.before);
            // A fresh tick is needed here: the look-up above has already used up the current one,
            // and a touch in the same tick adds nothing.
            advance_tick(cache);
            ASSERT_EQ(set(cache, 1, pk(key), "{\"v\":2}"), WD_OBJECT_OK);
            EXPECT_EQ(frequency(find(cache, 1, pk(key))), c.after);
        }
        wd_ro_release(&cache->hdr);
    });
}

TEST(CacheDbCache, BadKeysAreRefusedAndChangeNothing) {
    wd_test_run([] {
        register_types();
        wd_rc_cache *cache = new_cache(1 << 30);
        ASSERT_EQ(set(cache, 1, pk(1), "{}"), WD_OBJECT_OK);
        const uint64_t memory = wd_rc_cache_memory(cache);
        struct bad_case {
            uint32_t table;
            size_t key_length;
            size_t body_length;  // above 2 bytes: never read, refused first
            int status;
        };
        // Key length 65535 is the longest accepted. A body of UINT32_MAX - 9 with 10 key bytes
        // comes to exactly 2^32, and SIZE_MAX - 9 with 10 would wrap a 64-bit sum to 0. The
        // accepted case comes last because it changes the count the others rely on.
        const bad_case cases[] = {
            {0, 4, 2, WD_OBJECT_ARGUMENT_ERROR},
            {1, 65536, 2, WD_OBJECT_ARGUMENT_ERROR},
            {1, 1 << 20, 2, WD_OBJECT_ARGUMENT_ERROR},
            {1, 10, UINT32_MAX - 9, WD_OBJECT_ARGUMENT_ERROR},
            {1, 10, SIZE_MAX, WD_OBJECT_ARGUMENT_ERROR},  // would wrap a sum
            {1, 10, SIZE_MAX - 9, WD_OBJECT_ARGUMENT_ERROR},
            {1, 65535, 2, WD_OBJECT_OK},
        };
        for (const bad_case &c : cases) {
            SCOPED_TRACE(std::to_string(c.key_length) + " " + std::to_string(c.body_length));
            std::string text(c.key_length, 'k');
            row_key k(c.table, text);
            // The pointer has just 2 bytes behind it whatever length is claimed, so the length
            // must be refused before the body is read.
            EXPECT_EQ(wd_rc_cache_set(cache, &k.key, "{}", c.body_length), c.status);
            EXPECT_EQ(wd_rc_cache_count(cache), c.status == WD_OBJECT_OK ? 2u : 1u);
            if (c.status != WD_OBJECT_OK) {
                EXPECT_EQ(wd_rc_cache_memory(cache), memory);
            }
        }
        wd_ro_release(&cache->hdr);
    });
}

// A published clone is frozen, keeps its rows while the working cache
// changes and evicts, and shares the working cache's clock.
TEST(CacheDbCache, APublishedCloneIsFrozenAndKeepsItsRows) {
    wd_test_run([] {
        register_types();
        wd_rc_cache *cache = new_cache(1 << 20);
        for (int i = 0; i < 100; ++i)
            ASSERT_EQ(set(cache, 1, pk(i), std::string(100, 'v')), WD_OBJECT_OK);
        wd_rc_cache *published = nullptr;
        ASSERT_EQ(wd_rc_cache_clone(cache, &published), WD_OBJECT_OK);
        // From here on the clone refuses changes. Its contents and memory total are those of the
        // working cache at the time of cloning.
        wd_rc_cache_mark_shared(published);
        EXPECT_EQ(wd_rc_cache_memory(published), wd_rc_cache_memory(cache));
        EXPECT_EQ(set(published, 1, pk(1000), "{}"), WD_OBJECT_NOT_SUPPORTED);
        row_key gone(1, pk(5));
        EXPECT_EQ(wd_rc_cache_del(published, &gone.key, nullptr), WD_OBJECT_NOT_SUPPORTED);
        EXPECT_EQ(wd_rc_cache_evict(published), WD_OBJECT_OK) << "nothing to evict under the limit";
        // Lowers the limit by hand so that eviction has to remove something. The frozen clone
        // refuses that, and the refusal must come back as the status of the whole pass.
        published->limit = 0;
        EXPECT_EQ(wd_rc_cache_evict(published), WD_OBJECT_NOT_SUPPORTED) << "the scan's error";
        EXPECT_EQ(wd_rc_cache_count(published), 100u);
        published->limit = cache->limit;
        ASSERT_EQ(wd_rc_cache_del(cache, &gone.key, nullptr), WD_OBJECT_OK);
        ASSERT_EQ(set(cache, 1, pk(6), "{\"new\":1}"), WD_OBJECT_OK);
        // With a limit of 0 the working cache has to drop every row, including those the clone
        // still uses.
        cache->limit = 0;
        ASSERT_EQ(wd_rc_cache_evict(cache), WD_OBJECT_OK);
        EXPECT_EQ(wd_rc_cache_count(cache), 0u);
        EXPECT_EQ(wd_rc_cache_memory(cache), 0u);
        EXPECT_EQ(wd_rc_cache_count(published), 100u);
        // Rows 5 and 6 are among these: one was deleted and one replaced in the working cache, and
        // the clone still shows both with their old 100 bytes.
        for (int i = 0; i < 100; ++i) {
            wd_rc_value *v = find(published, 1, pk(i));
            ASSERT_NE(v, nullptr) << i;
            EXPECT_EQ(wd_rc_value_body(v).length, 100u);
        }
        EXPECT_EQ(wd_rc_cache_tick(published), wd_rc_cache_tick(cache));
        // Advances the clock through the working cache. Both must report the new tick, which a
        // copied clock would fail.
        advance_tick(cache);
        EXPECT_EQ(wd_rc_cache_tick(published), wd_rc_cache_tick(cache));
        // The working cache goes first, so the clone must hold its own references to what the two
        // shared.
        wd_ro_release(&cache->hdr);
        wd_ro_release(&published->hdr);
    });
}

// Under the limit a pass still ages a few values: it stops after its third
// visit, or at once after a visit that evicted (a value at frequency 0 goes
// whatever the memory), and the cursor moves past what it visited.
TEST(CacheDbCache, BelowTheLimitAPassStopsAfterThreeVisitsOrAnEviction) {
    wd_test_run([] {
        register_types();
        wd_rc_cache *cache = new_cache(1 << 30);
        std::vector<uint64_t> hashes;
        for (int i = 0; i < 100; ++i) {
            ASSERT_EQ(set(cache, 1, pk(i), "{}"), WD_OBJECT_OK);
            row_key k(1, pk(i));
            hashes.push_back(k.key.hash);
        }
        // A pass visits values in hash order starting from the cursor, so the sorted hashes say
        // which ones come next.
        std::sort(hashes.begin(), hashes.end());
        ASSERT_EQ(wd_rc_cache_evict(cache), WD_OBJECT_OK);
        EXPECT_EQ(wd_rc_cache_count(cache), 100u);
        // The new cache's pass began at the lowest hash and made three visits, so the cursor
        // stands just above the third. None was evicted, as the sets had given each value some
        // frequency.
        EXPECT_EQ(cache->cursor, hashes[2] + 1);
        // The next value in hash order is at frequency 0.
        wd_rc_value *cold = nullptr;
        for (int i = 0; i < 100 && cold == nullptr; ++i) {
            wd_rc_value *v = find(cache, 1, pk(i));
            row_key k(1, pk(i));
            if (k.key.hash == hashes[3])
                cold = v;
        }
        ASSERT_NE(cold, nullptr);
        uint32_t w = wd_rc_value_load_access(cold);
        // Clears the frequency in the upper half and keeps the tick in the lower half, which makes
        // this value the next one to go.
        ASSERT_TRUE(wd_rc_value_cas_access(cold, &w, w & 0xffff));
        ASSERT_EQ(wd_rc_cache_evict(cache), WD_OBJECT_OK);
        EXPECT_EQ(wd_rc_cache_count(cache), 99u);
        // The pass stopped after this single visit because it evicted; without that the cursor
        // would have moved two values further.
        EXPECT_EQ(cache->cursor, hashes[3] + 1);
        wd_ro_release(&cache->hdr);
    });
}

// Values all touched at the current tick are passed over, but not for
// ever: once the pass has seen as many values as the cache holds it evicts.
TEST(CacheDbCache, EvictionGetsUnderTheLimitEvenWhenEverythingWasJustTouched) {
    wd_test_run([] {
        register_types();
        wd_rc_cache *cache = new_cache(1 << 30);
        for (int i = 0; i < 300; ++i)
            ASSERT_EQ(set(cache, 1, pk(i), std::string(200, 'v')), WD_OBJECT_OK);
        // The look-ups here touch every row and also confirm that each one carries the current
        // tick, so no value looks older than another.
        for (int i = 0; i < 300; ++i)
            EXPECT_EQ(wd_rc_value_load_access(find(cache, 1, pk(i))) & 0xffff,
                      wd_rc_cache_tick(cache));
        // A third of the present total means most rows have to go. The checks below also rule out
        // a pass that empties the cache.
        cache->limit = wd_rc_cache_memory(cache) / 3;
        ASSERT_EQ(wd_rc_cache_evict(cache), WD_OBJECT_OK);
        EXPECT_LE(wd_rc_cache_memory(cache), cache->limit);
        EXPECT_GT(wd_rc_cache_count(cache), 0u);
        EXPECT_LT(wd_rc_cache_count(cache), 300u);
        wd_ro_release(&cache->hdr);
    });
}

// Rounds of new rows and look-ups of a small hot set on the published
// version: after every eviction memory is under the limit, and the rows
// used in every round are still there at the end.
TEST(CacheDbCache, EvictionKeepsMemoryUnderTheLimitAndTheRowsInUse) {
    wd_test_run([] {
        register_types();
        constexpr uint64_t k_limit = 64 * 1024;
        // Rows 0 to 19 are looked up in every round. The rows added beside them are new each time,
        // 40 a round, and are not looked up again.
        constexpr int k_hot = 20;
        wd_rc_cache *cache = new_cache(k_limit);
        for (int i = 0; i < k_hot; ++i)
            ASSERT_EQ(set(cache, 7, pk(i), std::string(200, 'h')), WD_OBJECT_OK);
        constexpr int k_warm_up = 10;  // rounds before the clock has told hot from cold
        int next = k_hot;
        for (int round = 0; round < 300; ++round) {
            for (int i = 0; i < 40; ++i, ++next)
                ASSERT_EQ(set(cache, 7, pk(next), std::string(200, 'c')), WD_OBJECT_OK);
            wd_rc_cache *published = nullptr;
            ASSERT_EQ(wd_rc_cache_clone(cache, &published), WD_OBJECT_OK);
            wd_rc_cache_mark_shared(published);
            // A miss is read again, as a client's miss would be.
            for (int i = 0; i < k_hot; ++i) {
                // The look-up goes to the published clone, yet it touches values shared with the
                // working cache. That is how the eviction below knows that these rows are in use.
                if (find(published, 7, pk(i)) != nullptr)
                    continue;
                EXPECT_LT(round, k_warm_up) << "hot row " << i << " evicted in round " << round;
                // The clone is frozen, so the row is put back into the working cache and shows up
                // in the next round's clone.
                ASSERT_EQ(set(cache, 7, pk(i), std::string(200, 'h')), WD_OBJECT_OK);
            }
            ASSERT_EQ(wd_rc_cache_evict(cache), WD_OBJECT_OK);
            ASSERT_LE(wd_rc_cache_memory(cache), k_limit) << "round " << round;
            wd_ro_release(&published->hdr);
        }
        // This test does not call advance_tick, so the clock has moved through the cache's own
        // work.
        EXPECT_GT(wd_rc_cache_tick(cache), 10u) << "the clock advanced";
        EXPECT_GT(wd_rc_cache_memory(cache), k_limit / 2) << "eviction took only what it had to";
        for (int i = 0; i < k_hot; ++i)
            EXPECT_NE(find(cache, 7, pk(i)), nullptr) << "hot row " << i << " was evicted";
        wd_ro_release(&cache->hdr);
    });
}

namespace {

constexpr int k_readers = 3;
constexpr int k_rows = 400;

struct reader_ctx {
    wd_mpsc_queue inbox;         // published caches (value 1) or stop (0)
    // Belongs to the owner and is shared by all readers, unlike the inbox above, which each reader
    // has for itself.
    wd_mpsc_queue *owner_inbox;  // snapshots (1) and "done" (0)
    wd_coroutine *snapshotter;
};

// Takes published versions until told to stop, looks up 200 random rows in each and reads the
// bodies after letting the version go. It owns one reference to each version it receives.
void reader_main(reader_ctx *ctx, unsigned seed) {
    ctx->snapshotter = wd_test_spawn(test_snapshotter_main, ctx->owner_inbox);
    // A fixed seed for each reader gives different but repeatable sequences.
    std::mt19937 rng(seed);
    for (;;) {
        wd_mpsc_item item;
        ASSERT_EQ(wd_mpsc_queue_pop(&ctx->inbox, &item), WD_MPSC_OK);
        if (item.value == 0)
            break;
        auto *published = static_cast<wd_rc_cache *>(item.data);
        // Each hit adds an entry with its own reference, so a row drawn twice is held twice and
        // released twice.
        std::vector<wd_rc_value *> held;
        for (int i = 0; i < 200; ++i) {
            row_key k(9, pk(static_cast<int>(rng() % k_rows)));
            wd_rc_value *v = nullptr;
            ASSERT_EQ(wd_rc_cache_find(published, &k.key, &v), WD_OBJECT_OK);
            if (v != nullptr) {
                EXPECT_EQ(v->table_id, 9u);
                held.push_back(v);
            }
        }
        // Values outlive the version they were found in.
        wd_ro_release(&published->hdr);
        for (wd_rc_value *v : held) {
            wd_rc_body body = wd_rc_value_body(v);
            // The length is tested first because an empty body has no first byte. The owner stores
            // either nothing or a run of 'r', so another byte here would mean a damaged value.
            EXPECT_TRUE(body.length == 0 || body.data[0] == 'r');
            wd_ro_release(&v->hdr);
        }
    }
    // Ends the coroutine started at the top once no more versions will come.
    wd_coroutine_cancel(ctx->snapshotter);
}

}  // namespace

// The owner changes, publishes and evicts while readers on other threads
// look rows up in published versions (touching them, and counting through
// their delta tables).  Once every snapshot is applied the working rows are
// referred to by the working tree alone; ASan sees no leak, TSan no race.
TEST(CacheDbCache, ReadersOnOtherThreadsWhileTheOwnerPublishesAndEvicts) {
    wd_test_run([] {
        register_types();
        wd_mpsc_queue owner_inbox;
        ASSERT_EQ(wd_mpsc_queue_init(&owner_inbox), WD_MPSC_OK);
        // Static, so that the thread bodies can reach it while capturing the index alone. The
        // index is captured by value because the loop goes on changing it.
        static reader_ctx readers[k_readers];
        std::vector<wd_thread *> threads;
        for (int r = 0; r < k_readers; ++r) {
            // The inbox has to be ready before the thread starts, as the reader pops from it
            // straight away.
            ASSERT_EQ(wd_mpsc_queue_init(&readers[r].inbox), WD_MPSC_OK);
            readers[r].owner_inbox = &owner_inbox;
            threads.push_back(
                wd_test_thread_start([r] { reader_main(&readers[r], r + 1u); }, "reader"));
            ASSERT_NE(threads.back(), nullptr);
        }
        wd_rc_cache *cache = new_cache(32 * 1024);
        std::mt19937 rng(42);
        int done = 0;
        for (int round = 0; round < 150; ++round) {
            for (int i = 0; i < 30; ++i) {
                int row = static_cast<int>(rng() % k_rows);
                // About one change in five is a delete, which may well hit a row that isn't there;
                // with a null flag nobody asks. Of the sets, about one in four stores an empty
                // body.
                if (rng() % 5 == 0) {
                    row_key k(9, pk(row));
                    ASSERT_EQ(wd_rc_cache_del(cache, &k.key, nullptr), WD_OBJECT_OK);
                } else {
                    ASSERT_EQ(set(cache, 9, pk(row), rng() % 4 ? std::string(100, 'r') : ""),
                              WD_OBJECT_OK);
                }
            }
            wd_rc_cache *published = nullptr;
            ASSERT_EQ(wd_rc_cache_clone(cache, &published), WD_OBJECT_OK);
            wd_rc_cache_mark_shared(published);
            for (int r = 0; r < k_readers; ++r) {
                // One reference for each reader, taken before the push, because the reader may
                // release it as soon as the version is in its inbox.
                wd_ro_addref(&published->hdr);
                ASSERT_EQ(wd_mpsc_queue_push(&readers[r].inbox, 1, published), WD_MPSC_OK);
            }
            // Drops the owner's own reference; from here on the readers alone keep this version
            // alive.
            wd_ro_release(&published->hdr);
            ASSERT_EQ(wd_rc_cache_evict(cache), WD_OBJECT_OK);
            ASSERT_LE(wd_rc_cache_memory(cache), cache->limit);
            test_apply_snapshots(&owner_inbox, false, &done, k_readers);
            wd_coroutine_yield();
        }
        for (int r = 0; r < k_readers; ++r)
            ASSERT_EQ(wd_mpsc_queue_push(&readers[r].inbox, 0, nullptr), WD_MPSC_OK);
        // Runs after the stop messages and before the joins. All readers must have reported done
        // by then, which the next line checks.
        test_apply_snapshots(&owner_inbox, true, &done, k_readers);
        ASSERT_EQ(done, k_readers);
        for (wd_thread *t : threads)
            ASSERT_EQ(wd_thread_join(t), 0);
        EXPECT_GT(wd_rc_cache_count(cache), 0u);
        // Each clone holds the shared clock, so a count of 1 means that the working cache is the
        // last one left.
        EXPECT_EQ(wd_ro_refcnt_of(&cache->tick->hdr), 1u) << "published versions still alive";
        for (int row = 0; row < k_rows; ++row) {
            row_key k(9, pk(row));
            wd_rc_value *v = nullptr;
            ASSERT_EQ(wd_rc_cache_find(cache, &k.key, &v), WD_OBJECT_OK);
            if (v != nullptr) {
                // One reference from the working tree and one from the look-up just made. A higher
                // count would mean that a reader's release was lost.
                EXPECT_EQ(wd_ro_refcnt_of(&v->hdr), 2u) << "row " << row;
            }
            wd_ro_release(v ? &v->hdr : nullptr);
        }
        wd_ro_release(&cache->hdr);
        // The threads have been joined, so nobody can still be using these queues when they are
        // closed and torn down.
        for (int r = 0; r < k_readers; ++r) {
            wd_mpsc_queue_close(&readers[r].inbox);
            wd_mpsc_queue_deinit(&readers[r].inbox);
        }
        wd_mpsc_queue_close(&owner_inbox);
        wd_mpsc_queue_deinit(&owner_inbox);
    });
}

// Every allocation a set or delete makes may fail: the status says so and
// the cache (rows, memory) is as it was.
TEST(CacheDbCache, OutOfMemoryAtAnyStepLeavesTheCacheAsItWas) {
    wd_test_run([] {
        register_types();
        // Set up before the cache so that everything allocated from here on goes through the
        // failing allocator.
        failing_allocator_scope failing;
        wd_rc_cache *cache = new_cache(1 << 20);
        for (int i = 0; i < 100; ++i)
            ASSERT_EQ(set(cache, 1, pk(i), std::string(50, 'v')), WD_OBJECT_OK);
        wd_rc_cache *published = nullptr;
        // The clone shares its rows with the working cache, so the changes below also have to
        // leave a published version alone.
        ASSERT_EQ(wd_rc_cache_clone(cache, &published), WD_OBJECT_OK);
        wd_rc_cache_mark_shared(published);
        using change = int (*)(wd_rc_cache *, int);
        // A replacement, an insert and a delete. Over the ten rounds they use keys 0 to 9, 1000 to
        // 1009 and 50 to 59, so no change finds its work already done.
        const change changes[] = {
            [](wd_rc_cache *c, int i) { return set(c, 1, pk(i), "{\"replaced\":1}"); },
            [](wd_rc_cache *c, int i) { return set(c, 1, pk(1000 + i), "{\"new\":1}"); },
            [](wd_rc_cache *c, int i) {
                row_key k(1, pk(i + 50));
                return wd_rc_cache_del(c, &k.key, nullptr);
            },
        };
        for (int i = 0; i < 10; ++i) {
            for (change run : changes) {
                // Repeats one change with the failure moved one allocation further each time. The
                // loop ends when the change gets through, which means that every allocation before
                // that has failed once.
                for (long n = 0;; ++n) {
                    // Taken while failures are off. The shape is compared as text, so even a tree
                    // with the same rows but a different layout would count as changed.
                    const std::string before = test_shape(cache->table->root);
                    const uint64_t memory = wd_rc_cache_memory(cache);
                    g_fail_countdown = n;
                    int status = run(cache, i);
                    // Turned off again at once, so that the checks and the next round's
                    // preparations can allocate.
                    g_fail_countdown = -1;
                    if (status == WD_OBJECT_OK)
                        break;
                    ASSERT_EQ(status, WD_OBJECT_NO_MEMORY);
                    ASSERT_EQ(test_shape(cache->table->root), before) << "allocation " << n;
                    ASSERT_EQ(wd_rc_cache_memory(cache), memory);
                }
            }
        }
        EXPECT_EQ(wd_rc_cache_count(published), 100u);
        wd_ro_release(&published->hdr);
        wd_ro_release(&cache->hdr);
    });
}
