// The runtime's two open-addressing table instances: 32-bit keys hashed as
// themselves (the keys are random), and byte strings hashed with MurmurHash1.
#pragma once

#include "collections/wd_simplehash.hpp"
#include "hash/wd_murmur.hpp"

// Bucket layout for the table, where status 0 marks an empty bucket. Inserts, deletes and growth
// move entries with memcpy, so a pointer to one holds only until the table next changes.
struct wd_uint32_nohash_entry {
    void *value;
    uint32_t key;
    uint32_t status;
};

struct wd_uint32_nohash_traits {
    using element = wd_uint32_nohash_entry;
    using key = uint32_t;
    // The bucket is the low bits of the key: with 16 buckets, keys 5 and 21 both start at bucket
    // 5.
    static uint32_t hash(uint32_t k) { return k; }
    static bool equal(uint32_t a, uint32_t b) { return a == b; }
    static constexpr const char *prefix = "wd_uint32_nohash";
};

// A byte string the table does not copy: the caller keeps the bytes alive.
struct wd_string_key {
    const void *data;
    size_t length;
};

struct wd_string_murmur_entry {
    void *value;
    wd_string_key key;
    uint32_t status;
};

struct wd_string_murmur_traits {
    using element = wd_string_murmur_entry;
    using key = wd_string_key;
    // The table hashes stored keys again while probing, growing and deleting, so the bytes must
    // also stay unchanged while the entry exists.
    static uint32_t hash(const wd_string_key &k) { return wd_murmur1(k.data, k.length); }
    // Lengths are compared first so that memcmp stays inside both strings; two empty keys match
    // without their pointers being read.
    static bool equal(const wd_string_key &a, const wd_string_key &b) {
        return a.length == b.length && (a.length == 0 || memcmp(a.data, b.data, a.length) == 0);
    }
    static constexpr const char *prefix = "wd_string_murmur";
};

using wd_uint32_nohash = wd_simplehash<wd_uint32_nohash_traits>;
using wd_uint32_nohash_hash = wd_uint32_nohash::table;
using wd_string_murmur = wd_simplehash<wd_string_murmur_traits>;
using wd_string_murmur_hash = wd_string_murmur::table;

// n counts expected entries, not buckets: 100 gives 100 / 0.9 = 111, rounded up to 128 buckets,
// which grow once 115 are in use.
inline wd_uint32_nohash_hash *wd_uint32_nohash_create(uint32_t n, void *private_data) {
    return wd_uint32_nohash::create(n, private_data);
}
// Frees the buckets and the table, but not what the value pointers refer to.
inline void wd_uint32_nohash_destroy(wd_uint32_nohash_hash *tb) { wd_uint32_nohash::destroy(tb); }
// A new entry comes back with a null value for the caller to fill in; found is written on every
// return.
inline wd_uint32_nohash_entry *wd_uint32_nohash_insert(wd_uint32_nohash_hash *tb, uint32_t key,
                                                       bool *found) {
    return wd_uint32_nohash::insert(tb, key, found);
}
inline wd_uint32_nohash_entry *wd_uint32_nohash_lookup(wd_uint32_nohash_hash *tb, uint32_t key) {
    return wd_uint32_nohash::lookup(tb, key);
}
inline bool wd_uint32_nohash_delete(wd_uint32_nohash_hash *tb, uint32_t key) {
    return wd_uint32_nohash::delete_key(tb, key);
}
