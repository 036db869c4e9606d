// Descent through a B-link tree, point look-ups and ordered iteration at a
// snapshot, and the dump of a whole tree.  Readers copy pages (at their
// snapshot, from the undo ring when the live page is newer) and check the
// generation of every page they reach through a link: a page freed and used
// again sends them back to the parent.
#include "btree.hpp"

namespace ramtab {

namespace {

// An own version written by the reading command (or a later one): by the
// position of the record of the version before it, or, for a row new under
// its key, by the command its item names.
bool own_of_later_command(const Backend &b, const LeafItem &h) {
    if (b.readMark == kNone64)
        return false;
    uint32_t fresh = item_fresh_command(&h);
    if (fresh != kNoCommand)
        return b.readCommand != kNoCommand && fresh >= b.readCommand;
    uint64_t u = item_undo(&h);
    return u != kNone64 && u >= b.readMark;
}

const char *item_data(const char *page, int i) { return item_ptr(page, i) + kItemHeaderSize; }

bool below_high_key(const Btree *t, const char *page, const void *key, int kind) {
    if (is_rightmost(page) || !key)
        return true;
    return t->compare(t, key, kind, item_ptr(page, 0), KeyStored) < 0;
}

// The rightmost flag of a live page, read without its lock: only a hint, the
// locked page is checked again.
bool live_rightmost(char *page) {
    return std::atomic_ref<uint16_t>(hdr(page)->flags).load(std::memory_order_relaxed) &
           kPageRightmost;
}

uint32_t stored_key_size(const Btree *t, const char *key) { return align8(t->key_len(t, key)); }

// Where to go after a generation mismatch: one level up, or back to the root
// when there is nothing above.
struct Cursor {
    uint32_t page;
    uint32_t generation;
    bool check;  // compare the page's generation with `generation`
    int depth;
    int level = -1;  // the level the page should be at, -1 when not known
};

Cursor up_from(const Descent &d, int depth) {
    if (depth == 0)
        return Cursor{d.tree->root, 0, false, 0};
    const StackEntry &e = d.stack[depth - 1];
    return Cursor{e.page, e.generation, true, depth - 1};
}

void descend_from(Backend &b, Descent &d, const void *key, int kind, int level, Cursor c) {
    const Btree *t = d.tree;
    for (;;) {
        if (c.depth >= kMaxDepth)
            c = Cursor{t->root, 0, false, 0};
        char *pg = d.buf;
        bool locked = false;
        if (d.lock_mode && c.check && c.level == level && live_rightmost(b.page_addr(c.page))) {
            // The right end, where rows with growing keys go: nothing to move
            // right to, so the page is locked at once and not copied first.
            lock_page(b, c.page);
            pg = b.page_addr(c.page);
            locked = true;
            if (hdr(pg)->generation != c.generation || page_level(pg) != level) {
                unlock_page(b, c.page);
                c = up_from(d, c.depth);
                continue;
            }
        } else {
            read_page(b, c.page, d.buf, d.csn);
            if (c.check && hdr(pg)->generation != c.generation) {
                c = up_from(d, c.depth);
                continue;
            }
            if (d.lock_mode && page_level(pg) == level) {
                // Move right on copies and lock only the page that covers the
                // key: after a split, the writers of the rows that moved
                // right do not queue on the page they left.
                uint32_t gen = hdr(pg)->generation;
                bool moved_off = false;
                while (!below_high_key(t, pg, key, kind)) {
                    uint32_t next = hdr(pg)->rightlink;
                    uint32_t next_gen = hdr(pg)->rightlinkGen;
                    read_page(b, next, d.buf, d.csn);
                    if (hdr(pg)->generation != next_gen) {
                        moved_off = true;
                        break;
                    }
                    c.page = next;
                    gen = next_gen;
                }
                if (moved_off) {
                    c = up_from(d, c.depth);
                    continue;
                }
                lock_page(b, c.page);
                pg = b.page_addr(c.page);
                locked = true;
                if (hdr(pg)->generation != gen || page_level(pg) != level) {
                    unlock_page(b, c.page);
                    c = up_from(d, c.depth);
                    continue;
                }
            }
        }
        bool restart = false;
        while (!below_high_key(t, pg, key, kind)) {
            uint32_t next = hdr(pg)->rightlink;
            uint32_t next_gen = hdr(pg)->rightlinkGen;
            if (locked) {
                // Lock coupling: the sibling is held before the page is let go.
                lock_page(b, next);
                unlock_page(b, c.page);
                pg = b.page_addr(next);
                if (hdr(pg)->generation != next_gen) {
                    unlock_page(b, next);
                    restart = true;
                    break;
                }
            } else {
                read_page(b, next, d.buf, d.csn);
                if (hdr(pg)->generation != next_gen) {
                    restart = true;
                    break;
                }
            }
            c.page = next;
        }
        if (restart) {
            c = up_from(d, c.depth);
            continue;
        }
        int pos = page_search(t, pg, key, kind);
        if (!is_leaf(pg) && d.csn > CSN_COMMITTING) {
            // Downlinks made after the snapshot are skipped: their keys are
            // still on the left page's older image.
            while (pos > first_data_index(pg) && internal_item(pg, pos)->csn >= d.csn)
                pos--;
        }
        d.stack[c.depth] = StackEntry{c.page, hdr(pg)->generation, uint16_t(pos)};
        if (page_level(pg) == level || (is_leaf(pg) && level == 0)) {
            d.depth = c.depth;
            return;
        }
        if (page_level(pg) < level || pos >= hdr(pg)->count) {
            // Only a page reused under us can look like this: start again.
            if (locked)
                unlock_page(b, c.page);
            c = Cursor{t->root, 0, false, 0};
            continue;
        }
        const InternalItem *down = internal_item(pg, pos);
        c = Cursor{down->downlink, down->downlinkGen, true, c.depth + 1, page_level(pg) - 1};
        if (b.debug_enabled())
            b.debug_event(1);
    }
}

}  // namespace

int page_search(const Btree *t, const char *page, const void *key, int kind) {
    int f = first_data_index(page);
    int n = hdr(page)->count;
    if (!key || n <= f)
        return f;
    if (is_leaf(page)) {
        int lo = f, hi = n;  // first item >= key
        while (lo < hi) {
            int mid = (lo + hi) / 2;
            if (t->compare(t, item_data(page, mid), KeyTuple, key, kind) < 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }
    int lo = f + 1, hi = n;  // first item > key, among items after the first
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (t->compare(t, item_data(page, mid), KeyStored, key, kind) <= 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo - 1;
}

void btree_descend(Backend &b, Descent &d, const void *key, int kind, int level) {
    descend_from(b, d, key, kind, level, Cursor{d.tree->root, 0, false, 0});
}

void btree_refind(Backend &b, Descent &d, const void *key, int kind, int level, uint32_t page,
                  uint32_t generation) {
    // Whatever stands above the remembered page on the stack stays usable as
    // a way back up; a hint without a stack goes back to the root.
    int depth = 0;
    for (int i = 0; i < kMaxDepth && i <= d.depth; i++)
        if (d.stack[i].page == page && d.stack[i].generation == generation) {
            depth = i;
            break;
        }
    descend_from(b, d, key, kind, level, Cursor{page, generation, true, depth, level});
}

char *descent_page(Backend &b, Descent &d) { return d.lock_mode ? b.page_addr(d.page()) : d.buf; }

bool btree_step_right(Backend &b, Descent &d) {
    if (is_rightmost(d.buf))
        return false;
    if (b.debug_enabled())
        b.debug_event(2);
    uint32_t next = hdr(d.buf)->rightlink;
    uint32_t next_gen = hdr(d.buf)->rightlinkGen;
    alignas(8) char high[kPageSize];
    std::memcpy(high, item_ptr(d.buf, 0), stored_key_size(d.tree, item_ptr(d.buf, 0)));
    read_page(b, next, d.buf, d.csn);
    if (hdr(d.buf)->generation == next_gen) {
        d.stack[d.depth] = StackEntry{next, next_gen, uint16_t(first_data_index(d.buf))};
        return true;
    }
    btree_descend(b, d, high, KeyStored, 0);
    return true;
}

bool fetch_tuple(Backend &b, const Btree *t, const char *page, int index, uint64_t s, TupleBuf &out,
                 bool *ok) {
    *ok = true;
    const LeafItem *item = leaf_item(page, index);
    LeafItem h = *item;
    const char *tuple = reinterpret_cast<const char *>(item) + kItemHeaderSize;
    uint64_t from_ring = kNone64;
    UndoRing &u = *b.undo;
    if (s != 0) {
        uint64_t me = b.current_rmxid();
        for (;;) {
            uint64_t c;
            if (xid_committed(h.xid)) {
                c = h.xid & ~kBit63;
            } else if (h.xid == me) {
                if (!own_of_later_command(b, h))
                    break;
                c = CSN_INPROGRESS;  // not seen: on to the version before it
            } else {
                c = b.rmxid_csn(h.xid);
                if (c == CSN_FROZEN) {
                    *ok = false;
                    return false;
                }
            }
            if (c > CSN_ABORTED && c < s)
                break;
            uint64_t older = item_undo(&h);
            if (older == kNone64)
                return false;
            if (!u.intact(older))
                b.fail(EngineError::SnapshotTooOld);
            LeafItem prev;
            std::memcpy(&prev, u.at(older), sizeof prev);
            // A deletion record is a header only; the tuple is the same.
            if (!item_deleted(&h)) {
                tuple = u.at(older + kItemHeaderSize);
                from_ring = older;
            }
            if (!u.intact(older))
                b.fail(EngineError::SnapshotTooOld);
            h = prev;
        }
    }
    if (item_deleted(&h))
        return false;
    uint32_t len = t->tuple_len(t, tuple);
    if (len > kMaxTupleLength) {  // torn read of an overwritten record
        if (from_ring != kNone64)
            b.fail(EngineError::SnapshotTooOld);
        len = kMaxTupleLength;
    }
    std::memcpy(out.data, tuple, len);
    if (from_ring != kNone64 && !u.intact(from_ring))
        b.fail(EngineError::SnapshotTooOld);
    return true;
}

bool btree_fetch(Backend &b, const Btree *t, const void *key, int kind, uint64_t s, TupleBuf &out) {
    Descent d;
    d.tree = t;
    bool merge = s >= CSN_FIRST_NORMAL && b.has_actions();
    d.csn = merge ? 0 : s;
    btree_descend(b, d, key, kind, 0);
    // A reused slot in a stale copy resolves once the page is read again;
    // one that does not is a version nobody stamped, which must not loop.
    for (int attempt = 0;; attempt++) {
        int pos = d.position();
        if (merge && hdr(d.buf)->csn >= s) {
            if (pos < hdr(d.buf)->count &&
                t->compare(t, key, kind, item_data(d.buf, pos), KeyTuple) == 0) {
                const LeafItem *it = leaf_item(d.buf, pos);
                if (!xid_committed(it->xid) && it->xid == b.current_rmxid()) {
                    bool ok;
                    return fetch_tuple(b, t, d.buf, pos, s, out, &ok);
                }
            }
            read_page_from_undo(b, d.buf, hdr(d.buf)->undoPos, s);
            pos = page_search(t, d.buf, key, kind);
        }
        if (pos >= hdr(d.buf)->count ||
            t->compare(t, key, kind, item_data(d.buf, pos), KeyTuple) != 0)
            return false;
        bool ok;
        bool found = fetch_tuple(b, t, d.buf, pos, s, out, &ok);
        if (ok)
            return found;
        if (attempt >= 100)
            b.fail(EngineError::MapOverflow);
        btree_refind(b, d, key, kind, 0, d.page(), d.stack[d.depth].generation);
    }
}

namespace {

bool own_item(Backend &b, const char *page, int i) {
    const LeafItem *it = leaf_item(page, i);
    return !xid_committed(it->xid) && it->xid == b.current_rmxid();
}

void load_image(Backend &b, BtreeIterator &it, const void *lower, int kind) {
    if (it.merge && hdr(it.d.buf)->csn >= it.csn) {
        read_page_from_undo(b, it.image, hdr(it.d.buf)->undoPos, it.csn);
        it.img_pos = page_search(it.d.tree, it.image, lower, kind);
    } else {
        it.img_pos = -1;
    }
}

}  // namespace

void btree_iterator_open(Backend &b, BtreeIterator &it, const Btree *t, const void *key, int kind,
                         uint64_t s) {
    // Iterators often live in server memory, where no constructor ran.
    it.d.tree = t;
    it.d.lock_mode = false;
    it.d.depth = 0;
    it.retries = 0;
    it.img_pos = -1;
    it.csn = s;
    it.merge = s >= CSN_FIRST_NORMAL && b.has_actions();
    it.d.csn = it.merge ? 0 : s;
    it.done = false;
    btree_descend(b, it.d, key, kind, 0);
    it.pos = it.d.position();
    load_image(b, it, key, kind);
}

const char *btree_iterate(Backend &b, BtreeIterator &it) {
    const Btree *t = it.d.tree;
    while (!it.done) {
        const char *pg = it.d.buf;
        int n = hdr(pg)->count;
        if (it.img_pos < 0) {
            if (it.pos < n) {
                bool ok;
                if (fetch_tuple(b, t, pg, it.pos++, it.csn, it.out, &ok))
                    return it.out.data;
                if (!ok) {
                    // The copy is older than the stamping of a finished
                    // writer's row: read the leaf again from that row on.
                    if (++it.retries > 100)
                        b.fail(EngineError::MapOverflow);
                    alignas(8) char key[kMaxTupleLength + 8];
                    t->form_key(t, item_data(pg, it.pos - 1), key);
                    btree_refind(b, it.d, key, KeyStored, 0, it.d.page(),
                                 it.d.stack[it.d.depth].generation);
                    it.pos = it.d.position();
                }
                continue;
            }
        } else {
            // The image gives the committed rows as the snapshot sees them;
            // the live leaf adds this transaction's own rows, which win.
            while (it.pos < n && !own_item(b, pg, it.pos))
                it.pos++;
            bool live = it.pos < n;
            bool img = it.img_pos < hdr(it.image)->count &&
                       below_high_key(t, pg, item_data(it.image, it.img_pos), KeyTuple);
            if (live || img) {
                int c = !img    ? -1
                        : !live ? 1
                                : t->compare(t, item_data(pg, it.pos), KeyTuple,
                                             item_data(it.image, it.img_pos), KeyTuple);
                bool ok = true;
                bool found;
                if (c <= 0) {
                    if (c == 0)
                        it.img_pos++;
                    found = fetch_tuple(b, t, pg, it.pos++, it.csn, it.out, &ok);
                } else {
                    found = fetch_tuple(b, t, it.image, it.img_pos++, it.csn, it.out, &ok);
                }
                if (found)
                    return it.out.data;
                if (!ok)
                    b.fail(EngineError::MapOverflow);
                continue;
            }
        }
        if (is_rightmost(pg)) {
            it.done = true;
            break;
        }
        std::memcpy(it.lower, item_ptr(pg, 0), stored_key_size(t, item_ptr(pg, 0)));
        btree_step_right(b, it.d);
        it.pos = it.d.position();
        load_image(b, it, it.lower, KeyStored);
    }
    return nullptr;
}

const char *btree_sample_next(Backend &b, BtreeIterator &it, bool *deleted, bool *end) {
    *deleted = false;
    *end = false;
    for (;;) {
        const char *pg = it.d.buf;
        if (it.pos < hdr(pg)->count) {
            int i = it.pos++;
            if (item_deleted(leaf_item(pg, i))) {
                *deleted = true;
                return nullptr;
            }
            uint32_t len = it.d.tree->tuple_len(it.d.tree, item_data(pg, i));
            std::memcpy(it.out.data, item_data(pg, i), std::min(len, kMaxTupleLength));
            return it.out.data;
        }
        if (!btree_step_right(b, it.d)) {
            *end = true;
            return nullptr;
        }
        it.pos = it.d.position();
    }
}

namespace {

void dump_page(Backend &b, const Btree *t, uint32_t page, ItemPrinter key_printer,
               ItemPrinter tuple_printer, void *arg, TextOut &out, int depth) {
    alignas(8) char buf[kPageSize];
    read_page(b, page, buf, 0);
    const PageHeader *h = hdr(buf);
    out.append("Page %u: level = %d, state = %u, ", page, int(page_level(buf)), h->state);
    if (h->csn == CSN_FROZEN)
        out.append("csn = FROZEN");
    else if (h->csn == CSN_INPROGRESS)
        out.append("csn = INPROGRESS");
    else
        out.append("csn = %lu", (unsigned long)h->csn);
    if (h->undoPos != kNone64)
        out.append(", undoPos = %lu", (unsigned long)h->undoPos);
    if (is_leaf(buf))
        out.append(", nInProgress = %u, nVacatedBytes = %u", unsigned(n_in_progress(buf)),
                   unsigned(h->nVacatedBytes));
    out.append("\n");
    if (is_rightmost(buf)) {
        out.append("    Rightmost\n");
    } else {
        out.append("    Rightlink = %u\n", h->rightlink);
        out.append("    Hikey: offset = %u, key = ", unsigned(offsets(buf)[0]));
        key_printer(t, item_ptr(buf, 0), out, arg);
        out.append("\n");
    }
    int f = first_data_index(buf);
    for (int i = f; i < h->count; i++) {
        if (is_leaf(buf)) {
            const LeafItem *it = leaf_item(buf, i);
            out.append("    Item %i: ", i);
            if (xid_committed(it->xid))
                out.append("csn = %lu, ", (unsigned long)(it->xid & ~kBit63));
            else
                out.append("rmxid = %lu, ", (unsigned long)it->xid);
            if (item_deleted(it))
                out.append("deleted, ");
            if (item_undo(it) != kNone64)
                out.append("undoPos = %lu, ", (unsigned long)item_undo(it));
            out.append("offset = %u, tuple = ", unsigned(offsets(buf)[i]));
            tuple_printer(t, item_data(buf, i), out, arg);
        } else {
            const InternalItem *it = internal_item(buf, i);
            out.append("    Item %i: csn = %lu offset = %u, downlink = %u", i,
                       (unsigned long)it->csn, unsigned(offsets(buf)[i]), it->downlink);
            if (i != f) {
                out.append(", key = ");
                key_printer(t, item_data(buf, i), out, arg);
            }
        }
        out.append("\n");
    }
    out.append("\n");
    if (!is_leaf(buf) && depth < kMaxDepth)
        for (int i = f; i < h->count; i++)
            dump_page(b, t, internal_item(buf, i)->downlink, key_printer, tuple_printer, arg, out,
                      depth + 1);
}

}  // namespace

void btree_dump(Backend &b, const Btree *t, ItemPrinter key_printer, ItemPrinter tuple_printer,
                void *arg, TextOut &out) {
    dump_page(b, t, t->root, key_printer, tuple_printer, arg, out, 0);
}

}  // namespace ramtab
