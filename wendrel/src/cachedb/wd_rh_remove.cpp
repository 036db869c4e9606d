// Removal and replacement of an entry, found by identity on the path of its
// hash.  As in insertion, a level changes its node only after the levels
// below succeeded; on failure every copy made on the way is dropped.
//
// An entry whose path ends before its node (a missing child) is not in the
// table: that is the caller's 19 ARGUMENT_ERROR, not a broken tree.
#include "cachedb/wd_rh_nodes.hpp"
#include "utils/wd_assert.hpp"

namespace {

// Children of a trie node a removal may leave in place: more slots than this
// and the node is copied, which shrinks it.
unsigned internal__hamt_keep_cap(unsigned present) {
    // 8 children may keep 8 + 2 + 1 = 11 slots. A copy of them gets 8 + 7 / 4 = 9, which is within
    // the limit for 7 children too, so the next removal does not copy again for size.
    unsigned keep = present + present / 4 + 1;
    return keep < WD_RH_HAMT_MAX_CAP ? keep : WD_RH_HAMT_MAX_CAP;
}

int internal__remove(wd_ro_hdr *cur, wd_ro_hdr *entry, uint64_t hash, unsigned depth,
                     wd_ro_hdr **result);

// Hands back what belongs in the parent's slot: this node, its copy, or the last entry left. A
// copy adds a reference to each child, so the levels below treat the path as shared and copy too,
// which keeps the original intact for its other holders and in case of failure.
int internal__remove_from_hamt(wd_rh_hamt_node *cur, wd_ro_hdr *entry, uint64_t hash,
                               unsigned depth, wd_ro_hdr **result) {
    wd_assert(cur->rh_deepcnt >= 2);
    unsigned b = wd_rh_chunk(hash, depth);
    uint32_t bit = 1u << b;
    if ((cur->rh_mask & bit) == 0)
        return WD_OBJECT_ARGUMENT_ERROR;
    unsigned present = wd_rh_hamt_cnt(cur->rh_mask);
    wd_rh_hamt_node *node = cur;
    if (cur->hdr.ro_refcnt != 1 || cur->rh_cap > internal__hamt_keep_cap(present)) {
        int status = wd_rh_hamt_copy(cur, 0, &node);
        if (status != WD_OBJECT_OK)
            return status;
    }
    unsigned pos = wd_rh_hamt_pos(node, b);
    wd_ro_hdr **children = node->children();
    wd_ro_hdr *new_child = nullptr;
    int status = internal__remove(children[pos], entry, hash, depth + 1, &new_child);
    if (status != WD_OBJECT_OK) {
        if (node != cur)
            wd_ro_release(&node->hdr);
        return status;
    }
    // Null means the child was the entry itself and the level below released nothing, so the
    // slot's reference is dropped here. Removing chunk 1 from mask 0b1011 empties slot 1, moves
    // the child for chunk 3 from slot 2 to slot 1 and leaves mask 0b1001.
    if (new_child == nullptr) {
        wd_ro_release(children[pos]);
        for (unsigned i = pos; i + 1 < present; ++i)
            children[i] = children[i + 1];
        children[present - 1] = nullptr;
        node->rh_mask &= ~bit;
    } else {
        wd_rh_store(&children[pos], new_child);
    }
    node->rh_deepcnt = node->rh_deepcnt - 1;
    if (node->rh_deepcnt == 1) {
        // One entry left: it takes the node's place.
        wd_assert(wd_rh_hamt_cnt(node->rh_mask) == 1);
        wd_ro_hdr *lone = children[0];
        wd_assert(!wd_rh_is_hamt(lone) && !wd_rh_is_arr(lone));
        // The entry needs a reference of its own before the node holding it goes: a copy is
        // released just below, a node changed in place by the caller's store.
        wd_ro_addref(lone);
        if (node != cur)
            wd_ro_release(&node->hdr);
        *result = lone;
        return WD_OBJECT_OK;
    }
    *result = &node->hdr;
    return WD_OBJECT_OK;
}

int internal__remove_from_arr(wd_rh_arr_node *cur, wd_ro_hdr *entry, wd_ro_hdr **result) {
    unsigned cnt = cur->rh_cnt;
    if (cnt < 2)
        return WD_OBJECT_INCORRECT_STATE;
    wd_ro_hdr **old = cur->entries();
    // The surviving entry takes the node's place and the node itself stays unchanged. It gets its
    // own reference because the caller's store may drop the last one to the node, and the node's
    // references with it.
    if (cnt == 2) {
        if (old[0] != entry && old[1] != entry)
            return WD_OBJECT_ARGUMENT_ERROR;
        *result = old[0] == entry ? old[1] : old[0];
        wd_ro_addref(*result);
        return WD_OBJECT_OK;
    }
    // Comparing pointers tells entries with equal hashes apart and needs no call to the hasher.
    unsigned pos = 0;
    while (pos < cnt && old[pos] != entry)
        ++pos;
    if (pos == cnt)
        return WD_OBJECT_ARGUMENT_ERROR;
    wd_rh_arr_node *node = cur;
    // The limit is the capacity wd_rh_arr_copy picks without extra slots: 8 entries may keep 9,
    // while a node with 10 is copied down to 9.
    if (cur->hdr.ro_refcnt != 1 || cur->cap() > cnt + (cnt - 1) / 4) {
        int status = wd_rh_arr_copy(cur, 0, &node);
        if (status != WD_OBJECT_OK)
            return status;
    }
    wd_ro_hdr **entries = node->entries();
    wd_ro_release(entries[pos]);
    for (unsigned i = pos; i + 1 < cnt; ++i)
        entries[i] = entries[i + 1];
    entries[cnt - 1] = nullptr;
    // The equal-hash flag may stay set after the last equal pair is gone; the scan still compares
    // the hashes.
    node->rh_cnt = static_cast<uint16_t>(cnt - 1);
    *result = &node->hdr;
    return WD_OBJECT_OK;
}

int internal__remove(wd_ro_hdr *cur, wd_ro_hdr *entry, uint64_t hash, unsigned depth,
                     wd_ro_hdr **result) {
    if (cur == nullptr)
        return WD_OBJECT_ARGUMENT_ERROR;
    if (wd_rh_is_hamt(cur))
        return internal__remove_from_hamt(wd_rh_as_hamt(cur), entry, hash, depth, result);
    if (wd_rh_is_arr(cur))
        return internal__remove_from_arr(wd_rh_as_arr(cur), entry, result);
    if (cur != entry)
        return WD_OBJECT_ARGUMENT_ERROR;
    *result = nullptr;
    return WD_OBJECT_OK;
}

// Swaps the pointer where the old entry stands, copying only shared nodes on the way. Since the
// hash is the same, the masks, counts and sort order stay valid.
int internal__replace(wd_ro_hdr *cur, wd_ro_hdr *old_entry, wd_ro_hdr *new_entry, uint64_t hash,
                      unsigned depth, wd_ro_hdr **result) {
    if (cur == nullptr)
        return WD_OBJECT_ARGUMENT_ERROR;
    if (wd_rh_is_hamt(cur)) {
        wd_rh_hamt_node *hamt = wd_rh_as_hamt(cur);
        unsigned b = wd_rh_chunk(hash, depth);
        if ((hamt->rh_mask & (1u << b)) == 0)
            return WD_OBJECT_ARGUMENT_ERROR;
        wd_rh_hamt_node *node = hamt;
        if (hamt->hdr.ro_refcnt != 1) {
            int status = wd_rh_hamt_copy(hamt, 0, &node);
            if (status != WD_OBJECT_OK)
                return status;
        }
        wd_ro_hdr **slot = &node->children()[wd_rh_hamt_pos(node, b)];
        wd_ro_hdr *new_child = nullptr;
        int status = internal__replace(*slot, old_entry, new_entry, hash, depth + 1, &new_child);
        if (status != WD_OBJECT_OK) {
            if (node != hamt)
                wd_ro_release(&node->hdr);
            return status;
        }
        wd_rh_store(slot, new_child);
        *result = &node->hdr;
        return WD_OBJECT_OK;
    }
    if (wd_rh_is_arr(cur)) {
        wd_rh_arr_node *arr = wd_rh_as_arr(cur);
        unsigned pos = 0;
        while (pos < arr->rh_cnt && arr->entries()[pos] != old_entry)
            ++pos;
        if (pos == arr->rh_cnt)
            return WD_OBJECT_ARGUMENT_ERROR;
        wd_rh_arr_node *node = arr;
        if (arr->hdr.ro_refcnt != 1) {
            int status = wd_rh_arr_copy(arr, 0, &node);
            if (status != WD_OBJECT_OK)
                return status;
        }
        wd_ro_hdr **slot = &node->entries()[pos];
        // Replacing an entry by itself must not add a reference, since wd_rh_store would then
        // release nothing to balance it.
        if (*slot != new_entry) {
            wd_ro_addref(new_entry);
            wd_rh_store(slot, new_entry);
        }
        *result = &node->hdr;
        return WD_OBJECT_OK;
    }
    if (cur != old_entry)
        return WD_OBJECT_ARGUMENT_ERROR;
    // The slot's store drops the old entry only when it differs.
    if (new_entry != cur)
        wd_ro_addref(new_entry);
    *result = new_entry;
    return WD_OBJECT_OK;
}

}  // namespace

// The table gives up its reference to the entry, so a caller that goes on using the entry needs
// one of its own. Removing the last entry leaves a null root.
int wd_rh_hashtbl_remove(wd_rh_hashtbl *table, wd_ro_hdr *entry) {
    wd_rh_ctx ctx;
    uint64_t hash = 0;
    int status = wd_rh_begin_change(table, entry, &ctx, &hash);
    wd_ro_hdr *root = nullptr;
    if (status == WD_OBJECT_OK)
        status = internal__remove(table->root, entry, hash, 0, &root);
    if (status == WD_OBJECT_OK)
        wd_rh_store(&table->root, root);
    return status;
}

int wd_rh_hashtbl_replace(wd_rh_hashtbl *table, wd_ro_hdr *old_entry, wd_ro_hdr *new_entry) {
    wd_assert(new_entry != nullptr && !wd_rh_is_hamt(new_entry) && !wd_rh_is_arr(new_entry));
    wd_rh_ctx ctx;
    uint64_t old_hash = 0;
    uint64_t new_hash = 0;
    int status = wd_rh_begin_change(table, old_entry, &ctx, &old_hash);
    if (status == WD_OBJECT_OK)
        status = wd_rh_entry_hash(&ctx, new_entry, &new_hash);
    // With another hash the new entry would sit on the old one's path, where a later removal by
    // its own hash would not look.
    if (status == WD_OBJECT_OK && old_hash != new_hash)
        status = WD_OBJECT_ARGUMENT_ERROR;
    wd_ro_hdr *root = nullptr;
    if (status == WD_OBJECT_OK)
        status = internal__replace(table->root, old_entry, new_entry, old_hash, 0, &root);
    // A root changed in place is stored over itself without a release; a copied one takes over and
    // the old root lives on only for its other holders.
    if (status == WD_OBJECT_OK)
        wd_rh_store(&table->root, root);
    return status;
}
