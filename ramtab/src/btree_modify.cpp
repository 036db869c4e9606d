// Inserting, updating and deleting rows of a B-tree.  New versions are written
// in place in the leaf; the previous version goes to the undo ring, and an
// item action stamps the commit CSN or rolls the item back when the
// transaction ends.  Full pages are split bottom-up; the image saved before a
// split lets older snapshots still read the whole page.
#include <new>

#include "btree.hpp"

namespace ramtab {

namespace {

// Room for an item built before it is written: a header and the largest
// tuple, or an internal item with the largest key.
constexpr uint32_t kItemBufSize = kItemHeaderSize + kMaxTupleLength + 16;
// Usable bytes of a page.
constexpr int kPageRoom = int(kPageSize) - int(kPageHeaderSize);

struct ItemAction {
    UndoAction base;
    Backend *backend;
    const Btree *tree;
    uint32_t page;  // where the item was written: a hint only
    uint32_t generation;
    uint64_t undo_pos;  // record made for this change, kNone64 when none
    uint32_t key_len;   // 0: the key is the tuple in the undo record
    alignas(8) char key[8];
};

const char *item_data(const char *page, int i) { return item_ptr(page, i) + kItemHeaderSize; }

void item_action_run(UndoAction *a, uint64_t x, uint64_t csn) {
    auto *ia = reinterpret_cast<ItemAction *>(a);
    Backend &b = *ia->backend;
    const Btree *t = ia->tree;
    const void *key = ia->key;
    int kind = KeyStored;
    alignas(8) char from_record[kMaxTupleLength + 8];
    if (ia->key_len == 0) {
        const char *tuple = b.undo->at(ia->undo_pos + kItemHeaderSize);
        std::memcpy(from_record, tuple, std::min(t->tuple_len(t, tuple), kMaxTupleLength));
        key = from_record;
        kind = KeyTuple;
    }
    Descent d;
    d.tree = t;
    d.lock_mode = true;
    d.depth = 0;
    btree_refind(b, d, key, kind, 0, ia->page, ia->generation);
    uint32_t page = d.page();
    char *pg = b.page_addr(page);
    int pos = d.position();
    if (pos < hdr(pg)->count && t->compare(t, key, kind, item_data(pg, pos), KeyTuple) == 0) {
        LeafItem *it = leaf_item(pg, pos);
        if (it->xid == x) {
            mark_page_modified(b, page);
            if (csn != CSN_ABORTED)
                commit_item(t, pg, pos, csn);
            else if (item_undo(it) == ia->undo_pos)
                rollback_item(b, t, pg, pos, false);
        }
    }
    unlock_page(b, page);
}

void push_item_action(Backend &b, const Btree *t, uint32_t page, uint64_t undo_pos, const char *key,
                      uint32_t key_len) {
    size_t size = sizeof(ItemAction) + key_len;
    auto *ia = static_cast<ItemAction *>(b.alloc_action(size));
    ia->base.callback = item_action_run;
    ia->base.next = nullptr;
    ia->backend = &b;
    ia->tree = t;
    ia->page = page;
    ia->generation = hdr(b.page_addr(page))->generation;
    ia->undo_pos = undo_pos;
    ia->key_len = key_len;
    if (key_len)
        std::memcpy(ia->key, key, key_len);
    b.push_action(&ia->base);
}

// The action of a change, known before the page that ends up holding the item.
struct PendingAction {
    bool due = false;
    uint64_t undo_pos = kNone64;
    uint32_t key_len = 0;
    alignas(8) char key[kMaxTupleLength + 8];
};

void form_action_key(const Btree *t, PendingAction &a, const char *tuple) {
    t->form_key(t, tuple, a.key);
    a.key_len = align8(t->key_len(t, a.key));
}

void push_pending(Backend &b, const Btree *t, PendingAction &a, uint32_t page) {
    if (a.due)
        push_item_action(b, t, page, a.undo_pos, a.key, a.key_len);
    a.due = false;
}

[[noreturn]] void fail_after_unlock(Backend &b, EngineError e) {
    unlock_all_pages(b);
    undo_release_reserved(b);
    b.fail(e);
    __builtin_unreachable();
}

int finish(Backend &b, uint32_t page, int result) {
    unlock_page(b, page);
    undo_release_reserved(b);
    return result;
}

uint32_t key_len_of_item(const Btree *t, const char *page, const char *item, bool first) {
    if (is_leaf(page))
        return t->key_len_of_tuple(t, item + kItemHeaderSize);
    return first ? 0 : t->key_len(t, item + kItemHeaderSize);
}

uint32_t take_page(Backend &b) {
    uint32_t p = b.get_page();
    if (p == kNoPage)
        fail_after_unlock(b, EngineError::PoolFull);
    return p;
}

// Splits the locked page d.page() and writes `item` at position p (over the
// item there when `replace`), then adds the new right page to the parent,
// splitting upwards as far as needed.  Unlocks everything it locked.
void split_and_write(Backend &b, Descent &d, const Btree *t, const char *item, uint32_t size, int p,
                     bool replace, PendingAction &action) {
    alignas(8) char entry[kItemBufSize];  // the parent entry of the level below
    alignas(8) char src[kPageSize];
    alignas(8) char left[kPageSize];
    alignas(8) char pending[kItemBufSize];  // the item of the next level up
    for (;;) {
        uint32_t page = d.page();
        bool root = page == t->root;
        // Pages first: a full pool must leave the tree as it was.
        uint32_t j = root ? take_page(b) : kNoPage;
        uint32_t r = b.get_page();
        if (r == kNoPage) {
            if (j != kNoPage)
                b.free_page(j);
            fail_after_unlock(b, EngineError::PoolFull);
        }
        uint32_t s = page;
        if (root) {
            // The root keeps its page number: its contents move to j, which
            // is split instead, and the root becomes their parent.
            char *jp = b.page_addr(j);
            uint32_t jstate = hdr(jp)->state;
            uint32_t jgen = hdr(jp)->generation;
            std::memcpy(jp, b.page_addr(page), kPageSize);
            hdr(jp)->generation = std::max(jgen, hdr(jp)->generation) + 1;
            hdr(jp)->state = (jstate & ~3u) | 1;
            b.locked[b.nlocked++] = j;
            s = j;
        }
        char *sp = b.page_addr(s);
        std::memcpy(src, sp, kPageSize);

        // The data items as they will be: the new item in its place.
        const char *items[kPageSize / 8] = {};
        uint32_t sizes[kPageSize / 8] = {};
        int n = 0;
        int f = first_data_index(src);
        int count = hdr(src)->count;
        for (int i = f; i <= count; i++) {
            if (i == p) {
                items[n] = item;
                sizes[n++] = size;
                if (replace)
                    continue;
            }
            if (i < count) {
                items[n] = item_ptr(src, i);
                sizes[n++] = item_size(src, i);
            }
        }
        uint32_t max_key = 0;
        for (int i = 0; i < n; i++)
            max_key = std::max(max_key, key_len_of_item(t, src, items[i], i == 0));
        int lbudget = kPageRoom - int(sizes[0] + 2) - int(align8(max_key) + 2);
        int rbudget = kPageRoom - int(sizes[n - 1] + 2);
        if (!is_rightmost(src))
            rbudget -= int(item_size(src, 0) + 2);
        // Appending at the right end leaves the left page nearly full.
        double factor = is_rightmost(src) ? 8.999998 : 1.0;
        int i = 1, k = n - 1;
        bool lfull = false, rfull = false;
        while (i < k) {
            if (rfull || (!lfull && lbudget * factor > rbudget)) {
                if (lbudget >= int(sizes[i] + 2)) {
                    lbudget -= int(sizes[i] + 2);
                    i++;
                } else {
                    lfull = true;
                }
            } else {
                if (rbudget >= int(sizes[k - 1] + 2)) {
                    rbudget -= int(sizes[k - 1] + 2);
                    k--;
                } else {
                    rfull = true;
                }
            }
            if (lfull && rfull)
                break;  // cannot happen with items of at most a third of a page
        }
        int split = i;
        bool item_left = false;
        for (int q = 0; q < split; q++)
            if (items[q] == item)
                item_left = true;

        uint64_t c = b.next_csn();
        uint64_t u = save_page_image(b, t, s, c);

        // The right page, complete before anything links to it.
        char *rp = b.page_addr(r);
        init_page(rp, uint16_t(hdr(src)->flags & (kPageLeaf | kPageRightmost)), page_level(src));
        if (!is_rightmost(src))
            page_append_item(rp, item_ptr(src, 0), item_size(src, 0));
        for (int q = split; q < n; q++)
            page_append_item(rp, items[q], sizes[q]);
        hdr(rp)->rightlink = hdr(src)->rightlink;
        hdr(rp)->rightlinkGen = hdr(src)->rightlinkGen;
        hdr(rp)->csn = c;
        hdr(rp)->undoPos = u;
        if (is_leaf(rp))
            page_recount(rp);

        // The left page: its new high key is the right page's first key.
        int rfirst = first_data_index(rp);
        alignas(8) char high[kItemBufSize];
        uint32_t high_size;
        if (is_leaf(rp)) {
            t->form_key(t, item_data(rp, rfirst), high);
            high_size = align8(t->key_len(t, high));
        } else {
            high_size = align8(t->key_len(t, item_data(rp, rfirst)));
            std::memcpy(high, item_data(rp, rfirst), high_size);
        }
        std::memcpy(left, src, kPageSize);
        std::memset(left + kPageHeaderSize, 0, kPageSize - kPageHeaderSize);
        hdr(left)->count = 0;
        hdr(left)->flags = uint16_t(hdr(left)->flags & ~kPageRightmost);
        page_append_item(left, high, high_size);
        for (int q = 0; q < split; q++)
            page_append_item(left, items[q], sizes[q]);
        hdr(left)->undoPos = u;
        hdr(left)->csn = c;
        hdr(left)->rightlink = r;
        hdr(left)->rightlinkGen = hdr(rp)->generation;
        if (is_leaf(left))
            page_recount(left);
        mark_page_modified(b, s);
        std::memcpy(sp + sizeof(uint32_t), left + sizeof(uint32_t), kPageSize - sizeof(uint32_t));

        // The parent's new entry: the right page under the left's high key.
        auto *e = reinterpret_cast<InternalItem *>(entry);
        e->csn = c;
        e->downlink = r;
        e->downlinkGen = hdr(rp)->generation;
        std::memcpy(entry + kItemHeaderSize, high, high_size);
        uint32_t entry_size = kItemHeaderSize + high_size;
        uint16_t level = page_level(src);
        uint32_t item_page = item_left ? s : r;

        if (root) {
            char *root_page = b.page_addr(page);
            mark_page_modified(b, page);
            init_page(root_page, kPageKeepState | kPageRightmost, uint16_t(level + 1));
            InternalItem first{CSN_FROZEN, s, hdr(sp)->generation};
            page_append_item(root_page, reinterpret_cast<const char *>(&first), kItemHeaderSize);
            page_append_item(root_page, entry, entry_size);
            unlock_page(b, s);
            unlock_page(b, page);
            push_pending(b, t, action, item_page);
            return;
        }
        unlock_page(b, s);
        if (level == 0)
            std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(b.page_addr(t->meta)))
                .fetch_add(1);
        push_pending(b, t, action, item_page);
        undo_reserve(b, kModifyReserve);

        int parent = d.depth - 1;
        btree_refind(b, d, entry + kItemHeaderSize, KeyStored, level + 1,
                     parent >= 0 ? d.stack[parent].page : t->root,
                     parent >= 0 ? d.stack[parent].generation : 0);
        page = d.page();
        char *pp = b.page_addr(page);
        int pos = d.position() + 1;
        if (page_can_fit(pp, pos, entry_size, false) == 2) {
            mark_page_modified(b, page);
            page_insert_item(pp, pos, entry_size);
            std::memcpy(item_ptr(pp, pos), entry, entry_size);
            unlock_page(b, page);
            return;
        }
        std::memcpy(pending, entry, entry_size);  // `entry` is rebuilt by the next round
        item = pending;
        size = entry_size;
        p = pos;
        replace = false;
    }
}

}  // namespace

int btree_modify_internal(Backend &b, const Btree *t, int op, const void *data, int data_kind,
                          const void *search, int search_kind, ModifyCallback cb, void *arg,
                          uint64_t x, uint64_t s) {
    (void)data_kind;
    LeafItem h{kNone64, 0};
    if (x == kNone64) {
        h.xid = b.next_csn() | kBit63;  // committed at once
        if (!(op == BtreeDelete && !cb))
            undo_reserve(b, kModifyReserve);
    } else {
        h.xid = x;
        undo_reserve(b, kModifyReserve);
    }
    if (!search) {
        search = data;
        search_kind = KeyTuple;
    }

    Descent d;
    d.tree = t;
    d.lock_mode = true;
    btree_descend(b, d, search, search_kind, 0);

    PendingAction action;
    int result = BtreeNew;
    bool replace = false;
    int own = 0;
    // The live version was committed after this statement's snapshot: the
    // caller decided on an older one.  Replacing or deleting it would lose
    // that change (an UPDATE adding to a counter would drop an increment),
    // so it fails as a serialization conflict at any isolation level.
    bool newer = false;
    uint32_t page;
    char *pg;
    int p;
    for (;;) {
        page = d.page();
        pg = b.page_addr(page);
        p = d.position();
        if (p >= hdr(pg)->count ||
            t->compare(t, search, search_kind, item_data(pg, p), KeyTuple) != 0) {
            if (op != BtreeInsert)
                return finish(b, page, BtreeNotFound);
            break;  // a new item at p
        }
        LeafItem *it = leaf_item(pg, p);
        own = 0;
        newer = false;
        if (xid_committed(it->xid)) {
            uint64_t c = it->xid & ~kBit63;
            newer = s >= CSN_FIRST_NORMAL && c >= s;
            if (b.uses_xact_snapshot() && newer)
                fail_after_unlock(b, EngineError::SerializationFailure);
        } else if (it->xid != x) {
            uint64_t y = it->xid;
            uint64_t st = b.rmxid_csn(y);
            if (st == CSN_ABORTED) {
                mark_page_modified(b, page);
                rollback_item(b, t, pg, p, true);
                continue;
            }
            if (st >= CSN_FIRST_NORMAL || st == CSN_FROZEN) {
                // A reused slot (frozen) is a writer that finished long ago:
                // its version is committed.
                newer = s >= CSN_FIRST_NORMAL && st >= s;
                if (b.uses_xact_snapshot() && newer)
                    fail_after_unlock(b, EngineError::SerializationFailure);
                mark_page_modified(b, page);
                commit_item(t, pg, p, st);
                it = leaf_item(pg, p);  // the commit may have trimmed the item
            } else {
                // The writer runs: wait with no page locked, then look again.
                uint32_t gen = hdr(pg)->generation;
                unlock_page(b, page);
                b.wait_for_rmxid(y);
                btree_refind(b, d, search, search_kind, 0, page, gen);
                continue;
            }
        } else {
            h.undoPos = item_undo(it);
            own = 1;
            uint64_t u = item_undo(it);
            bool this_command = b.writeMark != kNone64 && u != kNone64 && u >= b.writeMark;
            // A heap row changed or deleted by its own command is not
            // changed again by it (an UPDATE ... FROM matching the row
            // twice); the caller tells a later command's change by u.
            if (this_command && op != BtreeInsert) {
                b.selfModifiedUndo = u;
                return finish(b, page, BtreeSelfModified);
            }
            uint64_t m = b.subxact_undo_mark();
            if (m != kNone64 && (u == kNone64 || u < m))
                own = 2;  // the version predates the savepoint: keep it
            if (b.writeMark != kNone64 && !this_command)
                own = 2;  // an earlier command's: its readers still see it
        }

        if (!item_deleted(it)) {
            bool remove = op == BtreeDelete;
            if (!remove) {
                int answer = cb ? cb(item_data(pg, p), &data, &data_kind, arg) : 0;
                if (answer == 0)
                    return finish(b, page, BtreeKept);
                if (newer)
                    fail_after_unlock(b, EngineError::SerializationFailure);
                if (answer == 1) {
                    result = BtreeReplaced;
                    replace = true;
                    if (own != 1) {
                        uint32_t isz = item_size(pg, p);
                        h.undoPos = undo_alloc(b, isz);
                        std::memcpy(b.undo->at(h.undoPos), it, isz);
                    }
                    break;
                }
                remove = true;
            }
            if (newer)
                fail_after_unlock(b, EngineError::SerializationFailure);
            if (x != kNone64) {
                if (search_kind == KeyStored) {
                    action.key_len = align8(t->key_len(t, static_cast<const char *>(search)));
                    std::memcpy(action.key, search, action.key_len);
                } else {
                    form_action_key(t, action, item_data(pg, p));
                }
            }
            if (own == 1) {
                // Our own version, overwritten in place: back to the one
                // before it, which is what gets deleted.
                mark_page_modified(b, page);
                if (!rollback_item(b, t, pg, p, false) || item_deleted(leaf_item(pg, p)))
                    return finish(b, page, BtreeDeleted);
                it = leaf_item(pg, p);
            }
            uint64_t rec = kNone64;
            if (x != kNone64) {
                rec = undo_alloc(b, kItemHeaderSize);
                std::memcpy(b.undo->at(rec), it, kItemHeaderSize);
            }
            mark_page_modified(b, page);
            if (xid_committed(it->xid) && x != kNone64)
                set_n_in_progress(pg, n_in_progress(pg) + 1);
            if (x == kNone64)
                hdr(pg)->nVacatedBytes = uint16_t(hdr(pg)->nVacatedBytes + item_size(pg, p) + 2);
            it->undoPos = rec | kBit63;
            it->xid = h.xid;
            unlock_page(b, page);
            if (x != kNone64) {
                action.due = true;
                action.undo_pos = rec;
                push_pending(b, t, action, page);
            }
            undo_release_reserved(b);
            return BtreeDeleted;
        }

        // A deleted item: only an insert writes over it.
        if (op != BtreeInsert)
            return finish(b, page, BtreeNotFound);
        mark_page_modified(b, page);
        if (own == 1 && !rollback_item(b, t, pg, p, false)) {
            h.undoPos = kNone64;  // our own fresh row, gone: a new item
            own = 0;
            break;
        }
        it = leaf_item(pg, p);
        uint32_t isz = item_size(pg, p);
        h.undoPos = undo_alloc(b, isz);
        std::memcpy(b.undo->at(h.undoPos), it, isz);
        own = 0;
        replace = true;
        break;
    }

    // Write the new version.
    uint32_t dlen = t->tuple_len(t, static_cast<const char *>(data));
    uint32_t size = align8(dlen) + kItemHeaderSize;
    bool transactional = !xid_committed(h.xid);
    if (transactional && own != 1) {
        action.due = true;
        action.undo_pos = h.undoPos;
        if (replace) {
            action.key_len = 0;
        } else {
            form_action_key(t, action, static_cast<const char *>(data));
        }
    }
    int fit = page_can_fit(pg, p, size, replace);
    if (fit == 1) {
        page_save_image_and_compact(b, t, page);
        p = page_search(t, pg, search, search_kind);
        bool still = p < hdr(pg)->count &&
                     t->compare(t, search, search_kind, item_data(pg, p), KeyTuple) == 0;
        if (replace && !still && action.due && action.key_len == 0)
            form_action_key(t, action, static_cast<const char *>(data));
        replace = still;
        fit = page_can_fit(pg, p, size, replace);
    }
    alignas(8) char item[kItemBufSize];
    if (transactional && h.undoPos == kNone64 && b.writeCommand != kNoCommand)
        h.undoPos = kFreshTag | b.writeCommand;  // after the action took kNone64
    std::memcpy(item, &h, kItemHeaderSize);
    std::memcpy(item + kItemHeaderSize, data, dlen);
    std::memset(item + kItemHeaderSize + dlen, 0, size - kItemHeaderSize - dlen);
    if (fit == 2) {
        mark_page_modified(b, page);
        if (replace) {
            const LeafItem *old = leaf_item(pg, p);
            uint32_t old_size = item_size(pg, p);
            bool was_committed = xid_committed(old->xid);
            if (was_committed && item_deleted(old))
                hdr(pg)->nVacatedBytes =
                    uint16_t(hdr(pg)->nVacatedBytes -
                             std::min<uint32_t>(hdr(pg)->nVacatedBytes, old_size + 2));
            if (size > old_size)
                page_resize_item(pg, p, size);
            if (transactional && was_committed)
                set_n_in_progress(pg, n_in_progress(pg) + 1);
            // The item may stay larger than the tuple (it only grows while
            // its writer runs); its commit trims it.
            std::memcpy(item_ptr(pg, p), item, kItemHeaderSize + dlen);
        } else {
            page_insert_item(pg, p, size);
            if (transactional)
                set_n_in_progress(pg, n_in_progress(pg) + 1);
            std::memcpy(item_ptr(pg, p), item, size);
        }
        unlock_page(b, page);
        push_pending(b, t, action, page);
    } else {
        split_and_write(b, d, t, item, size, p, replace, action);
    }
    undo_release_reserved(b);
    return result;
}

void btree_create(Backend &b, const Btree *t) {
    init_page(b.page_addr(t->root), kPageLeaf | kPageRightmost, 0);
    init_meta_page(b.page_addr(t->meta), 1);
}

uint32_t btree_leaf_estimate(Backend &b, const Btree *t) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(b.page_addr(t->meta))).load() >>
           3;
}

}  // namespace ramtab
