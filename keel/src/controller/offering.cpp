// Leader offering, which hands the leadership to a chosen follower without
// an election, and node errors, which take a node out of service until an
// operator resets the error.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/xlog.h"
#include "access/xlogrecovery.h"
CRV_PG_END

#include "config/keel_conf.hpp"
#include "transport/messages.hpp"
#include "callbacks/callbacks.hpp"
#include "basics/log.hpp"
#include "basics/measure.hpp"
#include "basics/requests.hpp"
#include "basics/shmem.hpp"
#include "server/recovery.hpp"
#include "config/keel_state.hpp"
#include "controller/internal.hpp"
#include "server/restart.hpp"

namespace keel {

namespace {

void queue_leader_change_started(NodeController *nc) {
    KeelNode *leader = nc->self->leader_id == -1 ? nullptr : get_leader(nc);
    if (leader != nullptr)
        keel_event_leader_change_started(nc->callbacks, leader->id, leader->host, leader->pg_port);
}

void switch_state_to_follower_offered(NodeController *nc) {
    nc_reset_election(nc);
    nc->deadline = nc_now() + nc->offering_timeout_ms;
    nc->offered_leader_ro_seen = nc->offered_leader_restarted = false;
    KeelNode *leader = nc_find_peer(nc, nc->self->leader_id);
    nc->offered_leader_hb = leader != nullptr && leader->hb_received ? leader->hb_number : -1;
    switch_node_state_to(nc, FOLLOWER_OFFERED);
    nc_broadcast_heartbeat(nc);
    queue_leader_change_started(nc);
}

void switch_state_to_node_error(NodeController *nc) {
    nc_reset_election(nc);
    switch_node_state_to(nc, NODE_ERROR);
    NC_MSG(LOG, nc, "SET NODE ERROR");
    pg_atomic_write_u32(&keel_shared->node_state, NODE_ERROR);
    KsNodeError error;
    keel_seq_read(&keel_shared->node_error.seq, &error, &keel_shared->node_error.error,
                  sizeof error);
    ks_set_node_error(error);
    ks_save();
    nc_stop_replication(nc);
    // A writable server steps down; a standby stops streaming (above).
    if (!RecoveryInProgress() || nc->promotion_triggered)
        nc_request_demotion(nc);
    else
        keel_pause_replay();
}

// Heartbeats of one worker are numbered in a row (those read back from the
// WAL a little behind); its next worker starts at a random number.
constexpr int32 kSameWorkerSpan = 100000;

// Whether the old leader stepped down and stopped since the offer.  Its
// read-only heartbeat goes out just before its restart and may be lost with
// the connection, and the restart can pass between two heartbeats of ours:
// seen in another state (forming after the restart), or numbering its
// heartbeats anew, it has restarted.  A restart counts only while it does not
// lead read-write: a crash restart leaves a leader that still leads.
bool offered_leader_stopped(NodeController *nc, const KeelNode *leader) {
    if (leader->state == LEADER_RO)
        nc->offered_leader_ro_seen = true;
    // -1: no number heard before the offer to compare with.
    bool renumbered = leader->hb_received && nc->offered_leader_hb != -1 &&
                      (leader->hb_number - nc->offered_leader_hb > kSameWorkerSpan ||
                       nc->offered_leader_hb - leader->hb_number > kSameWorkerSpan);
    if (leader->hb_received)
        nc->offered_leader_hb = leader->hb_number;
    bool serving = leader->state == LEADER_RO || leader->state == LEADER_RW;
    if (renumbered || !serving)
        nc->offered_leader_restarted = true;
    if (nc->offered_leader_ro_seen && !leader->online)
        return true;
    return nc->offered_leader_restarted && leader->state != LEADER_RW;
}

}  // namespace

KeelNode *find_offered(NodeController *nc) {
    foreach_ptr(KeelNode, p, nc->peers) {
        if (p->state != FOLLOWER_OFFERED)
            continue;
        if (p->online)
            NC_MSG(LOG, nc, "found online node %d offered as leader", p->id);
        return p;
    }
    return nullptr;
}

bool nc_offer_leader(NodeController *nc, int32 id) {
    KeelNode *node = id == nc->self->id ? nc->self : nc_find_peer(nc, id);
    if (node == nullptr) {
        NC_MSG(LOG, nc, "cannot find node %d to offer as leader", id);
        return false;
    }
    if (nc->self->leader_alive && id == nc->self->leader_id) {
        NC_MSG(LOG, nc, "node %d is already a leader", id);
        return false;
    }
    if (!node->online) {
        NC_MSG(LOG, nc, "new leader candidate node %d is offline", id);
        return false;
    }
    if (node->state != FOLLOWER) {
        NC_MSG(LOG, nc, "cannot offer node %d because it is not in FOLLOWER state", id);
        return false;
    }
    if (node->term != nc->self->term) {
        NC_MSG(LOG, nc, "cannot offer node %d because it's term (%d) doesn't match our's term (%d)",
               id, node->term, nc->self->term);
        return false;
    }
    if (id == nc->self->id) {
        NC_MSG(LOG, nc, "node %d has offered itself as leader", id);
        switch_state_to_follower_offered(nc);
        return true;
    }
    queue_leader_change_started(nc);
    kcp_send_leader_offering(nc->kt, id);
    return true;
}

void nc_on_leader_offering(NodeController *nc, int32 id) {
    NC_MSG(LOG, nc, "got leader offering for %d", id);
    if (id == nc->self->id) {
        // Only a follower can take the leadership over.
        if (nc->state->number == FOLLOWER)
            switch_state_to_follower_offered(nc);
        else
            NC_MSG(LOG, nc, "cannot be offered as leader in this state");
        return;
    }
    KeelNode *p = nc_find_peer(nc, id);
    if (p == nullptr)
        NC_MSG(ERROR, nc, "cannot find node %d to mark as offered", id);
    p->state = FOLLOWER_OFFERED;
}

void nc_follower_offered_process(NodeController *nc) {
    measure_start("nc_follower_offered_process");
    if (nc->state->number != FOLLOWER_OFFERED || !keel_callbacks_idle(nc->callbacks)) {
        measure_end("nc_follower_offered_process");
        return;
    }
    if (nc_passed(nc->deadline)) {
        NC_MSG(WARNING, nc, "Leader offering timeout passed, changing back to follower");
        switch_state_to_follower(nc);
        measure_end("nc_follower_offered_process");
        return;
    }
    // The old leader steps down by a restart as a standby, which writes a
    // shutdown checkpoint after it reported itself read-only: taking over
    // before it stopped would fork the timeline before that record.
    KeelNode *leader = nc_find_peer(nc, nc->self->leader_id);
    bool ready = false;
    if (leader != nullptr && offered_leader_stopped(nc, leader) &&
        nc->self->current_lsn >= leader->current_lsn) {
        NC_MSG(LOG, nc, "Offered follower detected current leader demotion and caught up at %X/%X",
               KEEL_LSN(nc->self->current_lsn));
        ready = true;
    } else {
        NC_LOG(NodeControllerLog, nc, "Offered follower is catching up to current leader (node %d)",
               nc->self->leader_id);
        nc->deadline = nc_now() + nc->offering_timeout_ms;
    }
    bool take_over = ready;
    if (leader == nullptr || leader->last_hb == kNcUnset ||
        nc_now() - leader->last_hb >= nc->offering_timeout_ms) {
        NC_MSG(LOG, nc, "Offered follower detected current leader offline");
        take_over = true;
    } else if (nc_passed(nc->follower_wal_deadline)) {
        NC_MSG(LOG, nc, "Timed out waiting for new WAL records from current leader");
        take_over = true;
    }
    if (take_over) {
        NC_MSG(LOG, nc, "Starting as offered Leader after previous leader shutdown");
        nc_set_term_and_leader(nc, nc->self->term + 1, nc->self->id);
        switch_state_to_leader_ro(nc);
        keel_callbacks_queue_event(nc->callbacks, OFFERED_TO_LEADER);
    }
    measure_end("nc_follower_offered_process");
}

// Node errors.

bool nc_request_node_error(NodeController *nc, int32 kind) {
    bool *flag = kind == NO_ERROR ? &nc->exit_node_error : &nc->enter_node_error;
    bool fresh = !*flag;
    *flag = true;
    return fresh;
}

// End of the generic step: a node whose rewind failed or waits for an
// operator, or whose error was posted, leaves service.
void nc_check_node_error_entry(NodeController *nc) {
    if (nc->state->number == NODE_ERROR)
        return;
    int32 rewind = ks_get_rewind_state();
    if (rewind == kRewindFailed || rewind == kRewindManual) {
        KsNodeError error{};
        error.kind = KEEL_CHECKS_ERROR;
        keel_post_node_error_local(error);
        nc->enter_node_error = true;
    }
    if (!nc->enter_node_error)
        return;
    nc->enter_node_error = false;
    switch_state_to_node_error(nc);
}

// The follower's own finding that the WAL it needs was removed.
void nc_enter_node_error_now(NodeController *nc, int32 kind) {
    KsNodeError error{};
    error.kind = kind;
    keel_post_node_error_local(error);
    switch_state_to_node_error(nc);
}

void nc_node_error_process(NodeController *nc) {
    measure_start("nc_node_error_process");
    emit_heartbeat_on_timeout(nc);
    recalculate_nodes_online(nc, nc_now());
    if (nc->vote_request_pending)
        nc_node_error_process_vote_request(nc);
    nc_retry_failed_rewind(nc);
    if (nc->exit_node_error) {
        NC_MSG(LOG, nc, "exiting NODE_ERROR because of user request");
        KsNodeError none{};
        ks_set_node_error(none);
        // The operator has dealt with the rewind: a failed or manual one
        // would otherwise put the node back at once.
        int32 rewind = ks_get_rewind_state();
        if (rewind == kRewindFailed || rewind == kRewindManual)
            ks_set_rewind_state(kRewindNone);
        ks_save();
        pg_atomic_write_u32(&keel_shared->node_state, CSTATE_FORMING);
        nc_reset_election(nc);
        switch_node_state_to(nc, CSTATE_FORMING);
        nc->exit_node_error = false;
        nc->enter_node_error = false;
        keel_resume_replay();
    }
    measure_end("nc_node_error_process");
}

}  // namespace keel
