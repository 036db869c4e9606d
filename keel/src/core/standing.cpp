// The follower's standing rules (core/standing.hpp).
#include "core/standing.hpp"

namespace keel {

namespace {

// Whether `p`'s history is ahead of `than`'s, or `than` is none yet.  A
// peer's record names its timeline by its history only, and the order needs
// the timeline of the side it compares against.
bool further(const NcStandingPeer &p, const NcStandingPeer *than) {
    if (than == nullptr)
        return true;
    NcPosition base = than->pos;
    if (base.tli == 0 && base.nhistory > 0)
        base.tli = base.history[0].tli;
    return nc_history_order(p.pos, base) == NcHistoryOrder::kAhead;
}

// Whether this node leaves the election to `other`, judged with the
// positions of the peers heard but `other`.
bool leaves_election_to(const NcStandingInput &in, const NcStandingPeer &other) {
    NcPosition *heard = in.scratch;
    int nheard = 0;
    int unheard = 0;
    for (int i = 0; i < in.npeers; i++) {
        const NcStandingPeer &p = in.peers[i];
        if (p.id == in.self_id || p.id == other.id)
            continue;
        if (p.online)
            heard[nheard++] = p.pos;
        else
            unheard++;
    }
    return nc_leaves_election_to(in.own, in.self_id, other.pos, other.id, heard, nheard, unheard,
                                 in.nquorum);
}

}  // namespace

NcStandingBlockers nc_standing_blockers(const NcStandingInput &in) {
    NcStandingBlockers b{1, -1, -1, -1};
    const NcStandingPeer *ahead = nullptr;
    const NcStandingPeer *ahead_cannot_lead = nullptr;
    for (int i = 0; i < in.npeers; i++) {
        const NcStandingPeer &p = in.peers[i];
        if (p.online && !p.in_error && p.can_vote && !p.leader_alive)
            b.lost++;
    }
    for (int i = 0; i < in.npeers; i++) {
        const NcStandingPeer &p = in.peers[i];
        if (!p.online || p.in_error)
            continue;
        if (b.left_to < 0 && p.id != in.self_id && leaves_election_to(in, p)) {
            // On a branch no acknowledged commit needs: led and rewound by
            // a node of the other branch, never standing against it.
            b.left_to = p.id;
            continue;
        }
        if (nc_history_order(p.pos, in.own) != NcHistoryOrder::kAhead)
            continue;
        if (further(p, ahead))
            ahead = &p;
        if (!in.catching_up && p.cannot_lead && further(p, ahead_cannot_lead))
            ahead_cannot_lead = &p;
    }
    b.ahead = ahead != nullptr ? ahead->id : -1;
    b.ahead_cannot_lead = ahead_cannot_lead != nullptr ? ahead_cannot_lead->id : -1;
    return b;
}

}  // namespace keel
