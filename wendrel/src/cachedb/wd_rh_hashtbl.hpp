// The store's one associative container: a persistent hash array mapped trie
// whose entries and inner nodes are store objects.  A clone costs one header
// and shares the whole tree; a later change copies only the nodes on its path
// that are still shared, judged by their reference counts.  That lets the
// main thread publish an immutable version after each batch of changes while
// it goes on changing its working table.
//
// Hashes are 64 bits, consumed 5 bits per level from the top, so an in-order
// walk meets entries in ascending hash order.  A slot holds nothing, a lone
// entry, an array node (entries sorted by hash) or a trie node.  Trie nodes
// exist at depths 0-8 only; below that array nodes just grow.
//
// The table knows nothing of its entries: a hasher object implementing
// wd_rh_hasher hashes keys and entries and matches entries against keys.
#pragma once

#include <stdint.h>

#include "cachedb/wd_ro.hpp"
#include "object/wd_i_object.hpp"

constexpr int RHK_PTR = 7;

// A lookup key.  The only kind in use is RHK_PTR: `value` points to the
// caller's key record, whose first field is its precomputed 64-bit hash.
struct wd_rh_key {
    int rh_type;
    const void *value;
};

const void *wd_rh_key_get_ptr(const wd_rh_key *key);

// Methods of the interface wd_rh_hasher; each returns a status (0 OK).
class wd_rh_hasher_methods : public wd_ro_iface {
public:
    virtual int rh_hash_key(wd_ro_hdr *hasher, uint64_t *hash, const wd_rh_key *key) const = 0;
    virtual int rh_hash_entry(wd_ro_hdr *hasher, wd_ro_hdr *entry, uint64_t *hash) const = 0;
    virtual int rh_entry_key_eq(wd_ro_hdr *hasher, wd_ro_hdr *entry, uint64_t hash, bool *equal,
                                const wd_rh_key *key) const = 0;

protected:
    ~wd_rh_hasher_methods() = default;
};

struct wd_rh_hashtbl {
    wd_ro_hdr hdr;
    wd_ro_hdr *hasher;  // a reference
    wd_ro_hdr *root;    // the root slot
    uint8_t frozen;     // 1 = read-only
};

using wd_rh_hamt_mask_t = uint32_t;

constexpr unsigned WD_RH_HAMT_MAX_CAP = 32;
constexpr unsigned WD_RH_ARR_MAX_CAP = 32766;
constexpr unsigned ARR_CONV_CAP = 4;          // entries of an array node before it converts
constexpr unsigned WD_RH_MAX_TRIE_DEPTH = 8;  // deepest level that holds trie nodes
constexpr uint16_t WD_RH_ARR_EQHASH = 0x8000;

struct wd_rh_hamt_node {
    wd_ro_hdr hdr;
    wd_rh_hamt_mask_t rh_mask;  // bit b: a child for chunk value b
    uint64_t rh_deepcnt : 48;   // leaf entries in the subtree
    uint64_t rh_cap : 8;        // child slots allocated
    // Present children, packed in ascending bit order, follow the node.
    wd_ro_hdr **children() { return reinterpret_cast<wd_ro_hdr **>(this + 1); }
};

struct alignas(wd_ro_hdr *) wd_rh_arr_node {  // entries follow, pointer-aligned
    wd_ro_hdr hdr;
    uint16_t rh_cnt;        // entries held, at least 2
    uint16_t rh_flags_cap;  // bit 15: equal-hash flag; bits 0-14: capacity
    // Leaf entries sorted by ascending hash (equal hashes in insertion
    // order) follow the node.
    wd_ro_hdr **entries() { return reinterpret_cast<wd_ro_hdr **>(this + 1); }
    unsigned cap() const { return rh_flags_cap & 0x7fffu; }
    bool eqhash() const { return (rh_flags_cap & WD_RH_ARR_EQHASH) != 0; }
};

extern uint16_t wd_rh_hashtbl_typeid;
extern uint16_t wd_rh_arr_node_typeid;
extern uint16_t wd_rh_hamt_node_typeid;
extern uint16_t wd_rh_hasher_ifaceid;

// Registers the table, both node types and the hasher interface (again: a
// no-op).
void wd_rh_register_types();

inline unsigned wd_rh_hamt_cnt(wd_rh_hamt_mask_t mask) {
    return static_cast<unsigned>(__builtin_popcount(mask));
}

// Chunk of a hash at depth d: 5 bits from the most significant end.
inline unsigned wd_rh_chunk(uint64_t hash, unsigned depth) {
    return static_cast<unsigned>((hash << (5 * depth)) >> 59);
}

int wd_rh_hashtbl_new(wd_ro_hdr *hasher, wd_rh_hashtbl **table);
wd_rh_hashtbl *wd_rh_hashtbl_clone(wd_rh_hashtbl *table);
uint64_t wd_rh_hashtbl_count(wd_rh_hashtbl *table);

// The matching entry with a reference for the caller, or null.
int wd_rh_hashtbl_find(wd_rh_hashtbl *table, const wd_rh_key *key, wd_ro_hdr **entry);

// Changes: 1 NOT_SUPPORTED on a frozen table or one referred to by more
// than its owner.  Insert does not look for an equal key: callers find first
// and then replace or insert.
int wd_rh_hashtbl_insert(wd_rh_hashtbl *table, wd_ro_hdr *entry);
int wd_rh_hashtbl_replace(wd_rh_hashtbl *table, wd_ro_hdr *old_entry, wd_ro_hdr *new_entry);
int wd_rh_hashtbl_remove(wd_rh_hashtbl *table, wd_ro_hdr *entry);

// Visits entries in hash order from *cursor, going round once; the visitor
// sets *stop to end the walk.  Afterwards *cursor is just past the hash of
// the last visited entry.
using wd_rh_scan_visitor = int (*)(wd_ro_hdr *entry, void *argument, bool *stop);
int wd_rh_hashtbl_scan(wd_rh_hashtbl *table, uint64_t *cursor, wd_rh_scan_visitor visitor,
                       void *argument);
