// Operations on one B-tree page: the lock and version word, optimistic copies
// and older images from the undo ring, and the item-level changes of writers,
// commits and rollbacks.
#include "btree_page.hpp"

namespace ramtab {

namespace {

std::atomic_ref<uint32_t> state_ref(char *page) {
    return std::atomic_ref<uint32_t>(hdr(page)->state);
}

void forget_locked(Backend &b, uint32_t page) {
    for (int i = 0; i < b.nlocked; i++)
        if (b.locked[i] == page) {
            b.locked[i] = b.locked[--b.nlocked];
            return;
        }
}

// A reader may trust a copy when this value did not move while it copied: a
// change in progress counts as the version it will end with.
uint32_t settled_version(uint32_t state) { return (state + 2) >> 2; }

// (state + 2) with bits 0 and 1 cleared: one version further when a change
// was made, the same version when the page was only locked.
uint32_t unlocked_state(uint32_t state) { return (state + 2) & ~3u; }

uint32_t aligned_item_size(const Btree *t, const char *item) {
    return align8(t->tuple_len(t, item + kItemHeaderSize)) + kItemHeaderSize;
}

void copy_record(Backend &b, char *dst, uint64_t pos, uint32_t len) {
    UndoRing &u = *b.undo;
    std::memcpy(dst, u.at(pos), len);
}

}  // namespace

uint32_t lock_page(Backend &b, uint32_t page) {
    auto st = state_ref(b.page_addr(page));
    SpinWait w("lock_page");
    for (;;) {
        uint32_t s = st.load();
        if (!(s & 1)) {
            if (st.compare_exchange_weak(s, s | 1))
                break;
            continue;  // lost a race for a free lock: try again at once
        }
        b.wait_page_unlock(w, page, &hdr(b.page_addr(page))->state);
    }
    b.locked[b.nlocked++] = page;
    return st.load();
}

void mark_page_modified(Backend &b, uint32_t page) {
    auto st = state_ref(b.page_addr(page));
    st.store(st.load() | 3);
    // The mark must be visible before any byte of the change.
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void unlock_page(Backend &b, uint32_t page) {
    forget_locked(b, page);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    auto st = state_ref(b.page_addr(page));
    st.store(unlocked_state(st.load()));
    b.page_unlocked(page);
}

void unlock_all_pages(Backend &b) {
    while (b.nlocked > 0)
        unlock_page(b, b.locked[b.nlocked - 1]);
}

void read_page(Backend &b, uint32_t page, char *buf, uint64_t s) {
    char *live = b.page_addr(page);
    if (s >= CSN_FIRST_NORMAL && std::atomic_ref<uint64_t>(hdr(live)->csn).load() >= s) {
        read_page_from_undo(b, buf, std::atomic_ref<uint64_t>(hdr(live)->undoPos).load(), s);
        return;
    }
    auto st = state_ref(live);
    SpinWait w("read_page");
    for (;;) {
        uint32_t before = st.load();
        if (before & 2) {
            b.spin_delay(w);
            continue;
        }
        std::memcpy(buf, live, kPageSize);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (settled_version(before) == settled_version(st.load()))
            break;
    }
    if (s > CSN_COMMITTING && hdr(buf)->csn >= s)
        read_page_from_undo(b, buf, hdr(buf)->undoPos, s);
}

void read_page_from_undo(Backend &b, char *buf, uint64_t p, uint64_t s) {
    UndoRing &u = *b.undo;
    for (;;) {
        if (p == kNone64 || !u.intact(p))
            b.fail(EngineError::SnapshotTooOld);
        PageHeader h;
        std::memcpy(&h, u.at(p), sizeof h);
        if (!u.intact(p))
            b.fail(EngineError::SnapshotTooOld);
        if (h.csn <= CSN_COMMITTING || h.csn < s) {
            std::memcpy(buf, u.at(p), kPageSize);
            if (!u.intact(p))
                b.fail(EngineError::SnapshotTooOld);
            return;
        }
        p = h.undoPos;
    }
}

uint64_t save_page_image(Backend &b, const Btree *t, uint32_t page, uint64_t csn) {
    uint64_t p = undo_alloc(b, kPageSize);
    char *img = b.undo->at(p);
    std::memcpy(img, b.page_addr(page), kPageSize);
    if (!is_leaf(img) || n_in_progress(img) == 0)
        return p;
    // The image shows the page as a snapshot at csn sees it: writers that
    // committed before csn are stamped, the others are rolled back.
    int i = first_data_index(img);
    while (i < hdr(img)->count) {
        LeafItem *it = leaf_item(img, i);
        if (xid_committed(it->xid)) {
            i++;
            continue;
        }
        uint64_t c = b.rmxid_csn(it->xid);
        if (c == CSN_FROZEN || (c >= CSN_FIRST_NORMAL && c < csn)) {
            // A reused slot belongs to a writer long finished: committed.
            commit_item(t, img, i, c);
            i++;
        } else if (rollback_item(b, t, img, i, true)) {
            i++;
        }
    }
    return p;
}

void page_save_image_and_compact(Backend &b, const Btree *t, uint32_t page) {
    uint64_t c = b.next_csn();
    uint64_t u = save_page_image(b, t, page, c);
    char *pg = b.page_addr(page);
    mark_page_modified(b, page);
    hdr(pg)->undoPos = u;
    hdr(pg)->csn = c;
    page_compact(pg);
}

void init_page(char *page, uint16_t flags, uint16_t level) {
    PageHeader *h = hdr(page);
    bool keep = flags & kPageKeepState;
    auto st = state_ref(page);
    uint32_t state = st.load();
    if (!keep)
        st.store(3);
    uint16_t f = flags & (kPageLeaf | kPageRightmost);
    h->flags = uint16_t(f | ((f & kPageLeaf) ? 0 : uint32_t(level) << 2));
    h->nVacatedBytes = 0;
    h->rightlink = kNoPage;
    h->rightlinkGen = 0;
    h->undoPos = kNone64;
    h->csn = CSN_FROZEN;
    h->generation = h->generation + 1;
    h->count = 0;
    std::memset(page + kPageHeaderSize, 0, kPageSize - kPageHeaderSize);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!keep)
        st.store((state & ~3u) + 4);
}

void init_meta_page(char *page, uint32_t value) {
    std::memset(page, 0, kPageSize);
    std::memcpy(page, &value, sizeof value);
}

int page_can_fit(const char *page, int index, uint32_t size, bool replace) {
    uint32_t fs = free_space(page);
    uint32_t reclaim = is_leaf(page) ? hdr(page)->nVacatedBytes : 0;
    uint32_t need = size + 2;
    if (replace) {
        uint32_t cur = item_size(page, index);
        if (size <= cur)
            return 2;
        need = size - cur;
        const LeafItem *it = leaf_item(page, index);
        if (is_leaf(page) && item_deleted(it) && xid_committed(it->xid))
            reclaim -= std::min(reclaim, cur + 2);
    }
    if (need <= fs)
        return 2;
    if (is_leaf(page) && need <= fs + reclaim)
        return 1;
    return 0;
}

void page_insert_item(char *page, int index, uint32_t size) {
    PageHeader *h = hdr(page);
    uint16_t *off = offsets(page);
    uint32_t top = index == 0 ? uint32_t(kPageSize) : off[index - 1];
    uint32_t low = h->count == 0 ? uint32_t(kPageSize) : off[h->count - 1];
    // Items from index on move down by size; their offsets shift up a slot.
    std::memmove(page + low - size, page + low, top - low);
    for (int i = h->count; i > index; i--)
        off[i] = uint16_t(off[i - 1] - size);
    off[index] = uint16_t(top - size);
    h->count++;
}

void page_resize_item(char *page, int index, uint32_t size) {
    PageHeader *h = hdr(page);
    uint16_t *off = offsets(page);
    uint32_t cur = item_size(page, index);
    if (cur == size)
        return;
    int32_t delta = int32_t(size) - int32_t(cur);
    uint32_t low = h->count == 0 ? uint32_t(kPageSize) : off[h->count - 1];
    // The item keeps its start at its upper end: everything from its offset
    // down moves by delta, which keeps the item's own header in front.
    uint32_t end = off[index] + cur;  // first byte after the item
    if (delta > 0) {
        std::memmove(page + low - delta, page + low, off[index] - low);
        std::memmove(page + end - size, page + end - cur, std::min(cur, size));
    } else {
        std::memmove(page + end - size, page + end - cur, size);
        std::memmove(page + low - delta, page + low, off[index] - low);
    }
    for (int i = index; i < h->count; i++)
        off[i] = uint16_t(off[i] - delta);
}

void page_delete_item(char *page, int index) {
    PageHeader *h = hdr(page);
    uint16_t *off = offsets(page);
    uint32_t size = item_size(page, index);
    uint32_t low = off[h->count - 1];
    std::memmove(page + low + size, page + low, off[index] - low);
    for (int i = index; i < h->count - 1; i++)
        off[i] = uint16_t(off[i + 1] + size);
    h->count--;
}

void page_append_item(char *page, const char *data, uint32_t size) {
    int n = hdr(page)->count;
    page_insert_item(page, n, size);
    std::memcpy(item_ptr(page, n), data, size);
}

void page_compact(char *page) {
    int i = first_data_index(page);
    while (i < hdr(page)->count) {
        const LeafItem *it = leaf_item(page, i);
        if (item_deleted(it) && xid_committed(it->xid))
            page_delete_item(page, i);
        else
            i++;
    }
    hdr(page)->nVacatedBytes = 0;
}

void page_recount(char *page) {
    int in_progress = 0;
    uint32_t vacated = 0;
    for (int i = first_data_index(page); i < hdr(page)->count; i++) {
        const LeafItem *it = leaf_item(page, i);
        if (!xid_committed(it->xid))
            in_progress++;
        else if (item_deleted(it))
            vacated += item_size(page, i) + 2;
    }
    set_n_in_progress(page, in_progress);
    hdr(page)->nVacatedBytes = uint16_t(vacated);
}

void commit_item(const Btree *t, char *page, int index, uint64_t csn) {
    LeafItem *it = leaf_item(page, index);
    it->xid = csn | kBit63;
    set_n_in_progress(page, n_in_progress(page) - 1);
    uint32_t want = aligned_item_size(t, item_ptr(page, index));
    if (item_size(page, index) > want)
        page_resize_item(page, index, want);
    if (item_deleted(leaf_item(page, index)))
        hdr(page)->nVacatedBytes = uint16_t(hdr(page)->nVacatedBytes + item_size(page, index) + 2);
}

bool rollback_item(Backend &b, const Btree *t, char *page, int index, bool repeat) {
    for (;;) {
        LeafItem *it = leaf_item(page, index);
        if (item_deleted(it)) {
            // A deletion record is the header the item had before.
            copy_record(b, reinterpret_cast<char *>(it), item_undo(it), kItemHeaderSize);
            if (xid_committed(it->xid)) {
                set_n_in_progress(page, n_in_progress(page) - 1);
                return true;
            }
        } else if (item_undo(it) == kNone64) {
            page_delete_item(page, index);
            set_n_in_progress(page, n_in_progress(page) - 1);
            return false;
        } else {
            uint64_t pos = item_undo(it);
            LeafItem rec;
            copy_record(b, reinterpret_cast<char *>(&rec), pos, kItemHeaderSize);
            uint32_t len = t->tuple_len(t, b.undo->at(pos + kItemHeaderSize));
            if (xid_committed(rec.xid)) {
                page_resize_item(page, index, align8(len) + kItemHeaderSize);
                copy_record(b, item_ptr(page, index), pos, kItemHeaderSize + len);
                set_n_in_progress(page, n_in_progress(page) - 1);
                if (item_deleted(leaf_item(page, index)))
                    hdr(page)->nVacatedBytes =
                        uint16_t(hdr(page)->nVacatedBytes + item_size(page, index) + 2);
                return true;
            }
            // An older version of the same writer: the item only grows within
            // one transaction, so the older tuple fits where it is.
            copy_record(b, item_ptr(page, index), pos, kItemHeaderSize + len);
        }
        if (!repeat)
            return true;
    }
}

}  // namespace ramtab
