// Finding keys in a B-link tree and reading the row versions a snapshot may
// see; the modification of trees.  Readers never lock: they copy pages and
// check generations on every link; writers descend the same way and lock
// the page of the target level.
#pragma once

#include "btree_page.hpp"

namespace ramtab {

struct StackEntry {
    uint32_t page;
    uint32_t generation;
    uint16_t position;
};

// A descent from the root to one level.  In lock mode the target page is the
// live page, locked; otherwise `buf` holds a copy at the snapshot `csn`.
struct Descent {
    const Btree *tree = nullptr;
    alignas(8) char buf[kPageSize];
    uint64_t csn = 0;
    bool lock_mode = false;
    int depth = 0;  // index of the target level's stack entry
    StackEntry stack[kMaxDepth];

    uint32_t page() const { return stack[depth].page; }
    int position() const { return stack[depth].position; }
};

// A tuple copy: enough room for the largest tuple, aligned for its data.
struct TupleBuf {
    alignas(8) char data[kMaxTupleLength + 8];
};

int page_search(const Btree *t, const char *page, const void *key, int kind);
// Positions d on the page of `level` that covers key (null: leftmost path).
void btree_descend(Backend &b, Descent &d, const void *key, int kind, int level);
void btree_refind(Backend &b, Descent &d, const void *key, int kind, int level, uint32_t page,
                  uint32_t generation);
bool btree_step_right(Backend &b, Descent &d);
// The page the descent stands on: the live page in lock mode, else the copy.
char *descent_page(Backend &b, Descent &d);

// The version of item `index` of `page` visible at snapshot s, copied to out.
// Returns false (and *ok = false) when a writer's slot has been reused.
bool fetch_tuple(Backend &b, const Btree *t, const char *page, int index, uint64_t s, TupleBuf &out,
                 bool *ok);
bool btree_fetch(Backend &b, const Btree *t, const void *key, int kind, uint64_t s, TupleBuf &out);

struct BtreeIterator {
    Descent d;  // the current leaf: live copy in merge mode
    bool merge = false;
    bool done = false;
    uint64_t csn = 0;
    int pos = 0;                       // next item of d.buf
    alignas(8) char image[kPageSize];  // merge mode: the leaf as the snapshot sees it
    int img_pos = -1;                  // -1: no image
    TupleBuf out;
    alignas(8) char lower[kMaxTupleLength + 8];  // low bound of the image (stored key)
    int retries = 0;
};

void btree_iterator_open(Backend &b, BtreeIterator &it, const Btree *t, const void *key, int kind,
                         uint64_t s);
// The next visible tuple (in it.out), or null at the end.
const char *btree_iterate(Backend &b, BtreeIterator &it);
// Raw walk over the live leaves: returns the next item's tuple (null for a
// deleted one, in which case *deleted is set); *end after the last leaf.
const char *btree_sample_next(Backend &b, BtreeIterator &it, bool *deleted, bool *end);

// Text output of the dump, and the printers of keys and tuples.
// No virtual destructor on purpose: an output object may live across calls
// that raise server errors, so it must stay trivially destructible.
class TextOut {
public:
    virtual void append(const char *fmt, ...) __attribute__((format(printf, 2, 3))) = 0;

protected:
    ~TextOut() = default;
};
using ItemPrinter = void (*)(const Btree *t, const char *data, TextOut &out, void *arg);
void btree_dump(Backend &b, const Btree *t, ItemPrinter key_printer, ItemPrinter tuple_printer,
                void *arg, TextOut &out);

// Modification.
enum BtreeOp { BtreeInsert = 0, BtreeUpdate = 1, BtreeDelete = 2 };
enum BtreeResult {
    BtreeNew = 0,  // a new version where no live one existed
    BtreeReplaced = 1,
    BtreeDeleted = 2,
    BtreeKept = 3,
    BtreeNotFound = 4,
    BtreeSelfModified = 5,  // update or delete of a version its own command wrote
};
// Called with the leaf locked: 0 keep, 1 replace with *data/*kind, else delete.
using ModifyCallback = int (*)(const char *stored, const void **data, int *kind, void *arg);

int btree_modify_internal(Backend &b, const Btree *t, int op, const void *data, int data_kind,
                          const void *search, int search_kind, ModifyCallback cb, void *arg,
                          uint64_t x, uint64_t s);
void btree_create(Backend &b, const Btree *t);
void btree_truncate(Backend &b, const Btree *t);
void btree_drop(Backend &b, uint32_t root, uint32_t meta);
void btree_free_now(Backend &b, uint32_t root, uint32_t meta);
uint32_t btree_leaf_estimate(Backend &b, const Btree *t);

}  // namespace ramtab
