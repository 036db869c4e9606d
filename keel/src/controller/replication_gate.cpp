// The replication gate: a follower streams from its source only when its own
// timeline history agrees with the one the source reports.  One that wrote
// WAL the source never had is rewound first (or waits for an administrator).
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/xlog.h"
#include "access/xlogrecovery.h"
#include "port/atomics.h"
#include "replication/walreceiver.h"
#include "storage/spin.h"
#include "utils/memutils.h"
CRV_PG_END

#include "config/keel_conf.hpp"
#include "basics/settings.hpp"
#include "basics/log.hpp"
#include "basics/shmem.hpp"
#include "core/history.hpp"
#include "controller/internal.hpp"
#include "server/timeline_history.hpp"
#include "server/slots.hpp"

namespace keel {

namespace {

bool rewind_wait_logged = false;

void log_history(NodeController *nc, const char *label, const KcpTimelineEntry *h, int n) {
    for (int i = 0; i < n; i++)
        NC_MSG(LOG, nc, "%s: TLI = %d, begin = %X/%X, end = %X/%X", label, h[i].tli,
               KEEL_LSN(h[i].begin), KEEL_LSN(h[i].end));
}

// The lowest position any node reports: the comparison needs no older entry.
uint64 lowest_current_lsn(NodeController *nc) {
    uint64 lowest = nc->self->current_lsn;
    foreach_ptr(KeelNode, p, nc->peers) {
        if (p->current_lsn != 0 && p->current_lsn < lowest)
            lowest = p->current_lsn;
    }
    return lowest;
}

// How far the source's WAL reaches at least: its last heartbeat, or more
// when this node's WAL receiver last streamed from it (since the server
// started).  The own position counts what that receiver flushed, which can
// be past the source's last report (its heartbeat is written into its WAL
// after the position was taken); WAL that came from the source, up to the
// end the source said it had flushed, is no divergence from it.
uint64 source_position(const KeelNode *source) {
    uint64 reached = source->current_lsn;
    WalRcvData *rcv = WalRcv;
    SpinLockAcquire(&rcv->mutex);
    bool from_source = rcv->sender_port == source->pg_port && rcv->sender_host[0] != '\0' &&
                       strncmp(rcv->sender_host, source->host, sizeof rcv->sender_host) == 0;
    uint64 sender_end = rcv->latestWalEnd;
    SpinLockRelease(&rcv->mutex);
    return from_source && sender_end > reached ? sender_end : reached;
}

// Logs why the histories forbid streaming; false then.
bool can_start_replication(NodeController *nc, const KcpTimelineEntry *own, int nown,
                           const KeelNode *source) {
    NcHistoryCheck c =
        nc_can_start_replication(own, nown, nc->self->current_lsn, nc->position_tli,
                                 source->history, source->nhistory, source_position(source));
    if (c.verdict != NcHistoryVerdict::kEmpty && c.own_tli == c.source_tli)
        NC_LOG(NodeControllerDebug, nc, "TLIs are equal");
    switch (c.verdict) {
    case NcHistoryVerdict::kStream: return true;
    case NcHistoryVerdict::kEmpty:
        NC_MSG(LOG, nc, "history is empty: cannot compare");
        return false;
    case NcHistoryVerdict::kSourceOlder:
        NC_MSG(LOG, nc, "histories have diverged: source TLI (%d) is less than my TLI (%d)",
               c.source_tli, c.own_tli);
        return false;
    case NcHistoryVerdict::kAheadOnSameTli:
    case NcHistoryVerdict::kPastForkPoint:
        NC_MSG(LOG, nc, "timeline divergence on TLI %d: source LSN %X/%X, my LSN %X/%X",
               c.diverged_tli, KEEL_LSN(c.source_lsn), KEEL_LSN(nc->self->current_lsn));
        return false;
    case NcHistoryVerdict::kNoCommonTli:
        NC_MSG(LOG, nc, "cannot find common TLI in histories");
        return false;
    case NcHistoryVerdict::kEntriesDiffer: {
        const KcpTimelineEntry &m = own[c.own_index];
        const KcpTimelineEntry &s = source->history[c.source_index];
        NC_MSG(LOG, nc, "timeline divergence, my TLE: TLI = %d, begin = %X/%X, end = %X/%X", m.tli,
               KEEL_LSN(m.begin), KEEL_LSN(m.end));
        NC_MSG(LOG, nc, "timeline divergence, source TLE: TLI = %d, begin = %X/%X, end = %X/%X",
               s.tli, KEEL_LSN(s.begin), KEEL_LSN(s.end));
        return false;
    }
    }
    return false;
}

}  // namespace

void nc_reload_own_history(NodeController *nc) {
    MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);
    int n = 0;
    KcpTimelineEntry *history = nullptr;
    bool ok = nc_trapped([&] {
        history = keel_get_history_file(InvalidXLogRecPtr, &n);
        return true;
    });
    MemoryContextSwitchTo(old);
    if (!ok)
        return;  // reported; tried again at the next pass
    if (nc->self->history != nullptr)
        pfree(nc->self->history);
    nc->self->history = history;
    nc->self->nhistory = n;
    nc->history_tli = nc->position_tli;
}

void try_allow_replication(NodeController *nc) {
    if (nc->source_desired == -1) {
        nc_stop_replication(nc);
        return;
    }
    if (nc->self->mode == kModeReferee)
        return;
    KeelNode *source = nc_find_peer(nc, nc->source_desired);
    if (source == nullptr || !source->online || source->nhistory == 0 ||
        source->term != nc->self->term || source->current_lsn == 0 || source->state == NODE_ERROR ||
        source->state == CSTATE_FORMING)
        return;

    int nown = 0;
    KcpTimelineEntry *own = nullptr;
    if (!nc_trapped([&] {
            own = keel_get_history_file(lowest_current_lsn(nc), &nown);
            return true;
        }))
        return;
    log_history(nc, "my_history", own, nown);
    log_history(nc, "source_history", source->history, source->nhistory);
    bool allowed = can_start_replication(nc, own, nown, source);
    pfree(own);
    if (!allowed && source->state != LEADER_RW) {
        // pg_rewind takes the source's timeline from its control file: a
        // source still in recovery names the timeline it followed, the
        // rewind finds nothing to do, and the server cannot start on the
        // source's history.  Its promotion may wait for this node to follow.
        if (!rewind_wait_logged)
            NC_MSG(LOG, nc, "diverged from node-%d: rewinding once it takes writes", source->id);
        rewind_wait_logged = true;
        return;
    }
    rewind_wait_logged = false;
    if (!allowed) {
        NC_MSG(LOG, nc, "Need to rewind from node-%d", source->id);
        nc_schedule_rewind(nc);
        return;
    }
    NC_MSG(LOG, nc, "Can start replication from node-%d", source->id);
    pg_atomic_write_u32(&keel_shared->walreceiver_blocked, 0);
    keel_alter_primary_conninfo(source->id, source->host, source->pg_port);
    nc->source_current = nc->source_desired;
    NC_LOG(NodeControllerDetails, nc, "walrecv state - current: %d, desired: %d",
           nc->source_current, nc->source_desired);
}

}  // namespace keel
