// The vote decisions of the node controller.
#include "core/vote.hpp"

namespace keel {

NcVote nc_vote_decide(const NcVoteInput &in) {
    // Signed: a stale request with a smaller term is refused as well.
    if (in.requested_term - in.own_term < in.expected_diff)
        return NcVote::kAgainstTerm;
    if (in.candidate_lsn < in.own_lsn && !in.in_node_error)
        return NcVote::kAgainstLsn;
    if (in.requested_term <= in.election_term)
        return NcVote::kAgainstElection;
    // The election term is forgotten once the vote wait is over; the term of
    // the last granted vote is not, so no term ever gets two votes from here.
    if (in.requested_term <= in.voted_term)
        return NcVote::kAgainstVoted;
    return NcVote::kGrant;
}

NcRival nc_candidate_judge(int32_t own_term, uint64_t own_lsn, int32_t t, uint64_t lsn) {
    if (t > own_term || (lsn > own_lsn && t >= own_term))
        return NcRival::kBetter;
    if (t == own_term && lsn == own_lsn)
        return NcRival::kSame;
    return NcRival::kWorse;
}

}  // namespace keel
