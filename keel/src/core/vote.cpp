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

uint64_t min_u64(uint64_t a, uint64_t b) { return a < b ? a : b; }

// The end of p's WAL on a timeline of its history.
uint64_t end_on(const NcPosition &p, const KcpTimelineEntry &e) {
    return e.end != 0 ? min_u64(e.end, p.lsn) : p.lsn;
}

}  // namespace

uint64_t nc_common_end(const NcPosition &a, const NcPosition &b) {
    uint64_t common = 0;
    for (int i = 0; i < a.nhistory; i++) {
        const KcpTimelineEntry &mine = a.history[i];
        const KcpTimelineEntry *theirs = find_tli(b, mine.tli);
        if (theirs == nullptr || theirs->begin != mine.begin)
            continue;
        uint64_t end = min_u64(end_on(a, mine), end_on(b, *theirs));
        if (end >= mine.begin && end > common)
            common = end;
    }
    return common;
}

bool nc_lacked_wal_may_be_acknowledged(const NcPosition &own, const NcPosition &candidate,
                                       const NcPosition *peers, int npeers, int unheard,
                                       int nquorum, const NcPosition *also) {
    uint64_t shared = nc_common_end(own, candidate);
    int holders = 1 + unheard;
    for (int i = 0; i < npeers; i++)
        holders += nc_common_end(own, peers[i]) > shared ? 1 : 0;
    if (also != nullptr)
        holders += nc_common_end(own, *also) > shared ? 1 : 0;
    return holders >= nquorum;
}

bool nc_leaves_election_to(const NcPosition &own, int32_t own_id, const NcPosition &other,
                           int32_t other_id, const NcPosition *peers, int npeers, int unheard,
                           int nquorum) {
    uint64_t common = nc_common_end(own, other);
    if (common >= own.lsn || common >= other.lsn)
        return false;  // one holds all of the other's WAL: not two branches
    if (nc_lacked_wal_may_be_acknowledged(own, other, peers, npeers, unheard, nquorum))
        return false;
    // The other leaves the election to this node when it finds this node
    // ahead (a later timeline that began where its own did).
    NcPosition as_own = other;
    if (as_own.tli == 0 && as_own.nhistory > 0)
        as_own.tli = as_own.history[0].tli;
    if (nc_history_order(own, as_own) == NcHistoryOrder::kAhead)
        return false;
    // The other judged with what this node knows, this node heard by it.
    bool theirs =
        nc_lacked_wal_may_be_acknowledged(other, own, peers, npeers, unheard, nquorum, &own);
    return theirs || other_id < own_id;
}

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
