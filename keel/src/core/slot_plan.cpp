/*
 * Brings a server's slots in line with a wanted list, using two small unordered arrays and a table
 * of operations. The pass walks the desired entries and looks each up by id in the current list,
 * then creates, drops, recreates or advances the slot. Both lists change along the way: current
 * follows what was done, and desired loses an entry once its drop succeeded. Slots found only in
 * current are left alone.
 */
#include "core/slot_plan.hpp"

namespace keel {

PgcSlotEntry *PgcSlotList::find(int32_t id) {
    for (int i = 0; i < count; i++)
        if (entries[i].id == id)
            return &entries[i];
    return nullptr;
}

bool PgcSlotList::add_or_reset(int32_t id, uint32_t flags) {
    if (PgcSlotEntry *e = find(id)) {
        e->restart_lsn = 0;
        e->dropped = false;
        return true;
    }
    if (count == kSlotListCapacity)
        return false;
    entries[count++] = {id, 0, flags, false};
    return true;
}

void PgcSlotList::remove(int32_t id) {
    for (int i = 0; i < count; i++) {
        if (entries[i].id != id)
            continue;
        // Closes the gap by shifting later entries down, so order is kept but pointers from find()
        // may then name another entry.
        for (int j = i + 1; j < count; j++)
            entries[j - 1] = entries[j];
        count--;
        return;
    }
}

void pgc_reconcile_slots(PgcSlotList &current, PgcSlotList &desired, PgcSlotOps &ops) {
    for (int i = 0; i < desired.count; i++) {
        // A copy, because desired.remove() below shifts the array while the id is still needed.
        PgcSlotEntry want = desired.entries[i];
        PgcSlotEntry *have = current.find(want.id);
        if (have == nullptr) {
            if (want.dropped)
                continue;
            ops.creating(want.id);
            ops.create(want.id, (want.flags & kSlotExistsOk) != 0);
            current.add_or_reset(want.id, want.flags);
            // Read at once: a slot just made is not taken for an invalid one
            // (and re-created) at the next pass.
            current.find(want.id)->restart_lsn = ops.position(want.id);
            ops.created(want.id);
            continue;
        }
        if (want.dropped && !have->dropped) {
            ops.dropping(want.id);
            if (!ops.drop(want.id))
                continue;  // a WAL sender still holds it: the next pass tries again
            current.remove(want.id);
            desired.remove(want.id);
            ops.dropped(want.id);
            i--;  // the next entry moved into this place
            continue;
        }
        // Zero here is the position stored by an earlier pass, so a slot that turns invalid is
        // recreated one pass after that is read.
        if (have->restart_lsn == 0 && (want.flags & kSlotRecreate) != 0) {
            ops.recreating(want.id);
            (void)ops.drop(want.id);
            ops.create(want.id, (want.flags & kSlotExistsOk) != 0);
            current.add_or_reset(want.id, want.flags);
            have = current.find(want.id);
            ops.recreated(want.id);
        }
        have->restart_lsn = ops.position(want.id);
        // Moves a slot forward only: at 100 with 150 wanted it advances, at 200 it stays. The
        // stored position is refreshed at the next pass.
        if (want.restart_lsn != 0 && have->restart_lsn != 0 &&
            have->restart_lsn < want.restart_lsn) {
            ops.advancing(want.id);
            ops.advance(want.id, want.restart_lsn);
            ops.advanced(want.id, want.restart_lsn);
        }
    }
}

}  // namespace keel
