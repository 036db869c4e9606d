// What the node controller's shared skeleton needs from its host: the clock,
// the node's records and messages, and the server.  The keel worker hosts it
// over the server and its transport (controller/server_host); the
// simulator under keel/sim over its model of nodes, network and WAL.
#pragma once

#include <cstdint>

namespace keel {

// The votes a candidate counted in its election.
struct NcTally {
    int32_t votes_for;
    int32_t votes_against;
    int64_t started_at;    // when this node last asked for votes; -1 never
    int64_t last_vote_at;  // when the newest vote granted to it came; -1 none
};

// What a pass may do this time.
enum class NcPassMode {
    kHeld,         // a restart is asked for or under way: only the fence
    kKeepInTouch,  // callbacks run: the node keeps its state, heartbeats go on
    kDecide,       // a whole pass
};

// The host of the controller's pass.  No destructor runs at the end of a
// pass (the server may unwind past one with longjmp): an implementation
// holds only references to records that outlive it.
class NcHost {
public:
    // This node's clock, in milliseconds.
    virtual int64_t now() = 0;
    // The node's state (core/node_states.hpp).
    virtual int32_t state() = 0;
    // Whether the node's worker stopped during this pass: the simulated
    // world stops it at once when its server is restarted; the server's
    // postmaster ends the worker from outside, never inside a pass.
    virtual bool stopped() = 0;

    // What this pass may do; the host refreshes its own position first.
    virtual NcPassMode begin_pass() = 0;
    // When the next heartbeat is due, and sending it to every peer (the
    // next one planned a period later).
    virtual int64_t next_heartbeat() = 0;
    virtual void send_heartbeat() = 0;
    // Marks the peers online or offline by their last heartbeats, and
    // whether the leader is alive.
    virtual void note_online() = 0;
    // Takes over the highest term a peer reports, when the state allows.
    virtual void adopt_higher_term() = 0;
    // The host's own upkeep once the term is settled, before the votes.
    virtual void before_votes() = 0;
    // Whether a vote request waits, and answering it as the state does now.
    virtual bool vote_request_pending() = 0;
    virtual void answer_vote_request() = 0;
    // The step of the state the pass began in (`state`); the step looks
    // itself whether the votes or the term changed the state meanwhile.
    virtual void state_step(int32_t state) = 0;
    // The end of the controller's part: the state is saved and shown.
    virtual void end_pass() = 0;
    // A read-write leader that hears too few followers fences its writes;
    // one that hears them again lifts the fence (core/fence_rules.hpp).
    virtual void fence_checks() = 0;

    // The state switches (core/state_switches.hpp).
    // Forgets the election this node took part in, from the host's records.
    virtual void forget_election() = 0;
    // Enters `state`; a leader that leaves LEADER_RW fences its writes.
    virtual void set_state(int32_t state) = 0;
    // The node leads: its leader, itself, is alive.
    virtual void mark_leader_alive() = 0;

    // The candidacy (core/candidacy.hpp).
    virtual NcTally &tally() = 0;
    // The election this node stands or voted in; -1 none.
    virtual int32_t election_term() = 0;
    // Its own vote, on disk before the request leaves, and the election it
    // stands in.
    virtual void record_own_vote(int32_t term) = 0;
    // The voters whose reply was counted in this election.
    virtual bool voter_counted(int32_t voter) = 0;
    virtual void note_voter(int32_t voter) = 0;
    virtual void forget_voters() = 0;
    // The voter's record: it granted this node `term`'s vote, dated by the
    // request it answers (its vote wait began after that).
    virtual void note_vote_granted(int32_t voter, int32_t term) = 0;
    // The vote request, with the own WAL position, to every peer.
    virtual void send_vote_request(int32_t term) = 0;
    // The state's timer (the candidate's window).
    virtual void set_deadline(int64_t at) = 0;

    // The server.
    // Whether it is a standby, and whether this node began its promotion.
    virtual bool in_recovery() = 0;
    virtual bool promotion_triggered() = 0;
    // Its restart as a standby.
    virtual void request_demotion() = 0;
    // Reads its timeline history again (what the heartbeats carry).
    virtual void reload_own_history() = 0;
    // Its WAL receiver stops: it streams from no node.
    virtual void stop_streaming() = 0;

protected:
    ~NcHost() = default;
};

}  // namespace keel
