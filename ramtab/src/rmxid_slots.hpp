// In-memory transaction ids (rmxid) and the per-backend slots in which each
// backend publishes the fate of its recent transactions.  No server code:
// the process number, the virtual transaction id and the ways to wait are
// handed in by the server glue (rmxid.cpp), so the slot protocol can be
// exercised on its own with threads standing in for backends.
#pragma once

#include <atomic>
#include <cstdint>

namespace ramtab {

// rmxid = process number << 32 | per-backend counter.
inline constexpr uint64_t kInvalidRmxid = 0x7FFFFFFFFFFFFFFFull;

// Values of a slot's csn field below the first commit number.
inline constexpr uint64_t CSN_INPROGRESS = 0;
inline constexpr uint64_t CSN_ABORTED = 1;
inline constexpr uint64_t CSN_FROZEN = 2;
inline constexpr uint64_t CSN_COMMITTING = 3;
inline constexpr uint64_t CSN_FIRST_NORMAL = 4;

// Slots per backend: a transaction's slot is its counter mod 129.  Once the
// owner has run 129 more transactions the slot is reused, and lookups of the
// old id answer CSN_FROZEN.
inline constexpr uint32_t kRmxidSlots = 129;

// One published transaction.  Written only by the owning backend; read by all
// without locks (see assign and lookup for why that is safe).
struct RmxidSlot {
    uint64_t rmxid;  // kInvalidRmxid while the slot is being (re)filled
    uint64_t csn;    // a CSN_* status or the commit CSN
    uint64_t vxid;   // procno << 32 | local xid, kInvalidRmxid when none
};

// One backend's entry of the shared transaction array, indexed by process
// number.  reservedUndoPos belongs to the undo ring and is written only by
// the owner; counter is written only by the owner.
struct BackendTxnEntry {
    uint64_t reservedUndoPos;
    uint64_t counter;
    RmxidSlot slots[kRmxidSlots];
};
static_assert(sizeof(RmxidSlot) == 24);
static_assert(sizeof(BackendTxnEntry) == 3112);

// The backend's current transaction id, as saved around an autonomous
// transaction.
struct RmxidState {
    uint64_t counter = 0;
    bool has_rmxid = false;
    RmxidSlot *slot = nullptr;
};

// A suspended ancestor transaction of this session, newest first.  The
// transaction callbacks own the nodes (they keep more state beside it).
struct SuspendedRmxid {
    RmxidState state;
    SuspendedRmxid *next = nullptr;
};

// What waiting for a transaction comes to.
enum class RmxidWait {
    Finished,  // ended (or slot reused): nothing to wait for
    WaitVxid,  // running or committing: wait for its virtual transaction
    Deadlock,  // a suspended ancestor of this very session
};

inline void rmxid_entry_init(BackendTxnEntry &entry) {
    entry.reservedUndoPos = kInvalidRmxid;
    entry.counter = 0;
    for (auto &slot : entry.slots)
        slot = RmxidSlot{0, 0, 0};
}

// The slot of transaction x, whichever backend wrote it.
inline RmxidSlot &rmxid_slot_of(BackendTxnEntry *entries, uint64_t x) {
    uint32_t procno = uint32_t(x >> 32) & 0x7FFFFFFFu;
    return entries[procno].slots[uint32_t(x) % kRmxidSlots];
}

// Status or CSN of transaction x; never CSN_COMMITTING.  `delay` is called
// while x is between pre-commit and commit, a window of a few instructions.
template <typename Delay>
uint64_t rmxid_lookup_csn(BackendTxnEntry *entries, uint64_t x, Delay &&delay) {
    RmxidSlot &slot = rmxid_slot_of(entries, x);
    std::atomic_ref<uint64_t> id(slot.rmxid);
    std::atomic_ref<uint64_t> csn(slot.csn);
    while (id.load() == x) {
        uint64_t status = csn.load();
        // Re-read the id after the status: if the slot was refilled meanwhile,
        // the status belongs to a later transaction and must not be used.
        if (id.load() != x)
            break;
        if (status != CSN_COMMITTING)
            return status;
        delay();
    }
    // The owner has moved on past 129 transactions: long finished.
    return CSN_FROZEN;
}

// The backend-local side: the current transaction id and its slot.
class RmxidBackend {
public:
    void attach(BackendTxnEntry *entries, uint32_t procno) {
        entries_ = entries;
        procno_ = procno;
    }
    bool attached() const { return entries_ != nullptr; }

    // The current rmxid, assigning one (and filling its slot) on first use.
    // `vxid` is this backend's virtual transaction id as a slot stores it.
    uint64_t assign(uint64_t vxid);
    uint64_t current() const;

    void mark_committing();
    void mark_committed(uint64_t csn);
    void mark_aborted();

    // Around an autonomous transaction: the parent's id is put aside, and
    // the child starts without one.
    RmxidState save_state();
    void restore_state(const RmxidState &state);

    // The session's stack of suspended ancestors.
    void push_suspended(SuspendedRmxid *node);
    SuspendedRmxid *pop_suspended();
    SuspendedRmxid *suspended() const { return suspended_; }
    bool is_suspended_ancestor(uint64_t x) const;

    // Decides how to wait for transaction x; *vxid gets what to wait on.
    RmxidWait check_wait(uint64_t x, uint64_t *vxid) const;

    BackendTxnEntry *entries() const { return entries_; }
    BackendTxnEntry &own_entry() const { return entries_[procno_]; }

private:
    bool slot_held_by_ancestor(uint64_t counter) const;
    void set_status(uint64_t status);

    BackendTxnEntry *entries_ = nullptr;
    uint32_t procno_ = 0;
    RmxidState cur_;
    SuspendedRmxid *suspended_ = nullptr;
};

}  // namespace ramtab
