// Look-up by key.  Safe on a published (frozen) table from any thread: it
// changes no node and no node's count; only the found entry gains a
// reference, through the object model.
#include "cachedb/wd_rh_nodes.hpp"
#include "utils/wd_assert.hpp"

namespace {

// The return value tells only whether the comparison ran; the match itself comes back in equal,
// which starts out false.
int internal__try(const wd_rh_ctx *ctx, wd_ro_hdr *entry, uint64_t hash, const wd_rh_key *key,
                  bool *equal) {
    *equal = false;
    return ctx->methods->rh_entry_key_eq(ctx->hasher, entry, hash, equal, key);
}

// The entry of an array node matching the key, or null.
int internal__find_in_arr(const wd_rh_ctx *ctx, wd_rh_arr_node *node, uint64_t hash,
                          const wd_rh_key *key, wd_ro_hdr **found) {
    unsigned first = 0;
    // When first equals rh_cnt there is no candidate, and the OK status with found untouched is
    // how a miss is reported.
    int status = wd_rh_arr_lower_bound(ctx, node, hash, &first);
    if (status != WD_OBJECT_OK || first == node->rh_cnt)
        return status;
    unsigned end = first + 1;
    // Without eqhash only the entry at first is tried. With it the keys of a whole run are
    // compared: bounds 2 and 5 try entries 2, 3 and 4.
    if (node->eqhash()) {
        status = wd_rh_arr_upper_bound(ctx, node, hash, &end);
        if (status != WD_OBJECT_OK)
            return status;
    }
    for (unsigned i = first; i < end; ++i) {
        bool equal = false;
        status = internal__try(ctx, node->entries()[i], hash, key, &equal);
        if (status != WD_OBJECT_OK)
            return status;
        if (equal) {
            *found = node->entries()[i];
            return WD_OBJECT_OK;
        }
    }
    return WD_OBJECT_OK;
}

}  // namespace

// A miss is WD_OBJECT_OK with a null entry, so callers must check both; on a hit the caller holds
// a reference to release.
int wd_rh_hashtbl_find(wd_rh_hashtbl *table, const wd_rh_key *key, wd_ro_hdr **entry) {
    wd_assert(wd_ro_is(&table->hdr, wd_rh_hashtbl_typeid));
    *entry = nullptr;
    wd_rh_ctx ctx;
    int status = wd_rh_ctx_init(&ctx, table->hasher);
    uint64_t hash = 0;
    if (status == WD_OBJECT_OK)
        status = ctx.methods->rh_hash_key(ctx.hasher, &hash, key);
    if (status != WD_OBJECT_OK)
        return status;
    wd_ro_hdr *cur = table->root;
    wd_ro_hdr *found = nullptr;
    for (unsigned depth = 0; cur != nullptr; ++depth) {
        if (wd_rh_is_hamt(cur)) {
            wd_rh_hamt_node *node = wd_rh_as_hamt(cur);
            unsigned b = wd_rh_chunk(hash, depth);
            // A clear mask bit ends the descent as a miss: for b = 5 the test is against 0x20. The
            // child's index comes from wd_rh_hamt_pos, not from b itself.
            cur = (node->rh_mask & (1u << b)) ? node->children()[wd_rh_hamt_pos(node, b)] : nullptr;
            continue;
        }
        if (wd_rh_is_arr(cur)) {
            status = internal__find_in_arr(&ctx, wd_rh_as_arr(cur), hash, key, &found);
        } else {
            // An entry can hang directly in the tree; the path here checked only some chunks of
            // its hash, so the key must still be compared.
            bool equal = false;
            status = internal__try(&ctx, cur, hash, key, &equal);
            if (equal)
                found = cur;
        }
        break;
    }
    if (status != WD_OBJECT_OK)
        return status;
    wd_ro_addref(found);
    *entry = found;
    return WD_OBJECT_OK;
}
