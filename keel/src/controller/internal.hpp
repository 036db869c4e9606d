// What the node controller's files share among themselves.
#pragma once

#include "controller/node_controller.hpp"

CRV_PG_BEGIN
#include "utils/memutils.h"
CRV_PG_END

namespace keel {

NcTime nc_now();
bool nc_passed(NcTime t);

KeelNode *nc_find_peer(NodeController *nc, int32 id);
KeelNode *nc_make_record(int32 id, const char *host, int32 pg_port, int32 mode);
void nc_free_record(KeelNode *n);
KeelNode *get_leader(NodeController *nc);
bool i_am_leader(NodeController *nc);
bool i_am_referee(NodeController *nc);
bool i_am_referee_with_wal(NodeController *nc);
bool nc_can_be_elected(const NodeController *nc);
// The peer streams from this node when it leads: it gets a slot here.
bool nc_node_needs_slot(const NodeController *nc, const KeelNode *node);
void switch_node_state_to(NodeController *nc, int32 state);
void nc_reset_election(NodeController *nc);
void nc_refresh_own_lsn(NodeController *nc);
void nc_set_source_desired(NodeController *nc, int32 id);
// Saves keel.state when the own term or leader moved away from what it holds.
void nc_save_state_if_changed(NodeController *nc);
// Shows the records in the node view and the cluster's settings table.
void nc_publish(NodeController *nc);
// Which record the node follows as leader, and the state it last saw.
void nc_track_leader(NodeController *nc);
// The step of `state`, from the state table.
void nc_run_state_step(NodeController *nc, int32 state);

// Nodes, this one included, heard over the channel since `since` that still
// follow this node (in its term or an older one) and can vote, or that
// granted it its term's vote since `votes_since` (write_fence.cpp).
int nc_heard_following(NodeController *nc, NcTime since, NcTime votes_since);

// Elections (election.cpp).
void nc_follower_process(NodeController *nc);
void nc_candidate_process(NodeController *nc);
void nc_cstate_forming_process_vote_request(NodeController *nc);
void nc_leader_process_vote_request(NodeController *nc);
void nc_follower_process_vote_request(NodeController *nc);
void nc_vote_against_candidate(NodeController *nc);
void nc_candidate_process_vote_request(NodeController *nc);
void nc_node_error_process_vote_request(NodeController *nc);
void nc_referee_process_vote_request(NodeController *nc);
void nc_register_vote_request(NodeController *nc, int32 sender, const KcpVoteRequest *req);
void nc_on_vote_reply(NodeController *nc, int32 sender, const KcpVoteReply *reply);
void nc_adopt_higher_term(NodeController *nc);
void nc_set_term(NodeController *nc, int32 term);
void nc_set_term_and_leader(NodeController *nc, int32 term, int32 leader_id);
void switch_state_to_follower(NodeController *nc);

// Heartbeats, leaders and replication (heartbeat.cpp).
void nc_broadcast_heartbeat(NodeController *nc);
void emit_heartbeat_on_timeout(NodeController *nc);
// The heartbeat that is due, and the next one planned a period later.
void nc_send_due_heartbeat(NodeController *nc);
void nc_on_heartbeat(NodeController *nc, const KcpHeartbeat *hb, bool via_wal);
void recalculate_nodes_online(NodeController *nc, NcTime now);
void nc_update_wal_watchdog(NodeController *nc);
int nc_live_followers(NodeController *nc);
bool test_walrecv_spec_divergence(NodeController *nc);
void nc_stop_replication(NodeController *nc);
void switch_state_to_leader_ro(NodeController *nc);
void nc_leader_ro_process(NodeController *nc);
void nc_leader_rw_process(NodeController *nc);
void nc_referee_process(NodeController *nc);
void nc_node_error_process(NodeController *nc);
// A failed automatic rewind is tried again once a node leads read-write (rewind.cpp).
void nc_retry_failed_rewind(NodeController *nc);
void nc_follower_offered_process(NodeController *nc);
void nc_request_demotion(NodeController *nc);
// The newest timeline with a history file here, counted from the replayed
// one (timeline_numbers.cpp).
uint32 nc_newest_timeline();
// Writes the skipped numbers' history files so that the promotion begins the
// timeline of this node's term; that number, or 0 when none can be used.
// `newest` gets the newest timeline found.
uint32 nc_prepare_promotion_timeline(NodeController *nc, uint32 *newest);
// Removes those files again when the promotion could not be started.
void nc_undo_promotion_timeline(uint32 newest, uint32 tli);

// The replication gate (replication_gate.cpp).
void try_allow_replication(NodeController *nc);
// Reads the own timeline history again (sent in heartbeats, compared by the
// followers' gates).
void nc_reload_own_history(NodeController *nc);

// Slot upkeep (slots.cpp).
void update_received_lsn(NodeController *nc);
void nc_advance_replication_slots(NodeController *nc);
void nc_refresh_slot_positions(NodeController *nc);

// The synchronous standby list after the membership (sync_standbys.cpp).
char *compose_ssn_list(NodeController *nc, bool with_prefix);
bool nc_update_sync_standby_names(NodeController *nc);
// A node added or removed: a synchronous list names the new membership.
void nc_membership_changed(NodeController *nc);

// Leader offering and node errors (offering.cpp).
KeelNode *find_offered(NodeController *nc);
void nc_on_leader_offering(NodeController *nc, int32 id);
void nc_check_node_error_entry(NodeController *nc);
void nc_enter_node_error_now(NodeController *nc, int32 kind);

// Cluster changes (changes.cpp).
bool nc_do_set_cluster_param(NodeController *nc, const char *name, int32 value, int32 *field,
                             int *setting);
void nc_do_add_node(NodeController *nc, int32 id, const char *host, int32 keel_port, int32 pg_port,
                    int32 mode);
void nc_do_remove_node(NodeController *nc, int32 id);
void nc_take_over_cluster(NodeController *nc, KeelNode *best);
bool nc_leader_frame(NodeController *nc, const char *what);
void nc_raise_term(NodeController *nc);

// Runs fn under an error trap: an error is reported and answers false.
template <typename Fn>
bool nc_trapped(Fn fn) {
    MemoryContext cxt = CurrentMemoryContext;
    bool ok = false;
    PG_TRY();
    {
        ok = fn();
    }
    PG_CATCH();
    {
        MemoryContextSwitchTo(cxt);
        EmitErrorReport();
        FlushErrorState();
        ok = false;
    }
    PG_END_TRY();
    return ok;
}

// A settings change on the leader: run under the error trap, the term
// raised when it succeeded, then a heartbeat either way.
template <typename Fn>
bool nc_apply_change(NodeController *nc, Fn change) {
    bool ok = nc_trapped([&] {
        bool done = change();
        if (done)
            nc_raise_term(nc);
        return done;
    });
    nc_broadcast_heartbeat(nc);
    return ok;
}

// Synchronous standby count and minimum (sync_requests.cpp).
bool nc_log_check_sync_prereqs(int32 count, int32 min);
bool nc_do_set_sync_standbys_min(NodeController *nc, int32 value);
bool nc_set_sync_standbys_min(NodeController *nc, int32 value);
bool nc_do_set_sync_standbys_count(NodeController *nc, int32 count);
bool nc_set_sync_standbys_count(NodeController *nc, int32 count);
// A node whose removal would leave commits waiting for more standbys than
// the list names is kept (logged).
bool nc_sync_count_allows_removal(NodeController *nc, const KeelNode *rec);
// The count of the list in force; 0 in an asynchronous cluster.
int32 nc_own_sync_standbys_count();

// The pooler's integration (wendrel.cpp).
bool nc_check_common_wendrel_reqs(NodeController *nc);
bool nc_do_set_wendrel(NodeController *nc, bool on, bool *changed);
bool nc_set_wendrel(NodeController *nc, bool on);
void nc_note_pooler_changed(NodeController *nc);

}  // namespace keel
