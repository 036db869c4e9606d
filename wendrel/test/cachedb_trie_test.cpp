// The store's persistent hash trie: against std::unordered_map over many
// random seeds with clones taken on the way (each must still show what it
// showed when it was taken), the shape rules, failures that must leave the
// table as it was, and the scan from a cursor.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <unordered_map>
#include <vector>

#include "cachedb_test_items.hpp"
#include "memory/wd_allocator.hpp"
#include "wd_test_support.hpp"

namespace {

// The steps are an addition, xor-shifts and multiplications by odd numbers, all reversible in 64
// bits. Different keys therefore never share a hash, and equal hashes arise only where a test asks
// for them.
uint64_t splitmix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Walks a subtree checking the shape rules; appends the entries' hashes in
// walk order and returns the number of entries.
uint64_t check_shape(wd_ro_hdr *slot, unsigned depth, std::vector<unsigned> &path,
                     std::vector<uint64_t> &hashes) {
    if (slot == nullptr)
        return 0;
    // The path holds the chunk chosen at each trie level above, so an entry's hash must give the
    // same chunk at every one of these depths. Otherwise a lookup would go down another branch and
    // miss the entry.
    auto check_path = [&](uint64_t hash) {
        for (unsigned d = 0; d < path.size(); ++d)
            EXPECT_EQ(wd_rh_chunk(hash, d), path[d])
                << "entry under the wrong chunk at depth " << d;
    };
    if (wd_rh_is_hamt(slot)) {
        wd_rh_hamt_node *node = wd_rh_as_hamt(slot);
        EXPECT_LE(depth, WD_RH_MAX_TRIE_DEPTH);
        unsigned present = wd_rh_hamt_cnt(node->rh_mask);
        EXPECT_GE(present, 1u);
        EXPECT_LE(present, node->rh_cap);
        EXPECT_LE(node->rh_cap, WD_RH_HAMT_MAX_CAP);
        uint64_t total = 0;
        unsigned i = 0;
        // Children are stored without gaps in the order of the mask bits. With mask 0b10100,
        // children()[0] belongs to chunk 2 and children()[1] to chunk 4, so the index moves only
        // on set bits.
        for (unsigned b = 0; b < 32; ++b) {
            if (!(node->rh_mask & (1u << b)))
                continue;
            path.push_back(b);
            total += check_shape(node->children()[i++], depth + 1, path, hashes);
            path.pop_back();
        }
        // The stored count covers all entries below the node and not its direct children.
        EXPECT_EQ(total, node->rh_deepcnt);
        // A node with one child is allowed as long as two or more entries lie below it, as on the
        // long paths of hashes with a common prefix.
        EXPECT_GE(total, 2u) << "a trie node over one entry must have collapsed";
        return total;
    }
    if (wd_rh_is_arr(slot)) {
        wd_rh_arr_node *node = wd_rh_as_arr(slot);
        // A single entry stands directly in the slot, so an array starts at two.
        EXPECT_GE(node->rh_cnt, 2u);
        EXPECT_LE(node->rh_cnt, node->cap());
        // Up to the deepest trie level an array may hold only ARR_CONV_CAP entries before it is
        // split by the next chunk. Below that level there is nothing left to split by, so the
        // array may grow.
        EXPECT_TRUE(depth > WD_RH_MAX_TRIE_DEPTH || node->rh_cnt <= ARR_CONV_CAP)
            << "an array node above depth 9 with more than four entries";
        for (unsigned i = 0; i < node->rh_cnt; ++i) {
            wd_ro_hdr *e = node->entries()[i];
            EXPECT_FALSE(wd_rh_is_hamt(e) || wd_rh_is_arr(e));
            uint64_t h = reinterpret_cast<test_item *>(e)->hash;
            check_path(h);
            if (i > 0) {
                uint64_t prev = reinterpret_cast<test_item *>(node->entries()[i - 1])->hash;
                // Entries are ordered by hash, and equal hashes stand side by side, so comparing
                // neighbours finds every case in which the flag is required. The flag without
                // equal hashes is not reported here.
                EXPECT_LE(prev, h);
                EXPECT_TRUE(prev != h || node->eqhash()) << "equal hashes without the flag";
            }
            hashes.push_back(h);
        }
        return node->rh_cnt;
    }
    check_path(reinterpret_cast<test_item *>(slot)->hash);
    hashes.push_back(reinterpret_cast<test_item *>(slot)->hash);
    return 1;
}

void check_table(wd_rh_hashtbl *table) {
    std::vector<unsigned> path;
    std::vector<uint64_t> hashes;
    uint64_t n = check_shape(table->root, 0, path, hashes);
    EXPECT_EQ(n, wd_rh_hashtbl_count(table));
    // Chunks are taken from the top bits down, so visiting children in mask order must give
    // ascending hashes. The scan cursor relies on this order.
    EXPECT_TRUE(std::is_sorted(hashes.begin(), hashes.end())) << "walk order is not hash order";
}

using model = std::unordered_map<uint64_t, test_item *>;

// The table holds exactly the model's items (by identity).
void expect_matches(wd_rh_hashtbl *table, const model &m, uint64_t keys,
                    uint64_t (*hash_of)(uint64_t)) {
    EXPECT_EQ(wd_rh_hashtbl_count(table), m.size());
    // Goes through the whole key range and not just the map, so that removed keys and keys never
    // inserted are looked up as well and must give null.
    for (uint64_t k = 0; k < keys; ++k) {
        auto it = m.find(k);
        test_item *found = test_find(table, k, hash_of(k));
        EXPECT_EQ(found, it == m.end() ? nullptr : it->second) << "key " << k;
    }
    check_table(table);
}

struct hash_mode {
    const char *name;
    uint64_t (*hash_of)(uint64_t key);
};

// Spread hashes; hashes that share their top 45 bits in small groups (deep
// paths and the depth-9 arrays); and many keys per hash (equal-hash runs).
const hash_mode k_modes[] = {
    {"spread", [](uint64_t k) { return splitmix(k); }},
    {"deep",
     [](uint64_t k) -> uint64_t {
         // Keeps the two highest and the ten lowest bits. Keys fall into four groups that differ
         // only in their last ten bits, and each group becomes a long path ending in one array.
         uint64_t s = splitmix(k);
         return (s & 0xc000000000000000ULL) | (s & 0x3ff);
     }},
    {"equal", [](uint64_t k) { return splitmix(k % 23); }},
};

class CacheDbTrieRandom : public ::testing::TestWithParam<hash_mode> {};

// Inserts, replacements and removals in random order against a map; clones
// taken at random points must still hold what they held then, whether the
// changes go on in the clone or in the table it was taken from.
TEST_P(CacheDbTrieRandom, MatchesAMapAndClonesStayUnchanged) {
    constexpr unsigned k_seeds = 200;
    constexpr unsigned k_steps = 2000;
    constexpr uint64_t k_keys = 300;
    const hash_mode mode = GetParam();
    wd_test_run([&] {
        test_register_types();
        for (unsigned seed = 1; seed <= k_seeds; ++seed) {
            SCOPED_TRACE(std::string("hash mode ") + mode.name + ", seed " + std::to_string(seed));
            // The generator depends only on the seed, so the seed shown in the trace is enough to
            // repeat a failing run.
            std::mt19937_64 rng(seed);
            wd_rh_hashtbl *table = test_table_new();
            model m;
            std::vector<std::pair<wd_rh_hashtbl *, model>> clones;
            for (unsigned step = 0; step < k_steps; ++step) {
                uint64_t k = rng() % k_keys;
                uint64_t h = mode.hash_of(k);
                // Out of 100 draws about 50 insert or replace, 35 remove, 12 look up and 3 clone.
                // Insertions outnumber removals, which keeps the table well filled.
                unsigned op = static_cast<unsigned>(rng() % 100);
                auto it = m.find(k);
                if (op < 50) {
                    test_item *item = test_item_new(k, h);
                    int status = it == m.end()
                                     ? wd_rh_hashtbl_insert(table, &item->hdr)
                                     : wd_rh_hashtbl_replace(table, &it->second->hdr, &item->hdr);
                    ASSERT_EQ(status, WD_OBJECT_OK);
                    m[k] = item;
                    // From here on the table's reference keeps the item alive, and the map holds a
                    // bare pointer. A replaced item lives on only if a clone still refers to it.
                    wd_ro_release(&item->hdr);
                } else if (op < 85) {
                    if (it != m.end()) {
                        ASSERT_EQ(wd_rh_hashtbl_remove(table, &it->second->hdr), WD_OBJECT_OK);
                        m.erase(it);
                    } else {
                        // Same key and same hash as could be stored, but a different object:
                        // removal goes by identity and must refuse it.
                        test_item *stranger = test_item_new(k, h);
                        ASSERT_EQ(wd_rh_hashtbl_remove(table, &stranger->hdr),
                                  WD_OBJECT_ARGUMENT_ERROR);
                        wd_ro_release(&stranger->hdr);
                    }
                } else if (op < 97) {
                    EXPECT_EQ(test_find(table, k, h), it == m.end() ? nullptr : it->second);
                } else if (clones.size() < 8) {
                    // At most eight clones are kept per seed; once they exist, these draws do
                    // nothing.
                    wd_rh_hashtbl *clone = wd_rh_hashtbl_clone(table);
                    ASSERT_NE(clone, nullptr);
                    EXPECT_EQ(wd_rh_hashtbl_count(clone), m.size());
                    // Either side may go on changing: the other keeps what it holds now.
                    if (rng() % 2 != 0)
                        std::swap(table, clone);
                    // Right after cloning both sides hold the same items, so the copied map fits
                    // whichever of them was set aside. Its pointers stay valid because that table
                    // holds its own references.
                    clones.emplace_back(clone, m);
                }
                // The full walk is costly, so it runs on 8 of the 2000 steps.
                if (step % 250 == 0)
                    check_table(table);
            }
            expect_matches(table, m, k_keys, mode.hash_of);
            for (auto &[clone, then] : clones) {
                // Checked only after all changes are done. As each clone is released right after
                // its check, the later ones also show that releasing one does not harm nodes it
                // shared.
                expect_matches(clone, then, k_keys, mode.hash_of);
                wd_ro_release(&clone->hdr);
            }
            wd_ro_release(&table->hdr);
            // Every table is gone by now. A count above zero means a lost reference, one below
            // zero an item destroyed twice.
            ASSERT_EQ(g_test_items_live.load(), 0) << "items leaked or freed twice";
        }
    });
}

INSTANTIATE_TEST_SUITE_P(CacheDbHashModes, CacheDbTrieRandom, ::testing::ValuesIn(k_modes),
                         [](const auto &info) { return std::string(info.param.name); });

constexpr uint64_t k_top5 = 0xf800000000000000ULL;

TEST(CacheDbTrie, FifthEntryConvertsTheArrayAndItsChildAgain) {
    wd_test_run([] {
        test_register_types();
        wd_rh_hashtbl *table = test_table_new();
        // Same top 5 bits; the second chunk differs.
        const uint64_t base = 0x2ULL << 59;
        for (uint64_t i = 0; i < 4; ++i)
            test_insert(table, i, base | (i << 54));
        ASSERT_TRUE(wd_rh_is_arr(table->root));
        EXPECT_EQ(wd_rh_as_arr(table->root)->rh_cnt, 4u);
        // A fifth entry is too many for an array. The split by the first chunk puts all five under
        // one child, which again has too many and must be split at once by the second chunk.
        test_insert(table, 4, base | (4ULL << 54));
        ASSERT_TRUE(wd_rh_is_hamt(table->root));
        wd_rh_hamt_node *root = wd_rh_as_hamt(table->root);
        EXPECT_EQ(root->rh_mask, 1u << 2);
        EXPECT_EQ(root->rh_deepcnt, 5u);
        ASSERT_TRUE(wd_rh_is_hamt(root->children()[0]));
        wd_rh_hamt_node *child = wd_rh_as_hamt(root->children()[0]);
        // Chunks 0 to 4 are in use, hence the five lowest bits.
        EXPECT_EQ(child->rh_mask, 0x1fu) << "the child splits on the second chunk";
        EXPECT_EQ(child->rh_deepcnt, 5u);
        check_table(table);
        wd_ro_release(&table->hdr);
        EXPECT_EQ(g_test_items_live.load(), 0);
    });
}

TEST(CacheDbTrie, HashesSharingTheirTop45BitsGrowOneArrayAtDepth9) {
    wd_test_run([] {
        test_register_types();
        wd_rh_hashtbl *table = test_table_new();
        // Clearing the low 19 bits leaves 45 shared ones, which are nine chunks of five bits.
        const uint64_t prefix = 0x5555555555555555ULL & ~0x7ffffULL;
        // 7919 leaves 39 when divided by 40, so the suffixes run 0, 39, 38 and so on down to 1.
        // All 40 differ, and nearly every insertion has to go in front of earlier entries.
        for (uint64_t i = 0; i < 40; ++i)
            test_insert(table, i, prefix | (i * 7919 % 40));
        wd_ro_hdr *slot = table->root;
        // Each level must be a trie node with a single child; the array may begin only beneath the
        // last level.
        for (unsigned depth = 0; depth <= WD_RH_MAX_TRIE_DEPTH; ++depth) {
            ASSERT_TRUE(wd_rh_is_hamt(slot)) << "depth " << depth;
            ASSERT_EQ(wd_rh_hamt_cnt(wd_rh_as_hamt(slot)->rh_mask), 1u);
            slot = wd_rh_as_hamt(slot)->children()[0];
        }
        ASSERT_TRUE(wd_rh_is_arr(slot));
        // Far more than four entries stay in one array here, because no deeper trie level exists.
        EXPECT_EQ(wd_rh_as_arr(slot)->rh_cnt, 40u);
        for (uint64_t i = 0; i < 40; ++i)
            EXPECT_NE(test_find(table, i, prefix | (i * 7919 % 40)), nullptr) << i;
        check_table(table);
        wd_ro_release(&table->hdr);
        EXPECT_EQ(g_test_items_live.load(), 0);
    });
}

TEST(CacheDbTrie, EqualHashesOfDifferentKeysAreAllFoundAlsoAfterACopy) {
    wd_test_run([] {
        test_register_types();
        // The lowest hash, the top bit alone and the highest hash are the ends at which shifts and
        // comparisons are most likely to go wrong.
        for (uint64_t hash : {0x0ULL, 0x8000000000000000ULL, ~0ULL}) {
            SCOPED_TRACE(hash);
            wd_rh_hashtbl *table = test_table_new();
            test_item *a = test_insert(table, 1, hash);
            test_item *b = test_insert(table, 2, hash);
            // Flipping the last bit puts this entry after the equal pair for the first two hashes
            // and before it for the highest one.
            test_item *c = test_insert(table, 3, hash ^ 1);
            EXPECT_EQ(test_find(table, 1, hash), a);
            EXPECT_EQ(test_find(table, 2, hash), b);
            // The hash is present but the key is not: the search has to compare keys along the
            // whole run and still answer null without an error.
            EXPECT_EQ(test_find(table, 9, hash), nullptr);
            // The clone shares the array node, so the next change copies it.
            wd_rh_hashtbl *clone = wd_rh_hashtbl_clone(table);
            test_insert(table, 4, hash);
            EXPECT_EQ(test_find(table, 1, hash), a);
            EXPECT_EQ(test_find(table, 2, hash), b);
            EXPECT_EQ(test_find(table, 3, hash ^ 1), c);
            EXPECT_NE(test_find(table, 4, hash), nullptr);
            // The clone must keep the array of three entries while the table has moved on to a
            // copy with four.
            EXPECT_EQ(test_find(clone, 4, hash), nullptr);
            EXPECT_EQ(test_find(clone, 2, hash), b);
            check_table(table);
            wd_ro_release(&clone->hdr);
            wd_ro_release(&table->hdr);
        }
        EXPECT_EQ(g_test_items_live.load(), 0);
    });
}

TEST(CacheDbTrie, RemovingDownToOneLeavesTheLoneEntryThenNothing) {
    wd_test_run([] {
        test_register_types();
        wd_rh_hashtbl *table = test_table_new();
        std::vector<test_item *> items;
        for (uint64_t i = 0; i < 50; ++i)
            items.push_back(test_insert(table, i, splitmix(i)));
        // Leaves the last item in place and checks the shape after each removal, so that every
        // collapse of a node on the way is seen.
        for (size_t i = 0; i + 1 < items.size(); ++i) {
            ASSERT_EQ(wd_rh_hashtbl_remove(table, &items[i]->hdr), WD_OBJECT_OK);
            check_table(table);
        }
        // The root slot holds the entry itself, with no node around it.
        EXPECT_EQ(table->root, &items.back()->hdr);
        EXPECT_EQ(wd_rh_hashtbl_count(table), 1u);
        ASSERT_EQ(wd_rh_hashtbl_remove(table, &items.back()->hdr), WD_OBJECT_OK);
        EXPECT_EQ(table->root, nullptr);
        EXPECT_EQ(wd_rh_hashtbl_count(table), 0u);
        // The table had the last references, so every removed item must already be destroyed.
        EXPECT_EQ(g_test_items_live.load(), 0);
        // Removing from an empty table is refused as well, and the caller keeps its reference.
        test_item *stranger = test_item_new(1, 1);
        EXPECT_EQ(wd_rh_hashtbl_remove(table, &stranger->hdr), WD_OBJECT_ARGUMENT_ERROR);
        wd_ro_release(&stranger->hdr);
        wd_ro_release(&table->hdr);
    });
}

// Refused changes leave the tree exactly as it was (nodes, counts, flags).
TEST(CacheDbTrie, RefusedChangesLeaveTheTableAsItWas) {
    wd_test_run([] {
        test_register_types();
        wd_rh_hashtbl *table = test_table_new();
        std::vector<test_item *> items;
        for (uint64_t i = 0; i < 200; ++i)
            items.push_back(test_insert(table, i, splitmix(i % 150)));
        // The text holds node addresses and reference counts, so even a node replaced by an equal
        // copy or a forgotten reference shows as a difference. Items 150 to 199 repeat the hashes
        // of 0 to 49, which brings equal-hash arrays into the tree.
        const std::string before = test_shape(table->root);
        // Key 7 with the hash of items 8 and 158. As a replacement for item 7 it has the wrong
        // hash, and as an entry to remove its path leads to these two but not to itself.
        test_item *other = test_item_new(7, splitmix(8));
        // Shares its hash with items 7 and 157 without being stored, so the search reaches the
        // right place and must still tell it apart by identity.
        test_item *same_hash = test_item_new(1000, splitmix(7));
        struct change {
            const char *what;
            int (*run)(wd_rh_hashtbl *, test_item *, test_item *);
            test_item *a;
            test_item *b;
            int status;
        };
        const change cases[] = {
            {"replace with another hash",
             [](wd_rh_hashtbl *t, test_item *a, test_item *b) {
                 return wd_rh_hashtbl_replace(t, &a->hdr, &b->hdr);
             },
             items[7], other, WD_OBJECT_ARGUMENT_ERROR},
            {"replace of an entry not in the table",
             [](wd_rh_hashtbl *t, test_item *a, test_item *b) {
                 return wd_rh_hashtbl_replace(t, &a->hdr, &b->hdr);
             },
             same_hash, items[7], WD_OBJECT_ARGUMENT_ERROR},
            {"remove of an entry not in the table",
             [](wd_rh_hashtbl *t, test_item *a, test_item *) {
                 return wd_rh_hashtbl_remove(t, &a->hdr);
             },
             same_hash, nullptr, WD_OBJECT_ARGUMENT_ERROR},
            {"remove of an entry whose path is empty",
             [](wd_rh_hashtbl *t, test_item *a, test_item *) {
                 return wd_rh_hashtbl_remove(t, &a->hdr);
             },
             other, nullptr, WD_OBJECT_ARGUMENT_ERROR},
        };
        for (const change &c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(c.run(table, c.a, c.b), c.status);
            // Compared after every case, so that a change is blamed on the call that made it.
            EXPECT_EQ(test_shape(table->root), before);
        }
        // A table that is frozen, or referred to twice, must not change.
        table->frozen = 1;
        EXPECT_EQ(wd_rh_hashtbl_insert(table, &other->hdr), WD_OBJECT_NOT_SUPPORTED);
        EXPECT_EQ(wd_rh_hashtbl_remove(table, &items[3]->hdr), WD_OBJECT_NOT_SUPPORTED);
        // Thawed first, so that the next refusal can come only from the second reference.
        table->frozen = 0;
        wd_ro_addref(&table->hdr);
        // This replacement would be valid otherwise, as both items have the same hash. Only the
        // count of two on the table makes it fail.
        EXPECT_EQ(wd_rh_hashtbl_replace(table, &items[7]->hdr, &same_hash->hdr),
                  WD_OBJECT_NOT_SUPPORTED);
        wd_ro_release(&table->hdr);
        EXPECT_EQ(test_shape(table->root), before);
        wd_ro_release(&other->hdr);
        wd_ro_release(&same_hash->hdr);
        wd_ro_release(&table->hdr);
        EXPECT_EQ(g_test_items_live.load(), 0);
    });
}

TEST(CacheDbTrie, AHasherWithoutTheInterfaceIsRefused) {
    wd_test_run([] {
        test_register_types();
        wd_ro_hdr *plain = test_object(test_plain_typeid, sizeof(wd_ro_hdr));
        wd_rh_hashtbl *table = nullptr;
        EXPECT_EQ(wd_rh_hashtbl_new(plain, &table), WD_OBJECT_ARGUMENT_ERROR);
        EXPECT_EQ(table, nullptr);
        // A refused hasher must not keep a reference; the caller's is the only one left.
        EXPECT_EQ(wd_ro_refcnt_of(plain), 1u);
        wd_ro_release(plain);
    });
}

// Every allocation an insert, replace or remove makes may fail: the status
// says so and neither the table nor its clone changes.
TEST(CacheDbTrie, OutOfMemoryAtAnyStepLeavesTheTableAsItWas) {
    wd_test_run([] {
        test_register_types();
        // Installed before the tables are built and taken out by its destructor, which also
        // disarms the countdown.
        failing_allocator_scope failing;
        for (uint64_t (*hash_of)(uint64_t) :
             {k_modes[0].hash_of, k_modes[1].hash_of, k_modes[2].hash_of}) {
            wd_rh_hashtbl *table = test_table_new();
            std::vector<test_item *> items;
            for (uint64_t i = 0; i < 120; ++i)
                items.push_back(test_insert(table, i, hash_of(i)));
            // The clone shares all nodes with the table, so a change has to copy the path to the
            // entry first. That gives several allocations to fail, and the clone shows whether
            // shared nodes were touched.
            wd_rh_hashtbl *clone = wd_rh_hashtbl_clone(table);
            for (uint64_t i = 0; i < 120; i += 17) {
                test_item *fresh = test_item_new(1000 + i, hash_of(1000 + i));
                // Equal key and hash but a different object, as a replacement needs.
                test_item *twin = test_item_new(i, hash_of(i));
                using op = int (*)(wd_rh_hashtbl *, test_item *, test_item *);
                const op ops[] = {
                    [](wd_rh_hashtbl *t, test_item *, test_item *f) {
                        return wd_rh_hashtbl_insert(t, &f->hdr);
                    },
                    [](wd_rh_hashtbl *t, test_item *old, test_item *) {
                        return wd_rh_hashtbl_remove(t, &old->hdr);
                    },
                };
                for (op run : ops) {
                    // Fails the first allocation, then the second and so on, until the operation
                    // needs no more than n of them and succeeds. Each round must find the table
                    // unchanged, or the next one would start from a damaged state.
                    for (long n = 0;; ++n) {
                        const std::string table_before = test_shape(table->root);
                        const std::string clone_before = test_shape(clone->root);
                        // Exactly one allocation fails: the countdown drops below zero at that
                        // point, and later ones pass again.
                        g_fail_countdown = n;
                        int status = run(table, items[i], fresh);
                        // Disarmed at once, so that an unused countdown cannot hit the test's own
                        // allocations.
                        g_fail_countdown = -1;
                        if (status == WD_OBJECT_OK)
                            break;
                        ASSERT_EQ(status, WD_OBJECT_NO_MEMORY);
                        ASSERT_EQ(test_shape(table->root), table_before)
                            << "failed at allocation " << n;
                        ASSERT_EQ(test_shape(clone->root), clone_before);
                    }
                }
                // Put the removed item back under its twin, through replace
                // after a fresh clone so that the path is shared again.
                ASSERT_EQ(wd_rh_hashtbl_insert(table, &items[i]->hdr), WD_OBJECT_OK);
                wd_rh_hashtbl *again = wd_rh_hashtbl_clone(table);
                for (long n = 0;; ++n) {
                    const std::string before = test_shape(table->root);
                    g_fail_countdown = n;
                    int status = wd_rh_hashtbl_replace(table, &items[i]->hdr, &twin->hdr);
                    g_fail_countdown = -1;
                    if (status == WD_OBJECT_OK)
                        break;
                    ASSERT_EQ(status, WD_OBJECT_NO_MEMORY);
                    ASSERT_EQ(test_shape(table->root), before);
                }
                // The table now holds the twin in place of the old item, which lives on in the
                // first clone.
                items[i] = twin;
                wd_ro_release(&again->hdr);
                wd_ro_release(&fresh->hdr);
                wd_ro_release(&twin->hdr);
                check_table(table);
            }
            wd_ro_release(&clone->hdr);
            wd_ro_release(&table->hdr);
            EXPECT_EQ(g_test_items_live.load(), 0);
        }
    });
}

// Passed through the scan as its untyped argument. The table is needed only by a visitor that
// removes; the seen pointers carry no references, so something else must keep the items alive.
struct scan_log {
    wd_rh_hashtbl *table;
    std::vector<test_item *> seen;
    size_t stop_after;  // 0: never
    bool remove;
};

int scan_visit(wd_ro_hdr *entry, void *argument, bool *stop) {
    auto *log = static_cast<scan_log *>(argument);
    log->seen.push_back(reinterpret_cast<test_item *>(entry));
    if (log->remove) {
        EXPECT_EQ(wd_rh_hashtbl_remove(log->table, entry), WD_OBJECT_OK);
    }
    // Compares with >= because visits may go on after the stop inside a run of equal hashes, and
    // each of them must ask for the stop again.
    if (log->stop_after != 0 && log->seen.size() >= log->stop_after)
        *stop = true;
    return WD_OBJECT_OK;
}

TEST(CacheDbTrie, ScanGoesRoundOnceFromTheCursorInHashOrder) {
    wd_test_run([] {
        test_register_types();
        wd_rh_hashtbl *table = test_table_new();
        std::vector<uint64_t> hashes;
        for (uint64_t i = 0; i < 500; ++i) {
            test_insert(table, i, splitmix(i % 400));  // some equal hashes
            hashes.push_back(splitmix(i % 400));
        }
        std::sort(hashes.begin(), hashes.end());
        // The cursors lie before, on and just behind stored hashes, in the middle and past the
        // last one. Behind the highest hash the scan has to start over at the lowest.
        for (uint64_t cursor : std::vector<uint64_t>{0, hashes[0], hashes[0] + 1, hashes[250],
                                                     hashes[499], hashes[499] + 1, ~uint64_t{0}}) {
            SCOPED_TRACE(cursor);
            scan_log log = {table, {}, 0, false};
            // The scan writes its new position through the pointer, so it works on a copy.
            uint64_t c = cursor;
            ASSERT_EQ(wd_rh_hashtbl_scan(table, &c, scan_visit, &log), WD_OBJECT_OK);
            ASSERT_EQ(log.seen.size(), 500u);
            // The first hash not below the cursor starts the expected order, and the smaller ones
            // follow after the wrap. With hashes 10, 20, 30 and cursor 11 that is 20, 30, 10.
            auto start = std::lower_bound(hashes.begin(), hashes.end(), cursor);
            std::vector<uint64_t> expected(start, hashes.end());
            expected.insert(expected.end(), hashes.begin(), start);
            for (size_t i = 0; i < 500; ++i)
                EXPECT_EQ(log.seen[i]->hash, expected[i]) << i;
            // The new cursor lies one past the last visited hash, so a following scan does not
            // begin with the same entry.
            EXPECT_EQ(c, log.seen.back()->hash + 1);
        }
        wd_ro_release(&table->hdr);
        EXPECT_EQ(g_test_items_live.load(), 0);
    });
}

TEST(CacheDbTrie, ScanThatRemovesWhatItVisitsSeesEachEntryOnce) {
    wd_test_run([] {
        test_register_types();
        wd_rh_hashtbl *table = test_table_new();
        for (uint64_t i = 0; i < 300; ++i)
            test_insert(table, i, splitmix(i % 280));
        wd_rh_hashtbl *published = wd_rh_hashtbl_clone(table);
        // The count of the top node is left out, since it must fall when the scanned table gives
        // up its share of that root.
        const std::string published_shape = test_shape(published->root, false);
        scan_log log = {table, {}, 0, true};
        uint64_t cursor = splitmix(5);
        ASSERT_EQ(wd_rh_hashtbl_scan(table, &cursor, scan_visit, &log), WD_OBJECT_OK);
        EXPECT_EQ(log.seen.size(), 300u);
        std::vector<test_item *> unique = log.seen;
        std::sort(unique.begin(), unique.end());
        // After sorting, equal pointers would be neighbours. None found among 300 visits means
        // that each of the 300 entries was seen exactly once.
        EXPECT_EQ(std::unique(unique.begin(), unique.end()), unique.end());
        EXPECT_EQ(cursor, log.seen.back()->hash + 1);
        EXPECT_EQ(table->root, nullptr);
        EXPECT_EQ(test_shape(published->root, false), published_shape);
        // Only the published clone still refers to the old root.
        EXPECT_EQ(wd_ro_refcnt_of(published->root), 1u);
        // Removal from the table destroyed nothing, because the clone holds every item.
        EXPECT_EQ(g_test_items_live.load(), 300);
        wd_ro_release(&published->hdr);
        wd_ro_release(&table->hdr);
        EXPECT_EQ(g_test_items_live.load(), 0);
    });
}

// Stopping inside a run of equal hashes still visits the rest of the run:
// the cursor moves past that hash, so the next scan would never see them.
TEST(CacheDbTrie, ScanStoppedInAnEqualHashRunFinishesTheRun) {
    wd_test_run([] {
        test_register_types();
        wd_rh_hashtbl *table = test_table_new();
        const uint64_t prefix = 0x1234567890000000ULL;  // deep: one array at depth 9
        const uint64_t suffix[] = {10, 20, 20, 20, 30, 40};
        for (uint64_t i = 0; i < 6; ++i)
            test_insert(table, i, prefix | suffix[i]);
        scan_log log = {table, {}, 2, false};
        // Starts exactly on the run of three equal hashes, leaving out the entry with suffix 10.
        uint64_t cursor = prefix | 20;
        ASSERT_EQ(wd_rh_hashtbl_scan(table, &cursor, scan_visit, &log), WD_OBJECT_OK);
        // The stop is asked for at the second visit, yet the third entry with suffix 20 must still
        // come.
        ASSERT_EQ(log.seen.size(), 3u);
        for (test_item *item : log.seen)
            EXPECT_EQ(item->hash, prefix | 20);
        EXPECT_EQ(cursor, (prefix | 20) + 1);
        log.seen.clear();
        log.stop_after = 1;
        // Goes on from the cursor at suffix 21, so the next entry is the one with 30, where the
        // limit of one visit stops the scan.
        ASSERT_EQ(wd_rh_hashtbl_scan(table, &cursor, scan_visit, &log), WD_OBJECT_OK);
        ASSERT_EQ(log.seen.size(), 1u);
        EXPECT_EQ(log.seen[0]->hash, prefix | 30);
        wd_ro_release(&table->hdr);
        EXPECT_EQ(g_test_items_live.load(), 0);
    });
}

}  // namespace
