// Phase timing of the worker loop: each phase counts its durations in twelve
// bands, from 3 s and more down to below 10 ns.
#include "host/pg.hpp"

// Times named phases in a shared hash table: a start stamps the phase's entry, and the matching
// end turns the time since that stamp into one count in a duration band. Every table access here
// happens under timing_lock, held exclusively. The stamp belongs to the name, not the caller, so a
// second start of the same name replaces the first.
CRV_PG_BEGIN
#include "utils/hsearch.h"
CRV_PG_END

#include <cstring>
#include <ctime>

#include "basics/log.hpp"
#include "basics/measure.hpp"
#include "core/measure_band.hpp"

namespace keel {

namespace {

void wall_clock(int64 *sec, int64 *nsec) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    *sec = ts.tv_sec;
    *nsec = ts.tv_nsec;
}

// The caller must hold timing_lock for as long as it uses the returned entry. Names are cut to fit
// the key, so those that differ only past the cut share an entry.
KeelMeasureTime *lookup(const char *name, HASHACTION action, bool *found) {
    char key[kKeelMeasureNameSize];
    memset(key, 0, sizeof key);
    strlcpy(key, name, sizeof key);
    return static_cast<KeelMeasureTime *>(hash_search(keel_measure_table, key, action, found));
}

}  // namespace

void measure_start(const char *name) {
    int64 sec, nsec;
    LWLockAcquire(keel_shared->timing_lock, LW_EXCLUSIVE);
    bool found = false;
    KeelMeasureTime *e = lookup(name, HASH_ENTER_NULL, &found);
    if (e == nullptr) {
        LWLockRelease(keel_shared->timing_lock);
        KEEL_MSG(WARNING, "not enough memory to allocate bucket for measure time for '%s'", name);
        return;
    }
    // A new hash entry has only its key filled in; the start fields are set just below.
    if (!found)
        memset(e->counters, 0, sizeof e->counters);
    // Read after the lock is won, as measure_end reads before asking for it, so neither wait
    // counts towards the phase.
    wall_clock(&sec, &nsec);
    e->start_sec = sec;
    e->start_nsec = nsec;
    LWLockRelease(keel_shared->timing_lock);
}

void measure_end(const char *name) {
    int64 sec, nsec;
    wall_clock(&sec, &nsec);
    LWLockAcquire(keel_shared->timing_lock, LW_EXCLUSIVE);
    bool found = false;
    KeelMeasureTime *e = lookup(name, HASH_FIND, &found);
    if (e == nullptr) {
        LWLockRelease(keel_shared->timing_lock);
        KEEL_MSG(WARNING, "there is no start point for measure '%s'", name);
        return;
    }
    // The nanosecond difference may be negative: 5 s 900000000 ns to 6 s 100000000 ns gives
    // 1000000000 - 800000000 = 200000000.
    int64 elapsed = (sec - e->start_sec) * 1000000000LL + (nsec - e->start_nsec);
    e->counters[measure_band(elapsed)]++;
    LWLockRelease(keel_shared->timing_lock);
}

// A null name clears all phases; entries are zeroed but stay in the table.
void measure_reset(const char *name) {
    LWLockAcquire(keel_shared->timing_lock, LW_EXCLUSIVE);
    if (name == nullptr) {
        HASH_SEQ_STATUS seq;
        hash_seq_init(&seq, keel_measure_table);
        // Running the scan until it returns null also ends it, so no hash_seq_term is needed.
        while (auto *e = static_cast<KeelMeasureTime *>(hash_seq_search(&seq))) {
            memset(e->counters, 0, sizeof e->counters);
            e->start_sec = 0;
            e->start_nsec = 0;
        }
        LWLockRelease(keel_shared->timing_lock);
        return;
    }
    bool found = false;
    KeelMeasureTime *e = lookup(name, HASH_FIND, &found);
    if (e != nullptr) {
        memset(e->counters, 0, sizeof e->counters);
        e->start_sec = 0;
        e->start_nsec = 0;
    }
    LWLockRelease(keel_shared->timing_lock);
    if (e == nullptr)
        KEEL_MSG(WARNING, "there is no start point for measure '%s'", name);
}

}  // namespace keel
