// The two slot lists of the postgres controller, apart from the server:
// "desired" is what the node controller asks for, "current" what exists on
// this node.  Reconciliation walks the desired list and brings the server's
// slots in line through an operations table; the unit tests feed it scripted
// operations.
#pragma once

#include <cstdint>

namespace keel {

inline constexpr uint32_t kSlotExistsOk = 1u << 0;  // an existing valid slot is accepted
inline constexpr uint32_t kSlotRecreate = 1u << 1;  // an invalid slot is dropped and made again

struct PgcSlotEntry {
    int32_t id;
    // current: restart position as last read (0 = not valid);
    // desired: position to advance to (0 = none).
    uint64_t restart_lsn;
    uint32_t flags;
    bool dropped;
};

// One entry per configured node and the node-0 slot: the configuration holds
// at most 31 nodes, so this never fills in practice.
inline constexpr int kSlotListCapacity = 64;

struct PgcSlotList {
    int count = 0;
    PgcSlotEntry entries[kSlotListCapacity];

    PgcSlotEntry *find(int32_t id);
    // An entry of that id has its position and dropped mark cleared (flags
    // stay); otherwise a new one is appended.  false when the list is full.
    bool add_or_reset(int32_t id, uint32_t flags);
    void remove(int32_t id);
};

// What reconciliation does to the server; each step is logged by the table.
struct PgcSlotOps {
    virtual void create(int32_t id, bool exists_ok) = 0;
    virtual bool drop(int32_t id) = 0;          // false: still there (in use), tried again later
    virtual uint64_t position(int32_t id) = 0;  // 0: missing or not valid
    virtual void advance(int32_t id, uint64_t lsn) = 0;
    virtual void creating(int32_t id) = 0;
    virtual void created(int32_t id) = 0;
    virtual void dropping(int32_t id) = 0;
    virtual void dropped(int32_t id) = 0;
    virtual void recreating(int32_t id) = 0;
    virtual void recreated(int32_t id) = 0;
    virtual void advancing(int32_t id) = 0;
    virtual void advanced(int32_t id, uint64_t lsn) = 0;

protected:
    ~PgcSlotOps() = default;
};

void pgc_reconcile_slots(PgcSlotList &current, PgcSlotList &desired, PgcSlotOps &ops);

}  // namespace keel
