// Heartbeats and what follows from them: the peers' records, online
// detection, the leader's read-only and read-write states with promotion,
// the replication source, and the referee.
#include "host/pg.hpp"

// Keeps this node's picture of the cluster current and drives its leading and referee states from
// it. Received heartbeats overwrite the sender's record in nc->peers, recalculate_nodes_online
// turns the age of those records into online flags and leader_alive, and the state steps read the
// flags to promote, fence, hand over or demote. Outgoing heartbeats carry nc->self and name the
// leader's heartbeat they answer, so a leader learns who still follows it. The leader steps do
// nothing unless nc->state is theirs. Timing runs on nc_now() in milliseconds, where kNcUnset is a
// deadline that does not pass.
CRV_PG_BEGIN
#include "access/xlog.h"
#include "access/xlogrecovery.h"
#include "fmgr.h"
#include "utils/fmgrprotos.h"
#include "utils/memutils.h"
CRV_PG_END

#include "config/keel_conf.hpp"
#include "transport/messages.hpp"
#include "callbacks/callbacks.hpp"
#include "basics/settings.hpp"
#include "basics/log.hpp"
#include "basics/measure.hpp"
#include "basics/shmem.hpp"
#include "controller/internal.hpp"
#include "controller/server_host.hpp"
#include "server/restart.hpp"
#include "server/slots.hpp"
#include "server/write_fence.hpp"
#include "core/heartbeat_rules.hpp"
#include "core/state_switches.hpp"
#include "core/term_rules.hpp"

namespace keel {

namespace {

// Starts the promotion through the server's own pg_promote, without waiting;
// the start-up process finishes it later.
bool pg_start_promote() {
    elog(DEBUG1, "[Keel] %s() called", "pg_start_promote");
    // The false argument makes pg_promote return once the request is made, so the 60 seconds are
    // not waited. An error raised inside is reported by nc_trapped and comes back as false, which
    // lets the caller undo its timeline files.
    return nc_trapped([] {
        return DatumGetBool(
            DirectFunctionCall2(pg_promote, BoolGetDatum(false), Int32GetDatum(60)));
    });
}

// Replaces the record's node list with a deep copy of the one in the heartbeat. The copy lives in
// TopMemoryContext because the record outlives the message.
void copy_node_list(KeelNode *rec, const KcpHeartbeat *hb) {
    MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);
    foreach_ptr(KcpNodeInfo, n, rec->config) {
        pfree(n->host);
        pfree(n);
    }
    list_free(rec->config);
    rec->config = NIL;
    for (int i = 0; i < hb->nnodes; i++) {
        auto *n = static_cast<KcpNodeInfo *>(palloc(sizeof(KcpNodeInfo)));
        *n = hb->nodes[i];
        // The struct assignment copied only the message's pointer, so the record needs a string of
        // its own. A null host becomes an empty string, since both the loop above and
        // nc_free_record pfree it unconditionally.
        n->host = pstrdup(hb->nodes[i].host ? hb->nodes[i].host : "");
        rec->config = lappend(rec->config, n);
    }
    MemoryContextSwitchTo(old);
}

void copy_history(KeelNode *rec, const KcpHeartbeat *hb) {
    if (hb->nhistory == 0)
        return;
    // Only the first entry's timeline is compared, which spares a copy on every heartbeat. With 5
    // held, a history that begins with 5 is skipped and one that begins with 6 replaces it.
    if (rec->nhistory > 0 && rec->history[0].tli == hb->history[0].tli)
        return;
    if (rec->history != nullptr)
        pfree(rec->history);
    size_t size = sizeof(KcpTimelineEntry) * static_cast<size_t>(hb->nhistory);
    rec->history = static_cast<KcpTimelineEntry *>(MemoryContextAlloc(TopMemoryContext, size));
    memcpy(rec->history, hb->history, size);
    rec->nhistory = hb->nhistory;
}

// A peer that follows this node answers its heartbeats (core/heartbeat_rules.hpp).
void note_answer(NodeController *nc, KeelNode *rec, const KcpHeartbeat *hb) {
    // The peer echoes only a number. The time comes from this node's own log of sent heartbeats,
    // looked up under its current term, so the two clocks need not agree.
    NcTime sent = hb->answers ? nc->sent_hbs->sent_at(hb->answered_hb, nc->self->term)
                              : NcSentHeartbeats::kUnknown;
    nc_note_answer(hb->answers, hb->leader_id, nc->self->id, sent, nc->self->term,
                   &rec->answered_at, &rec->answered_term);
}

}  // namespace

void nc_broadcast_heartbeat(NodeController *nc) {
    measure_start("nc_broadcast_heartbeat");
    KeelNode *self = nc->self;
    self->node_priority = keel_node_priority;
    self->can_be_leader = keel_can_be_leader;
    self->can_vote = keel_can_vote;
    self->wendrel_status = keel_wendrel_status;
    // The position must be fresh before the fields are copied below. This call may also reload the
    // history that the message points to.
    nc_refresh_own_lsn(nc);

    KcpHeartbeat hb;
    memset(&hb, 0, sizeof hb);
    hb.node_id = self->id;
    hb.term = self->term;
    hb.hb_number = self->hb_number;
    hb.state = self->state;
    hb.leader_id = self->leader_id;
    hb.leader_alive = self->leader_alive;
    hb.current_lsn = self->current_lsn;
    hb.redo_lsn = self->redo_lsn;
    hb.nquorum = self->nquorum;
    hb.minnodes = self->minnodes;
    hb.hb_send_period = self->hb_send_period;
    hb.hb_max_lost = self->hb_max_lost;
    hb.no_wal_on_follower = self->no_wal_on_follower;
    hb.node_priority = self->node_priority;
    hb.can_be_leader = self->can_be_leader;
    hb.can_vote = self->can_vote;
    hb.nnodes = kc_node_count();
    // The spare element keeps the size above zero for an empty node list. Hosts and history are
    // borrowed pointers, so only this array is freed after the send.
    hb.nodes = static_cast<KcpNodeInfo *>(palloc0(sizeof(KcpNodeInfo) * (hb.nnodes + 1)));
    kc_first();
    // The kc_node_* getters read the entry under a cursor that kc_first and kc_next move, so
    // nothing in the loop body may move it.
    for (int i = 0; i < hb.nnodes; i++, kc_next()) {
        hb.nodes[i].id = kc_node_id();
        hb.nodes[i].host = const_cast<char *>(kc_node_host());
        hb.nodes[i].keel_port = static_cast<uint16>(kc_node_keel_port());
        hb.nodes[i].pg_port = static_cast<uint16>(kc_node_pg_port());
        hb.nodes[i].mode = kc_node_mode();
    }
    hb.nhistory = self->nhistory;
    hb.history = self->history;
    hb.system_id = GetSystemIdentifier();
    hb.sync_standbys_min = self->sync_standbys_min;
    hb.wendrel_status = self->wendrel_status;
    hb.sync_standbys_count = self->sync_standbys_count;
    // The answer to the leader's newest heartbeat: what tells the leader
    // this node followed it after that heartbeat left.  A candidate stands
    // to replace its leader and may win: it follows no one, and a leader
    // that counted it would lift its fence beside the next leader.
    KeelNode *leader = self->leader_id == self->id ? nullptr : nc_find_peer(nc, self->leader_id);
    // The leader pointer is null when this node leads or the leader has no record here. A record
    // that has not had a heartbeat yet holds number 0 from its zeroed allocation, which is no
    // number to answer.
    if (nc_heartbeat_answers(leader != nullptr, leader != nullptr && leader->hb_received,
                             self->state == CANDIDATE)) {
        hb.answers = true;
        hb.answered_hb = leader->hb_number;
    }
    // Recorded before the send, so the noted time is not later than the real departure and an
    // answer is not judged fresher than it is. It must also come before the increment below, or
    // the number would not match the one sent.
    nc->sent_hbs->record(self->hb_number, self->term, nc_now());
    kcp_send_heartbeat(nc->kt, hb, self->state == LEADER_RW && !RecoveryInProgress());
    pfree(hb.nodes);
    self->hb_number++;
    self->last_hb = nc_now();
    measure_end("nc_broadcast_heartbeat");
}

void emit_heartbeat_on_timeout(NodeController *nc) {
    if (nc_passed(nc->next_hb))
        nc_send_due_heartbeat(nc);
}

void nc_send_due_heartbeat(NodeController *nc) {
    NC_LOG(NodeControllerDebug, nc, "time to send heartbeat");
    nc_broadcast_heartbeat(nc);
    // Counted from now, not from the missed due time, so a delay does not cause a burst. With a
    // period of 1000, a heartbeat due at 1000 but sent at 1300 puts the next at 2300. Direct calls
    // of nc_broadcast_heartbeat leave this schedule alone.
    nc->next_hb = nc_now() + nc->self->hb_send_period;
}

void nc_on_heartbeat(NodeController *nc, const KcpHeartbeat *hb, bool via_wal) {
    NC_LOG(NodeControllerDebug, nc,
           "received HB (num %d) via %s from node %d with term %d and Leader %d '%s' %d, "
           "nquorum = %d, minnodes = %d",
           hb->hb_number, via_wal ? "WAL" : "KCP", hb->node_id, hb->term, hb->leader_id,
           hb->leader_alive ? "ONLINE" : "OFFLINE", hb->state, hb->nquorum, hb->minnodes);
    // This node has no record among its peers, so its own heartbeat would otherwise be logged as
    // coming from an unknown node.
    if (hb->node_id == nc->self->id)
        return;
    KeelNode *rec = nc_find_peer(nc, hb->node_id);
    if (rec == nullptr) {
        NC_MSG(LOG, nc, "Node id %d not found. Skipping HB %d", hb->node_id, hb->hb_number);
        return;
    }
    // Must run before rec->term is overwritten below, or the comparison could not be true. A
    // record at term 4 takes the list from a heartbeat of term 5 and skips it for the next one of
    // term 5.
    if (hb->term > rec->term)
        copy_node_list(rec, hb);
    copy_history(rec, hb);
    rec->term = hb->term;
    rec->hb_number = hb->hb_number;
    rec->leader_id = hb->leader_id;
    rec->leader_alive = hb->leader_alive;
    rec->current_lsn = hb->current_lsn;
    // For a heartbeat through WAL the old value is kept here, so that the check at the end can
    // still tell whether the position changed.
    rec->redo_lsn = via_wal ? rec->redo_lsn : hb->redo_lsn;
    rec->state = hb->state;
    rec->nquorum = hb->nquorum;
    rec->minnodes = hb->minnodes;
    rec->hb_send_period = hb->hb_send_period;
    rec->hb_max_lost = hb->hb_max_lost;
    rec->no_wal_on_follower = hb->no_wal_on_follower;
    rec->sync_standbys_min = hb->sync_standbys_min;
    rec->wendrel_status = hb->wendrel_status;
    rec->sync_standbys_count = hb->sync_standbys_count;
    rec->node_priority = hb->node_priority;
    rec->can_be_leader = hb->can_be_leader;
    rec->can_vote = hb->can_vote;
    // The local time of receipt, from which recalculate_nodes_online measures silence. Heartbeats
    // through WAL refresh it too.
    rec->last_hb = nc_now();
    rec->hb_received = true;
    note_answer(nc, rec, hb);
    // Through WAL, a redo position counts only when the sender names itself leader and the
    // position is set.
    if (via_wal && hb->leader_id == hb->node_id && hb->redo_lsn != 0 &&
        hb->redo_lsn != rec->redo_lsn) {
        rec->redo_lsn = hb->redo_lsn;
        NC_LOG(NodeControllerDebug, nc, "leader_redo_lsn = %X/%X", KEEL_LSN(rec->redo_lsn));
    }
}

// Sets each peer's online flag and, if the leader is a peer, this node's leader_alive. When this
// node leads itself, leader_alive is not touched here.
void recalculate_nodes_online(NodeController *nc, NcTime now) {
    // Widened before multiplying, so the product is not limited to 32 bits. A period of 1000 ms
    // and 10 lost heartbeats allow 10000 ms of silence.
    int64 limit =
        static_cast<int64>(nc->self->hb_send_period) * static_cast<int64>(nc->self->hb_max_lost);
    foreach_ptr(KeelNode, p, nc->peers) {
        bool offline = nc_peer_silent(p->last_hb, now, limit);
        // The read-write leader keeps a silent follower while its slot
        // still advances: only while a WAL sender streams to it, or a
        // follower stopped cleanly would stay online for the WAL bound.
        if (nc->state->number == LEADER_RW && p->lsn_deadline != kNcUnset &&
            now < p->lsn_deadline && keel_is_wal_sender_active(p->id))
            offline = false;
        bool is_leader = p->id == nc->self->leader_id;
        if (offline) {
            if (p->online)
                NC_MSG(LOG, nc, "node-%d is offline", p->id);
            p->online = false;
            if (is_leader)
                nc->self->leader_alive = false;
            continue;
        }
        p->online = true;
        if (!is_leader)
            continue;
        // Being heard is not enough: a leader that is online but in a state that does not serve
        // counts as not alive. The two log timers only limit how often this is reported.
        if (nc_leader_serving_state(p->state)) {
            nc->self->leader_alive = true;
            if (nc_passed(nc->next_online_log)) {
                nc->next_online_log = now + nc->check_leader_log_interval;
                NC_LOG(NodeControllerDetails, nc, "leader (%d) is ONLINE", p->id);
            }
        } else {
            nc->self->leader_alive = false;
            if (nc_passed(nc->next_offline_log)) {
                nc->next_offline_log = now + nc->check_leader_log_interval;
                NC_LOG(NodeControllerDetails, nc, "leader (%d) is OFFLINE because of state %d",
                       p->id, p->state);
            }
        }
    }
}

// Moves the deadline only when the own position changed, so it passes once WAL has stood still for
// no_wal_on_follower. If the position last moved at 5000 and the limit is 10000, the deadline
// stays at 15000.
void nc_update_wal_watchdog(NodeController *nc) {
    if (nc->self->current_lsn == nc->last_seen_lsn)
        return;
    nc->last_seen_lsn = nc->self->current_lsn;
    nc->follower_wal_deadline = nc_now() + nc->self->no_wal_on_follower;
}

// Peers counted toward minnodes, this node included (nc_live_follower).
int nc_live_followers(NodeController *nc) {
    // Starts at one for this node, which is not in nc->peers: with two peers of which one counts,
    // the result is 2.
    int live = 1;
    foreach_ptr(KeelNode, p, nc->peers) {
        NcLiveReport r{p->online, p->state, p->can_vote, p->leader_id, p->term};
        if (nc_live_follower(r, nc->self->id, nc->self->term))
            live++;
    }
    return live;
}

bool test_walrecv_spec_divergence(NodeController *nc) {
    bool differ = nc->source_current != nc->source_desired;
    if (differ)
        NC_LOG(NodeControllerDetails, nc, "walrecv diver: %d", nc->source_desired);
    return differ;
}

// Makes this node follow no source, written as -1. The current source is set last, so an error
// during the reset would leave a real source still differing from the desired one, and
// test_walrecv_spec_divergence would keep showing it.
void nc_stop_replication(NodeController *nc) {
    NC_LOG(NodeControllerDetails, nc, "walrecv state - current: %d, desired: %d",
           nc->source_current, nc->source_desired);
    nc->source_desired = -1;
    if (*kc_get_primary_conninfo() != '\0')
        keel_reset_primary_conninfo();
    nc->source_current = nc->source_desired;
    NC_LOG(NodeControllerDetails, nc, "walrecv state - current: %d, desired: %d",
           nc->source_current, nc->source_desired);
}

// Only files the request. The node's state and flags stay as they are, so callers return right
// after it.
void nc_request_demotion(NodeController *nc) {
    NC_MSG(LOG, nc, "the server is restarted as a standby");
    pgc_request_restart_for_demote();
}

void switch_state_to_leader_ro(NodeController *nc) {
    NcServerHost host(nc);
    nc_switch_to_leader_ro(host);
}

// Decides between waiting, promoting and turning read-write. A vote given to another node comes
// first, then an offered node, and only then this node's own promotion, so it does not promote
// against either.
void nc_leader_ro_process(NodeController *nc) {
    measure_start("nc_leader_ro_process");
    if (nc->state->number != LEADER_RO) {
        measure_end("nc_leader_ro_process");
        return;
    }
    // A vote given holds this step back until its deadline. The reset clears the flag, and the
    // next call goes on.
    if (nc->voted) {
        if (nc_passed(nc->deadline))
            nc_reset_election(nc);
        measure_end("nc_leader_ro_process");
        return;
    }
    KeelNode *offered = find_offered(nc);
    if (offered != nullptr && offered->online) {
        // A server still in recovery with no promotion started has nothing to give up, so it just
        // leaves the way to the offered node.
        if (nc->promotion_triggered) {
            NC_MSG(LOG, nc, "Demoting because we were promoting but another node was offered");
            nc_request_demotion(nc);
        } else if (!RecoveryInProgress()) {
            nc_request_demotion(nc);  // the offered node waits for this one to stop
        }
        measure_end("nc_leader_ro_process");
        return;
    }
    int live = nc_live_followers(nc);
    // A vote that came late followed the voter's answers to the old leader,
    // which counts them for a while yet: no writes here until then.
    int64 loss = keel_loss_time_ms(nc->self->hb_send_period, nc->self->hb_max_lost);
    // The values are positional and must keep the order of the struct's fields.
    NcLeaderRoInput in{
        RecoveryInProgress(), nc->promotion_triggered, PromoteIsTriggered(),
        live >= nc->self->minnodes,
        nc_now() >= nc_votes_settled_at(nc->tally.last_vote_at, loss, nc->self->hb_send_period)};
    switch (nc_leader_ro_step(in)) {
    case NcLeaderRoStep::kWait: break;
    case NcLeaderRoStep::kPromote: {
        uint32 newest = 0;
        uint32 tli = nc_prepare_promotion_timeline(nc, &newest);
        if (tli == 0) {
            // Another term gets a number of its own.
            switch_state_to_follower(nc);
            break;
        }
        if (pg_start_promote()) {
            NC_MSG(LOG, nc, "Promotion has been triggered, replay_lsn: %X/%X, timeline %u",
                   KEEL_LSN(GetXLogReplayRecPtr(nullptr)), tli);
            // Besides marking the promotion as this node's, the flag makes nc_get_wait_time wake
            // the worker within 50 ms, so the end of recovery is noticed soon.
            nc->promotion_triggered = true;
        } else {
            NC_LOG(NodeControllerWarn, nc, "Promotion error");
            // The history files were written before the attempt. They are removed so that the
            // unused numbers do not count as existing timelines next time.
            nc_undo_promotion_timeline(newest, tli);
        }
        break;
    }
    case NcLeaderRoStep::kReadWrite:
        // A server that stayed a primary while too few followers were live
        // (fenced) leads read-write again once they are back.
        nc_reset_election(nc);
        // Set by hand, because recalculate_nodes_online looks only at peers.
        nc->self->leader_alive = true;
        nc_stop_replication(nc);
        if (nc->promotion_triggered)
            NC_MSG(LOG, nc, "Promotion has finished, write_lsn: %X/%X",
                   KEEL_LSN(GetXLogWriteRecPtr()));
        else
            NC_MSG(LOG, nc, "%d live nodes again: read-write", live);
        // Cleared only after the message above has used it to tell a finished promotion from a
        // lifted fence.
        nc->promotion_triggered = false;
        switch_node_state_to(nc, LEADER_RW);
        // A promotion begins a new timeline, and followers' gates compare the history that
        // heartbeats carry, so it is read again before the next one goes out.
        nc_reload_own_history(nc);
        keel_callbacks_queue_event(nc->callbacks, LEADER_RO_TO_RW);
        break;
    }
    measure_end("nc_leader_ro_process");
}

// Advances the slots, then stays, hands over to an online offered node or falls back to read-only
// for want of live nodes.
void nc_leader_rw_process(NodeController *nc) {
    measure_start("nc_leader_rw_process");
    if (nc->state->number != LEADER_RW) {
        measure_end("nc_leader_rw_process");
        return;
    }
    nc_advance_replication_slots(nc);
    KeelNode *offered = find_offered(nc);
    int live = nc_live_followers(nc);
    switch (nc_leader_rw_step(offered != nullptr && offered->online, live, nc->self->minnodes)) {
    case NcLeaderRwStep::kStay: break;
    case NcLeaderRwStep::kHandOver:
        NC_MSG(LOG, nc, "offer_leader: current leader goes into RO state");
        switch_state_to_leader_ro(nc);
        // The offered follower waits to see this leader read-only.
        nc_broadcast_heartbeat(nc);
        break;
    case NcLeaderRwStep::kFenceRead:
        // A newer leader's term still demotes it.
        NC_MSG(LOG, nc, "%d live nodes, fewer than %d: read-only, writes fenced", live,
               nc->self->minnodes);
        // The server stays a primary here; leaving LEADER_RW calls nc_fence_on_leaving_rw. With
        // minnodes 2 and only this node live, it ends up here. The reset matters because
        // nc_leader_ro_process idles while a vote is held, and that step is what leads back to
        // read-write.
        nc_reset_election(nc);
        switch_node_state_to(nc, LEADER_RO);
        break;
    }
    measure_end("nc_leader_rw_process");
}

void nc_referee_process(NodeController *nc) {
    measure_start("nc_referee_process");
    // Only a referee with WAL has slots to advance.
    if (nc->state->number == REFEREE && i_am_referee_with_wal(nc))
        nc_advance_replication_slots(nc);
    // Tried again on each call until the current source matches the desired one.
    if (test_walrecv_spec_divergence(nc))
        try_allow_replication(nc);
    // The vote is kept until its deadline and then forgotten, as in the read-only leader's step.
    if (nc->state->number == REFEREE && nc->voted && nc_passed(nc->deadline))
        nc_reset_election(nc);
    measure_end("nc_referee_process");
}

}  // namespace keel
