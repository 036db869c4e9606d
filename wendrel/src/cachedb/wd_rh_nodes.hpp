// Helpers shared by the trie's operations: node allocation and copying, the
// hasher's methods, and binary search over an array node.
#pragma once

#include "cachedb/wd_rh_hashtbl.hpp"

struct wd_rh_ctx {
    wd_ro_hdr *hasher;
    const wd_rh_hasher_methods *methods;
};

// 19 ARGUMENT_ERROR when the hasher lacks the interface.
int wd_rh_ctx_init(wd_rh_ctx *ctx, wd_ro_hdr *hasher);

inline int wd_rh_entry_hash(const wd_rh_ctx *ctx, wd_ro_hdr *entry, uint64_t *hash) {
    return ctx->methods->rh_hash_entry(ctx->hasher, entry, hash);
}

inline bool wd_rh_is_hamt(const wd_ro_hdr *slot) {
    return slot != nullptr && wd_ro_is(slot, wd_rh_hamt_node_typeid);
}
inline bool wd_rh_is_arr(const wd_ro_hdr *slot) {
    return slot != nullptr && wd_ro_is(slot, wd_rh_arr_node_typeid);
}
inline wd_rh_hamt_node *wd_rh_as_hamt(wd_ro_hdr *slot) {
    return reinterpret_cast<wd_rh_hamt_node *>(slot);
}
inline wd_rh_arr_node *wd_rh_as_arr(wd_ro_hdr *slot) {
    return reinterpret_cast<wd_rh_arr_node *>(slot);
}

// Position of the child for chunk b among the packed children.
inline unsigned wd_rh_hamt_pos(const wd_rh_hamt_node *node, unsigned b) {
    return wd_rh_hamt_cnt(node->rh_mask & ((1u << b) - 1u));
}

// Empty nodes owned by the calling thread with count 1, or null.
wd_rh_hamt_node *wd_rh_hamt_alloc(unsigned cap);
wd_rh_arr_node *wd_rh_arr_alloc(unsigned cap);

// Copies with `extra` more slots; every child or entry gains a reference.
// 5 NO_MEMORY; an array copy above 32766 slots is 4 BUFFER_TOO_SMALL.
int wd_rh_hamt_copy(wd_rh_hamt_node *node, unsigned extra, wd_rh_hamt_node **copy);
int wd_rh_arr_copy(wd_rh_arr_node *node, unsigned extra, wd_rh_arr_node **copy);

// First entry whose hash is not below (lower) / above (upper) `hash`.
int wd_rh_arr_lower_bound(const wd_rh_ctx *ctx, wd_rh_arr_node *node, uint64_t hash, unsigned *pos);
int wd_rh_arr_upper_bound(const wd_rh_ctx *ctx, wd_rh_arr_node *node, uint64_t hash, unsigned *pos);

// The start of every change: 1 NOT_SUPPORTED unless the owner may change
// the table (not frozen, referred to by nobody else), 19 for a hasher
// without the interface; then the entry's hash.
int wd_rh_begin_change(wd_rh_hashtbl *table, wd_ro_hdr *entry, wd_rh_ctx *ctx, uint64_t *hash);

// Puts `result` into the slot that held `old`: the slot's reference to the
// old content is dropped unless it was changed in place.
inline void wd_rh_store(wd_ro_hdr **slot, wd_ro_hdr *result) {
    if (*slot != result)
        wd_ro_release(*slot);
    *slot = result;
}
