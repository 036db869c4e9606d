// What a node makes of heartbeats, apart from the server: whether its own
// heartbeat answers its leader's, how an answer to one of its heartbeats is
// dated, when a peer counts as online and its leader as alive, which peers a
// leader counts as live followers, and what it takes over from a peer that
// reports a higher term.  The controller and the simulator under keel/sim
// run these same functions.
#pragma once

#include <cstdint>

#include "core/node_states.hpp"
#include "core/term_rules.hpp"

namespace keel {

// Whether this node's heartbeat answers its leader's newest one: only when
// the leader is another node it has heard.  A candidate stands to replace
// its leader and may win: it follows no one, and a leader that counted it
// would lift its fence beside the next leader.
inline bool nc_heartbeat_answers(bool leader_is_peer, bool leader_heard, bool candidate) {
    return leader_is_peer && leader_heard && !candidate;
}

// A peer's answer to this node's heartbeat: dated by when the answered
// heartbeat left (`sent`, -1 when this node sent no such heartbeat in
// `term` or no longer remembers it), never by when the answer arrived (a
// cut network may have held it).  Only an answer that names this node its
// leader counts, and only a newer one moves the date.
inline void nc_note_answer(bool answers, int32_t named_leader, int32_t self_id, int64_t sent,
                           int32_t term, int64_t *answered_at, int32_t *answered_term) {
    if (!answers || named_leader != self_id || sent < 0)
        return;
    if (*answered_term != term || sent > *answered_at) {
        *answered_at = sent;
        *answered_term = term;
    }
}

// A peer is offline once silent longer than the loss time (`last_hb` -1:
// never heard).
inline bool nc_peer_silent(int64_t last_hb, int64_t now, int64_t loss) {
    return last_hb < 0 || now - last_hb > loss;
}

// The states in which a node heard as leader counts as alive.
inline bool nc_leader_serving_state(int32_t state) {
    return state == CSTATE_FORMING || state == LEADER_RO || state == LEADER_RW ||
           state == STARTUP || state == PRESTARTUP;
}

// A peer as the leader counts it toward minnodes.
struct NcLiveReport {
    bool online;
    int32_t state;
    bool can_vote;
    int32_t leader_id;
    int32_t term;
};

// A peer in NODE_ERROR that names this node its leader in its term waits
// for it to take writes (a failed rewind is tried again only from a
// read-write leader): it counts, or a leader short of minnodes without it
// and its peers waiting for it would wait for each other for ever.  The
// write fence still counts only nodes that follow (core/fence_rules.hpp).
inline bool nc_live_follower(const NcLiveReport &p, int32_t self_id, int32_t term) {
    bool waits_for_rewind = p.state == NODE_ERROR && p.term == term;
    return p.online && (p.state == FOLLOWER || p.state == REFEREE || waits_for_rewind) &&
           p.can_vote && p.leader_id == self_id;
}

// The index of the peer that reports the highest term above `own_term` (the
// first of them), or -1.
inline int nc_highest_term(const int32_t *terms, int n, int32_t own_term) {
    int best = -1;
    int32_t best_term = own_term;
    for (int i = 0; i < n; i++) {
        if (terms[i] > best_term) {
            best = i;
            best_term = terms[i];
        }
    }
    return best;
}

struct NcTermAdoptionInput {
    int32_t self_id;
    int32_t own_term;
    int32_t state;
    bool referee;
    int32_t election_term;  // the candidate's election; -1 none
    int32_t peer_term;      // the highest term a peer reports
    int32_t peer_leader;    // the leader that peer names
};

struct NcTermAdoption {
    bool adopts;
    int32_t leader;            // the leader taken over with the term
    bool streams_from_leader;  // the replication source becomes that leader
    bool steps_down;           // to FOLLOWER
    bool resets_election;      // stays in its state, the election forgotten
};

// What a node does with a peer's higher term (nc_takes_term,
// nc_adopted_leader).  A forming node keeps forming; a node that leads no
// more follows, but for a referee and a node in error, which only forget
// their election.
inline NcTermAdoption nc_adopt_term(const NcTermAdoptionInput &in) {
    NcTermAdoption a{false, -1, false, false, false};
    if (!nc_takes_term(in.state == CANDIDATE, in.election_term, in.peer_term, in.own_term))
        return a;
    a.adopts = true;
    a.leader = nc_adopted_leader(in.peer_leader, in.self_id);
    bool leads = a.leader == in.self_id;
    a.streams_from_leader =
        !leads && in.state != STARTUP && in.state != NODE_ERROR && in.state != PRESTARTUP;
    if (in.state == CSTATE_FORMING)
        return a;
    a.steps_down = !in.referee && !leads && in.state != FOLLOWER && in.state != NODE_ERROR;
    a.resets_election = !a.steps_down;
    return a;
}

}  // namespace keel
