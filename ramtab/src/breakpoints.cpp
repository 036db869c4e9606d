// Test breakpoints: a session arms an event of a debug slot, and any backend
// whose ramtab.debug_slot_number names that slot blocks when it passes the
// event's hook point, on a lock-manager lock that the arming session holds,
// until the event is re-armed or reset (or the arming session ends).
#include "host/pg.hpp"

#include "ramtab.hpp"

CRV_PG_BEGIN
#include "funcapi.h"
#include "storage/lock.h"
#include "storage/spin.h"
#include "utils/builtins.h"

PGDLLEXPORT Datum set_breakpoint(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum reset_breakpoint(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum breakpoint_slots(PG_FUNCTION_ARGS);
PGDLLEXPORT Datum wait_for_breakpoint(PG_FUNCTION_ARGS);
PG_FUNCTION_INFO_V1(set_breakpoint);
PG_FUNCTION_INFO_V1(reset_breakpoint);
PG_FUNCTION_INFO_V1(breakpoint_slots);
PG_FUNCTION_INFO_V1(wait_for_breakpoint);
CRV_PG_END

namespace ramtab {

namespace {

constexpr int kSlots = int(kDebugSlotCount);
constexpr int kEvents = 16;
// Identifies breakpoint locks among the server's user locks.
constexpr uint32 kBreakpointLockId = 0xBABC0DED;

struct DebugEvent {
    uint8 armed;
    uint8 reserved[3];
    int32 skip;  // passes left before blocking; negative: blocking
    uint32 key;  // generation: incremented at each arming
};

// All fields are read and written under `lock` only; blocking happens on the
// lock manager, never while the spin lock is held.
struct DebugSlot {
    slock_t lock;
    uint8 reserved[3];
    DebugEvent events[kEvents];
};
static_assert(sizeof(DebugEvent) == 12);
static_assert(sizeof(DebugSlot) == kDebugSlotSize);

DebugSlot *debug_slots = nullptr;  // slot s (1..16) at debug_slots[s - 1]

DebugSlot &slot_of(int slot) { return debug_slots[slot - 1]; }
DebugEvent &event_of(int slot, int event) { return slot_of(slot).events[event - 1]; }

LOCKTAG breakpoint_tag(int slot, int event, uint32 key) {
    LOCKTAG tag;
    tag.locktag_field1 = 0;
    tag.locktag_field2 = kBreakpointLockId;
    tag.locktag_field3 = (uint32(slot) << 16) + uint32(event);
    tag.locktag_field4 = uint16(key & 0xFFFF);
    tag.locktag_type = LOCKTAG_USERLOCK;
    tag.locktag_lockmethodid = USER_LOCKMETHOD;
    return tag;
}

void check_slot(int slot) {
    if (slot < 1 || slot > kSlots)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("slot number must be between 1 and %d", kSlots)));
}

void check_event(int event) {
    if (event < 1 || event > kEvents)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("event number must be between 1 and %d", kEvents)));
}

struct ArmedEvent {
    int32 slot;
    int32 event;
    int32 skip;
};

struct ArmedList {
    int count;
    ArmedEvent rows[kSlots * kEvents];
};

}  // namespace

void debug_slots_init(void *region, bool found) {
    debug_slots = static_cast<DebugSlot *>(region);
    if (found)
        return;
    for (int s = 1; s <= kSlots; s++) {
        SpinLockInit(&slot_of(s).lock);
        for (int e = 1; e <= kEvents; e++)
            event_of(s, e) = DebugEvent{};
    }
}

void debug_event(int e) {
    int s = debug_slot_number;
    if (s == 0)
        return;
    DebugSlot &slot = slot_of(s);
    SpinLockAcquire(&slot.lock);
    DebugEvent &ev = slot.events[e - 1];
    int32 c = ev.skip;
    if (ev.armed)
        c = --ev.skip;
    uint32 key = ev.key;
    SpinLockRelease(&slot.lock);
    if (c < 0) {
        // Granted only once the arming session lets go of its exclusive lock.
        LOCKTAG tag = breakpoint_tag(s, e, key);
        LockAcquire(&tag, ShareLock, false, false);
        LockRelease(&tag, ShareLock, false);
    }
}

}  // namespace ramtab

using namespace ramtab;

Datum set_breakpoint(PG_FUNCTION_ARGS) {
    ramtab_check_shmem();
    int32 slot = PG_GETARG_INT32(0);
    int32 event = PG_GETARG_INT32(1);
    check_slot(slot);
    check_event(event);
    int32 skip = 0;
    if (PG_NARGS() > 2) {
        skip = PG_GETARG_INT32(2);
        if (skip < 0)
            ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                            errmsg("skip count must be a non-negative number")));
    }

    DebugSlot &s = slot_of(slot);
    SpinLockAcquire(&s.lock);
    uint32 key = s.events[event - 1].key;
    SpinLockRelease(&s.lock);

    // Hold both generations for a moment: passers of the old arming are let
    // go only after the new one blocks the next passes.
    LOCKTAG old_tag = breakpoint_tag(slot, event, key);
    LOCKTAG new_tag = breakpoint_tag(slot, event, key + 1);
    LockAcquireResult got = LockAcquire(&old_tag, ExclusiveLock, true, false);
    bool held_before = got == LOCKACQUIRE_ALREADY_HELD || got == LOCKACQUIRE_ALREADY_CLEAR;
    // Session locks outlive an error: the old generation must not stay
    // held when the new one cannot be taken.
    PG_TRY();
    {
        LockAcquire(&new_tag, ExclusiveLock, true, false);
    }
    PG_CATCH();
    {
        LockRelease(&old_tag, ExclusiveLock, true);
        PG_RE_THROW();
    }
    PG_END_TRY();

    SpinLockAcquire(&s.lock);
    DebugEvent &ev = s.events[event - 1];
    ev.armed = 1;
    ev.key = key + 1;
    ev.skip = skip;
    SpinLockRelease(&s.lock);

    LockRelease(&old_tag, ExclusiveLock, true);
    if (held_before)
        LockRelease(&old_tag, ExclusiveLock, true);
    PG_RETURN_VOID();
}

Datum reset_breakpoint(PG_FUNCTION_ARGS) {
    ramtab_check_shmem();
    int32 slot = PG_GETARG_INT32(0);
    check_slot(slot);

    DebugSlot &s = slot_of(slot);
    // Only the arming session can let its waiters go (it holds their lock):
    // emptying the slot under it would leave them blocked and the arming
    // session unable to release them.  An event whose arming session has
    // ended holds no lock any more and may be reset by anyone.
    for (int e = 1; e <= kEvents; e++) {
        SpinLockAcquire(&s.lock);
        bool armed = s.events[e - 1].armed != 0;
        uint32 key = s.events[e - 1].key;
        SpinLockRelease(&s.lock);
        if (!armed)
            continue;
        LOCKTAG tag = breakpoint_tag(slot, e, key);
        if (LockAcquire(&tag, ExclusiveLock, true, true) == LOCKACQUIRE_NOT_AVAIL)
            ereport(ERROR,
                    (errcode(ERRCODE_OBJECT_IN_USE),
                     errmsg("breakpoint event %d of slot %d was armed by another session", e, slot),
                     errhint("Only the session that armed it can reset it.")));
        LockRelease(&tag, ExclusiveLock, true);
    }

    bool released = false;
    for (int e = 1; e <= kEvents; e++) {
        SpinLockAcquire(&s.lock);
        DebugEvent &ev = s.events[e - 1];
        bool armed = ev.armed != 0;
        uint32 key = ev.key;
        ev.skip = 0;
        ev.armed = 0;
        SpinLockRelease(&s.lock);
        if (armed) {
            LOCKTAG tag = breakpoint_tag(slot, e, key);
            if (LockHeldByMe(&tag, ExclusiveLock, false) && LockRelease(&tag, ExclusiveLock, true))
                released = true;
        }
    }
    PG_RETURN_BOOL(released);
}

Datum breakpoint_slots(PG_FUNCTION_ARGS) {
    FuncCallContext *funcctx;
    if (SRF_IS_FIRSTCALL()) {
        ramtab_check_shmem();
        funcctx = SRF_FIRSTCALL_INIT();
        MemoryContext old = MemoryContextSwitchTo(funcctx->multi_call_memory_ctx);

        auto *list = static_cast<ArmedList *>(palloc0(sizeof(ArmedList)));
        for (int slot = 1; slot <= kSlots; slot++) {
            DebugSlot &s = slot_of(slot);
            SpinLockAcquire(&s.lock);
            for (int e = 1; e <= kEvents; e++)
                if (s.events[e - 1].armed)
                    list->rows[list->count++] = ArmedEvent{slot, e, s.events[e - 1].skip};
            SpinLockRelease(&s.lock);
        }

        TupleDesc desc;
        if (get_call_result_type(fcinfo, nullptr, &desc) != TYPEFUNC_COMPOSITE)
            elog(ERROR, "return type must be a row type");
        funcctx->tuple_desc = BlessTupleDesc(desc);
        funcctx->user_fctx = list;
        funcctx->max_calls = uint64(list->count);
        MemoryContextSwitchTo(old);
    }

    funcctx = SRF_PERCALL_SETUP();
    if (funcctx->call_cntr < funcctx->max_calls) {
        const ArmedEvent &row =
            static_cast<ArmedList *>(funcctx->user_fctx)->rows[funcctx->call_cntr];
        Datum values[3] = {Int32GetDatum(row.slot), Int32GetDatum(row.event),
                           Int32GetDatum(row.skip)};
        bool nulls[3] = {false, false, false};
        HeapTuple tuple = heap_form_tuple(funcctx->tuple_desc, values, nulls);
        SRF_RETURN_NEXT(funcctx, HeapTupleGetDatum(tuple));
    }
    SRF_RETURN_DONE(funcctx);
}

// Passes hook point `event` of the engine on purpose, so that tests can stop
// a backend at a breakpoint without going through the engine.
Datum wait_for_breakpoint(PG_FUNCTION_ARGS) {
    ramtab_check_shmem();
    int32 event = PG_GETARG_INT32(0);
    check_event(event);
    debug_event(event);
    PG_RETURN_VOID();
}
