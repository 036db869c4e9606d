// The answer to a vote request in each state (core/vote_answer.hpp).
#include "core/vote_answer.hpp"

namespace keel {

namespace {

// The answer every state but the candidate's builds on.
NcVoteAnswer generic_answer(const NcVoteRequestInput &in) {
    NcVoteAnswer a{
        NcVoteStep::kRefuse, nc_vote_decide(in.vote), NcRival::kWorse, false, false, false, false};
    if (a.vote == NcVote::kGrant)
        a.step = NcVoteStep::kGrant;
    else if (a.vote == NcVote::kAgainstLsn && !in.lacked_wal_may_matter)
        // Too few nodes may hold the WAL it lacks for a commit on it to have
        // been acknowledged: the other nodes decide.
        a.step = NcVoteStep::kAbstain;
    return a;
}

}  // namespace

NcVoteAnswer nc_vote_answer(const NcVoteRequestInput &in) {
    NcVoteAnswer none{
        NcVoteStep::kIgnore, NcVote::kGrant, NcRival::kWorse, false, false, false, true};
    switch (in.role) {
    case NcVoterRole::kNodeError: return none;
    case NcVoterRole::kOffered: none.step = NcVoteStep::kRefuseAsLeader; return none;
    case NcVoterRole::kForming: {
        // A forming leader may still take its term up: it refuses a
        // candidate of that term.
        if (in.leads && in.candidate_in_own_term) {
            none.step = NcVoteStep::kRefuseAsLeader;
            return none;
        }
        NcVoteAnswer a = generic_answer(in);
        a.resets_election = true;
        return a;
    }
    case NcVoterRole::kCandidate: {
        none.resets_election = false;
        none.rival = nc_candidate_judge(in.vote.election_term, in.vote.own, in.vote.requested_term,
                                        in.vote.candidate);
        none.step =
            nc_rival_refused(none.rival) ? NcVoteStep::kRefuseRival : NcVoteStep::kStepDownFirst;
        return none;
    }
    case NcVoterRole::kFollower:
    case NcVoterRole::kReferee:
    case NcVoterRole::kLeader: break;
    }
    NcVoteAnswer a = generic_answer(in);
    if (a.step == NcVoteStep::kGrant) {
        a.waits = true;
        a.steps_down = in.role == NcVoterRole::kLeader;
        a.stops_streaming = in.role != NcVoterRole::kReferee;
    }
    return a;
}

}  // namespace keel
