// The node controller: the cluster-membership state machine that runs inside
// the keel worker.  It keeps one record per configured node (its own and each
// peer's, fed by heartbeats), the node's state, term and leader, and the
// timers of the protocol; each worker loop pass runs one controller step.
//
// node_controller.cpp: records, the state table and forming.
// server_host.cpp: the pass (its order is core/controller_pass) over the
//                 server, the transport and the records.
// election.cpp:   followers, candidates, votes and term adoption.
// heartbeat.cpp:  heartbeats, online detection, the leader states, the
//                 replication source and the referee.
// offering.cpp:   leader offering and node errors.
// changes.cpp, sync_requests.cpp, wendrel.cpp: cluster change requests
//                 (nodes, settings, synchronous standbys, pooler).
// replication_gate.cpp, rewind.cpp: streaming only from a source whose
//                 timeline history agrees, and the rewind when it does not.
// slots.cpp, sync_standbys.cpp: the peers' slots and the synchronous standby
//                 list that follow the membership.
// write_fence.cpp: no writes on a leader whose loop stood still.
// The keel worker calls the step once a pass; the transport hands it each
// message (transport/messages); server control carries out what it asks.
#pragma once

#include "host/pg.hpp"

CRV_PG_BEGIN
#include "nodes/pg_list.h"
CRV_PG_END

#include "core/controller_host.hpp"
#include "core/heartbeat_rounds.hpp"
#include "core/node_states.hpp"
#include "core/protocol_codec.hpp"

namespace keel {

struct KcpTransport;
struct KeelCallbacks;
struct NodeController;

struct NcState {
    int32 number;
    const char *name;
    void (*process)(NodeController *nc);
    void (*process_vote_request)(NodeController *nc);
};

// Wall-clock milliseconds; -1 is an unset timer.
using NcTime = int64;
inline constexpr NcTime kNcUnset = -1;

struct KeelNode {
    int32 id;
    char *host;
    int32 pg_port;
    int32 mode;
    // The node's cluster settings as it last reported them.
    int32 nquorum, minnodes, hb_send_period, hb_max_lost, no_wal_on_follower;
    int32 sync_standbys_min, wendrel_status, sync_standbys_count, node_priority;
    bool can_be_leader, can_vote;
    List *config;  // of KcpNodeInfo *, from its heartbeats
    int32 leader_id;
    int32 term;
    bool online;
    int32 state;
    NcTime last_hb;
    int32 hb_number;   // own record: number of the next heartbeat to send
    bool hb_received;  // a heartbeat of the node reached this worker
    // When this node sent the newest of its own heartbeats the peer has
    // answered, and in which term (kNcUnset: none answered).
    NcTime answered_at;
    int32 answered_term;
    bool leader_alive;
    uint64 current_lsn;
    uint64 redo_lsn;
    uint64 slot_lsn;
    NcTime lsn_deadline;
    int nhistory;
    KcpTimelineEntry *history;  // newest first
    // When the node last granted this one a vote, and for which term: a
    // new leader counts its voters as heard until they follow it.
    NcTime vote_granted_at;
    int32 vote_granted_term;
};

struct NodeController {
    int64 check_leader_log_interval;
    NcTime next_check_leader_log, next_online_log, next_offline_log;
    NcTime next_hb;
    int32 election_term;
    NcTally tally;  // the votes of this node's newest candidacy
    List *voters;   // ids whose reply was counted in this election (int list)
    bool voted;
    bool vote_request_pending;
    KcpVoteRequest *pending_vote;
    int32 pending_vote_sender;
    int64 random_spread_ms, candidate_window_ms, vote_wait_ms, offering_timeout_ms;
    bool promotion_triggered;
    bool pooler_changed;
    NcTime deadline;
    NcTime follower_wal_deadline;
    uint64 last_seen_lsn;
    bool catching_up;
    bool enter_node_error, exit_node_error, offered_change_announced;
    const NcState *state;
    int32 source_current, source_desired;
    KeelNode *tracked_leader;
    int32 tracked_leader_id;
    int32 tracked_leader_state;
    KeelNode *self;
    List *peers;  // of KeelNode *
    KcpTransport *kt;
    int32 requested_node_error;  // -1: none waiting
    uint32 position_tli;         // timeline of current_lsn
    uint32 history_tli;          // position_tli when the own history was last read
    KeelCallbacks *callbacks;
    // Leader offering: the old leader was seen read-only, seen restarted;
    // the number of its newest heartbeat seen (a new worker numbers anew).
    bool offered_leader_ro_seen, offered_leader_restarted;
    int32 offered_leader_hb;
    NcTime rewind_retry_at;      // earliest retry of a failed rewind
    NcSentHeartbeats *sent_hbs;  // this node's heartbeats, by number
};

NodeController *nc_create();
void nc_set_transport(NodeController *nc, KcpTransport *kt);
void nc_handle_message(NodeController *nc, int32 node_id, uint32 type, void *body);
void nc_handle_wal_message(NodeController *nc, KcpHeartbeat *hb);
void nc_process(NodeController *nc);
long nc_get_wait_time(const NodeController *nc);

// Asks for entry into NODE_ERROR (or exit from it for NO_ERROR); true when
// the request is new, false when one was already waiting.
bool nc_request_node_error(NodeController *nc, int32 kind);
// The timeline diverged from the leader's: rewind (or wait for one by hand).
// False when there is no leader to rewind from.
bool nc_schedule_rewind(NodeController *nc);

// Cluster changes asked for through the request slots.
bool nc_add_node(NodeController *nc, int32 id, const char *host, int32 keel_port, int32 pg_port,
                 int32 mode);
bool nc_remove_node(NodeController *nc, int32 id);
bool nc_offer_leader(NodeController *nc, int32 id);
bool nc_set_value(NodeController *nc, int kind, int32 arg1, int32 arg2);

// Postmaster, before recovery starts: removes the history files of the
// numbers a promotion skipped when the server died before its own
// (timeline_numbers.cpp).
void keel_remove_skipped_timelines();

}  // namespace keel

// Node-controller lines: "[Keel NC <state>] ".
#define NC_MSG(level, nc, fmt, ...)                                                              \
    ereport((level),                                                                             \
            (errmsg_internal("[Keel NC %s] " fmt, (nc)->state->name __VA_OPT__(, ) __VA_ARGS__), \
             errhidestmt(true), errhidecontext(true)))
#define NC_LOG(category, nc, fmt, ...) \
    NC_MSG(::keel::keel_log_level(::keel::category), nc, fmt __VA_OPT__(, ) __VA_ARGS__)
