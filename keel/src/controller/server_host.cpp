// The controller's side of the shared pass: each step over the server, the
// transport and the controller's records.
#include "host/pg.hpp"

CRV_PG_BEGIN
#include "access/xlog.h"
CRV_PG_END

#include "basics/log.hpp"
#include "basics/measure.hpp"
#include "callbacks/callbacks.hpp"
#include "controller/internal.hpp"
#include "controller/server_host.hpp"
#include "config/keel_state.hpp"
#include "controller/write_fence.hpp"
#include "core/controller_pass.hpp"
#include "server/alter_system.hpp"
#include "server/restart.hpp"
#include "transport/messages.hpp"

namespace keel {

int64_t NcServerHost::now() { return nc_now(); }

int32_t NcServerHost::state() { return nc_->state->number; }

// The postmaster ends the worker from outside, never inside a pass.
bool NcServerHost::stopped() { return false; }

NcPassMode NcServerHost::begin_pass() {
    // A restart is asked for or under way: nothing to decide until it ends.
    if (pgc_restart_pending())
        return mode_ = NcPassMode::kHeld;
    nc_refresh_own_lsn(nc_);
    // While callbacks run the node keeps its state and only keeps in touch.
    int32 status = keel_callbacks_poll(nc_->callbacks);
    if (status == CALLBACKS_FINISHED)
        keel_callbacks_reset(nc_->callbacks);
    else if (status != CALLBACKS_IDLE)
        return mode_ = NcPassMode::kKeepInTouch;
    // A leader sees its followers' slots move before it judges who is
    // online (a moving slot keeps a silent follower online).
    int32 state = nc_->state->number;
    if (state == LEADER_RO || state == LEADER_RW)
        update_received_lsn(nc_);
    if (state != NODE_ERROR)
        measure_start("nc_process_generic");
    return mode_ = NcPassMode::kDecide;
}

int64_t NcServerHost::next_heartbeat() { return nc_->next_hb; }

void NcServerHost::send_heartbeat() { nc_send_due_heartbeat(nc_); }

void NcServerHost::note_online() {
    nc_update_wal_watchdog(nc_);
    recalculate_nodes_online(nc_, nc_now());
}

void NcServerHost::adopt_higher_term() { nc_adopt_higher_term(nc_); }

void NcServerHost::before_votes() {
    nc_track_leader(nc_);
    if (keel_db_present())
        callbacks_try_start(nc_->callbacks);
    else if (keel_catalogs_connected())
        keel_callbacks_drop_queued(nc_->callbacks);  // nowhere to register any
    // Callbacks started now hold the node's state, its votes included.
    idle_ = keel_callbacks_idle(nc_->callbacks);
    if (idle_)
        nc_check_node_error_entry(nc_);
}

bool NcServerHost::vote_request_pending() {
    return idle_ && nc_->state->number != NODE_ERROR && nc_->vote_request_pending &&
           nc_->state->process_vote_request != nullptr;
}

void NcServerHost::answer_vote_request() { nc_->state->process_vote_request(nc_); }

void NcServerHost::state_step(int32_t state) {
    if (state != NODE_ERROR)
        measure_end("nc_process_generic");
    nc_run_state_step(nc_, state);
}

void NcServerHost::end_pass() {
    if (mode_ == NcPassMode::kDecide)
        nc_save_state_if_changed(nc_);
    nc_publish(nc_);
}

void NcServerHost::fence_checks() {
    nc_fence_without_quorum(nc_);
    nc_lift_fence(nc_);
}

void NcServerHost::forget_election() { nc_reset_election(nc_); }

void NcServerHost::set_state(int32_t state) { switch_node_state_to(nc_, state); }

void NcServerHost::mark_leader_alive() { nc_->self->leader_alive = true; }

bool NcServerHost::in_recovery() { return RecoveryInProgress(); }

bool NcServerHost::promotion_triggered() { return nc_->promotion_triggered; }

void NcServerHost::request_demotion() { nc_request_demotion(nc_); }

void NcServerHost::reload_own_history() { nc_reload_own_history(nc_); }

void NcServerHost::stop_streaming() { nc_stop_replication(nc_); }

NcTally &NcServerHost::tally() { return nc_->tally; }

int32_t NcServerHost::election_term() { return nc_->election_term; }

void NcServerHost::record_own_vote(int32_t term) {
    nc_->election_term = term;
    ks_record_vote(term);
}

bool NcServerHost::voter_counted(int32_t voter) { return list_member_int(nc_->voters, voter); }

void NcServerHost::note_voter(int32_t voter) {
    MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);
    nc_->voters = lappend_int(nc_->voters, voter);
    MemoryContextSwitchTo(old);
}

void NcServerHost::forget_voters() {
    list_free(nc_->voters);
    nc_->voters = NIL;
}

void NcServerHost::note_vote_granted(int32_t voter, int32_t term) {
    if (KeelNode *rec = nc_find_peer(nc_, voter)) {
        rec->vote_granted_at = nc_->tally.started_at;
        rec->vote_granted_term = term;
    }
}

void NcServerHost::send_vote_request(int32_t term) {
    nc_refresh_own_lsn(nc_);
    NC_MSG(LOG, nc_,
           "switch_state_to_candidate(): this_node->id %d, this_node->lsn %X/%X, new_term %d",
           nc_->self->id, KEEL_LSN(nc_->self->current_lsn), term);
    kcp_send_vote_request(nc_->kt, nc_->self->id, nc_->self->current_lsn, term);
}

void NcServerHost::set_deadline(int64_t at) { nc_->deadline = at; }

void nc_process(NodeController *nc) {
    NcServerHost host(nc);
    nc_run_pass(host);
}

}  // namespace keel
