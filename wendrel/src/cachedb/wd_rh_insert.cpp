// Insertion into the trie.  Every level first makes what it may fail on (a
// copy of a shared or full node) and only changes a node after the levels
// below it succeeded, so a failure leaves the table as it was.
#include "cachedb/wd_rh_nodes.hpp"
#include "utils/wd_assert.hpp"

namespace {

int internal__add(const wd_rh_ctx *ctx, wd_ro_hdr *cur, wd_ro_hdr *entry, uint64_t hash,
                  unsigned depth, wd_ro_hdr **result);

// A trie node gains the entry under chunk b; *result is the node to put in
// the slot (the node itself when changed in place).
int internal__add_to_hamt(const wd_rh_ctx *ctx, wd_rh_hamt_node *cur, wd_ro_hdr *entry,
                          uint64_t hash, unsigned depth, wd_ro_hdr **result) {
    unsigned b = wd_rh_chunk(hash, depth);
    uint32_t bit = 1u << b;
    bool present = (cur->rh_mask & bit) != 0;
    unsigned count = wd_rh_hamt_cnt(cur->rh_mask);
    wd_rh_hamt_node *node = cur;
    if (cur->hdr.ro_refcnt != 1 || (!present && count == cur->rh_cap)) {
        int status = wd_rh_hamt_copy(cur, present ? 0 : 1, &node);
        if (status != WD_OBJECT_OK)
            return status;
    }
    unsigned pos = wd_rh_hamt_pos(node, b);
    wd_ro_hdr *child = present ? node->children()[pos] : nullptr;
    wd_ro_hdr *new_child = nullptr;
    int status = internal__add(ctx, child, entry, hash, depth + 1, &new_child);
    if (status != WD_OBJECT_OK) {
        if (node != cur)
            wd_ro_release(&node->hdr);
        return status;
    }
    wd_ro_hdr **children = node->children();
    if (present) {
        wd_rh_store(&children[pos], new_child);
    } else {
        wd_assert(count < node->rh_cap);
        for (unsigned i = count; i > pos; --i)
            children[i] = children[i - 1];
        children[pos] = new_child;
        node->rh_mask |= bit;
    }
    node->rh_deepcnt = node->rh_deepcnt + 1;
    *result = &node->hdr;
    return WD_OBJECT_OK;
}

// An array node that would take a fifth entry above the last trie level
// becomes a trie node over the five; a child that collects five entries
// converts again one level deeper.
int internal__convert(const wd_rh_ctx *ctx, wd_rh_arr_node *cur, wd_ro_hdr *entry, uint64_t hash,
                      unsigned depth, wd_ro_hdr **result) {
    wd_rh_hamt_node *tmp = wd_rh_hamt_alloc(ARR_CONV_CAP + 1);
    if (tmp == nullptr)
        return WD_OBJECT_NO_MEMORY;
    int status = WD_OBJECT_OK;
    for (unsigned i = 0; i <= cur->rh_cnt && status == WD_OBJECT_OK; ++i) {
        wd_ro_hdr *e = i < cur->rh_cnt ? cur->entries()[i] : entry;
        uint64_t h = hash;
        if (e != entry)
            status = wd_rh_entry_hash(ctx, e, &h);
        wd_ro_hdr *same = nullptr;
        if (status == WD_OBJECT_OK)
            status = internal__add_to_hamt(ctx, tmp, e, h, depth, &same);
        if (status == WD_OBJECT_OK)
            wd_assert(same == &tmp->hdr);
    }
    wd_rh_hamt_node *node = nullptr;
    if (status == WD_OBJECT_OK)
        status = wd_rh_hamt_copy(tmp, 0, &node);
    wd_ro_release(&tmp->hdr);
    if (status == WD_OBJECT_OK)
        *result = &node->hdr;
    return status;
}

int internal__add_to_arr(const wd_rh_ctx *ctx, wd_rh_arr_node *cur, wd_ro_hdr *entry, uint64_t hash,
                         unsigned depth, wd_ro_hdr **result) {
    if (depth <= WD_RH_MAX_TRIE_DEPTH && cur->rh_cnt == ARR_CONV_CAP)
        return internal__convert(ctx, cur, entry, hash, depth, result);
    unsigned pos = 0;
    int status = wd_rh_arr_upper_bound(ctx, cur, hash, &pos);
    bool equal_before = false;
    if (status == WD_OBJECT_OK && pos > 0) {
        uint64_t before = 0;
        status = wd_rh_entry_hash(ctx, cur->entries()[pos - 1], &before);
        equal_before = before == hash;
    }
    if (status != WD_OBJECT_OK)
        return status;
    wd_rh_arr_node *node = cur;
    if (cur->rh_cnt == cur->cap() || cur->hdr.ro_refcnt != 1) {
        status = wd_rh_arr_copy(cur, 1, &node);
        if (status != WD_OBJECT_OK)
            return status;
    }
    if (equal_before)
        node->rh_flags_cap |= WD_RH_ARR_EQHASH;
    wd_ro_hdr **entries = node->entries();
    for (unsigned i = node->rh_cnt; i > pos; --i)
        entries[i] = entries[i - 1];
    wd_ro_addref(entry);
    entries[pos] = entry;
    node->rh_cnt = static_cast<uint16_t>(node->rh_cnt + 1);
    *result = &node->hdr;
    return WD_OBJECT_OK;
}

// Two lone entries colliding in one slot make an array node, the lower hash
// first and the resident one first on equal hashes.
int internal__pair(const wd_rh_ctx *ctx, wd_ro_hdr *lone, wd_ro_hdr *entry, uint64_t hash,
                   wd_ro_hdr **result) {
    uint64_t lone_hash = 0;
    int status = wd_rh_entry_hash(ctx, lone, &lone_hash);
    if (status != WD_OBJECT_OK)
        return status;
    wd_rh_arr_node *node = wd_rh_arr_alloc(2);
    if (node == nullptr)
        return WD_OBJECT_NO_MEMORY;
    bool entry_first = hash < lone_hash;
    node->entries()[entry_first ? 0 : 1] = entry;
    node->entries()[entry_first ? 1 : 0] = lone;
    if (hash == lone_hash)
        node->rh_flags_cap |= WD_RH_ARR_EQHASH;
    node->rh_cnt = 2;
    wd_ro_addref(entry);
    wd_ro_addref(lone);
    *result = &node->hdr;
    return WD_OBJECT_OK;
}

int internal__add(const wd_rh_ctx *ctx, wd_ro_hdr *cur, wd_ro_hdr *entry, uint64_t hash,
                  unsigned depth, wd_ro_hdr **result) {
    if (cur == nullptr) {
        wd_ro_addref(entry);
        *result = entry;
        return WD_OBJECT_OK;
    }
    if (wd_rh_is_hamt(cur))
        return internal__add_to_hamt(ctx, wd_rh_as_hamt(cur), entry, hash, depth, result);
    if (wd_rh_is_arr(cur))
        return internal__add_to_arr(ctx, wd_rh_as_arr(cur), entry, hash, depth, result);
    return internal__pair(ctx, cur, entry, hash, result);
}

}  // namespace

int wd_rh_hashtbl_insert(wd_rh_hashtbl *table, wd_ro_hdr *entry) {
    wd_assert(entry != nullptr && !wd_rh_is_hamt(entry) && !wd_rh_is_arr(entry));
    wd_rh_ctx ctx;
    uint64_t hash = 0;
    int status = wd_rh_begin_change(table, entry, &ctx, &hash);
    wd_ro_hdr *root = nullptr;
    if (status == WD_OBJECT_OK)
        status = internal__add(&ctx, table->root, entry, hash, 0, &root);
    if (status == WD_OBJECT_OK)
        wd_rh_store(&table->root, root);
    return status;
}
