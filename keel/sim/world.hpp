// A deterministic world for keel's node controller: N nodes with clocks of
// their own, a network that delays, drops, duplicates, reorders and holds
// messages, crashes and restarts, and a WAL model (appends, synchronous
// acknowledgement by a standby, timelines, rewinds), all drawn from one seed.
// The nodes decide with the controller's own rules (core/vote.hpp,
// core/term_rules.hpp, core/heartbeat_rounds.hpp); the states, timers and
// messages are the controller's.  After every step the world checks its
// invariants; the first one broken ends the run with the schedule that led
// there.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/controller_host.hpp"
#include "core/fence_rules.hpp"
#include "core/heartbeat_rounds.hpp"
#include "core/protocol_codec.hpp"
#include "core/vote.hpp"

namespace keel::sim {

// One WAL record: a client's commit (id > 0) or the first record of a
// timeline, written by the node that promoted (id = -node).
struct Record {
    uint32_t tli;
    int64_t id;
    bool operator==(const Record &) const = default;
};

struct Wal {
    std::vector<Record> log;
    std::vector<KcpTimelineEntry> history{{1, 0, 0}};  // newest first
    uint32_t tli() const { return history.front().tli; }
    uint32_t newest() const;  // the highest timeline number it holds
    // Whether `other` holds all of this WAL.
    bool prefix_of(const Wal &other) const;
};

enum class Kind { kHeartbeat, kVoteRequest, kVoteReply };

struct Message {
    Kind kind;
    int from, to;
    int32_t term;
    // Heartbeat
    int32_t leader_id, state, hb_number;
    bool leader_alive, answers;
    int32_t answered_hb;
    uint64_t lsn;
    std::vector<KcpTimelineEntry> history;
    // Vote reply
    bool granted;
    int64_t deliver_at;  // world time
};

struct Peer {
    int32_t term = 0, leader_id = 1, state = -1, hb_number = 0;
    bool hb_received = false, online = false, leader_alive = false;
    int64_t last_hb = -1, answered_at = -1;
    int32_t answered_term = -1;
    uint64_t lsn = 0;
    std::vector<KcpTimelineEntry> history;
    int64_t vote_granted_at = -1;
    int32_t vote_granted_term = -1;
};

struct Settings {
    int nodes = 3;
    int32_t nquorum = 2, minnodes = 2;
    int64_t period = 500, max_lost = 3;
    int64_t candidate_window = 5000, vote_wait = 5000, random_spread = 2000;
    int64_t tick = 20;          // world milliseconds between steps
    int64_t restart_ms = 1500;  // a demotion's or a crash's restart
    int64_t rewind_ms = 3000;   // a rewind, its server down
    int64_t dry_run_ms = 500;   // into a rewind: the stop, then the dry run reaches its source
    int64_t promote_ms = 300;   // pg_promote until the server writes
    int64_t loss() const { return period * max_lost; }
};

struct Node {
    int id;
    // What survives a restart: keel.state and the WAL.
    int32_t term = 0, leader_id = 1, vote_term = -1;
    Wal wal;
    bool primary = false;
    // The worker's and the server's state.
    bool up = true;
    int64_t up_at = 0;  // world time the restart ends
    enum class Restart { kNone, kCrash, kDemote, kRewind } restart = Restart::kNone;
    int rewind_source = -1;
    int64_t dry_run_at = -1;  // world time; -1 once done
    bool dry_run_failed = false;
    bool rewind_failed = false;  // NODE_ERROR, kept in keel.state
    // Since the last start, which came after a failed rewind that changed
    // nothing: the next rewind waits for the retry pause.
    bool rewind_failed_unchanged = false;
    int64_t rewind_retry_at = -1;
    int32_t state = 0;
    std::vector<Peer> peers;  // by node id; the own entry unused
    int32_t hb_number = 0;
    NcSentHeartbeats sent;
    int64_t next_hb = 0;
    int32_t election_term = -1;
    NcTally tally{0, 0, -1, -1};  // local times
    std::vector<int> voters;
    bool voted = false;
    int64_t deadline = -1, forming_until = -1;
    bool leader_alive = true;
    int source = -1;  // the node it streams from
    bool fenced = false;
    int64_t fenced_since = -1, last_pass = -1;
    bool promoting = false, promotion_triggered = false;
    int64_t promoted_at = -1;  // world time the promotion ends
    uint32_t promote_tli = 0;  // the placeholders written below it at the trigger
    std::optional<Message> vote_request;
    // The clock: local = offset + world * rate; a paused node takes no step
    // and its backends commit nothing.
    double rate = 1.0;
    int64_t offset = 0, paused_until = -1;
};

struct Fault {
    int64_t at;  // world time
    std::string what;
};

class World {
public:
    World(uint64_t seed, Settings s = {});

    // Random faults for `fault_ms`, then none: a writable leader must come
    // within `settle_ms`.  False with why() and schedule() on a broken
    // invariant.
    bool run_random(int64_t fault_ms, int64_t settle_ms);

    // Scripted steps for the known sequences.
    void run_for(int64_t ms);
    void cut(int node);  // both directions of every link of the node, held
    void cut_link(int a, int b);
    void heal_all();
    void crash(int node, int64_t down_ms = 0);  // 0: the usual restart time
    void pause(int node, int64_t ms);
    void write_load(double per_tick) { write_rate_ = per_tick; }
    // Heals every fault; a writable leader must hold within `ms`.
    bool settle(int64_t ms);
    bool ok() const { return why_.empty(); }
    const std::string &why() const { return why_; }
    std::string schedule() const;
    int writable_leader() const;  // -1 when none
    const Node &node(int id) const { return nodes_[id - 1]; }
    int64_t now() const { return now_; }
    int64_t steps() const { return steps_; }
    size_t acknowledged() const { return acked_.size(); }
    // The rules the fixed sequences guard, each to be switched off to see
    // its sequence fail: a vote moves the voter into the candidate's term,
    // and a leader with too few live nodes stays a (fenced) primary.
    bool vote_moves_term = true;
    bool fence_below_minnodes = true;
    bool answers_date_followers = true;  // off: a follower's heartbeat counts when it arrives
    bool fence_on_leaving_rw = true;
    bool quorum_fence = true;               // a leader that hears too few followers fences
    bool lift_needs_recent_answers = true;  // off: any answer since the fence lifts it
    bool rewind_waiters_live = true;        // off: a node in error never counts for minnodes
    bool votes_by_history = true;           // off: a vote compares bare WAL lengths
    // Off: a promotion takes the number after the newest timeline the node
    // holds, as the server alone would, and a node that never saw a cut-off
    // leader's timeline begins its own under that number.
    bool timeline_follows_term = true;
    // Off: a node votes against every candidate lacking its WAL, and stands
    // for election, even when too few nodes may hold that WAL for a commit
    // on it to have been acknowledged.
    bool dead_branch_abstains = true;
    // Off: a candidate still answers the heartbeats of the leader it stands
    // to replace, and that leader counts it as a follower.
    bool candidate_stays_silent = true;
    // Off: a new leader promotes as soon as it wins, though a vote that came
    // late in its window followed an answer its old leader still counts.
    bool writes_wait_for_votes = true;
    // Off: every failed rewind holds the node in NODE_ERROR, also one whose
    // dry run failed and that changed nothing.
    bool unchanged_rewind_follows = true;

private:
    // The controller.
    class NodeHost;
    int64_t local(const Node &n) const;
    void step(Node &n);
    void receive(Node &n, const Message &m);
    void on_heartbeat(Node &n, const Message &m);
    void on_vote_reply(Node &n, const Message &m);
    void send_heartbeat(Node &n);
    void recalc_online(Node &n);
    void adopt_higher_term(Node &n);
    void set_term_and_leader(Node &n, int32_t term, int32_t leader);
    void switch_state(Node &n, int32_t state);
    void raise_fence(Node &n, const char *why);
    void process_vote_request(Node &n);
    // Whether WAL of n that node `other` (at other_lsn) lacks may hold an
    // acknowledged commit.
    bool lacked_wal_matters(const Node &n, int other, uint64_t other_lsn) const;
    // The positions of the nodes n heard, but n and `other`; the number not heard.
    int heard_but(const Node &n, int other, std::vector<NcPosition> &heard) const;
    void follower_process(Node &n);
    void candidate_process(Node &n);
    void leader_ro_process(Node &n);
    void leader_rw_process(Node &n);
    void node_error_process(Node &n);
    void state_step(Node &n);
    void reset_election(Node &n);
    void to_follower(Node &n);
    void to_leader_ro(Node &n);
    void request_restart(Node &n, Node::Restart kind, int source = -1);
    void finish_restart(Node &n);
    bool rewind_source_answers(const Node &n) const;
    bool retry_pause_over(Node &n);
    int live_followers(const Node &n) const;
    int heard_following(const Node &n, NcFenceWindow w) const;
    void fence_checks(Node &n);
    void stream(Node &n);
    // The world.
    void send(Message m);
    void broadcast(const Node &n, Message m);
    void reply_vote(const Node &n, int to, int32_t term, bool granted);
    bool link_up(int from, int to) const;
    void deliver();
    void random_fault();
    void client_writes();
    void check();
    void fail(const std::string &why);
    void log(const std::string &what);
    bool writable(const Node &n) const;

    Settings s_;
    std::mt19937_64 rng_;
    std::vector<Node> nodes_;
    std::vector<Message> in_flight_;
    std::vector<std::vector<bool>> cut_;  // [from][to]: held
    int64_t now_ = 0, steps_ = 0;
    double drop_ = 0, dup_ = 0;
    int64_t max_delay_ = 30;
    double write_rate_ = 0.3;
    int64_t next_id_ = 0;
    // Commits waiting for their synchronous standbys: nquorum - 1 of them,
    // so that an acknowledged commit is on nquorum nodes.
    struct Pending {
        int node;
        int64_t id;
        size_t index;        // in the node's log
        uint32_t confirmed;  // standbys that flushed it, one bit each
    };
    std::vector<Pending> pending_;
    std::vector<int64_t> acked_;
    struct TimelineBirth {
        uint32_t tli;
        int node;
        uint64_t begin;
    };
    std::vector<TimelineBirth> timelines_;
    std::vector<Fault> schedule_;
    std::string why_;
    void release_held(int a, int b);
};

}  // namespace keel::sim
