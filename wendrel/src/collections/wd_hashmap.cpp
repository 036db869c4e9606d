// Chained hash map: lookup, insert-or-replace, removal, and the ready-made
// callback sets.
#include "collections/wd_hashmap.hpp"

#include <string.h>

#include "collections/wd_buffer.hpp"
#include "hash/wd_murmur.hpp"
#include "memory/wd_allocator.hpp"
#include "utils/wd_string.hpp"

namespace {

// The node owns the results of the copy callbacks in key and value, and releases them through the
// matching destructors.
struct internal__node {
    void *key;
    void *value;
    wd_list link;
};

// Writes the hash into the caller's key, so later calls with the same key object skip the hasher.
// A key whose data is changed must have its hash set back to WD_HASHMAP_NO_HASH. A real hash equal
// to that marker is merely computed again each time.
wd_list *internal__bucket(wd_hashmap *map, wd_hashmap_key *key) {
    if (key->hash == WD_HASHMAP_NO_HASH)
        key->hash = map->params.hasher(key->data, key->size);
    // With 32 buckets, a hash of 70 selects bucket 6.
    return &map->buckets[(uint64_t)key->hash % (uint64_t)map->params.buckets_count];
}

// Only key_equals decides a match; hash and size are not compared. Keys that compare equal must
// therefore also hash equally, or they land in different buckets and miss each other.
internal__node *internal__find(wd_hashmap *map, wd_list *bucket, const wd_hashmap_key *key) {
    for (wd_list *l = bucket->next; l != bucket; l = l->next) {
        internal__node *node = wd_container_of(l, internal__node, link);
        if (map->params.key_equals(node->key, key->data))
            return node;
    }
    return NULL;
}

// The node must already be off its bucket list, since its link is freed along with it.
void internal__node_destroy(wd_hashmap *map, internal__node *node) {
    map->params.key_dtor(node->key);
    map->params.value_dtor(node->value);
    wd_free(node);
}

}  // namespace

bool wd_hashmap_init(wd_hashmap *map, const wd_hashmap_params *params) {
    wd_assert(map != NULL && params != NULL);
    wd_assert(params->key_copy_ctor != NULL);
    wd_assert(params->key_dtor != NULL);
    wd_assert(params->key_equals != NULL);
    wd_assert(params->value_copy_ctor != NULL);
    wd_assert(params->value_dtor != NULL);
    wd_assert(params->hasher != NULL);
    wd_assert(params->buckets_count != 0);
    // Requests of 5, 33 and 100 become 32, 64 and 128 buckets. A request too large to round up
    // yields 0, which the next test rejects together with a byte count that would overflow.
    size_t count = params->buckets_count < 32 ? 32 : wd_next_pow2(params->buckets_count);
    if (count == 0 || count > SIZE_MAX / sizeof(wd_list))
        return false;
    auto *buckets = static_cast<wd_list *>(wd_calloc(count * sizeof(wd_list)));
    if (!buckets)
        return false;
    // A zero-filled head is not an empty list; it has to point to itself.
    for (size_t i = 0; i < count; ++i)
        wd_list_init(&buckets[i]);
    map->params = *params;
    // Replaces the requested count just copied, because bucket selection and deinit use this field
    // as the array length.
    map->params.buckets_count = count;
    map->buckets = buckets;
    return true;
}

wd_hashmap *wd_hashmap_create(const wd_hashmap_params *params) {
    auto *map = static_cast<wd_hashmap *>(wd_calloc(sizeof(wd_hashmap)));
    if (!map)
        return NULL;
    if (!wd_hashmap_init(map, params)) {
        wd_free(map);
        return NULL;
    }
    return map;
}

void wd_hashmap_deinit(wd_hashmap *map) {
    wd_assert(map != NULL);
    // The buckets test skips the walk for a map that is zero-filled or already deinitialized.
    for (size_t i = 0; map->buckets && i < map->params.buckets_count; ++i) {
        while (!wd_list_empty(&map->buckets[i]))
            internal__node_destroy(
                map, wd_container_of(wd_list_pop_front(&map->buckets[i]), internal__node, link));
    }
    wd_free(map->buckets);
    map->buckets = NULL;
}

void wd_hashmap_destroy(wd_hashmap *map) {
    wd_hashmap_deinit(map);
    wd_free(map);
}

int wd_hashmap_insert(wd_hashmap *map, wd_hashmap_key *key, void *value) {
    wd_assert(map != NULL && key != NULL);
    wd_list *bucket = internal__bucket(map, key);
    if (internal__node *node = internal__find(map, bucket, key)) {
        // The new value is copied before the old one is destroyed, so a failed copy leaves the
        // entry intact. The stored key stays as it is.
        void *copy = map->params.value_copy_ctor(value);
        // Null from a copy callback means failure, so a null value cannot be stored with the
        // function pointer callbacks: the insert returns 1.
        if (!copy)
            return 1;
        map->params.value_dtor(node->value);
        node->value = copy;
        return 0;
    }
    auto *node = static_cast<internal__node *>(wd_calloc(sizeof(internal__node)));
    if (!node)
        return 1;
    wd_list_init(&node->link);
    node->key = map->params.key_copy_ctor(key->data);
    if (!node->key) {
        wd_free(node);
        return 1;
    }
    node->value = map->params.value_copy_ctor(value);
    if (!node->value) {
        map->params.key_dtor(node->key);
        wd_free(node);
        return 1;
    }
    // Linking comes last, when both copies exist, so the failure paths above never have to unlink
    // anything.
    wd_list_push_back(bucket, &node->link);
    return 0;
}

// The result points into the node: it ends with the entry's removal, and assigning through it
// bypasses value_dtor.
void **wd_hashmap_lookup(wd_hashmap *map, wd_hashmap_key *key) {
    wd_assert(map != NULL && key != NULL);
    internal__node *node = internal__find(map, internal__bucket(map, key), key);
    return node ? &node->value : NULL;
}

bool wd_hashmap_remove(wd_hashmap *map, wd_hashmap_key *key) {
    wd_assert(map != NULL && key != NULL);
    internal__node *node = internal__find(map, internal__bucket(map, key), key);
    if (!node)
        return false;
    wd_list_pop(&node->link);
    internal__node_destroy(map, node);
    return true;
}

// strcmp ignores the key's size but the hasher reads exactly that many bytes, so equal texts must
// be passed with equal sizes, consistently with or without the terminator.
void wd_hashmap_params_fill_for_str_key(wd_hashmap_params *params) {
    wd_assert(params != NULL);
    params->key_copy_ctor = [](const void *key) -> void * {
        return wd_strdup(static_cast<const char *>(key));
    };
    params->key_dtor = [](void *key) { wd_free(key); };
    params->key_equals = [](const void *stored, const void *key) {
        return strcmp(static_cast<const char *>(stored), static_cast<const char *>(key)) == 0;
    };
    params->hasher = wd_murmur1;
}

// Sets only the two value callbacks; the key callbacks, hasher and bucket count must be filled in
// before init, which asserts on them.
void wd_hashmap_params_fill_for_fptr_value(wd_hashmap_params *params) {
    wd_assert(params != NULL);
    params->value_copy_ctor = [](void *value) { return value; };
    params->value_dtor = [](void *) {};
}
