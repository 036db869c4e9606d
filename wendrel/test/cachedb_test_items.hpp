// Test entries for the store's trie: an item is (key, hash) with a hash the
// test chooses, so that collisions, shared prefixes and deep paths can be
// made on purpose.  Live items are counted, so a leaked or doubly released
// reference shows as a wrong count (and under ASan as a leak or a
// use-after-free).
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <string>

#include "cachedb/wd_rh_nodes.hpp"
#include "cachedb/wd_ro.hpp"
#include "cachedb/wd_ro_refcnt.hpp"
#include "coroutines/wd_mpsc_queue.hpp"
#include "memory/wd_allocator.hpp"
#include "utils/wd_assert.hpp"

struct test_item {
    wd_ro_hdr hdr;
    uint64_t key;
    uint64_t hash;
};

struct test_key {
    uint64_t hash;  // first: the RHK_PTR record's precomputed hash
    uint64_t key;
};

inline std::atomic<long> g_test_items_live{0};
inline uint16_t test_item_typeid = 0;
inline uint16_t test_hasher_typeid = 0;
inline uint16_t test_plain_typeid = 0;  // a hasher candidate without the interface

class test_hasher_methods final : public wd_rh_hasher_methods {
public:
    int rh_hash_key(wd_ro_hdr *, uint64_t *hash, const wd_rh_key *key) const override {
        *hash = static_cast<const test_key *>(wd_rh_key_get_ptr(key))->hash;
        return WD_OBJECT_OK;
    }
    int rh_hash_entry(wd_ro_hdr *, wd_ro_hdr *entry, uint64_t *hash) const override {
        wd_assert(wd_ro_is(entry, test_item_typeid));
        *hash = reinterpret_cast<test_item *>(entry)->hash;
        return WD_OBJECT_OK;
    }
    int rh_entry_key_eq(wd_ro_hdr *, wd_ro_hdr *entry, uint64_t, bool *equal,
                        const wd_rh_key *key) const override {
        *equal = reinterpret_cast<test_item *>(entry)->key ==
                 static_cast<const test_key *>(wd_rh_key_get_ptr(key))->key;
        return WD_OBJECT_OK;
    }
};
inline const test_hasher_methods k_test_hasher_methods;

class test_item_type final : public wd_ro_type_desc {
public:
    constexpr test_item_type() : wd_ro_type_desc("test_item") {}
    void destruct(wd_ro_hdr *object) const override {
        --g_test_items_live;
        wd_free(object);
    }
};

class test_hasher_type final : public wd_ro_type_desc {
public:
    constexpr test_hasher_type() : wd_ro_type_desc("test_hasher") {}
    void destruct(wd_ro_hdr *object) const override { wd_free(object); }
    const wd_ro_iface *get_iface(wd_ro_hdr *, uint16_t id) const override {
        return id == wd_rh_hasher_ifaceid ? &k_test_hasher_methods : nullptr;
    }
};

class test_plain_type final : public wd_ro_type_desc {
public:
    constexpr test_plain_type() : wd_ro_type_desc("test_plain") {}
    void destruct(wd_ro_hdr *object) const override { wd_free(object); }
};

inline const test_item_type k_test_item_type;
inline const test_hasher_type k_test_hasher_type;
inline const test_plain_type k_test_plain_type;

inline void test_register_types() {
    wd_rh_register_types();
    wd_ro_register_type(&k_test_item_type, &test_item_typeid);
    wd_ro_register_type(&k_test_hasher_type, &test_hasher_typeid);
    wd_ro_register_type(&k_test_plain_type, &test_plain_typeid);
}

inline wd_ro_hdr *test_object(uint16_t type_id, size_t size) {
    auto *object = static_cast<wd_ro_hdr *>(wd_calloc(size));
    wd_assert(object != nullptr);
    wd_ro_init_hdr_impl(object, type_id);
    return object;
}

inline test_item *test_item_new(uint64_t key, uint64_t hash) {
    auto *item = reinterpret_cast<test_item *>(test_object(test_item_typeid, sizeof(test_item)));
    item->key = key;
    item->hash = hash;
    ++g_test_items_live;
    return item;
}

// An empty table over a fresh test hasher.
inline wd_rh_hashtbl *test_table_new() {
    wd_ro_hdr *hasher = test_object(test_hasher_typeid, sizeof(wd_ro_hdr));
    wd_rh_hashtbl *table = nullptr;
    wd_assert(wd_rh_hashtbl_new(hasher, &table) == WD_OBJECT_OK);
    wd_ro_release(hasher);
    return table;
}

// Inserts a new item and keeps no reference of the caller's.
inline test_item *test_insert(wd_rh_hashtbl *table, uint64_t key, uint64_t hash) {
    test_item *item = test_item_new(key, hash);
    int status = wd_rh_hashtbl_insert(table, &item->hdr);
    EXPECT_EQ(status, WD_OBJECT_OK);
    wd_ro_release(&item->hdr);
    return item;
}

// The item for the key, or null; the table's reference only.
inline test_item *test_find(wd_rh_hashtbl *table, uint64_t key, uint64_t hash) {
    test_key k = {hash, key};
    wd_rh_key rh = {RHK_PTR, &k};
    wd_ro_hdr *found = nullptr;
    EXPECT_EQ(wd_rh_hashtbl_find(table, &rh, &found), WD_OBJECT_OK);
    wd_ro_release(found);
    return reinterpret_cast<test_item *>(found);
}

// The shape of a subtree, for "nothing changed" comparisons: node kinds,
// addresses, counts and flags in walk order (the top node's count left out
// when `top_count` is false).
inline std::string test_shape(wd_ro_hdr *slot, bool top_count = true) {
    if (slot == nullptr)
        return "-";
    std::string out;
    if (wd_rh_is_hamt(slot)) {
        wd_rh_hamt_node *node = wd_rh_as_hamt(slot);
        out = "T" + std::to_string(reinterpret_cast<uintptr_t>(node)) + "/" +
              std::to_string(node->rh_mask) + "/" + std::to_string(node->rh_deepcnt) + "/" +
              (top_count ? std::to_string(node->hdr.ro_refcnt) : "") + "(";
        for (unsigned i = 0; i < wd_rh_hamt_cnt(node->rh_mask); ++i)
            out += test_shape(node->children()[i]) + ",";
        return out + ")";
    }
    if (wd_rh_is_arr(slot)) {
        wd_rh_arr_node *node = wd_rh_as_arr(slot);
        out = "A" + std::to_string(reinterpret_cast<uintptr_t>(node)) + "/" +
              std::to_string(node->rh_flags_cap) + "/" + std::to_string(node->hdr.ro_refcnt) + "(";
        for (unsigned i = 0; i < node->rh_cnt; ++i)
            out += test_shape(node->entries()[i]) + ",";
        return out + ")";
    }
    return "E" + std::to_string(reinterpret_cast<uintptr_t>(slot)) + "/" +
           std::to_string(slot->ro_refcnt);
}

// Body of a worker thread's snapshotter coroutine: hands each snapshot to
// the owner's queue (value 1) until cancelled, then says the thread is done
// (value 0).
inline void test_snapshotter_main(void *owner_queue) {
    auto *queue = static_cast<wd_mpsc_queue *>(owner_queue);
    for (;;) {
        wd_ro_refcnt_entry *snapshot = nullptr;
        int status = wd_ro_steal_refcnts_snapshot(&snapshot);
        if (status == WD_OBJECT_CLOSED)
            break;
        EXPECT_EQ(status, WD_OBJECT_OK);
        EXPECT_EQ(wd_mpsc_queue_push(queue, 1, snapshot), WD_MPSC_OK);
    }
    EXPECT_EQ(wd_mpsc_queue_push(queue, 0, nullptr), WD_MPSC_OK);
}

// On the owner: applies the snapshots in its queue; with `wait`, until
// `total` threads have said they are done.
inline void test_apply_snapshots(wd_mpsc_queue *queue, bool wait, int *done, int total) {
    wd_mpsc_item item;
    while (*done < total && (wait ? wd_mpsc_queue_pop(queue, &item) == WD_MPSC_OK
                                  : wd_mpsc_queue_try_pop(queue, &item))) {
        if (item.value == 0)
            ++*done;
        else
            wd_ro_apply_refcnts_snapshot(static_cast<wd_ro_refcnt_entry *>(item.data));
    }
}

// An allocator that fails the n-th allocation from the moment it is armed.
inline std::atomic<long> g_fail_countdown{-1};
inline void *failing_calloc(size_t count, size_t size) {
    if (g_fail_countdown.load() >= 0 && g_fail_countdown.fetch_sub(1) == 0)
        return nullptr;
    return calloc(count, size);
}

// Installed for one test; passes everything through until armed.
struct failing_allocator_scope {
    failing_allocator_scope() {
        wd_allocator_ops ops;
        wd_allocator_ops_standard(&ops);
        ops.calloc = failing_calloc;
        wd_allocator_init(ops);
    }
    ~failing_allocator_scope() {
        g_fail_countdown = -1;
        wd_allocator_ops ops;
        wd_allocator_ops_standard(&ops);
        wd_allocator_init(ops);
    }
};
