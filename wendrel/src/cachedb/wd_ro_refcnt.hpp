// Cross-thread reference deltas.  A thread that takes or drops a reference
// to an object another thread owns records the change in its own table
// (thread-local, so no atomics); its snapshotter coroutine steals the table
// as a snapshot, which the owner applies on its own thread.
#pragma once

#include <stdint.h>

#include "cachedb/wd_ro.hpp"

// One delta, the layout of both the table and the snapshot (16 bytes).
// The in-use flag is bit 31 of the last word and the delta its bits 0-30
// (named `status` for the open-addressing table template).
struct wd_ro_refcnt_entry {
    wd_ro_hdr *key;
    uint32_t hash;            // low 32 bits of splitmix64(key)
    uint32_t rc_refcnt : 31;  // signed 31-bit delta
    uint32_t status : 1;      // slot in use
};
static_assert(sizeof(wd_ro_refcnt_entry) == 16);

constexpr uint32_t WD_RO_RC_DELTA_MASK = 0x7fffffffu;
// The terminator's delta field: reads as -1, and its key is null.
constexpr uint32_t WD_RO_RC_TERMINATOR = 0x7fffffffu;

inline int32_t wd_ro_rc_delta(uint32_t rc_refcnt) {
    return static_cast<int32_t>(rc_refcnt << 1) >> 1;
}

uint32_t wd_ro_refcnt_hash(const wd_ro_hdr *object);

// Records a delta for `object` in the calling thread's table; a delta that
// comes back to 0 removes the entry.
void wd_ro_addref_local_impl(wd_ro_hdr *object, int32_t delta);

// Waits for deltas, gathers for 10 ms, then takes them all, with those left
// by threads that ended: 0 with the array (owned by the caller), 3 CLOSED
// when the wait was cancelled, 5 NO_MEMORY.
int wd_ro_steal_refcnts_snapshot(wd_ro_refcnt_entry **array);

// On the owner thread: all increments, then all decrements (destroying at 0),
// then frees the array.
void wd_ro_apply_refcnts_snapshot(wd_ro_refcnt_entry *array);

// Frees the tables that ended threads left without reading their entries:
// once every thread of a run has ended and its store is gone, those deltas
// name objects of that run, which a later run's owner must never touch.
void wd_ro_refcnt_discard_ended_tables();
