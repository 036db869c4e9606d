// When a follower that lost its leader stands for election, and how a
// candidate's window ends, apart from the server.  The controller gathers
// the peers' records and carries the step out; the simulator under keel/sim
// runs the same functions.
#pragma once

#include <cstdint>

#include "core/term_rules.hpp"
#include "core/vote.hpp"

namespace keel {

// A peer as the follower's records show it.
struct NcStandingPeer {
    int32_t id;
    bool online;
    bool in_error;  // NODE_ERROR
    bool can_vote;
    bool leader_alive;  // it still sees its leader
    bool cannot_lead;   // a referee with WAL, or a follower that cannot lead or vote
    NcPosition pos;     // at its last heartbeat's position
};

struct NcStandingInput {
    int32_t self_id;
    NcPosition own;
    const NcStandingPeer *peers;  // every other node
    int npeers;
    int32_t nquorum;
    bool catching_up;     // already streaming from a node ahead that cannot lead
    NcPosition *scratch;  // room for npeers positions (no allocation here: server code)
};

// What keeps the follower from standing, the peers' ids or -1.
struct NcStandingBlockers {
    int lost;                   // online voters, this one included, that lost the leader
    int32_t left_to;            // a node of another branch it leaves the election to
    int32_t ahead;              // the furthest node whose history contains its own and more
    int32_t ahead_cannot_lead;  // the furthest of those that cannot lead
};

// Only a peer whose history contains this node's is ahead: a bigger LSN on a
// timeline this node has left is WAL nobody acknowledged.
NcStandingBlockers nc_standing_blockers(const NcStandingInput &in);

enum class NcStandingStep {
    kNotElectable,
    kTooFewLost,  // fewer than nquorum nodes lost the leader
    kLeftTo,      // on a branch no acknowledged commit needs: the other branch stands
    kCatchUp,     // behind a node that cannot lead: streams from it
    kBehind,      // a node ahead stands, not this one
    kPlanTimer,   // draw the election timer
    kWaitTimer,
    kStand,  // the timer ran out: a candidate now
};

// The follower's step once it lost its leader and no offered node decides.
inline NcStandingStep nc_standing_step(const NcStandingBlockers &b, int32_t nquorum, bool electable,
                                       bool timer_set, bool timer_passed) {
    if (!electable)
        return NcStandingStep::kNotElectable;
    if (b.lost < nquorum)
        return NcStandingStep::kTooFewLost;
    if (b.left_to >= 0 && b.ahead < 0)
        return NcStandingStep::kLeftTo;
    if (b.ahead >= 0)
        return b.ahead_cannot_lead >= 0 ? NcStandingStep::kCatchUp : NcStandingStep::kBehind;
    if (!timer_set)
        return NcStandingStep::kPlanTimer;
    return timer_passed ? NcStandingStep::kStand : NcStandingStep::kWaitTimer;
}

// The election timer, `unit` drawn from [0, 1): each node's apart from the
// others', or followers that lost the leader together stand together and
// split the vote; never shorter than three heartbeat periods.
inline int64_t nc_election_timeout(double unit, int64_t spread, int64_t period) {
    return static_cast<int64_t>(unit * static_cast<double>(spread)) + 3 * period;
}

// The term a new candidate asks for (nc_next_election_term), and at least
// one whose timeline numbers lie above this node's newest timeline.
inline int32_t nc_candidacy_term(int32_t own_term, int32_t voted_term, int32_t step,
                                 uint32_t newest_tli) {
    int32_t next = nc_next_election_term(own_term, voted_term, step);
    int32_t above = nc_term_above_timeline(newest_tli);
    return next > above ? next : above;
}

enum class NcCandidateStep { kWait, kLost, kWon };

// The candidate's window: decided once it ended (nc_election_won).
inline NcCandidateStep nc_candidate_step(bool window_over, int votes_for, int votes_against,
                                         int32_t nquorum) {
    if (!window_over)
        return NcCandidateStep::kWait;
    return nc_election_won(votes_for, votes_against, nquorum) ? NcCandidateStep::kWon
                                                              : NcCandidateStep::kLost;
}

}  // namespace keel
