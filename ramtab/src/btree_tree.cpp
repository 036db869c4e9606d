// Whole-tree operations: emptying a tree inside a transaction, dropping it at
// commit, and freeing all its pages at once (replay of a drop on a standby).
#include "btree.hpp"

namespace ramtab {

namespace {

// Calls fn for every page below a root image, level by level along the right
// links, so that a right page whose parent entry was never added (a split cut
// short by an error) is found as well.
template <typename Fn>
void for_each_page_below(Backend &b, const char *root_image, Fn fn) {
    if (is_leaf(root_image) || hdr(root_image)->count == 0)
        return;
    uint32_t start = internal_item(root_image, first_data_index(root_image))->downlink;
    alignas(8) char buf[kPageSize];
    while (start != kNoPage) {
        uint32_t next_level = kNoPage;
        for (uint32_t page = start; page != kNoPage;) {
            read_page(b, page, buf, 0);
            if (next_level == kNoPage && !is_leaf(buf) && hdr(buf)->count > 0)
                next_level = internal_item(buf, first_data_index(buf))->downlink;
            fn(page);
            page = is_rightmost(buf) ? kNoPage : hdr(buf)->rightlink;
        }
        start = next_level;
    }
}

struct TruncateAction {
    UndoAction base;
    Backend *backend;
    uint32_t root;
    uint32_t meta;
    alignas(8) char root_image[kPageSize];
    alignas(8) char meta_image[kPageSize];
};

void truncate_action_run(UndoAction *a, uint64_t, uint64_t csn) {
    auto *ta = reinterpret_cast<TruncateAction *>(a);
    Backend &b = *ta->backend;
    if (csn != CSN_ABORTED) {
        // The old contents go; the root page itself stays as the empty root.
        for_each_page_below(b, ta->root_image, [&](uint32_t p) { b.defer_page_free(p); });
        return;
    }
    alignas(8) char now[kPageSize];
    read_page(b, ta->root, now, 0);
    for_each_page_below(b, now, [&](uint32_t p) { b.defer_page_free(p); });
    lock_page(b, ta->root);
    mark_page_modified(b, ta->root);
    char *root = b.page_addr(ta->root);
    std::memcpy(root + sizeof(uint32_t), ta->root_image + sizeof(uint32_t),
                kPageSize - sizeof(uint32_t));
    // A new generation: readers holding links into the emptied tree restart.
    hdr(root)->generation = std::max(hdr(root)->generation, hdr(ta->root_image)->generation) + 1;
    unlock_page(b, ta->root);
    std::memcpy(b.page_addr(ta->meta), ta->meta_image, kPageSize);
}

struct DropAction {
    UndoAction base;
    Backend *backend;
    uint32_t root;
    uint32_t meta;
};

void drop_action_run(UndoAction *a, uint64_t, uint64_t csn) {
    auto *da = reinterpret_cast<DropAction *>(a);
    if (csn == CSN_ABORTED)
        return;
    Backend &b = *da->backend;
    alignas(8) char root[kPageSize];
    read_page(b, da->root, root, 0);
    for_each_page_below(b, root, [&](uint32_t p) { b.defer_page_free(p); });
    b.defer_page_free(da->root);
    b.defer_page_free(da->meta);
}

}  // namespace

void btree_truncate(Backend &b, const Btree *t) {
    auto *ta = static_cast<TruncateAction *>(b.alloc_action(sizeof(TruncateAction)));
    ta->base.callback = truncate_action_run;
    ta->base.next = nullptr;
    ta->backend = &b;
    ta->root = t->root;
    ta->meta = t->meta;
    read_page(b, t->root, ta->root_image, 0);
    std::memcpy(ta->meta_image, b.page_addr(t->meta), kPageSize);
    b.push_action(&ta->base);

    lock_page(b, t->root);
    mark_page_modified(b, t->root);
    init_page(b.page_addr(t->root), kPageKeepState | kPageLeaf | kPageRightmost, 0);
    unlock_page(b, t->root);
    init_meta_page(b.page_addr(t->meta), 1);
}

void btree_drop(Backend &b, uint32_t root, uint32_t meta) {
    auto *da = static_cast<DropAction *>(b.alloc_action(sizeof(DropAction)));
    da->base.callback = drop_action_run;
    da->base.next = nullptr;
    da->backend = &b;
    da->root = root;
    da->meta = meta;
    b.push_action(&da->base);
}

void btree_free_now(Backend &b, uint32_t root, uint32_t meta) {
    alignas(8) char image[kPageSize];
    read_page(b, root, image, 0);
    for_each_page_below(b, image, [&](uint32_t p) { b.free_page(p); });
    b.free_page(root);
    b.free_page(meta);
}

}  // namespace ramtab
