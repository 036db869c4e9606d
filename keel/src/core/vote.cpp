// The vote decisions of the node controller.
#include "core/vote.hpp"

namespace keel {

NcVote nc_vote_decide(const NcVoteInput &in) {
    // Signed: a stale request with a smaller term is refused as well.
    if (in.requested_term - in.own_term < in.expected_diff)
        return NcVote::kAgainstTerm;
    if (!in.in_node_error && !nc_history_contains(in.candidate, in.own))
        return NcVote::kAgainstLsn;
    if (in.requested_term <= in.election_term)
        return NcVote::kAgainstElection;
    // The election term is forgotten once the vote wait is over; the term of
    // the last granted vote is not, so no term ever gets two votes from here.
    if (in.requested_term <= in.voted_term)
        return NcVote::kAgainstVoted;
    return NcVote::kGrant;
}

NcRival nc_candidate_judge(int32_t own_term, const NcPosition &own, int32_t t,
                           const NcPosition &rival) {
    NcHistoryOrder order = nc_history_order(rival, own);
    if (t > own_term || (t == own_term && order == NcHistoryOrder::kAhead))
        return NcRival::kBetter;
    if (t == own_term && order == NcHistoryOrder::kSame)
        return NcRival::kSame;
    return NcRival::kWorse;
}

namespace {

const KcpTimelineEntry *find_tli(const NcPosition &p, uint32_t tli) {
    for (int i = 0; i < p.nhistory; i++) {
        if (p.history[i].tli == tli)
            return &p.history[i];
    }
    return nullptr;
}

}  // namespace

NcHistoryOrder nc_history_order(const NcPosition &other, const NcPosition &own) {
    if (other.nhistory <= 0 || own.tli == 0)
        return NcHistoryOrder::kNotAhead;
    uint32_t other_tli = other.tli != 0 ? other.tli : other.history[0].tli;
    if (other_tli < own.tli)
        return NcHistoryOrder::kNotAhead;
    // Two nodes that name a timeline alike must have it begin alike, or
    // they hold two histories under one number.
    const KcpTimelineEntry *theirs = find_tli(other, own.tli);
    const KcpTimelineEntry *mine = find_tli(own, own.tli);
    if (theirs == nullptr || (mine != nullptr && mine->begin != theirs->begin))
        return NcHistoryOrder::kNotAhead;
    if (other_tli > own.tli)
        return NcHistoryOrder::kAhead;
    if (other.lsn > own.lsn)
        return NcHistoryOrder::kAhead;
    return other.lsn == own.lsn ? NcHistoryOrder::kSame : NcHistoryOrder::kNotAhead;
}

}  // namespace keel
