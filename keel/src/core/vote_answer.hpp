// What a node does with a vote request in each state, apart from the server:
// whether it answers, how, and what it does once it granted.  The controller
// gathers the inputs from its records and carries the answer out; the
// simulator under keel/sim runs the same function.
#pragma once

#include <cstdint>

#include "core/vote.hpp"

namespace keel {

// The states as far as the answer to a vote request goes.
enum class NcVoterRole {
    kForming,  // CSTATE_FORMING
    kFollower,
    kOffered,  // FOLLOWER_OFFERED: about to take the lead
    kReferee,
    kLeader,  // LEADER_RO or LEADER_RW
    kCandidate,
    kNodeError,
};

enum class NcVoteStep {
    kIgnore,          // no answer; the election state is reset
    kRefuseAsLeader,  // a node that may become leader now (offered, or forming leader): against
    kRefuseRival,     // a candidate refuses a rival as good as itself or worse
    kStepDownFirst,   // a candidate steps down to answer a better rival as a follower
    kAbstain,         // against by history, but nothing acknowledged is in what it lacks
    kRefuse,          // against, for the reason in `vote`
    kGrant,
};

struct NcVoteRequestInput {
    NcVoterRole role;
    NcVoteInput vote;
    // Forming: this node is the leader keel.state names, and the candidate's
    // record carries this node's term.
    bool leads;
    bool candidate_in_own_term;
    // Whether the WAL of this node the candidate lacks may hold an
    // acknowledged commit (nc_lacked_wal_may_be_acknowledged); true when
    // the candidate is not known.
    bool lacked_wal_may_matter;
};

struct NcVoteAnswer {
    NcVoteStep step;
    NcVote vote;    // the judgement behind kGrant, kRefuse and kAbstain
    NcRival rival;  // a candidate's judgement of the rival
    // After a grant: a leader follows the candidate's term (its fence goes
    // up as it leaves LEADER_RW); a follower or leader stops streaming from
    // the old leader; and the vote wait begins, in which the node neither
    // stands nor streams.
    bool steps_down;
    bool stops_streaming;
    bool waits;
    bool resets_election;  // the state forgets the election once answered
};

// Whether the step sends a vote reply, and whether it grants.
inline bool nc_vote_replies(NcVoteStep step) {
    return step == NcVoteStep::kRefuseAsLeader || step == NcVoteStep::kRefuseRival ||
           step == NcVoteStep::kRefuse || step == NcVoteStep::kGrant;
}

NcVoteAnswer nc_vote_answer(const NcVoteRequestInput &in);

}  // namespace keel
