// The term rules of the node controller, apart from the server: whom a
// leader counts as following it now, and what a node takes over from a peer
// that reports a higher term.  The controller and the simulator under
// keel/sim run these same functions.
#pragma once

#include <cstdint>
#include <limits>

namespace keel {

// A peer as a leader knows it from its last heartbeat.
struct NcFollowerReport {
    int32_t term;
    int32_t leader_id;
    bool online;
    bool usable;            // not in NODE_ERROR, and a voter
    int64_t answered_at;    // when the newest of the leader's heartbeats it answered left; -1 none
    int32_t answered_term;  // the leader's term then
};

// The peer follows leader `self_id` of term `term` now: it names it leader
// (a voter of a newer term names its candidate; an older term is one that
// has not taken this leader's latest change over yet) and answered one of
// its heartbeats of this term that left at `since` or later.  A message the
// peer sent before such a heartbeat reached it proves nothing: a cut may
// have held it while the peer voted for another.
inline bool nc_follows_now(const NcFollowerReport &p, int32_t self_id, int32_t term,
                           int64_t since) {
    return p.online && p.usable && p.term <= term && p.leader_id == self_id &&
           p.answered_term == term && p.answered_at >= 0 && p.answered_at >= since;
}

// Whether a node takes over a peer's higher term.  A candidate hears its own
// election's term from the nodes that voted for it: its window decides it.
inline bool nc_takes_term(bool candidate, int32_t election_term, int32_t peer_term,
                          int32_t own_term) {
    return peer_term > own_term && !(candidate && peer_term <= election_term);
}

// The leader taken over with a term.  No node becomes leader that way: a
// term that names this node comes from a vote for it in an election it did
// not win, and leaves it without a leader.
inline int32_t nc_adopted_leader(int32_t named, int32_t self_id) {
    return named == self_id ? -1 : named;
}

// When a new leader may begin to take writes, its newest granted vote having
// come at `last_vote_at` (-1: none).  The voter answered the old leader's
// heartbeats until it voted, and the old leader counts such an answer for
// the loss time and a period after its heartbeat left; one period more
// covers the two clocks' drift.
inline int64_t nc_votes_settled_at(int64_t last_vote_at, int64_t loss, int64_t period) {
    return last_vote_at < 0 ? last_vote_at : last_vote_at + loss + 2 * period;
}

// What a read-only leader does next, once no vote of its own is pending
// and no other node is offered.
enum class NcLeaderRoStep {
    kWait,
    kPromote,    // start the server's promotion
    kReadWrite,  // the server takes writes: lead read-write
};

struct NcLeaderRoInput {
    bool in_recovery;        // the server is a standby
    bool promoting;          // this leader started a promotion not yet finished
    bool promote_signalled;  // the server has a promotion request pending
    bool live_enough;        // live followers reach minnodes
    bool votes_settled;      // nc_votes_settled_at has passed
};

// A standby promotes with enough live followers; a primary leads read-write
// once its promotion finished, or (fenced below minnodes) when they are live
// again.  Nothing while a late vote's answer may still count at the old
// leader.
inline NcLeaderRoStep nc_leader_ro_step(const NcLeaderRoInput &in) {
    if (!in.votes_settled)
        return NcLeaderRoStep::kWait;
    if (in.in_recovery)
        return !in.promoting && !in.promote_signalled && in.live_enough ? NcLeaderRoStep::kPromote
                                                                        : NcLeaderRoStep::kWait;
    return in.promoting || in.live_enough ? NcLeaderRoStep::kReadWrite : NcLeaderRoStep::kWait;
}

// What a read-write leader does next.
enum class NcLeaderRwStep {
    kStay,
    kHandOver,   // an offered node is online: read-only, so that it takes over
    kFenceRead,  // fewer live nodes than minnodes: read-only by the write fence
};

// A leader below minnodes stays a primary behind its fence rather than
// restart as a standby: the followers rewinding from it (their servers
// stopped, hence not live) need it to stay one, or no node would lead
// read-write again.
inline NcLeaderRwStep nc_leader_rw_step(bool offered_online, int live, int32_t minnodes) {
    if (offered_online)
        return NcLeaderRwStep::kHandOver;
    return live < minnodes ? NcLeaderRwStep::kFenceRead : NcLeaderRwStep::kStay;
}

// Whether a node that turns follower, or leads read-only anew, has its
// server restarted as a standby: a primary, or one whose promotion began.
inline bool nc_demotes(bool in_recovery, bool promotion_triggered) {
    return !in_recovery || promotion_triggered;
}

// The timeline numbers a leader of a term may begin: a block of its own.  The
// server takes the number after the newest history file it holds, so a
// leader that promoted and was cut off before any peer streamed its timeline
// would leave that number unknown to the next leader; numbers drawn from the
// term's block never meet, since two leaders never share a term.  The block
// leaves room for promotions again after restarts within one term.
constexpr uint32_t kNcTimelinesPerTerm = 8;

// The timeline a promotion in `term` begins when the node's newest timeline
// is `newest`; 0 when the term's block lies at or below it (the node must
// lead a newer term first).
inline uint32_t nc_promotion_timeline(uint32_t newest, int32_t term) {
    if (term < 0)
        return 0;
    uint64_t first = static_cast<uint64_t>(term) * kNcTimelinesPerTerm + 1;
    uint64_t last = first + kNcTimelinesPerTerm - 1;
    uint64_t pick = first > newest ? first : static_cast<uint64_t>(newest) + 1;
    return pick <= last && last <= std::numeric_limits<uint32_t>::max()
               ? static_cast<uint32_t>(pick)
               : 0;
}

// The lowest term whose block still holds a number above `newest`: a
// candidate asks for at least that term (a data directory may have begun
// more timelines than the cluster has had terms).
inline int32_t nc_term_above_timeline(uint32_t newest) {
    uint32_t term = newest / kNcTimelinesPerTerm;
    return term > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())
               ? std::numeric_limits<int32_t>::max()
               : static_cast<int32_t>(term);
}

}  // namespace keel
