// The start-up process and the WAL receiver report a diverged timeline here;
// the details go to the worker as a node error (they run outside it).
#include "host/pg.hpp"

// Hooks into the server's two divergence reports and turns the timeline history entries they pass
// into a KsNodeError. Each handler first runs the hook installed before it, then fills the record
// and hands it to post_and_wake, which stores it and wakes the worker.
CRV_PG_BEGIN
#include "access/timeline.h"
#include "storage/latch.h"
CRV_PG_END

#include "host/keel_ha.hpp"
#include "server/divergence.hpp"
#include "basics/log.hpp"
#include "basics/requests.hpp"
#include "basics/shmem.hpp"
#include "core/node_states.hpp"

namespace keel {

namespace {

TimelineDivergenceDetected_hook_type prev_timeline_divergence = nullptr;
WalrcvTimelineDivergence_hook_type prev_walrcv_divergence = nullptr;

void post_and_wake(const KsNodeError &error) {
    // Posted before the latch is set, so the woken worker finds the error in place. With no latch
    // registered yet, the error is posted without a wake-up.
    keel_post_node_error(error);
    if (Latch *latch = keel_shared->worker_latch)
        SetLatch(latch);
}

void TimelineDivergenceDetected(void *entry, TimeLineID tli, XLogRecPtr lsn) {
    KEEL_MSG(DEBUG1, "TimelineDivergenceDetected() called");
    if (prev_timeline_divergence != nullptr) {
        KEEL_MSG(DEBUG1, "calling previous TimelineDivergenceDetected_hook");
        prev_timeline_divergence(entry, tli, lsn);
    }
    const auto *e = static_cast<const TimeLineHistoryEntry *>(entry);
    // Zeroed first: this hook gets only the start of the next timeline, so next_end stays 0.
    KsNodeError error{};
    error.kind = TIMELINE_ERROR;
    error.next_tli = tli;
    error.next_begin = lsn;
    error.cur_tli = e->tli;
    error.cur_begin = e->begin;
    error.cur_end = e->end;
    post_and_wake(error);
}

void WalrcvTimelineDivergence(void *local_entry, void *primary_entry) {
    KEEL_MSG(DEBUG1, "WalrcvTimelineDivergence() called");
    if (prev_walrcv_divergence != nullptr) {
        KEEL_MSG(DEBUG1, "calling previous WalrcvTimelineDivergence_hook");
        prev_walrcv_divergence(local_entry, primary_entry);
    }
    const auto *own = static_cast<const TimeLineHistoryEntry *>(local_entry);
    const auto *primary = static_cast<const TimeLineHistoryEntry *>(primary_entry);
    // Both sides come as full history entries here, so next_end is filled too, unlike in
    // TimelineDivergenceDetected.
    KsNodeError error{};
    error.kind = WALRCV_TIMELINE_ERROR;
    error.cur_tli = own->tli;
    error.cur_begin = own->begin;
    error.cur_end = own->end;
    error.next_tli = primary->tli;
    error.next_begin = primary->begin;
    error.next_end = primary->end;
    post_and_wake(error);
}

}  // namespace

void keel_install_divergence_hooks() {
    // The old pointer must be saved before it is replaced. Installing twice in one process would
    // save our own handler as the previous one, and it would then call itself without end.
    prev_timeline_divergence = TimelineDivergenceDetected_hook;
    TimelineDivergenceDetected_hook = TimelineDivergenceDetected;
    prev_walrcv_divergence = WalrcvTimelineDivergence_hook;
    WalrcvTimelineDivergence_hook = WalrcvTimelineDivergence;
}

}  // namespace keel
