// The vote decisions of the node controller, apart from the server: what a
// node answers to a vote request, how a candidate judges another candidate,
// and whether a candidate has won.  The controller feeds them its records;
// the unit tests feed them scripted message orders.
#pragma once

#include <cstdint>

#include "core/protocol_codec.hpp"

namespace keel {

// Where a node's WAL ends: the timeline its flushed position lies on, that
// position, and its timeline history (newest first) as its heartbeats carry
// it.
struct NcPosition {
    uint32_t tli;
    uint64_t lsn;
    const KcpTimelineEntry *history;
    int nhistory;
};

enum class NcHistoryOrder {
    kAhead,     // other holds all of own's WAL and more
    kSame,      // same timeline, same position
    kNotAhead,  // behind on the same timeline, an older timeline, or another branch
};

// Whether other's history contains own's.  Timelines first: a later
// timeline wins whatever the positions, if own's timeline lies in its past
// and began at the same point (it forked from own's branch, not beside it);
// an older timeline or another branch never does.  On the same timeline the
// flushed position decides.  An unknown history contains nothing.
NcHistoryOrder nc_history_order(const NcPosition &other, const NcPosition &own);

inline bool nc_history_contains(const NcPosition &other, const NcPosition &own) {
    return nc_history_order(other, own) != NcHistoryOrder::kNotAhead;
}

// Where the WAL two nodes share ends: on a timeline both hold from the same
// beginning, the lower of their two ends there (their positions bound the
// open ones); the highest such end.  0 when they share none.
uint64_t nc_common_end(const NcPosition &a, const NcPosition &b);

// Whether the WAL of this node (own) that a candidate lacks may hold a
// commit acknowledged to a client.  Such a commit is on nquorum nodes, so it
// may only when nquorum nodes may hold this node's WAL past the point the
// candidate shares with it: this node, every node not heard from, and every
// heard node (peers, and `also` when given) that shares more of it (as its
// last heartbeat told).  When it may not, a vote
// against the candidate by history protects nothing and would let a node
// left alone on a dead branch refuse every election for good.
bool nc_lacked_wal_may_be_acknowledged(const NcPosition &own, const NcPosition &candidate,
                                       const NcPosition *peers, int npeers, int unheard,
                                       int nquorum, const NcPosition *also = nullptr);

// Whether a node that lost its leader leaves the election to `other`, a node
// on another branch (each holds WAL the other lacks): when the own WAL past
// their common point can hold no acknowledged commit and the other's can, or
// neither can and the other has the lower id.  Without it a node left alone
// on a dead branch keeps standing, and its candidacies for the terms the
// others ask for refuse them.  `peers` are the heard nodes but these two.
bool nc_leaves_election_to(const NcPosition &own, int32_t own_id, const NcPosition &other,
                           int32_t other_id, const NcPosition *peers, int npeers, int unheard,
                           int nquorum);

enum class NcVote {
    kGrant,
    kAgainstTerm,      // requested term below own term + expected difference
    kAgainstLsn,       // the candidate's history does not contain this node's
    kAgainstElection,  // not above the term being decided here
    kAgainstVoted,     // this node already granted a vote for that term
};

struct NcVoteInput {
    int32_t requested_term;
    int32_t own_term;
    int32_t expected_diff;  // 1, or 2 after an offered node went offline
    NcPosition candidate;
    NcPosition own;
    bool in_node_error;     // a node in error does not judge by its own WAL
    int32_t election_term;  // -1 when no election is being decided
    int32_t voted_term;     // highest term this node ever granted, kept on disk; -1 none
};

// The decision, in the order the checks are made.
NcVote nc_vote_decide(const NcVoteInput &in);

enum class NcRival {
    kBetter,  // the other candidate wins over this one: step down
    kSame,    // same term and WAL: refused
    kWorse,   // refuse
};

// A candidate for term own_term at own judging a request for term t from a
// rival at rival.  A later term makes it step down (it answers as a
// follower, by the history rule); the same term only with a history that
// contains its own and more.
NcRival nc_candidate_judge(int32_t own_term, const NcPosition &own, int32_t t,
                           const NcPosition &rival);

// Whether a candidate refuses a rival's request; otherwise it steps down and
// answers as a follower.  A candidate has given its own vote for its term,
// so a rival as good as itself is refused too: were it left without an
// answer, with nquorum 1 both would win the same term.
inline bool nc_rival_refused(NcRival rival) { return rival != NcRival::kBetter; }

// The end of a candidate's window: won when no vote against came and the
// votes for (its own included) reach nquorum.
inline bool nc_election_won(int votes_for, int votes_against, int nquorum) {
    return votes_against == 0 && votes_for >= nquorum;
}

// The term a new candidate asks for: above its own term and above every term
// it has given a vote in (its own candidacies included).  A candidate whose
// election was lost asks for a higher term the next time, since voters keep
// their vote for the lost term.
inline int32_t nc_next_election_term(int32_t own_term, int32_t voted_term, int32_t step) {
    return (own_term > voted_term ? own_term : voted_term) + step;
}

}  // namespace keel
