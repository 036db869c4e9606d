// A separately chained hash map whose key and value handling comes from a
// parameters record of callbacks.  The bucket count is fixed at init (the
// requested count rounded up to a power of two, at least 32): callers size
// the map for what they will keep.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "collections/wd_list.hpp"

struct wd_hashmap_params {
    void *(*key_copy_ctor)(const void *key);
    void (*key_dtor)(void *key);
    bool (*key_equals)(const void *stored, const void *key);
    void *(*value_copy_ctor)(void *value);
    void (*value_dtor)(void *value);
    uint32_t (*hasher)(const void *key, size_t size);
    size_t buckets_count;
};

// The callbacks are copied from the parameters; buckets_count is the
// rounded count.
struct wd_hashmap {
    wd_hashmap_params params;
    wd_list *buckets;
};

// The caller's key: the hash is computed on first use and kept here.
struct wd_hashmap_key {
    uint32_t hash;  // all ones until computed
    size_t size;
    const void *data;
};

constexpr uint32_t WD_HASHMAP_NO_HASH = UINT32_MAX;

inline wd_hashmap_key wd_hashmap_key_make(const void *data, size_t size) {
    return wd_hashmap_key{WD_HASHMAP_NO_HASH, size, data};
}

bool wd_hashmap_init(wd_hashmap *map, const wd_hashmap_params *params);
wd_hashmap *wd_hashmap_create(const wd_hashmap_params *params);
void wd_hashmap_deinit(wd_hashmap *map);
void wd_hashmap_destroy(wd_hashmap *map);
// 0 on success, 1 when a copy or the node cannot be made (nothing changes).
int wd_hashmap_insert(wd_hashmap *map, wd_hashmap_key *key, void *value);
void **wd_hashmap_lookup(wd_hashmap *map, wd_hashmap_key *key);
bool wd_hashmap_remove(wd_hashmap *map, wd_hashmap_key *key);

// Ready-made callback sets: NUL-terminated text keys, and values that are
// function pointers (stored as they are).
void wd_hashmap_params_fill_for_str_key(wd_hashmap_params *params);
void wd_hashmap_params_fill_for_fptr_value(wd_hashmap_params *params);
