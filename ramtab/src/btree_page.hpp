// The 1 KB B-tree page: header, item offsets growing up, items packed down
// from the page end.  Leaf items carry their writer and a link into the undo
// ring; the state word lets readers copy a page without locking it.
#pragma once

#include <algorithm>
#include <cstring>

#include "engine.hpp"

namespace ramtab {

struct PageHeader {
    uint32_t state;          // bit 0 locked, bit 1 change in progress, bits 2-31 version
    uint16_t flags;          // bit 0 leaf, bit 1 rightmost, bits 2-15 level or nInProgress
    uint16_t nVacatedBytes;  // leaves: bytes of deleted, committed items
    uint64_t undoPos;        // previous image of the page, kNone64 when none
    uint64_t csn;            // CSN at which this image came into being
    uint32_t rightlinkGen;
    uint32_t rightlink;
    uint32_t generation;  // +1 at each init: detects a freed and reused page
    uint16_t count;
};
inline constexpr uint32_t kPageHeaderSize = 38;
static_assert(offsetof(PageHeader, count) == 36);

inline constexpr uint16_t kPageLeaf = 1;
inline constexpr uint16_t kPageRightmost = 2;
inline constexpr uint16_t kPageKeepState = 0x8000;  // init_page: caller holds the lock

// Leaf item header; the tuple follows.
struct LeafItem {
    uint64_t undoPos;  // bits 0-62 previous version (kNone64: none), bit 63 deleted
    uint64_t xid;      // rmxid while running; CSN | bit 63 once committed
};
// Internal item header; the key follows (none on a page's first data item).
struct InternalItem {
    uint64_t csn;
    uint32_t downlink;
    uint32_t downlinkGen;
};
inline constexpr uint32_t kItemHeaderSize = 16;
static_assert(sizeof(LeafItem) == kItemHeaderSize && sizeof(InternalItem) == kItemHeaderSize);

inline PageHeader *hdr(char *page) { return reinterpret_cast<PageHeader *>(page); }
inline const PageHeader *hdr(const char *page) {
    return reinterpret_cast<const PageHeader *>(page);
}
inline uint16_t *offsets(char *page) {
    return reinterpret_cast<uint16_t *>(page + kPageHeaderSize);
}
inline const uint16_t *offsets(const char *page) {
    return reinterpret_cast<const uint16_t *>(page + kPageHeaderSize);
}
inline bool is_leaf(const char *page) { return hdr(page)->flags & kPageLeaf; }
inline bool is_rightmost(const char *page) { return hdr(page)->flags & kPageRightmost; }
inline uint16_t page_level(const char *page) { return is_leaf(page) ? 0 : hdr(page)->flags >> 2; }
inline uint16_t n_in_progress(const char *page) { return hdr(page)->flags >> 2; }
inline void set_n_in_progress(char *page, int n) {
    hdr(page)->flags = uint16_t((hdr(page)->flags & 3) | (uint32_t(n < 0 ? 0 : n) << 2));
}
inline int first_data_index(const char *page) { return is_rightmost(page) ? 0 : 1; }
inline char *item_ptr(char *page, int i) { return page + offsets(page)[i]; }
inline const char *item_ptr(const char *page, int i) { return page + offsets(page)[i]; }
inline uint32_t item_size(const char *page, int i) {
    return (i == 0 ? uint32_t(kPageSize) : offsets(page)[i - 1]) - offsets(page)[i];
}
inline uint32_t free_space(const char *page) {
    const PageHeader *h = hdr(page);
    uint32_t low = h->count == 0 ? uint32_t(kPageSize) : offsets(page)[h->count - 1];
    return low - (kPageHeaderSize + 2 * uint32_t(h->count));
}
inline LeafItem *leaf_item(char *page, int i) {
    return reinterpret_cast<LeafItem *>(item_ptr(page, i));
}
inline const LeafItem *leaf_item(const char *page, int i) {
    return reinterpret_cast<const LeafItem *>(item_ptr(page, i));
}
inline const InternalItem *internal_item(const char *page, int i) {
    return reinterpret_cast<const InternalItem *>(item_ptr(page, i));
}
inline bool item_deleted(const LeafItem *it) { return it->undoPos & kBit63; }
// An uncommitted item new under its key has no previous version; its link
// then holds kFreshTag plus the command that wrote it, above any ring
// position, and reads as no previous version.
inline constexpr uint64_t kFreshTag = 0x7FFFFFFF00000000ull;
inline uint64_t item_undo(const LeafItem *it) {
    uint64_t u = it->undoPos & ~kBit63;
    return u >= kFreshTag ? kNone64 : u;
}
// The command that wrote a new item, kNoCommand when it is not one.
inline uint32_t item_fresh_command(const LeafItem *it) {
    uint64_t u = it->undoPos & ~kBit63;
    return u >= kFreshTag ? uint32_t(u) : kNoCommand;
}
inline bool xid_committed(uint64_t xid) { return xid & kBit63; }

// Locking and copying.
uint32_t lock_page(Backend &b, uint32_t page);
void mark_page_modified(Backend &b, uint32_t page);
void unlock_page(Backend &b, uint32_t page);
void unlock_all_pages(Backend &b);
void read_page(Backend &b, uint32_t page, char *buf, uint64_t csn);
void read_page_from_undo(Backend &b, char *buf, uint64_t pos, uint64_t csn);
uint64_t save_page_image(Backend &b, const Btree *t, uint32_t page, uint64_t csn);
void page_save_image_and_compact(Backend &b, const Btree *t, uint32_t page);

// Shaping a page.
void init_page(char *page, uint16_t flags, uint16_t level);
void init_meta_page(char *page, uint32_t value);
int page_can_fit(const char *page, int index, uint32_t size, bool replace);
void page_insert_item(char *page, int index, uint32_t size);
void page_resize_item(char *page, int index, uint32_t size);
void page_delete_item(char *page, int index);
void page_append_item(char *page, const char *data, uint32_t size);
void page_compact(char *page);
void page_recount(char *page);

// One item's fate.
void commit_item(const Btree *t, char *page, int index, uint64_t csn);
bool rollback_item(Backend &b, const Btree *t, char *page, int index, bool repeat);

}  // namespace ramtab
