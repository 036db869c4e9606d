// Standing for election and counting the replies, over the host.
#include "core/candidacy.hpp"

#include "core/node_states.hpp"

namespace keel {

void nc_stand(NcHost &host, int32_t term, int64_t window_ms) {
    // The candidate's own vote, kept like any other: it grants no rival the
    // same term, and a later candidacy asks for a higher one.
    host.record_own_vote(term);
    NcTally &t = host.tally();
    t.votes_for = 1;
    t.votes_against = 0;
    t.started_at = host.now();
    t.last_vote_at = -1;
    host.forget_voters();
    host.send_vote_request(term);
    host.set_deadline(host.now() + window_ms);
    host.set_state(CANDIDATE);
}

bool nc_count_vote_reply(NcHost &host, int32_t voter, int32_t term, bool granted) {
    if (host.state() != CANDIDATE || term != host.election_term())
        return false;
    // One vote per node and election, whatever a peer repeats.
    if (host.voter_counted(voter))
        return false;
    host.note_voter(voter);
    NcTally &t = host.tally();
    if (granted) {
        t.votes_for++;
        t.last_vote_at = host.now();
        host.note_vote_granted(voter, term);
    } else {
        t.votes_against++;
    }
    return true;
}

}  // namespace keel
