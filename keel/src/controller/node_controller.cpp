// The node controller's records, state table and step, and the forming state
// every node starts in.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/xlog.h"
#include "access/xlogrecovery.h"
#include "miscadmin.h"
#include "postmaster/postmaster.h"
#include "replication/walreceiver.h"
#include "utils/memutils.h"
CRV_PG_END

#include <algorithm>
#include <new>

#include "config/keel_conf.hpp"
#include "transport/messages.hpp"
#include "callbacks/callbacks.hpp"
#include "basics/clock.hpp"
#include "basics/settings.hpp"
#include "basics/log.hpp"
#include "basics/measure.hpp"
#include "server/recovery.hpp"
#include "basics/shmem.hpp"
#include "config/keel_state.hpp"
#include "controller/internal.hpp"
#include "controller/write_fence.hpp"
#include "server/alter_system.hpp"
#include "server/restart.hpp"
#include "server/write_fence.hpp"
#include "core/slot_plan.hpp"
#include "server/slots.hpp"

namespace keel {

namespace {

void nc_cstate_forming_process(NodeController *nc);

// Named from the one table of state names: the SQL functions show the same.
const NcState kStates[] = {
    {CSTATE_FORMING, node_state_name(CSTATE_FORMING), nc_cstate_forming_process,
     nc_cstate_forming_process_vote_request},
    {LEADER_RO, node_state_name(LEADER_RO), nc_leader_ro_process, nc_leader_process_vote_request},
    {LEADER_RW, node_state_name(LEADER_RW), nc_leader_rw_process, nc_leader_process_vote_request},
    {FOLLOWER, node_state_name(FOLLOWER), nc_follower_process, nc_follower_process_vote_request},
    {FOLLOWER_OFFERED, node_state_name(FOLLOWER_OFFERED), nc_follower_offered_process,
     nc_vote_against_candidate},
    {CANDIDATE, node_state_name(CANDIDATE), nc_candidate_process,
     nc_candidate_process_vote_request},
    {STARTUP, node_state_name(STARTUP), nullptr, nullptr},
    {NODE_ERROR, node_state_name(NODE_ERROR), nc_node_error_process,
     nc_node_error_process_vote_request},
    {REFEREE, node_state_name(REFEREE), nc_referee_process, nc_referee_process_vote_request},
    {PRESTARTUP, node_state_name(PRESTARTUP), nullptr, nullptr},
};

}  // namespace

KeelNode *nc_make_record(int32 id, const char *host, int32 pg_port, int32 mode) {
    auto *n = static_cast<KeelNode *>(MemoryContextAllocZero(TopMemoryContext, sizeof(KeelNode)));
    n->id = id;
    n->host = MemoryContextStrdup(TopMemoryContext, host ? host : "");
    n->pg_port = pg_port;
    n->mode = mode;
    n->state = kNodeStateNone;
    n->last_hb = kNcUnset;
    n->answered_at = kNcUnset;
    n->answered_term = -1;
    n->vote_granted_at = kNcUnset;
    n->vote_granted_term = -1;
    n->lsn_deadline = kNcUnset;
    n->node_priority = -1;
    n->can_be_leader = n->can_vote = true;
    return n;
}

void nc_free_record(KeelNode *n) {
    foreach_ptr(KcpNodeInfo, i, n->config) {
        pfree(i->host);
        pfree(i);
    }
    list_free(n->config);
    if (n->history != nullptr)
        pfree(n->history);
    pfree(n->host);
    pfree(n);
}

namespace {

void own_settings_from_guc(KeelNode *self) {
    self->nquorum = keel_nquorum;
    self->minnodes = keel_minnodes;
    self->hb_send_period = keel_heartbeat_send_period;
    self->hb_max_lost = keel_heartbeat_max_lost;
    self->no_wal_on_follower = keel_no_wal_on_follower;
    self->sync_standbys_min = keel_sync_standbys_min;
    self->sync_standbys_count = nc_own_sync_standbys_count();
    self->wendrel_status = keel_wendrel_status;
    self->node_priority = keel_node_priority;
    self->can_be_leader = keel_can_be_leader;
    self->can_vote = keel_can_vote;
}

void view_entry(const KeelNode *n, KeelNodeViewEntry *e) {
    e->node_id = n->id;
    e->leader_id = n->leader_id;
    e->term = n->term;
    e->online = n->online;
    e->state = n->state;
    e->hb_sec = n->last_hb == kNcUnset ? -1 : n->last_hb / 1000;
    e->hb_nsec = n->last_hb == kNcUnset ? -1 : (n->last_hb % 1000) * 1000000;
}

void publish_record(const KeelNode *n) {
    KeelNodeViewEntry e;
    view_entry(n, &e);
    keel_node_view_update(e.node_id, e.leader_id, e.term, e.online, e.state, e.hb_sec, e.hb_nsec);
    KcNodeSettings s{n->nquorum,
                     n->minnodes,
                     n->hb_send_period,
                     n->hb_max_lost,
                     n->no_wal_on_follower,
                     n->sync_standbys_min,
                     n->wendrel_status,
                     n->sync_standbys_count,
                     n->node_priority,
                     n->can_be_leader,
                     n->can_vote};
    kc_nodes_update(n->id, n->term, n->mode, s);
}

bool server_consistent() { return pg_atomic_read_u32(&keel_shared->consistency_reached) != 0; }

bool any_online_candidate(NodeController *nc) {
    foreach_ptr(KeelNode, p, nc->peers) if (p->online && p->state == CANDIDATE) return true;
    return false;
}

// A plain referee only votes: its server keeps no WAL moving, so it needs
// neither checkpoints nor the background writer, and replays nothing.
void quiet_plain_referee() {
    if (keel_perform_alter_system_set("checkpoint_timeout", "86400", false) &&
        keel_perform_alter_system_set("bgwriter_delay", "10000", false))
        (void)keel_reload_postgres_conf();
    keel_pause_replay();
}

// A writable server whose keel.state names this node leader, back from the
// server's own crash restart.  Only that: a worker ended alone was away for
// a time nobody knows, and its server is demoted as before.
bool leader_back_from_crash_restart(NodeController *nc) {
    return !RecoveryInProgress() && i_am_leader(nc) && !i_am_referee(nc) &&
           nc_started_after_crash_restart();
}

// Such a leader, followed by a quorum in its own term.
bool still_leading_after_crash_restart(NodeController *nc) {
    if (!leader_back_from_crash_restart(nc))
        return false;
    NcTime since = nc_now() - keel_loss_time_ms(nc->self->hb_send_period, nc->self->hb_max_lost);
    int heard = nc_heard_following(nc, since, since);
    return heard >= nc->self->nquorum && heard >= nc->self->minnodes;
}

void nc_cstate_forming_process(NodeController *nc) {
    measure_start("nc_cluster_state_forming_process");
    if (nc->state->number != CSTATE_FORMING || !server_consistent()) {
        measure_end("nc_cluster_state_forming_process");
        return;
    }
    if (still_leading_after_crash_restart(nc)) {
        // The server's own crash restart (a backend died) kept it a primary:
        // a demotion and a new election would cost many seconds of writes.
        // Its WAL is what its followers stream, and the write fence stays up
        // until they are heard again.
        NC_MSG(LOG, nc, "CState: the server restarted after a crash and this node still leads");
        nc_reset_election(nc);
        nc->self->leader_alive = true;
        nc_stop_replication(nc);
        switch_node_state_to(nc, LEADER_RW);
        nc_reload_own_history(nc);
        measure_end("nc_cluster_state_forming_process");
        return;
    }
    if (nc->deadline == kNcUnset) {
        int64 wait = 5 * static_cast<int64>(nc->self->hb_send_period);
        // Its followers keep it as leader for the heartbeat loss time: it
        // waits as long to hear them (their links come back after its own
        // restart) before it gives up and is demoted.
        if (leader_back_from_crash_restart(nc))
            wait =
                std::max(wait, keel_loss_time_ms(nc->self->hb_send_period, nc->self->hb_max_lost));
        nc->deadline = nc_now() + wait;
    } else if (any_online_candidate(nc)) {
        // Forming waits for a running election to finish.
        nc->deadline = kNcUnset;
    } else if (nc_passed(nc->deadline)) {
        if (i_am_referee(nc)) {
            NC_LOG(NodeControllerLog, nc, "CState: starting as a referee");
            nc_reset_election(nc);
            switch_node_state_to(nc, REFEREE);
            if (i_am_referee_with_wal(nc))
                nc_set_source_desired(nc, nc->self->leader_id);
            else
                quiet_plain_referee();
        } else if (i_am_leader(nc)) {
            NC_LOG(NodeControllerLog, nc, "CState: starting as ro leader");
            switch_state_to_leader_ro(nc);
        } else {
            NC_LOG(NodeControllerLog, nc, "CState: starting as follower");
            switch_state_to_follower(nc);
        }
    }
    measure_end("nc_cluster_state_forming_process");
}

}  // namespace

// Saves keel.state when the own term or leader moved away from what it holds.
void nc_save_state_if_changed(NodeController *nc) {
    bool changed = ks_set_term(nc->self->term);
    changed = ks_set_leader_id(nc->self->leader_id) || changed;
    if (changed)
        ks_save();
}

void nc_publish(NodeController *nc) {
    publish_record(nc->self);
    foreach_ptr(KeelNode, p, nc->peers) publish_record(p);
}

// Leader tracking: which record the node follows and the state it last saw.
void nc_track_leader(NodeController *nc) {
    int32 leader = nc->self->leader_id;
    if (leader == -1)
        return;
    if (leader == nc->tracked_leader_id && nc->tracked_leader != nullptr) {
        KeelNode *t = nc->tracked_leader;
        if (nc->tracked_leader_state != LEADER_RW && t->state == LEADER_RW)
            keel_event_leader_state_is_rw(nc->callbacks, t->id, t->host, t->pg_port);
        nc->tracked_leader_state = t->state;
        return;
    }
    nc->tracked_leader = leader == nc->self->id ? nc->self : nc_find_peer(nc, leader);
    nc->tracked_leader_id = nc->tracked_leader ? leader : -1;
    nc->tracked_leader_state = kNodeStateNone;
}

void nc_run_state_step(NodeController *nc, int32 state) { kStates[state].process(nc); }

NcTime nc_now() { return keel_now_ms(); }

bool nc_passed(NcTime t) { return t != kNcUnset && nc_now() >= t; }

KeelNode *nc_find_peer(NodeController *nc, int32 id) {
    foreach_ptr(KeelNode, p, nc->peers) if (p->id == id) return p;
    return nullptr;
}

KeelNode *get_leader(NodeController *nc) {
    int32 id = nc->self->leader_id;
    if (id == nc->self->id)
        return nc->self;
    KeelNode *leader = nc_find_peer(nc, id);
    if (leader == nullptr)
        NC_MSG(ERROR, nc, "There is no leader structure for leader id %d", id);
    return leader;
}

bool i_am_leader(NodeController *nc) {
    if (nc_passed(nc->next_check_leader_log)) {
        nc->next_check_leader_log = nc_now() + nc->check_leader_log_interval;
        NC_LOG(NodeControllerDetails, nc, "Check Leader: this node id %d. Leader id %d",
               nc->self->id, nc->self->leader_id);
    }
    return nc->self->id == nc->self->leader_id;
}

bool i_am_referee(NodeController *nc) {
    bool referee = nc->self->mode == kModeReferee || nc->self->mode == kModeRefereeWithWal;
    if (referee)
        NC_LOG(NodeControllerDetails, nc,
               "My node ID (%d) matches referee node ID in the configuration.", nc->self->id);
    return referee;
}

bool i_am_referee_with_wal(NodeController *nc) { return nc->self->mode == kModeRefereeWithWal; }

bool nc_node_needs_slot(const NodeController *nc, const KeelNode *node) {
    return node != nc->self && nc->state->number != NODE_ERROR && node->mode != kModeReferee &&
           nc->self->mode != kModeReferee;
}

bool nc_can_be_elected(const NodeController *nc) {
    return nc->self->can_be_leader && nc->self->can_vote;
}

void nc_reset_election(NodeController *nc) {
    nc->election_term = -1;
    nc->voted = false;
    nc->vote_request_pending = false;
    nc->deadline = kNcUnset;
    list_free(nc->voters);
    nc->voters = NIL;
}

void switch_node_state_to(NodeController *nc, int32 state) {
    const char *from = nc->state ? nc->state->name : "none";
    if (nc->state != nullptr && nc->state->number == LEADER_RW && state != LEADER_RW)
        nc_fence_on_leaving_rw(nc);
    nc->state = &kStates[state];
    nc->self->state = state;
    pg_atomic_write_u32(&keel_shared->node_state, static_cast<uint32>(state));
    NC_MSG(LOG, nc, "state switched from %s", from);
    nc_save_state_if_changed(nc);
    nc_publish(nc);
}

namespace {

// A follower's position is all the WAL it holds: what its WAL receiver has
// flushed, not only what was replayed.  A synchronous commit is acknowledged
// once a standby flushed it, so elections and the replication gate judge
// nodes by that; a promotion replays everything flushed before it ends.
uint64 own_position_in_recovery(TimeLineID *tli) {
    TimeLineID replay_tli = 0;
    XLogRecPtr replayed = GetXLogReplayRecPtr(&replay_tli);
    TimeLineID receive_tli = 0;
    XLogRecPtr flushed = GetWalRcvFlushRecPtr(nullptr, &receive_tli);
    if (flushed > replayed && receive_tli != 0) {
        *tli = receive_tli;
        return flushed;
    }
    *tli = replay_tli;
    return replayed;
}

}  // namespace

void nc_refresh_own_lsn(NodeController *nc) {
    TimeLineID tli = 0;
    // Outside recovery the redo position is that of the last finished
    // checkpoint, as the checkpoint hook keeps it.
    uint64 redo = 0;
    if (RecoveryInProgress()) {
        nc->self->current_lsn = own_position_in_recovery(&tli);
    } else {
        nc->self->current_lsn = GetXLogWriteRecPtr();
        tli = GetWALInsertionTimeLine();
        redo = pg_atomic_read_u64(&keel_shared->checkpoint_redo_lsn);
    }
    nc->position_tli = tli;
    nc->self->redo_lsn = redo != 0 ? redo : GetRedoRecPtr();
    if (nc->self->nhistory == 0 || nc->history_tli != tli)
        nc_reload_own_history(nc);
}

void nc_set_source_desired(NodeController *nc, int32 id) {
    if (nc->source_desired == id)
        return;
    nc->source_desired = id;
    NC_LOG(NodeControllerDetails, nc, "walrecv state - current: %d, desired: %d",
           nc->source_current, nc->source_desired);
}

NodeController *nc_create() {
    auto *nc = static_cast<NodeController *>(
        MemoryContextAllocZero(TopMemoryContext, sizeof(NodeController)));
    NcTime now = nc_now();
    nc->check_leader_log_interval = 1000;
    nc->next_check_leader_log = nc->next_online_log = nc->next_offline_log = now;
    nc->next_hb = now;
    nc->random_spread_ms = 2000;
    nc->candidate_window_ms = 5000;
    nc->vote_wait_ms = 5000;
    nc->offering_timeout_ms = 15000;
    nc->deadline = kNcUnset;
    nc->follower_wal_deadline = kNcUnset;
    nc->rewind_retry_at = kNcUnset;
    nc->requested_node_error = -1;
    nc->tally.started_at = kNcUnset;
    nc->tally.last_vote_at = kNcUnset;
    nc->sent_hbs =
        new (MemoryContextAllocZero(TopMemoryContext, sizeof(NcSentHeartbeats))) NcSentHeartbeats();
    nc->pending_vote = static_cast<KcpVoteRequest *>(
        MemoryContextAllocZero(TopMemoryContext, sizeof(KcpVoteRequest)));

    KeelNode *self = nc_make_record(keel_id, keel_host, PostPortNumber, kModeRegular);
    self->term = ks_get_term();
    self->leader_id = ks_get_leader_id();
    self->online = true;
    self->leader_alive = self->leader_id != -1;
    // Numbers start anywhere: an answer to a heartbeat of this node's last
    // worker is not taken for one of this worker's.
    uint32 start = 0;
    if (!pg_strong_random(&start, sizeof start))
        start = static_cast<uint32>(now) ^ static_cast<uint32>(MyProcPid);
    self->hb_number = static_cast<int32>(start & 0x3fffffff);
    own_settings_from_guc(self);
    nc->self = self;

    kc_first();
    for (int i = 0; i < kc_node_count(); i++, kc_next()) {
        if (kc_node_id() == keel_id) {
            self->mode = kc_node_mode();
            continue;
        }
        KeelNode *p =
            nc_make_record(kc_node_id(), kc_node_host(), kc_node_pg_port(), kc_node_mode());
        p->term = self->term;
        p->leader_id = self->leader_id;
        p->leader_alive = self->leader_alive;
        // The stored leader is taken as online until its silence says
        // otherwise, so a restarted follower does not start an election at
        // once.
        if (p->id == self->leader_id) {
            p->online = true;
            p->last_hb = now;
        }
        MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);
        nc->peers = lappend(nc->peers, p);
        MemoryContextSwitchTo(old);
    }
    // A synchronous list names every node that can stream.
    bool streaming_peer = false;
    foreach_ptr(KeelNode, p, nc->peers) streaming_peer = streaming_peer || p->mode != kModeReferee;
    if (streaming_peer && kc_is_sync_mode_on())
        nc_update_sync_standby_names(nc);

    nc_reset_election(nc);
    switch_node_state_to(nc, CSTATE_FORMING);

    // A slot on this node for every peer that may stream from it, and the
    // node-0 slot; the postgres controller makes them once the server is
    // consistent (the start-up process has loaded the slots on disk by then).
    KEEL_MSG(LOG, "requesting slots for %d", kc_node_count());
    foreach_ptr(KeelNode, p, nc->peers) {
        if (nc_node_needs_slot(nc, p))
            pgc_request_slot_creation(p->id, kSlotExistsOk);
    }
    pgc_request_slot_creation(0, kSlotExistsOk | kSlotRecreate);
    nc_advance_replication_slots(nc);

    keel_node_view_clear();
    KeelNodeViewEntry e;
    view_entry(self, &e);
    keel_node_view_append(e);
    foreach_ptr(KeelNode, p, nc->peers) {
        view_entry(p, &e);
        keel_node_view_append(e);
    }

    nc->source_current = -1;
    nc->source_desired = self->leader_id;
    NC_LOG(NodeControllerDetails, nc, "walrecv state - current: %d, desired: %d",
           nc->source_current, nc->source_desired);
    nc->tracked_leader = nullptr;
    nc->tracked_leader_id = -1;
    nc->tracked_leader_state = kNodeStateNone;
    nc->callbacks = keel_callbacks_new();
    return nc;
}

void nc_set_transport(NodeController *nc, KcpTransport *kt) { nc->kt = kt; }

long nc_get_wait_time(const NodeController *nc) {
    NcTime now = nc_now();
    int64 wait = nc->next_hb > now ? nc->next_hb - now : 0;
    if (nc->deadline != kNcUnset)
        wait = Min(wait, nc->deadline > now ? nc->deadline - now : 0);
    // The start-up process ends a promotion without telling the worker:
    // look again soon, so the leader turns read-write without waiting for
    // its next heartbeat.
    constexpr int64 kPromotionPollMs = 50;
    if (nc->promotion_triggered)
        wait = Min(wait, kPromotionPollMs);
    return static_cast<long>(wait);
}

void nc_handle_message(NodeController *nc, int32 node_id, uint32 type, void *body) {
    switch (type) {
    case KCP_HEARTBEAT: nc_on_heartbeat(nc, static_cast<KcpHeartbeat *>(body), false); return;
    case KCP_VOTE_REQUEST:
        nc_register_vote_request(nc, node_id, static_cast<KcpVoteRequest *>(body));
        return;
    case KCP_VOTE_REPLY: nc_on_vote_reply(nc, node_id, static_cast<KcpVoteReply *>(body)); return;
    case KCP_LEADER_OFFERING:
        nc_on_leader_offering(nc, static_cast<KcpLeaderOffering *>(body)->node_id);
        return;
    default:
        ereport(ERROR, (errmsg_internal("received unknown message: '%u'", type), errhidestmt(true),
                        errhidecontext(true)));
    }
}

void nc_handle_wal_message(NodeController *nc, KcpHeartbeat *hb) {
    int32 state = nc->state->number;
    if ((state == FOLLOWER && nc->source_current == nc->self->leader_id &&
         nc->source_current != -1) ||
        state == FOLLOWER_OFFERED || state == REFEREE)
        nc_on_heartbeat(nc, hb, true);
    else
        NC_LOG(NodeControllerDebug, nc, "Ignored HB via WAL, wrong state");
}

}  // namespace keel
