// The simulated world: the node controller's steps as the worker runs them,
// on simulated clocks, over a simulated network and WAL.
#include "world.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <unordered_set>

#include "core/candidacy.hpp"
#include "core/controller_pass.hpp"
#include "core/fence_rules.hpp"
#include "core/heartbeat_rules.hpp"
#include "core/node_states.hpp"
#include "core/rewind_end.hpp"
#include "core/standing.hpp"
#include "core/state_switches.hpp"
#include "core/term_rules.hpp"
#include "core/vote.hpp"
#include "core/vote_answer.hpp"

namespace keel::sim {

namespace {

// The forming state is included here; stream() turns a forming source away by a test of its own.
bool serving(int32_t state) {
    return state == CSTATE_FORMING || state == LEADER_RO || state == LEADER_RW;
}

// A position in this model is a count of records, not of bytes. The result points into the Wal's
// own history, so it must be used before that history changes.
NcPosition position_of(const Wal &w) {
    return {w.tli(), w.log.size(), w.history.data(), static_cast<int>(w.history.size())};
}

// The length is passed in separately because a vote request carries a newer one than the peer's
// last heartbeat, while the history comes from that heartbeat.
NcPosition peer_position(const Peer &p, uint64_t lsn) {
    return {0, lsn, p.history.data(), static_cast<int>(p.history.size())};
}

}  // namespace

// Every record was made once, at one place in one log, and travels with all
// that comes before it: two logs that hold one record at one index agree up
// to it.
uint32_t Wal::newest() const {
    // Looks through the whole history and does not rely on its order; an empty one gives 0.
    uint32_t tli = 0;
    for (const auto &h : history)
        tli = std::max(tli, h.tli);
    return tli;
}

// One comparison is enough, since equal records at one index mean equal logs up to there. With 5
// records here and 8 in the other, only index 4 is compared. An empty log is a prefix of any
// other.
bool Wal::prefix_of(const Wal &other) const {
    if (log.size() > other.log.size())
        return false;
    return log.empty() || other.log[log.size() - 1] == log.back();
}

// Node ids count from 1. `cut_` and `peers` have an unused slot 0 and are indexed by id, but
// nodes_ is not: node i is nodes_[i - 1].
World::World(uint64_t seed, Settings s) : s_(s), rng_(seed) {
    cut_.assign(s_.nodes + 1, std::vector<bool>(s_.nodes + 1, false));
    for (int i = 1; i <= s_.nodes; i++) {
        Node n;
        n.id = i;
        n.peers.resize(s_.nodes + 1);
        // The random start stays below 2^30, so the number is not negative and can be counted up
        // about a billion times before a signed 32-bit value overflows.
        n.hb_number = static_cast<int32_t>(rng_() & 0x3fffffff);
        n.state = i == 1 ? LEADER_RW : FOLLOWER;
        n.primary = i == 1;
        // -1 stands for no pass yet, and writable() refuses such a node. With 0, node 1 can take
        // writes from the start.
        n.last_pass = i == 1 ? 0 : -1;  // its loop ran a moment ago
        n.source = i == 1 ? -1 : 1;
        for (int j = 1; j <= s_.nodes; j++) {
            n.peers[j].online = true;
            n.peers[j].last_hb = 0;
            n.peers[j].state = j == 1 ? LEADER_RW : FOLLOWER;
        }
        nodes_.push_back(n);
    }
    // Node 1 starts as a leader its followers answered a moment ago.
    for (int j = 2; j <= s_.nodes; j++) {
        Node &l = nodes_[0];
        l.sent.record(l.hb_number, 0, 0);
        l.peers[j].answered_at = 0;
        l.peers[j].answered_term = 0;
    }
    // The current number has just been recorded as sent, so the next heartbeat needs a fresh one.
    nodes_[0].hb_number++;
}

// The node's own clock: with offset 0 and rate 0.98 it shows 9800 when now_ is 10000. Deadlines,
// heartbeat times, fence times and last_pass are on this clock; deliver_at, up_at, dry_run_at,
// promoted_at and paused_until are on now_. The two must not be compared with each other.
int64_t World::local(const Node &n) const {
    return n.offset + static_cast<int64_t>(static_cast<double>(now_) * n.rate);
}

void World::log(const std::string &what) { schedule_.push_back({now_, what}); }

// The first failure is the one kept. run_for() stops once why_ is set, so later failures, often
// mere consequences, do not hide the cause.
void World::fail(const std::string &why) {
    if (why_.empty())
        why_ = "at " + std::to_string(now_) + " ms: " + why;
}

std::string World::schedule() const {
    std::string out;
    for (const auto &f : schedule_)
        out += std::to_string(f.at) + " ms: " + f.what + "\n";
    return out;
}

// The controller's state is left out on purpose of the test: an unfenced primary counts as
// writable whatever its state says, and check() judges by this. A pass exactly loss() old is still
// recent enough.
bool World::writable(const Node &n) const {
    // The backends' own check: the fence, and a worker pass recent enough.
    return n.up && n.primary && !n.fenced && n.paused_until <= now_ && n.last_pass >= 0 &&
           local(n) - n.last_pass <= s_.loss();
}

// Ids start at 1, so callers can test for a result above 0; -1 means there is none.
int World::writable_leader() const {
    for (const auto &n : nodes_)
        if (writable(n) && n.state == LEADER_RW)
            return n.id;
    return -1;
}

// ---- the network ----

void World::send(Message m) {
    // Random choices here draw on rng_, so adding, dropping or reordering a draw changes the run
    // that a seed gives.
    std::uniform_real_distribution<double> u(0, 1);
    if (u(rng_) < drop_)
        return;
    // With max_delay_ at 30 a message arrives 1 to 30 ms from now, so messages can overtake each
    // other. max_delay_ must stay above 0 because it is a divisor. A duplicate follows its first
    // copy by up to 199 ms.
    m.deliver_at = now_ + 1 + static_cast<int64_t>(rng_() % static_cast<uint64_t>(max_delay_));
    in_flight_.push_back(m);
    if (u(rng_) < dup_) {
        m.deliver_at += static_cast<int64_t>(rng_() % 200);
        in_flight_.push_back(m);
    }
}

bool World::link_up(int from, int to) const { return !cut_[from][to]; }

void World::deliver() {
    // In delivery-time order; a held message waits for its link to heal
    // and then comes with everything else the link held.
    std::stable_sort(in_flight_.begin(), in_flight_.end(), [](const Message &a, const Message &b) {
        return a.deliver_at < b.deliver_at;
    });
    std::vector<Message> kept;
    std::vector<Message> now;
    for (auto &m : in_flight_) {
        Node &to = nodes_[m.to - 1];
        // Messages for a paused node wait like those on a cut link, so it finds them when it
        // wakes.
        if (m.deliver_at > now_ || !link_up(m.from, m.to) || to.paused_until > now_) {
            kept.push_back(std::move(m));
            continue;
        }
        if (to.up)
            now.push_back(std::move(m));
        // A node that is down loses what was sent to it with its connections.
    }
    in_flight_ = std::move(kept);
    // Messages are handled only after in_flight_ is whole again: a handler that sends would add to
    // that list, which must not happen while the loop above walks it.
    for (const auto &m : now)
        receive(nodes_[m.to - 1], m);
}

// ---- the controller ----

// The controller's pass on one node of the world (core/controller_pass).
class World::NodeHost final : public NcHost {
public:
    // The host holds references and no state of its own, so one can be made wherever a core
    // function needs it.
    NodeHost(World &w, Node &n) : w_(w), n_(n) {}

    int64_t now() override { return w_.local(n_); }
    int32_t state() override { return n_.state; }
    // request_restart() clears `up` at once, so this can turn true in the middle of a pass.
    bool stopped() override { return !n_.up; }
    // No restarts wait on a running node and no callbacks are modelled.
    NcPassMode begin_pass() override { return NcPassMode::kDecide; }
    int64_t next_heartbeat() override { return n_.next_hb; }
    void send_heartbeat() override { w_.send_heartbeat(n_); }
    void note_online() override { w_.recalc_online(n_); }
    void adopt_higher_term() override { w_.adopt_higher_term(n_); }
    void before_votes() override {}
    // receive() stores no request while the node is in error; this also hides one that was stored
    // before the error came.
    bool vote_request_pending() override {
        return n_.vote_request.has_value() && n_.state != NODE_ERROR;
    }
    void answer_vote_request() override { w_.process_vote_request(n_); }
    void state_step(int32_t) override { w_.state_step(n_); }
    void end_pass() override {}
    void fence_checks() override { w_.fence_checks(n_); }
    void forget_election() override { w_.reset_election(n_); }
    void set_state(int32_t state) override { w_.switch_state(n_, state); }
    void mark_leader_alive() override { n_.leader_alive = true; }
    bool in_recovery() override { return !n_.primary; }
    bool promotion_triggered() override { return n_.promotion_triggered; }
    // A demotion is a restart: finish_restart() brings every node back as a standby.
    void request_demotion() override { w_.request_restart(n_, Node::Restart::kDemote); }
    void reload_own_history() override {}  // the model's history is the WAL's own
    void stop_streaming() override { n_.source = -1; }
    NcTally &tally() override { return n_.tally; }
    int32_t election_term() override { return n_.election_term; }
    void record_own_vote(int32_t term) override { n_.election_term = n_.vote_term = term; }
    bool voter_counted(int32_t voter) override {
        return std::find(n_.voters.begin(), n_.voters.end(), voter) != n_.voters.end();
    }
    void note_voter(int32_t voter) override { n_.voters.push_back(voter); }
    void forget_voters() override { n_.voters.clear(); }
    // Dated by the tally's start, not by the reply's arrival, so a reply that was long on its way
    // does not make the vote look newer than it is.
    void note_vote_granted(int32_t voter, int32_t term) override {
        n_.peers[voter].vote_granted_at = n_.tally.started_at;
        n_.peers[voter].vote_granted_term = term;
    }
    // The request carries only the length of the log. The voter pairs it with the history it knows
    // from this node's last heartbeat.
    void send_vote_request(int32_t term) override {
        Message m{};
        m.kind = Kind::kVoteRequest;
        m.term = term;
        m.lsn = n_.wal.log.size();
        w_.broadcast(n_, m);
    }
    void set_deadline(int64_t at) override { n_.deadline = at; }

private:
    World &w_;
    Node &n_;
};

void World::receive(Node &n, const Message &m) {
    switch (m.kind) {
    case Kind::kHeartbeat: on_heartbeat(n, m); return;
    case Kind::kVoteRequest:
        if (n.state == NODE_ERROR)
            return;
        // There is room for one request: a second that arrives before the node's next pass
        // replaces the first. Requests are answered in the pass, heartbeats and vote replies are
        // handled on arrival.
        n.vote_request = m;
        return;
    case Kind::kVoteReply: on_vote_reply(n, m); return;
    }
}

// Each copy goes through send() by itself, so one peer may miss a message that another gets.
void World::broadcast(const Node &n, Message m) {
    m.from = n.id;
    for (int j = 1; j <= s_.nodes; j++) {
        if (j == n.id)
            continue;
        m.to = j;
        send(m);
    }
}

void World::reply_vote(const Node &n, int to, int32_t term, bool granted) {
    Message r{};
    r.kind = Kind::kVoteReply;
    r.from = n.id;
    r.to = to;
    r.term = term;
    r.granted = granted;
    send(r);
}

void World::send_heartbeat(Node &n) {
    int64_t t = local(n);
    Message m{};
    m.kind = Kind::kHeartbeat;
    m.term = n.term;
    m.leader_id = n.leader_id;
    m.state = n.state;
    m.hb_number = n.hb_number;
    m.leader_alive = n.leader_alive;
    bool leader_is_peer = n.leader_id > 0 && n.leader_id != n.id;
    // A follower's heartbeat names the last heartbeat it had from its leader, so the leader can
    // tell which of its own was answered. With candidate_stays_silent on, a candidate's state is
    // passed along as a reason against answering.
    if (nc_heartbeat_answers(leader_is_peer, leader_is_peer && n.peers[n.leader_id].hb_received,
                             n.state == CANDIDATE && candidate_stays_silent)) {
        m.answers = true;
        m.answered_hb = n.peers[n.leader_id].hb_number;
    }
    m.lsn = n.wal.log.size();
    m.history = n.wal.history;
    broadcast(n, m);
    // The number is kept with the term and the local time of sending; on_heartbeat() looks them up
    // when an answer names it.
    n.sent.record(n.hb_number, n.term, t);
    n.hb_number++;
    n.next_hb = t + s_.period;
}

void World::on_heartbeat(Node &n, const Message &m) {
    Peer &p = n.peers[m.from];
    p.term = m.term;
    p.leader_id = m.leader_id;
    p.state = m.state;
    p.hb_number = m.hb_number;
    p.hb_received = true;
    p.leader_alive = m.leader_alive;
    p.lsn = m.lsn;
    p.history = m.history;
    p.last_hb = local(n);
    // An answer is dated by when the heartbeat it answers was sent, on this node's own clock, so
    // two nodes' clocks are never compared. If heartbeat 41 went out at 1000 and its answer
    // arrives at 1900, the time looked up is 1000. last_hb above is the arrival time instead, and
    // serves to tell whether the peer is online.
    int64_t sent = m.answers ? n.sent.sent_at(m.answered_hb, n.term) : NcSentHeartbeats::kUnknown;
    nc_note_answer(m.answers, m.leader_id, n.id, sent, n.term, &p.answered_at, &p.answered_term);
}

void World::on_vote_reply(Node &n, const Message &m) {
    NodeHost host(*this, n);
    nc_count_vote_reply(host, m.from, m.term, m.granted);
}

// leader_alive changes only when the leader is another node: then it must be both online and in a
// state that leads. A node that leads itself, or knows no leader, keeps the value it had.
void World::recalc_online(Node &n) {
    int64_t t = local(n);
    for (int j = 1; j <= s_.nodes; j++) {
        if (j == n.id)
            continue;
        Peer &p = n.peers[j];
        p.online = !nc_peer_silent(p.last_hb, t, s_.loss());
        if (j != n.leader_id)
            continue;
        n.leader_alive = p.online && nc_leader_serving_state(p.state);
    }
}

void World::set_term_and_leader(Node &n, int32_t term, int32_t leader) {
    n.term = term;
    if (leader != n.leader_id) {
        n.leader_id = leader;
        // A new leader that is a peer counts as alive when it is online; its state is first looked
        // at by the next recalc_online().
        n.leader_alive = leader == n.id || (leader > 0 && n.peers[leader].online);
    }
}

// The fence goes up before the state changes. It is needed because writable() does not look at the
// state: without it, a primary that has left LEADER_RW would go on taking writes.
void World::switch_state(Node &n, int32_t state) {
    if (fence_on_leaving_rw && n.state == LEADER_RW && state != LEADER_RW && !n.fenced)
        raise_fence(n, "leaves LEADER_RW");
    n.state = state;
}

// Callers raise the fence only when it is down, so fenced_since stays the time it first went up,
// from which fence_checks() counts.
void World::raise_fence(Node &n, const char *why) {
    n.fenced = true;
    n.fenced_since = local(n);
    log("node " + std::to_string(n.id) + " fenced: " + why);
}

// The node is down from this moment and comes back in step() once now_ reaches up_at. A rewind
// also has a dry run at dry_run_at; -1 means none is due.
void World::request_restart(Node &n, Node::Restart kind, int source) {
    n.up = false;
    n.restart = kind;
    n.rewind_source = source;
    int64_t ms = kind == Node::Restart::kRewind ? s_.rewind_ms : s_.restart_ms;
    n.up_at = now_ + ms;
    n.dry_run_at = kind == Node::Restart::kRewind ? now_ + s_.dry_run_ms : -1;
    n.dry_run_failed = false;
    // A client waiting on this server gets an error, not an acknowledgement.
    std::erase_if(pending_, [&](const Pending &p) { return p.node == n.id; });
}

// Messages must pass both ways between the node and its source, and the source must be up.
bool World::rewind_source_answers(const Node &n) const {
    const Node &src = nodes_[n.rewind_source - 1];
    return src.up && link_up(n.id, src.id) && link_up(src.id, n.id);
}

void World::finish_restart(Node &n) {
    n.rewind_failed_unchanged = false;
    if (n.restart == Node::Restart::kRewind) {
        const Node &src = nodes_[n.rewind_source - 1];
        // The dry run fails when the source does not answer, and then the
        // run changed nothing; the run itself needs a primary that answers.
        NcRewindEnd end = n.dry_run_failed ? NcRewindEnd::kFailedUnchanged
                          : src.primary && rewind_source_answers(n)
                              ? NcRewindEnd::kRewound
                              : NcRewindEnd::kFailedMayHaveWritten;
        // The node gets the source's log as it is when the run ends, not as it was at its start.
        if (end == NcRewindEnd::kRewound)
            n.wal = src.wal;
        // With this rule switched off, a failed dry run is treated as a run that may have written.
        if (end == NcRewindEnd::kFailedUnchanged && !unchanged_rewind_follows)
            end = NcRewindEnd::kFailedMayHaveWritten;
        // The outcome is combined with the earlier verdict, and the result decides below whether
        // the node comes back in NODE_ERROR or forming.
        n.rewind_failed = nc_out_of_service_after_rewind(end, n.rewind_failed);
        n.rewind_failed_unchanged = end == NcRewindEnd::kFailedUnchanged;
        n.rewind_retry_at = -1;
        log("node " + std::to_string(n.id) + " rewind from node " + std::to_string(src.id) +
            (end == NcRewindEnd::kRewound           ? ": ok"
             : end == NcRewindEnd::kFailedUnchanged ? ": dry run failed"
                                                    : ": failed"));
    }
    n.up = true;
    n.restart = Node::Restart::kNone;
    n.primary = false;  // every start is in recovery
    n.promoting = n.promotion_triggered = false;
    n.fenced = false;
    n.fenced_since = -1;
    n.last_pass = -1;
    n.hb_number = static_cast<int32_t>(rng_() & 0x3fffffff);
    n.sent = NcSentHeartbeats();
    for (int j = 1; j <= s_.nodes; j++) {
        // What was heard of the peers is lost in a restart. They start out with this node's own
        // term and leader, while term, leader_id and vote_term themselves live on.
        n.peers[j] = Peer{};
        n.peers[j].term = n.term;
        n.peers[j].leader_id = n.leader_id;
        // The known leader counts as heard from just now, which gives it a full loss time to make
        // itself heard before it is taken for silent.
        if (j == n.leader_id) {
            n.peers[j].online = true;
            n.peers[j].last_hb = local(n);
        }
    }
    n.election_term = -1;
    n.voted = false;
    n.vote_request.reset();
    n.deadline = -1;
    n.source = -1;
    n.leader_alive = n.leader_id > 0;
    n.next_hb = local(n);
    n.state = n.rewind_failed ? NODE_ERROR : CSTATE_FORMING;
    // With a period of 1000 ms the node stays forming for 5000 ms of its own clock.
    n.forming_until = local(n) + 5 * s_.period;
}

int World::live_followers(const Node &n) const {
    // The node counts itself, so a leader with two live followers gets 3, the number compared with
    // minnodes.
    int live = 1;
    for (int j = 1; j <= s_.nodes; j++) {
        const Peer &p = n.peers[j];
        // With rewind_waiters_live off, peers in NODE_ERROR are left out here, before the core
        // rule sees them.
        if (j == n.id || (!rewind_waiters_live && p.state == NODE_ERROR))
            continue;
        if (nc_live_follower({p.online, p.state, true, p.leader_id, p.term}, n.id, n.term))
            live++;
    }
    return live;
}

int World::heard_following(const Node &n, NcFenceWindow w) const {
    std::vector<NcFenceRecord> peers;
    for (int j = 1; j <= s_.nodes; j++) {
        if (j == n.id)
            continue;
        const Peer &p = n.peers[j];
        NcFollowerReport r{p.term,        p.leader_id,    p.online, p.state != NODE_ERROR,
                           p.answered_at, p.answered_term};
        // With this rule off a peer counts by its last heartbeat of any kind, even one that
        // answers nothing, and as if it belonged to the present term.
        if (!answers_date_followers) {
            // Any heartbeat of the peer's, dated when it arrived.
            r.answered_at = p.last_hb;
            r.answered_term = n.term;
        }
        peers.push_back({r, p.state == NODE_ERROR, p.vote_granted_at, p.vote_granted_term});
    }
    return nc_count_following(peers.data(), static_cast<int>(peers.size()), n.id, n.term, w.since,
                              w.votes_since);
}

// Either raises or lifts the fence, but not both in one pass: the branch for an unfenced node
// returns. Nodes in other states, and standbys, are left as they are.
void World::fence_checks(Node &n) {
    if (n.state != LEADER_RW || !n.primary)
        return;
    int64_t t = local(n);
    int64_t credit = nc_vote_credit_start(t, s_.vote_wait, s_.candidate_window);
    if (!n.fenced) {
        if (quorum_fence && heard_following(n, nc_quorum_fence_window(t, s_.loss(), s_.period,
                                                                      credit)) < s_.nquorum)
            raise_fence(n, "too few followers heard");
        return;
    }
    NcFenceWindow w = nc_fence_lift_window(t, n.fenced_since, s_.loss(), s_.period, credit);
    if (!lift_needs_recent_answers) {
        // Any answer to a heartbeat sent after the fence went up.
        w.since = n.fenced_since + s_.period;
        // Votes count from the later of the two times. With the fence up at 5000, a period of 1000
        // and credit from 4500, both windows open at 6000.
        w.votes_since = std::max(w.since, credit);
    }
    int heard = heard_following(n, w);
    if (!nc_fence_lifts(heard, s_.minnodes, s_.nquorum, s_.nodes > 1, t, n.fenced_since, s_.loss()))
        return;
    n.fenced = false;
    n.fenced_since = -1;
    log("node " + std::to_string(n.id) + " lifts its fence: " + std::to_string(heard) +
        " nodes heard");
}

void World::adopt_higher_term(Node &n) {
    // The two lists run in parallel because this node's own slot is skipped. On node 2 of 3, ids
    // is {1, 3}, so index 1 from nc_highest_term() means node 3.
    std::vector<int32_t> terms;
    std::vector<int> ids;
    for (int j = 1; j <= s_.nodes; j++) {
        if (j != n.id) {
            terms.push_back(n.peers[j].term);
            ids.push_back(j);
        }
    }
    int at = nc_highest_term(terms.data(), static_cast<int>(terms.size()), n.term);
    // A negative index means that no peer has a higher term.
    if (at < 0)
        return;
    const Peer &best = n.peers[ids[static_cast<size_t>(at)]];
    if (!vote_moves_term) {
        // The rule switched off: any higher term, with the leader its
        // holder names, this node included.
        set_term_and_leader(n, best.term, best.leader_id);
        bool lead = n.leader_id == n.id;
        if (!lead && n.state != NODE_ERROR)
            n.source = n.leader_id;
        if (n.state == CSTATE_FORMING)
            return;
        if (!lead && n.state != FOLLOWER && n.state != NODE_ERROR)
            to_follower(n);
        else
            reset_election(n);
        return;
    }
    // The core rule only decides. The term and leader are set first, then the stream's source,
    // then the state or the election.
    NcTermAdoption a =
        nc_adopt_term({n.id, n.term, n.state, false, n.election_term, best.term, best.leader_id});
    if (!a.adopts)
        return;
    set_term_and_leader(n, best.term, a.leader);
    if (a.streams_from_leader)
        n.source = a.leader;
    if (a.steps_down)
        to_follower(n);
    else if (a.resets_election)
        reset_election(n);
}

// The controller's nc_reset_election: the election this node took part in
// is forgotten.
void World::reset_election(Node &n) {
    // vote_term is not cleared: it still goes into later votes and into the term of the next
    // candidacy, after the rest of the election is forgotten.
    n.election_term = -1;
    n.voted = false;
    n.deadline = -1;
}

// State changes made through the host go by switch_state(), so the fence rule holds on this path
// too.
void World::to_follower(Node &n) {
    NodeHost host(*this, n);
    nc_switch_to_follower(host);
}

void World::to_leader_ro(Node &n) {
    NodeHost host(*this, n);
    nc_switch_to_leader_ro(host);
}

// Adds the positions of the online peers to `heard` and returns how many are offline, whose logs
// are unknown. This node and `other` are in neither. The positions point into n.peers.
int World::heard_but(const Node &n, int other, std::vector<NcPosition> &heard) const {
    int unheard = 0;
    for (int j = 1; j <= s_.nodes; j++) {
        const Peer &p = n.peers[j];
        if (j == n.id || j == other)
            continue;
        if (p.online)
            heard.push_back(peer_position(p, p.lsn));
        else
            unheard++;
    }
    return unheard;
}

// Compares this node's log with that of `other`, taken at the length its request gave, in the
// light of what the remaining peers hold and how many are silent.
bool World::lacked_wal_matters(const Node &n, int other, uint64_t other_lsn) const {
    std::vector<NcPosition> heard;
    int unheard = heard_but(n, other, heard);
    return nc_lacked_wal_may_be_acknowledged(position_of(n.wal),
                                             peer_position(n.peers[other], other_lsn), heard.data(),
                                             static_cast<int>(heard.size()), unheard, s_.nquorum);
}

void World::process_vote_request(Node &n) {
    // The caller must have seen that a request is there. It is copied and cleared first, so that a
    // node which has to step down can put it back for its next pass.
    Message req = *n.vote_request;
    n.vote_request.reset();
    NcVoteRequestInput in{};
    switch (n.state) {
    case CSTATE_FORMING: in.role = NcVoterRole::kForming; break;
    case FOLLOWER: in.role = NcVoterRole::kFollower; break;
    case LEADER_RO:
    case LEADER_RW: in.role = NcVoterRole::kLeader; break;
    case CANDIDATE: in.role = NcVoterRole::kCandidate; break;
    case NODE_ERROR: in.role = NcVoterRole::kNodeError; break;
    default: return;
    }
    const Peer &c = n.peers[req.from];
    in.vote = {req.term,
               n.term,
               1,
               peer_position(c, req.lsn),
               position_of(n.wal),
               n.state == NODE_ERROR,
               n.election_term,
               n.vote_term};
    // With votes_by_history off both sides get this node's history and the same timeline, so that
    // only the lengths of the logs differ.
    if (!votes_by_history && in.role != NcVoterRole::kCandidate) {
        in.vote.candidate = {1, req.lsn, n.wal.history.data(),
                             static_cast<int>(n.wal.history.size())};
        in.vote.own = {1, n.wal.log.size(), n.wal.history.data(),
                       static_cast<int>(n.wal.history.size())};
    }
    in.leads = n.leader_id == n.id;
    in.candidate_in_own_term = c.term == n.term;
    // With dead_branch_abstains off the WAL the candidate lacks is taken to matter without
    // looking.
    in.lacked_wal_may_matter = !dead_branch_abstains || lacked_wal_matters(n, req.from, req.lsn);
    NcVoteAnswer a = nc_vote_answer(in);
    int64_t t = local(n);
    if (a.step == NcVoteStep::kStepDownFirst) {
        to_follower(n);
        n.vote_request = req;  // answered as a follower
        // A heartbeat is due at once, so that peers soon hear of the step down.
        n.next_hb = t;
        return;
    }
    if (a.step == NcVoteStep::kGrant) {
        n.election_term = req.term;
        n.vote_term = req.term;
        if (vote_moves_term) {
            set_term_and_leader(n, req.term, req.from);
            // The candidate is noted as the leader of the new term but has not won yet, so it does
            // not count as alive.
            n.leader_alive = false;
        }
    }
    if (nc_vote_replies(a.step))
        reply_vote(n, req.from, req.term, a.step == NcVoteStep::kGrant);
    if (a.steps_down) {
        if (vote_moves_term)
            to_follower(n);
        else if (n.state == LEADER_RW)
            to_leader_ro(n);
    }
    // With vote_moves_term off, a node that steps down on its vote keeps its source.
    if (a.stops_streaming && (vote_moves_term || !a.steps_down))
        n.source = -1;
    // While `voted` is set, follower_process() and leader_ro_process() do nothing but wait for
    // this deadline, and stream() copies nothing.
    if (a.waits) {
        n.voted = true;
        n.deadline = t + s_.vote_wait;
    }
    if (a.resets_election)
        reset_election(n);
}

void World::follower_process(Node &n) {
    int64_t t = local(n);
    if (n.voted) {
        // The time given to the vote is over: the election is forgotten and the node turns to the
        // leader it has on record. It can stand at the earliest in a later pass.
        if (t >= n.deadline) {
            reset_election(n);
            n.source = n.leader_id;
        }
        return;
    }
    // A live leader also cancels a planned candidacy, so a later loss starts a new timer.
    if (n.leader_alive) {
        n.source = n.leader_id;
        n.deadline = -1;
        return;
    }
    std::vector<NcStandingPeer> peers;
    // Room for one position per node, this one included, which the core function borrows as its
    // workspace.
    std::vector<NcPosition> scratch(nodes_.size());
    NcPosition own = position_of(n.wal);
    for (int j = 1; j <= s_.nodes; j++) {
        const Peer &p = n.peers[j];
        if (j == n.id)
            continue;
        NcPosition pos = peer_position(p, p.lsn);
        if (!votes_by_history)
            pos = {1, p.lsn, n.wal.history.data(), static_cast<int>(n.wal.history.size())};
        peers.push_back({j, p.online, p.state == NODE_ERROR, true, p.leader_alive, false, pos});
    }
    if (!votes_by_history)
        own = {1, n.wal.log.size(), n.wal.history.data(), static_cast<int>(n.wal.history.size())};
    NcStandingBlockers b =
        nc_standing_blockers({n.id, own, peers.data(), static_cast<int>(peers.size()), s_.nquorum,
                              false, scratch.data()});
    // With the rule off, the finding that the candidacy should be left to another node is dropped.
    if (!dead_branch_abstains)
        b.left_to = -1;
    // A deadline of 0 or more says that a timer runs. A free way first plans one, then waits, then
    // stands; any other outcome clears it, so a node that was blocked in between starts over.
    switch (nc_standing_step(b, s_.nquorum, true, n.deadline >= 0, t >= n.deadline)) {
    case NcStandingStep::kPlanTimer: {
        std::uniform_real_distribution<double> u(0, 1);
        // The random part keeps nodes that lost their leader together from all standing at the
        // same moment.
        n.deadline = t + nc_election_timeout(u(rng_), s_.random_spread, s_.period);
        return;
    }
    case NcStandingStep::kWaitTimer: return;
    case NcStandingStep::kStand: break;
    default: n.deadline = -1; return;
    }
    // With timeline_follows_term on, the newest timeline in the node's WAL also has a say in the
    // term it stands for.
    int32_t term = timeline_follows_term ? nc_candidacy_term(n.term, n.vote_term, 1, n.wal.newest())
                                         : nc_next_election_term(n.term, n.vote_term, 1);
    NodeHost host(*this, n);
    nc_stand(host, term, s_.candidate_window);
}

void World::candidate_process(Node &n) {
    switch (nc_candidate_step(local(n) >= n.deadline, n.tally.votes_for, n.tally.votes_against,
                              s_.nquorum)) {
    case NcCandidateStep::kWait: return;
    case NcCandidateStep::kLost: to_follower(n); return;
    case NcCandidateStep::kWon: break;
    }
    log("node " + std::to_string(n.id) + " won term " + std::to_string(n.election_term));
    // The winner leads the term it stood for, and begins read-only: promotion and writes are
    // settled by leader_ro_process().
    set_term_and_leader(n, n.election_term, n.id);
    to_leader_ro(n);
}

void World::leader_ro_process(Node &n) {
    if (n.voted) {
        // When the wait ends only the election is cleared; the steps below come in the next pass.
        if (local(n) >= n.deadline)
            reset_election(n);
        return;
    }
    NcLeaderRoInput in{
        !n.primary, n.promotion_triggered, n.promoting, live_followers(n) >= s_.minnodes,
        !writes_wait_for_votes ||
            local(n) >= nc_votes_settled_at(n.tally.last_vote_at, s_.loss(), s_.period)};
    switch (nc_leader_ro_step(in)) {
    case NcLeaderRoStep::kWait: return;
    case NcLeaderRoStep::kPromote:
        // The timeline is fixed here, when promotion is asked for, but the new history entry is
        // made by step() when promoted_at has come.
        n.promote_tli = timeline_follows_term ? nc_promotion_timeline(n.wal.newest(), n.term)
                                              : n.wal.newest() + 1;
        // 0 means that the term has no timeline to give. The node steps down instead of promoting.
        if (n.promote_tli == 0) {
            log("node " + std::to_string(n.id) + " has no timeline left in term " +
                std::to_string(n.term));
            to_follower(n);
            return;
        }
        n.promotion_triggered = n.promoting = true;
        n.promoted_at = now_ + s_.promote_ms;
        return;
    case NcLeaderRoStep::kReadWrite:
        n.promotion_triggered = false;
        switch_state(n, LEADER_RW);
        return;
    }
}

void World::leader_rw_process(Node &n) {
    if (nc_leader_rw_step(false, live_followers(n), s_.minnodes) == NcLeaderRwStep::kStay)
        return;
    // With the rule on, only the state changes, and switch_state() sees to the fence; otherwise
    // the node takes the core's whole switch to read-only.
    if (fence_below_minnodes)
        switch_state(n, LEADER_RO);
    else
        to_leader_ro(n);
}

void World::stream(Node &n) {
    if (n.state != FOLLOWER || n.voted || n.source <= 0 || n.source != n.leader_id ||
        !n.leader_alive)
        return;
    // `rec` is what this node believes of its source from heartbeats, `src` is the real node. Both
    // must agree to the copying: first the belief is tested, then whether the source can really be
    // reached.
    const Peer &rec = n.peers[n.source];
    Node &src = nodes_[n.source - 1];
    // The replication gate: a source of the own term, serving, reachable.
    if (rec.term != n.term || !rec.online || !serving(rec.state) || rec.state == CSTATE_FORMING)
        return;
    if (!src.up || src.paused_until > now_ || !link_up(n.id, src.id) || !link_up(src.id, n.id))
        return;
    if (!n.wal.prefix_of(src.wal)) {
        // Diverged: rewound from a source that takes writes.
        if (rec.state == LEADER_RW && (!n.rewind_failed_unchanged || retry_pause_over(n))) {
            log("node " + std::to_string(n.id) + " rewinds from node " + std::to_string(src.id));
            request_restart(n, Node::Restart::kRewind, src.id);
        }
        return;
    }
    // Since the own log is a prefix of the source's, only the tail is copied: with 5 records here
    // and 8 there, indexes 5 to 7.
    n.wal.log.insert(n.wal.log.end(), src.wal.log.begin() + n.wal.log.size(), src.wal.log.end());
    n.wal.history = src.wal.history;
    // Synchronous commits this standby now holds are confirmed by it.
    std::erase_if(pending_, [&](Pending &p) {
        // Length alone does not prove a commit is here, so the record at its index must have the
        // same id.
        if (p.node != src.id || n.wal.log.size() <= p.index || n.wal.log[p.index].id != p.id)
            return false;
        // One bit per node, so a standby that is seen again in a later pass is not counted twice.
        // Ids must stay below 32.
        p.confirmed |= 1u << n.id;
        // The writer counts towards the quorum itself: with nquorum 3, two standbys must hold the
        // record before it is acknowledged.
        if (std::popcount(p.confirmed) < s_.nquorum - 1)
            return false;
        acked_.push_back(p.id);
        return true;
    });
}

// The pause before a rewind that follows a failed one (the server's
// retry_pause_over): from the first time the node wanted one.
bool World::retry_pause_over(Node &n) {
    // Asking has an effect: the first call starts the pause and later ones only compare. A retry
    // time of -1 means that no pause is running.
    int64_t t = local(n);
    if (n.rewind_retry_at < 0)
        n.rewind_retry_at = t + nc_rewind_retry_pause(s_.loss());
    return t >= n.rewind_retry_at;
}

void World::step(Node &n) {
    if (!n.up) {
        if (n.restart == Node::Restart::kRewind && n.dry_run_at >= 0 && now_ >= n.dry_run_at) {
            // The source is tried once, at this moment; finish_restart() uses the result even if
            // the source comes or goes later.
            n.dry_run_failed = !rewind_source_answers(n);
            n.dry_run_at = -1;
        }
        if (now_ < n.up_at)
            return;
        // A node that comes up goes on to its first pass in the same tick.
        finish_restart(n);
    }
    if (n.paused_until > now_)
        return;
    int64_t t = local(n);
    // A loop that stood still longer than the loss time fences first.
    if (n.primary && nc_loop_stalled(n.last_pass, t, s_.loss()) && !n.fenced)
        raise_fence(n, "its loop stood still");
    // Set after the stall test above, which would otherwise find no gap.
    n.last_pass = t;
    if (n.promoting && now_ >= n.promoted_at) {
        n.promoting = false;
        n.primary = true;
        // The server takes the number after the newest history file.
        uint32_t tli = std::max(n.promote_tli, n.wal.newest() + 1);
        uint64_t at = n.wal.log.size();
        // The newest timeline is at the front. With 12 records in the log, the old one ends at 12
        // and the new one begins there.
        n.wal.history.front().end = at;
        n.wal.history.insert(n.wal.history.begin(), KcpTimelineEntry{tli, at, 0});
        // The first record of a timeline has a negative id, the node's own, which keeps it apart
        // from client writes and makes the logs of two nodes promoted at the same place differ.
        n.wal.log.push_back({tli, -n.id});
        // No timeline may be begun twice, even by the same node; timelines_ remembers every start
        // in the run.
        for (const auto &b : timelines_)
            if (b.tli == tli)
                fail("timeline " + std::to_string(tli) + " forked: node " + std::to_string(b.node) +
                     " began it at " + std::to_string(b.begin) + ", node " + std::to_string(n.id) +
                     " at " + std::to_string(at));
        timelines_.push_back({tli, n.id, at});
        log("node " + std::to_string(n.id) + " promoted to timeline " + std::to_string(tli));
    }
    NodeHost host(*this, n);
    nc_run_pass(host);
    // The pass may have asked for a restart, and a node that is down must not copy WAL.
    if (!n.up)
        return;
    stream(n);
}

// The state's step, on the state the node is in now: a vote or a term that
// moved it on in this pass has it take the new state's step at once.  (The
// controller's steps return when their state was left; see README.)
void World::state_step(Node &n) {
    int64_t t = local(n);
    switch (n.state) {
    case CSTATE_FORMING:
        if (t >= n.forming_until) {
            // A node that still has itself on record as leader goes to read-only, not straight
            // back to writing.
            if (n.leader_id == n.id)
                to_leader_ro(n);
            else
                to_follower(n);
        }
        break;
    case FOLLOWER: follower_process(n); break;
    case CANDIDATE: candidate_process(n); break;
    case LEADER_RO: leader_ro_process(n); break;
    case LEADER_RW: leader_rw_process(n); break;
    case NODE_ERROR: node_error_process(n); break;
    default: break;
    }
}

// A node in error sends heartbeats, follows the terms and retries a failed
// rewind from a node that leads read-write.
void World::node_error_process(Node &n) {
    int64_t t = local(n);
    if (t >= n.next_hb)
        send_heartbeat(n);
    recalc_online(n);
    adopt_higher_term(n);
    // The first call in error starts the pause, so no rewind is tried at once.
    if (!n.up || !retry_pause_over(n))
        return;
    for (int j = 1; j <= s_.nodes; j++) {
        const Peer &p = n.peers[j];
        // The peer must both lead read-write and name itself as leader.
        if (j != n.id && p.online && p.state == LEADER_RW && p.leader_id == j) {
            n.rewind_retry_at = -1;
            request_restart(n, Node::Restart::kRewind, j);
            break;
        }
    }
    // No leader was found, so a new pause begins and the peers are looked over once per pause, not
    // in every pass.
    if (n.up)
        n.rewind_retry_at = t + nc_rewind_retry_pause(s_.loss());
}

void World::client_writes() {
    std::uniform_real_distribution<double> u(0, 1);
    if (u(rng_) >= write_rate_)
        return;
    // The client picks any node; when that one takes no writes, the attempt is given up and this
    // tick has no write.
    Node &n = nodes_[rng_() % nodes_.size()];
    if (!writable(n))
        return;
    int64_t id = ++next_id_;
    n.wal.log.push_back({n.wal.tli(), id});
    // Not acknowledged yet: stream() moves the id to acked_ when enough standbys hold it.
    pending_.push_back({n.id, id, n.wal.log.size() - 1, 0});
}

void World::check() {
    int writers = 0;
    std::string who;
    for (const auto &n : nodes_) {
        if (writable(n)) {
            writers++;
            who += " " + std::to_string(n.id);
        }
    }
    // Two writers fail the run even if neither has written anything in that time.
    if (writers > 1)
        fail("nodes" + who + " take writes at once");
    // Every acknowledged commit is in the history of every node that can
    // take writes.
    for (const auto &n : nodes_) {
        if (!writable(n))
            continue;
        std::unordered_set<int64_t> have;
        for (const auto &r : n.wal.log)
            have.insert(r.id);
        for (int64_t id : acked_)
            if (!have.contains(id)) {
                fail("node " + std::to_string(n.id) + " takes writes without acknowledged commit " +
                     std::to_string(id));
                // One missing commit is enough, as fail() keeps only the first message.
                break;
            }
    }
}

// A tick goes in order: the time, the messages, the nodes, a client's write, and the check that
// sees the result of all these. Whole ticks are run, so with ticks of 50 a call for 120 ms takes
// 150.
void World::run_for(int64_t ms) {
    int64_t end = now_ + ms;
    while (now_ < end && why_.empty()) {
        now_ += s_.tick;
        steps_++;
        deliver();
        // Each node's worker runs once a tick, in an order that varies.
        std::vector<int> order(nodes_.size());
        for (size_t i = 0; i < order.size(); i++)
            order[i] = static_cast<int>(i);
        std::shuffle(order.begin(), order.end(), rng_);
        for (int i : order)
            step(nodes_[i]);
        client_writes();
        check();
    }
}

void World::cut(int node) {
    log("cut node " + std::to_string(node));
    for (int j = 1; j <= s_.nodes; j++) {
        cut_[node][j] = true;
        cut_[j][node] = true;
    }
}

void World::cut_link(int a, int b) {
    log("cut link " + std::to_string(a) + "-" + std::to_string(b));
    cut_[a][b] = cut_[b][a] = true;
}

// What a link held comes after the heal over a while, not in one burst: a
// node may act on the oldest of it before the newest arrives.
void World::release_held(int a, int b) {
    // Each held message comes 1 to 600 ms from now, or at its own time if that is later.
    for (auto &m : in_flight_)
        if ((m.from == a && m.to == b) || (m.from == b && m.to == a))
            m.deliver_at = std::max(m.deliver_at, now_ + 1 + static_cast<int64_t>(rng_() % 600));
    cut_[a][b] = cut_[b][a] = false;
}

void World::heal_all() {
    log("heal all");
    // Each pair is taken once, and only pairs that are cut, so traffic on whole links is not
    // delayed.
    for (int a = 1; a <= s_.nodes; a++)
        for (int b = a + 1; b <= s_.nodes; b++)
            if (cut_[a][b] || cut_[b][a])
                release_held(a, b);
}

void World::crash(int node, int64_t down_ms) {
    log("crash node " + std::to_string(node));
    request_restart(nodes_[node - 1], Node::Restart::kCrash);
    // A down time of 0 or less keeps the usual restart time set by request_restart().
    if (down_ms > 0)
        nodes_[node - 1].up_at = now_ + down_ms;
}

// A paused node runs no pass, receives nothing and takes no writes. If the pause outlasts the loss
// time, step() fences a primary when it wakes.
void World::pause(int node, int64_t ms) {
    log("pause node " + std::to_string(node) + " for " + std::to_string(ms) + " ms");
    nodes_[node - 1].paused_until = now_ + ms;
}

void World::random_fault() {
    // Of eight equal chances, two cut a node off, two heal the network, and one each goes to a
    // link, a crash, a pause and new network conditions. Faults pile up until a heal.
    int node = 1 + static_cast<int>(rng_() % static_cast<uint64_t>(s_.nodes));
    switch (rng_() % 8) {
    case 0:
    case 1: cut(node); break;
    case 2: {
        int other = 1 + static_cast<int>(rng_() % static_cast<uint64_t>(s_.nodes));
        if (other != node)
            cut_link(node, other);
        break;
    }
    case 3: crash(node); break;
    case 4: pause(node, 200 + static_cast<int64_t>(rng_() % 8000)); break;
    case 5:
    case 6: heal_all(); break;
    case 7: {
        // Drop and duplicate rates are 0, 5, 10 or 15 percent; the clock rate set below lies
        // between 0.98 and 1.02.
        drop_ = (rng_() % 4) * 0.05;
        dup_ = (rng_() % 4) * 0.05;
        max_delay_ = 1 + static_cast<int64_t>(rng_() % 400);
        nodes_[node - 1].rate = 0.98 + static_cast<double>(rng_() % 41) / 1000.0;
        log("network drop " + std::to_string(drop_) + " dup " + std::to_string(dup_) +
            " delay up to " + std::to_string(max_delay_) + " ms; node " + std::to_string(node) +
            " clock rate " + std::to_string(nodes_[node - 1].rate));
        break;
    }
    }
}

bool World::run_random(int64_t fault_ms, int64_t settle_ms) {
    int64_t end = now_ + fault_ms;
    while (now_ < end && why_.empty()) {
        // Faults come 500 to 4499 ms apart.
        run_for(500 + static_cast<int64_t>(rng_() % 4000));
        if (why_.empty())
            random_fault();
    }
    return why_.empty() && settle(settle_ms);
}

bool World::settle(int64_t ms) {
    // Links and message loss are mended here. Nodes that are down or paused come back in their own
    // time, and clock rates stay as they are.
    heal_all();
    drop_ = dup_ = 0;
    max_delay_ = 30;
    log("faults end");
    int64_t deadline = now_ + ms;
    while (now_ < deadline && why_.empty()) {
        run_for(500);
        // A leader must be there again after 3000 ms more, though it may be a different node. If a
        // rule was broken in that time, the result is still false.
        if (writable_leader() > 0) {
            // Held for a while: a leader, not a moment between two.
            run_for(3000);
            if (writable_leader() > 0)
                return why_.empty();
        }
    }
    if (why_.empty()) {
        std::string states;
        for (const auto &n : nodes_)
            states += "\n  node " + std::to_string(n.id) + ": " + node_state_name(n.state) +
                      (n.up ? "" : " (down)") + " term " + std::to_string(n.term) + " leader " +
                      std::to_string(n.leader_id) + " vote term " + std::to_string(n.vote_term) +
                      " timeline " + std::to_string(n.wal.tli()) + " at " +
                      std::to_string(n.wal.log.size()) + (n.primary ? " primary" : "") +
                      (n.fenced ? " fenced" : "");
        fail("no writable leader " + std::to_string(ms) + " ms after the faults ended:" + states);
    }
    return false;
}

}  // namespace keel::sim
