// The in-memory storage engine without the server: undo ring, B-tree pages,
// descent, reading with visibility and modification.  What it needs of the
// process it runs in (transaction ids, commit numbers, pages, waiting, error
// reporting) comes through `Backend`, which the server glue implements for a
// backend and the unit tests implement for a thread.
//
// Errors leave through Backend::fail, which does not return (ereport in the
// server).  So nothing in this engine keeps an object with a destructor
// across a call that can fail.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "fsm_map.hpp"
#include "rmxid_slots.hpp"
#include "segment_layout.hpp"

namespace ramtab {

inline constexpr uint64_t kNone64 = 0x7FFFFFFFFFFFFFFFull;  // no undo position / no rmxid
inline constexpr uint64_t kBit63 = 1ull << 63;
inline constexpr uint32_t kNoCommand = 0xFFFFFFFFu;  // the server's invalid command id
inline constexpr uint32_t kMaxTupleLength = 304;
inline constexpr uint64_t kModifyReserve = 3072;  // undo bytes reserved before each tree change
inline constexpr int kMaxDepth = 16;              // 16 levels of fan-out >= 3 cover any pool
inline constexpr int kMaxLockedPages = 8;         // a change holds at most three at a time

constexpr uint32_t align8(uint32_t n) { return (n + 7) & ~7u; }

// ---------------------------------------------------------------- undo ring

// First 128 bytes of the undo region.  Positions only grow; position p lives
// at data + p mod size.  writePos and reservedPos change by atomic add only;
// minReservedPos is recomputed under `lock` (a byte used as a spin lock).
struct UndoRingHeader {
    uint64_t writePos;
    uint64_t reservedPos;
    uint64_t minReservedPos;
    uint8_t lock;
};
static_assert(sizeof(UndoRingHeader) <= kUndoHeaderSize);

struct UndoRing {
    UndoRingHeader *hdr = nullptr;
    char *data = nullptr;
    uint64_t size = 0;
    BackendTxnEntry *entries = nullptr;
    uint32_t nentries = 0;

    void init(bool fresh);
    char *at(uint64_t pos) const { return data + pos % size; }
    uint64_t write_pos() const { return std::atomic_ref<uint64_t>(hdr->writePos).load(); }
    // A record at pos may have been overwritten once the ring moved past it.
    bool intact(uint64_t pos) const { return pos + size >= write_pos(); }
};

// ------------------------------------------------------------ transactions

// Work to run when the transaction (or subtransaction) ends: called with the
// commit CSN, or with CSN_ABORTED.  Allocated by the backend.
struct UndoAction {
    void (*callback)(UndoAction *action, uint64_t rmxid, uint64_t csn);
    UndoAction *next;
};

enum class EngineError {
    SnapshotTooOld,
    UndoOverflow,
    PoolFull,
    SerializationFailure,
    MapOverflow,
};

// Progress of one spin wait; the backend keeps its own state in `opaque`.
struct SpinWait {
    const char *name;
    uint32_t spins = 0;
    alignas(8) char opaque[64];
    explicit SpinWait(const char *n) : name(n) {}
};

struct Btree;

// What the engine needs of the process it runs in.  One per backend (thread
// in the tests); the backend-local engine state lives here too.
class Backend {
public:
    virtual ~Backend() = default;

    virtual uint64_t current_rmxid() = 0;
    virtual uint64_t assign_rmxid() = 0;
    virtual uint64_t rmxid_csn(uint64_t x) = 0;         // never CSN_COMMITTING
    virtual void wait_for_rmxid(uint64_t x) = 0;        // cancellable wait
    virtual void wait_for_backend(uint32_t entry) = 0;  // undo holder of entry
    virtual uint64_t next_csn() = 0;
    virtual uint32_t get_page() = 0;  // kNoPage when the pool is full
    virtual void free_page(uint32_t page) = 0;
    virtual void defer_page_free(uint32_t page) = 0;  // at the end of the top transaction
    virtual void *alloc_action(size_t size) = 0;      // lives until the action ran
    virtual void push_action(UndoAction *action) = 0;
    virtual bool has_actions() = 0;
    virtual uint64_t subxact_undo_mark() = 0;  // kNone64 without a subtransaction
    virtual bool uses_xact_snapshot() = 0;     // repeatable read or serializable
    virtual uint32_t own_entry() = 0;          // index in the transaction array
    virtual void spin_delay(SpinWait &w) = 0;
    // One round of waiting for the lock bit of a page's `state` word to clear:
    // a short spin first, then a sleep that `page_unlocked` ends, so that
    // waiters of a busy page neither burn the processor its holder needs nor
    // oversleep its release.
    virtual void wait_page_unlock(SpinWait &w, uint32_t page, uint32_t *state) = 0;
    // Called right after a page's lock bit was cleared.
    virtual void page_unlocked(uint32_t page) = 0;
    virtual void debug_event(int event) = 0;
    virtual bool debug_enabled() = 0;
    [[noreturn]] virtual void fail(EngineError e) = 0;

    char *pool = nullptr;
    UndoRing *undo = nullptr;

    // Backend-local engine state.
    uint32_t locked[kMaxLockedPages];
    int nlocked = 0;
    int64_t reservedBytes = 0;
    uint64_t undoMappedTo = 0;  // ring positions up to here are mapped in this process
    // A statement reads the table as it was when it started.  The first
    // change a command makes to a row keeps the row's previous version in
    // the ring, so an own version whose record lies at or above the mark of
    // a command was written by that command or a later one.  kNone64: no
    // mark, every own version counts as earlier.
    uint64_t readMark = kNone64;          // of the command whose snapshot reads
    uint64_t writeMark = kNone64;         // of the command that writes
    uint64_t selfModifiedUndo = kNone64;  // the record of a version BtreeSelfModified met
    // A row new under its key has no previous version to date it: its item
    // carries the command that wrote it instead (item_fresh_command).
    uint32_t readCommand = kNoCommand;   // of the snapshot that reads
    uint32_t writeCommand = kNoCommand;  // of the command that writes

    char *page_addr(uint32_t page) const { return pool + uint64_t(page) * kPageSize; }
};

// Undo ring operations for one backend.
void undo_reserve(Backend &b, uint64_t n);
uint64_t undo_alloc(Backend &b, uint32_t len);
void undo_release_reserved(Backend &b);
void update_min_reserved_pos(Backend &b);
// The end of the outermost transaction: nothing of the ring is held any more.
void undo_end_transaction(Backend &b);
// At the rollback of a savepoint whose ring position was `mark`: when the
// transaction reserved nothing before it, all its records are undone, and its
// lap of the ring starts afresh at its next change, as at the end of a
// transaction.  Otherwise the lap keeps starting at its first record.
void undo_restart_lap_after(Backend &b, uint64_t mark);

// --------------------------------------------------------------- the trees

enum KeyKind : int { KeyTuple = 1, KeyStored = 2, KeyArray = 3 };

// One B-tree: its pages and the five functions over its tuples and keys.
struct Btree {
    uint32_t root;
    uint32_t meta;
    void *owner;  // the table descriptor this tree belongs to
    uint32_t (*tuple_len)(const Btree *t, const char *tuple);
    uint32_t (*key_len_of_tuple)(const Btree *t, const char *tuple);
    uint32_t (*key_len)(const Btree *t, const char *key);
    // Writes the stored key of `tuple` to out (at most kMaxTupleLength bytes).
    void (*form_key)(const Btree *t, const char *tuple, char *out);
    int (*compare)(const Btree *t, const void *a, int kind_a, const void *b, int kind_b);
};

}  // namespace ramtab
