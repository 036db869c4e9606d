// The chained hash map with its callback sets, the ring vector and blobs.
#include <gtest/gtest.h>

#include <string>

#include "collections/wd_blob.hpp"
#include "collections/wd_hashmap.hpp"
#include "collections/wd_rbvec.hpp"
#include "memory/wd_allocator.hpp"

namespace {

// Checks three containers by what they own and where their limits lie. The map tests store
// function pointers under string keys, building their parameters with one helper, and follow a key
// from its lazily computed hash through insertion, replacement and removal. The ring tests push
// past the capacity at both ends, and the blob tests compare the size header with the reference
// decoded from it.
int g_answer() { return 42; }
int g_other() { return 7; }
// Global because the copy callback that reads it captures nothing.
bool g_fail_copy = false;

// Starts from zeroed parameters and lets the two fill calls set the key and value callbacks; a
// test may still replace one before creating the map.
wd_hashmap_params str_to_fptr(size_t buckets) {
    wd_hashmap_params p = {};
    wd_hashmap_params_fill_for_str_key(&p);
    wd_hashmap_params_fill_for_fptr_value(&p);
    p.buckets_count = buckets;
    return p;
}

}  // namespace

TEST(Hashmap, BucketsInsertReplaceRemove) {
    // The bucket count asked for is rounded up: 1 becomes 32, 32 stays and 33 becomes 64.
    for (auto [asked, got] : {std::pair<size_t, size_t>{1, 32}, {32, 32}, {33, 64}}) {
        wd_hashmap_params p = str_to_fptr(asked);
        wd_hashmap *m = wd_hashmap_create(&p);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->params.buckets_count, got);
        wd_hashmap_destroy(m);
    }
    wd_hashmap_params p = str_to_fptr(1);
    wd_hashmap *m = wd_hashmap_create(&p);
    std::string name = "answer";
    wd_hashmap_key key = wd_hashmap_key_make(name.c_str(), name.size());
    EXPECT_EQ(wd_hashmap_lookup(m, &key), nullptr);
    EXPECT_NE(key.hash, WD_HASHMAP_NO_HASH);  // computed on first use, kept
    ASSERT_EQ(wd_hashmap_insert(m, &key, reinterpret_cast<void *>(&g_answer)), 0);
    name = "changed";  // the map holds its own copy of the key
    std::string again = "answer";
    // A fresh key from another buffer, since the first one still points into the string just
    // changed; finding the entry proves that keys compare by content.
    wd_hashmap_key k2 = wd_hashmap_key_make(again.c_str(), again.size());
    // The lookup returns the address of the stored value, hence the extra dereference before the
    // call.
    void **v = wd_hashmap_lookup(m, &k2);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(reinterpret_cast<int (*)()>(*v)(), 42);
    ASSERT_EQ(wd_hashmap_insert(m, &k2, reinterpret_cast<void *>(&g_other)), 0);  // replaces
    EXPECT_EQ(reinterpret_cast<int (*)()>(*wd_hashmap_lookup(m, &k2))(), 7);
    EXPECT_TRUE(wd_hashmap_remove(m, &k2));
    EXPECT_FALSE(wd_hashmap_remove(m, &k2));
    // Many keys in few buckets: chains grow, all stay reachable.
    for (int i = 0; i < 200; ++i) {
        // 200 keys over 32 buckets average just over six to a chain, so lookups must walk past
        // other keys.
        std::string s = "k" + std::to_string(i);
        wd_hashmap_key k = wd_hashmap_key_make(s.c_str(), s.size());
        ASSERT_EQ(wd_hashmap_insert(m, &k, reinterpret_cast<void *>(&g_answer)), 0);
    }
    for (int i = 0; i < 200; ++i) {
        std::string s = "k" + std::to_string(i);
        wd_hashmap_key k = wd_hashmap_key_make(s.c_str(), s.size());
        ASSERT_NE(wd_hashmap_lookup(m, &k), nullptr) << s;
    }
    wd_hashmap_destroy(m);  // frees the remaining key copies
}

TEST(Hashmap, FailedValueCopyKeepsTheOldValue) {
    wd_hashmap_params p = str_to_fptr(4);
    // Null from the copy callback means failure; otherwise the pointer itself is stored, as a
    // function needs no copy.
    p.value_copy_ctor = [](void *value) { return g_fail_copy ? nullptr : value; };
    wd_hashmap *m = wd_hashmap_create(&p);
    wd_hashmap_key k = wd_hashmap_key_make("a", 1);
    g_fail_copy = false;
    ASSERT_EQ(wd_hashmap_insert(m, &k, reinterpret_cast<void *>(&g_answer)), 0);
    g_fail_copy = true;
    EXPECT_EQ(wd_hashmap_insert(m, &k, reinterpret_cast<void *>(&g_other)), 1);
    wd_hashmap_key b = wd_hashmap_key_make("b", 1);
    // Here the key is new, so a failed insert must not leave an entry without a value.
    EXPECT_EQ(wd_hashmap_insert(m, &b, reinterpret_cast<void *>(&g_other)),
              1);  // nothing left behind
    g_fail_copy = false;
    EXPECT_EQ(*wd_hashmap_lookup(m, &k), reinterpret_cast<void *>(&g_answer));
    EXPECT_EQ(wd_hashmap_lookup(m, &b), nullptr);
    wd_hashmap_destroy(m);
}

TEST(Rbvec, PushesOverwriteTheFarEnd) {
    wd_rbvec *r = wd_rbvec_create(sizeof(int), 3);
    ASSERT_NE(r, nullptr);
    // One slot more than the capacity of 3.
    EXPECT_EQ(r->slots, 4u);
    for (int i = 1; i <= 4; ++i)
        wd_rbvec_push_back(r, &i);
    ASSERT_EQ(wd_rbvec_size(r), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(*static_cast<int *>(wd_rbvec_at(r, i)), int(i) + 2);  // 2, 3, 4
    EXPECT_EQ(wd_rbvec_at(r, 2), wd_rbvec_back(r));
    int zero = 0;
    // The ring holds 2, 3, 4 and is full, so pushing 0 in front drops the 4 and leaves 0, 2, 3.
    wd_rbvec_push_front(r, &zero);  // drops the newest
    EXPECT_EQ(*static_cast<int *>(wd_rbvec_front(r)), 0);
    EXPECT_EQ(*static_cast<int *>(wd_rbvec_back(r)), 3);
    // Removes the 3, then the next call removes the 0, leaving only 2.
    wd_rbvec_pop_back(r);
    wd_rbvec_pop_front(r);
    EXPECT_EQ(wd_rbvec_size(r), 1u);
    EXPECT_EQ(*static_cast<int *>(wd_rbvec_front(r)), 2);
    wd_rbvec_clear(r);
    EXPECT_EQ(wd_rbvec_size(r), 0u);
    wd_rbvec_destroy(r);

    // With a capacity of one, each push replaces the sole element, so front is the newest value.
    // The struct belongs to the caller; init and deinit manage only its storage.
    wd_rbvec one;
    ASSERT_TRUE(wd_rbvec_init(&one, sizeof(int), 1));
    for (int i = 5; i < 8; ++i) {
        wd_rbvec_push_back(&one, &i);
        EXPECT_EQ(wd_rbvec_size(&one), 1u);
        EXPECT_EQ(*static_cast<int *>(wd_rbvec_front(&one)), i);
    }
    wd_rbvec_deinit(&one);
    EXPECT_EQ(one.items, nullptr);
}

TEST(Blob, ShortFormHeaderAndBytes) {
    // An empty blob still has its four-byte header, so the result is a real allocation that must
    // be freed.
    wd_blob *empty = wd_blob_alloc(0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(*static_cast<uint32_t *>(empty), 0u);
    EXPECT_EQ(wd_blob_ref(empty).size, 0u);
    wd_free(empty);

    wd_blob *b = wd_blob_from_bytes("hello", 5);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(*static_cast<uint32_t *>(b), 5u);
    wd_memref r = wd_blob_ref(b);
    EXPECT_EQ(std::string(static_cast<const char *>(r.ptr), r.size), "hello");
    EXPECT_EQ(static_cast<const char *>(r.ptr), static_cast<char *>(b) + 4);
    wd_free(b);

    // The long form's header, decoded without allocating 2 GB.
    uint32_t words[4] = {0x80000000u, 1, 0, 0};
    // The top bit of the first word marks the long form. Its other bits are 0 here, and the 1 in
    // the second word counts for 2^31, giving 2147483648; the bytes then start after eight bytes
    // instead of four.
    wd_memref l = wd_blob_ref(words);
    EXPECT_EQ(l.size, 2147483648ull);
    EXPECT_EQ(static_cast<const char *>(l.ptr), reinterpret_cast<char *>(words) + 8);
    // Adding an eight-byte header to this size would wrap round to 5, so the request has to fail
    // instead of yielding a tiny block.
    EXPECT_EQ(wd_blob_alloc(SIZE_MAX - 2), nullptr);
}
