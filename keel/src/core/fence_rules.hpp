// The write fence's rules, apart from the server: whom a read-write leader
// counts as following it, over which windows it raises its fence for want of
// a quorum and lifts it again, and when its own loop stood still too long.
// The controller (write_fence.cpp) and the simulator under keel/sim run these
// same functions.
#pragma once

#include <cstdint>

#include "core/term_rules.hpp"

namespace keel {

// A peer as the leader's fence counts it.
struct NcFenceRecord {
    NcFollowerReport report;
    bool in_error;              // NODE_ERROR
    int64_t vote_granted_at;    // the election it granted this leader's vote in began; -1 none
    int32_t vote_granted_term;  // the term of that vote
};

// Nodes, this one included, that follow leader `self_id` of `term` now
// (nc_follows_now since `since`), or granted it this term's vote in an
// election begun at `votes_since` or later.  A follower's slot moving says
// nothing of whom it would vote for: only its answers count.
inline int nc_count_following(const NcFenceRecord *peers, int npeers, int32_t self_id, int32_t term,
                              int64_t since, int64_t votes_since) {
    int heard = 1;
    for (int i = 0; i < npeers; i++) {
        const NcFenceRecord &p = peers[i];
        if (p.vote_granted_term == term && p.vote_granted_at >= 0 &&
            p.vote_granted_at >= votes_since && !p.in_error)
            heard++;
        else if (nc_follows_now(p.report, self_id, term, since))
            heard++;
    }
    return heard;
}

// The windows a count looks at: answers to heartbeats sent since `since`,
// votes granted in elections begun since `votes_since`.
struct NcFenceWindow {
    int64_t since;
    int64_t votes_since;
};

// A vote this node won counts as hearing its voter for the voter's vote wait
// and a vote window: a voter that never hears its new leader stands itself
// only after its vote wait, its election timer (three periods at least) and
// a whole vote window of its own.
inline int64_t nc_vote_credit_start(int64_t now, int64_t vote_wait, int64_t candidate_window) {
    return now - (vote_wait + candidate_window);
}

// The quorum fence counts answers within the loss time, and a period more:
// an answer comes with the follower's next heartbeat, up to a period after
// the one it answers left.
inline NcFenceWindow nc_quorum_fence_window(int64_t now, int64_t loss, int64_t period,
                                            int64_t credit_start) {
    return {now - loss - period, credit_start};
}

// The lift counts answers to heartbeats sent a period after the fence went
// up (sent after the peers could see this node awake, not queued while it
// stood still), and recent ones only, in the window the fence itself looks
// at: an answer held by a cut since long ago tells nothing of whom the peer
// follows now.
inline NcFenceWindow nc_fence_lift_window(int64_t now, int64_t fenced_since, int64_t loss,
                                          int64_t period, int64_t credit_start) {
    int64_t since = fenced_since + period;
    if (now - loss - period > since)
        since = now - loss - period;
    return {since, since > credit_start ? since : credit_start};
}

// Whether the fence comes down with `heard` nodes counted: minnodes and a
// quorum.  A leader that may write alone still waits to hear a peer, which
// would tell it of a newer leader; peers silent for a whole loss time after
// the wake count as lost, as they would for any leader.
inline bool nc_fence_lifts(int heard, int32_t minnodes, int32_t nquorum, bool has_peers,
                           int64_t now, int64_t fenced_since, int64_t loss) {
    if (heard < minnodes || heard < nquorum)
        return false;
    return !(heard == 1 && has_peers && now - fenced_since <= loss);
}

// Whether the loop of a writable leader was away longer than the loss time
// (`last_pass` -1: it never ran here, away for an unknown time).
inline bool nc_loop_stalled(int64_t last_pass, int64_t now, int64_t loss) {
    return last_pass < 0 || now - last_pass > loss;
}

}  // namespace keel
