// Elections: the follower that loses its leader, the candidate, every state's
// answer to a vote request, vote replies and the adoption of a higher term.
#include "host/pg.hpp"

// Gathers the facts of an election from the NodeController, hands them to rule functions that
// choose a step, and carries that step out on the controller's state, the saved term and vote,
// replication and the callbacks. A follower without a live leader plans a timer on one pass and
// stands on a later one; replies then fill a tally, which the candidate's pass turns into a win or
// a loss. A vote request is first registered in the controller's single pending slot and answered
// afterwards in the role of the node's state. One deadline field serves the election timer, the
// wait after a vote and the candidate's window, so a path that leaves one of these must not let
// its value leak into the next.
CRV_PG_BEGIN
#include "access/xlog.h"
#include "common/pg_prng.h"
#include "miscadmin.h"
#include "port.h"
#include "utils/memutils.h"
#include "utils/timestamp.h"
CRV_PG_END

#include <unistd.h>

#include "host/keel_ha.hpp"
#include "config/keel_conf.hpp"
#include "callbacks/callbacks.hpp"
#include "transport/messages.hpp"
#include "basics/settings.hpp"
#include "basics/log.hpp"
#include "basics/measure.hpp"
#include "config/keel_state.hpp"
#include "controller/internal.hpp"
#include "basics/shmem.hpp"
#include "core/heartbeat_rules.hpp"
#include "controller/server_host.hpp"
#include "core/candidacy.hpp"
#include "core/standing.hpp"
#include "core/state_switches.hpp"
#include "core/term_rules.hpp"
#include "core/vote.hpp"
#include "core/vote_answer.hpp"

namespace keel {

namespace {

// Kept between passes of the follower: set when a loss is logged, cleared once the leader is alive
// again, so a long outage does not fill the log.
bool leader_lost = false;  // the loss of the leader has been logged
bool prng_seeded = false;
pg_prng_state prng;

// Draws from [0.0, 1.0). The generator is seeded on the first draw and later draws continue the
// same sequence.
double random_unit() {
    // Each node's timer must be drawn apart from the others', or followers
    // that lost the leader together stand together and split the vote: the
    // whole state from strong randomness, the clock and the process only
    // when that fails or gives an unusable (all-zero) state.
    if (!prng_seeded) {
        // The fallback puts the process id in the upper 32 bits, so two nodes that read the same
        // clock value still differ when their process ids do.
        if (!pg_prng_strong_seed(&prng))
            pg_prng_seed(&prng, static_cast<uint64>(GetCurrentTimestamp()) ^
                                    (static_cast<uint64>(MyProcPid) << 32));
        prng_seeded = true;
    }
    return pg_prng_double(&prng);
}

// A reply to a candidate whose connection went away meanwhile is lost, not
// a reason to stop the worker.
void send_vote_reply(NodeController *nc, int32 node_id, int32 term, bool granted) {
    // Saved before the try block, because an error leaves another memory context current and the
    // caller must go on in its own.
    MemoryContext cxt = CurrentMemoryContext;
    PG_TRY();
    {
        kcp_send_vote_reply(nc->kt, node_id, term, granted);
    }
    PG_CATCH();
    {
        // Leave ErrorContext before the report is emitted and flushed: flushing resets that
        // context, and nothing later in the worker may allocate there.
        MemoryContextSwitchTo(cxt);
        EmitErrorReport();
        FlushErrorState();
    }
    PG_END_TRY();
}

// Uses the LSN cached in the node's record and borrows its history array. A caller that needs the
// present position calls nc_refresh_own_lsn first.
NcPosition own_position(NodeController *nc) {
    return {nc->position_tli, nc->self->current_lsn, nc->self->history, nc->self->nhistory};
}

// A peer as its last heartbeat showed it, at the position given (a vote
// request carries a fresher one than the heartbeat).
NcPosition peer_position(const KeelNode *p, uint64_t lsn) {
    // The timeline stays 0 for a peer; its branch is described by the history alone.
    return {0, lsn, p->history, p->nhistory};
}

// The positions of the peers heard, but `other`, in `heard` (palloc'd, one
// per peer); the number of the peers not heard.
int heard_but(NodeController *nc, int32 other, NcPosition **heard, int *nheard) {
    *heard = static_cast<NcPosition *>(palloc(sizeof(NcPosition) * (list_length(nc->peers) + 1)));
    *nheard = 0;
    // With peers 2, 3, 4 and 5, `other` being 3 and node 5 offline, `heard` gets the positions of
    // 2 and 4 and the result is 1.
    int unheard = 0;
    foreach_ptr(KeelNode, p, nc->peers) {
        // This node and `other` count neither as heard nor as unheard: the rule receives their
        // positions separately.
        if (p->id == nc->self->id || p->id == other)
            continue;
        if (p->online)
            (*heard)[(*nheard)++] = peer_position(p, p->current_lsn);
        else
            unheard++;
    }
    return unheard;
}

// Whether WAL of this node that `other` (at `lsn`) lacks may hold an
// acknowledged commit (core/vote.hpp).
bool lacked_wal_matters(NodeController *nc, const KeelNode *other, uint64_t lsn) {
    // Compares with the cached own LSN, so the caller refreshes it beforehand, as
    // vote_request_input does.
    NcPosition *heard = nullptr;
    int nheard = 0;
    int unheard = heard_but(nc, other->id, &heard, &nheard);
    bool matters = nc_lacked_wal_may_be_acknowledged(own_position(nc), peer_position(other, lsn),
                                                     heard, nheard, unheard, nc->self->nquorum);
    pfree(heard);
    return matters;
}

// What keeps this node from standing, from its peers' records.
NcStandingBlockers standing_blockers(NodeController *nc) {
    int n = list_length(nc->peers);
    auto *peers = static_cast<NcStandingPeer *>(palloc(sizeof(NcStandingPeer) * (n + 1)));
    // Working space for the rule, one position per peer. The blockers come back by value, so both
    // arrays can be freed before the return.
    auto *scratch = static_cast<NcPosition *>(palloc(sizeof(NcPosition) * (n + 1)));
    int npeers = 0;
    foreach_ptr(KeelNode, p, nc->peers) {
        // A peer may hold more WAL and still be unable to lead: a referee with WAL, or a follower
        // that lacks either right. For example, a follower with can_be_leader set but can_vote
        // unset counts as unable. Such a peer leads to catching up from it instead of leaving the
        // election to it.
        bool cannot_lead = p->mode == kModeRefereeWithWal ||
                           (p->state == FOLLOWER && (!p->can_be_leader || !p->can_vote));
        // Filled by position, so the order here must match the fields of NcStandingPeer; several
        // neighbours are booleans, and a swap would compile silently.
        peers[npeers++] = {
            p->id,           p->online,   p->state == NODE_ERROR,          p->can_vote,
            p->leader_alive, cannot_lead, peer_position(p, p->current_lsn)};
    }
    NcStandingInput in{nc->self->id,      own_position(nc), peers,  npeers,
                       nc->self->nquorum, nc->catching_up,  scratch};
    NcStandingBlockers b = nc_standing_blockers(in);
    pfree(scratch);
    pfree(peers);
    return b;
}

// A node offered as leader that went offline may have taken over with the
// next term before it went: the next election skips that term.
bool offered_node_went_offline(NodeController *nc) {
    // False both when no node is offered and when the offered one is still online; in the latter
    // case the follower's pass holds the election back.
    KeelNode *offered = find_offered(nc);
    return offered != nullptr && !offered->online;
}

void switch_state_to_candidate(NodeController *nc) {
    // Streaming from the peer this node was catching up from ends before it stands.
    if (nc->catching_up) {
        nc->catching_up = false;
        nc_stop_replication(nc);
    }
    // At term 7, an offered node that vanished may already have led term 8, so a step of 2 aims
    // past it at 9, where a step of 1 would collide with it.
    int32 step = 1;
    if (offered_node_went_offline(nc)) {
        NC_MSG(LOG, nc, "there was previously an offered node before: the term increased by 2");
        step = 2;
    }
    // The recorded vote and the newest timeline go in beside the own term, because a term this
    // node has already voted in must not be stood for again.
    int32 term = nc_candidacy_term(nc->self->term, ks_get_vote_term(), step, nc_newest_timeline());
    NcServerHost host(nc);
    nc_stand(host, term, nc->candidate_window_ms);
    keel_event_leader_change_started(nc->callbacks, nc->self->id, nc->self->host,
                                     nc->self->pg_port);
}

// A granted vote moves this node into the candidate's term, with the
// candidate as its leader until the election is decided: from then on it
// follows, streams from and answers no leader of an older term (the
// replication gate streams only within the own term), and its heartbeats
// carry the term to the old leader, which steps down on it.
void follow_vote(NodeController *nc, int32 term, int32 candidate_id) {
    nc_set_term_and_leader(nc, term, candidate_id);
    // Must follow the call above, which sets leader_alive from the candidate's online flag. The
    // candidate has not won yet, and a true value here would make the follower's pass treat it as
    // a working leader.
    nc->self->leader_alive = false;
    NC_MSG(LOG, nc, "node %d leads term %d once it wins the election this node voted in",
           candidate_id, term);
}

void log_vote(NodeController *nc, const KcpVoteRequest *req, const NcVoteRequestInput &in,
              const NcVoteAnswer &a) {
    // The step explains most answers by itself. Only a plain refusal or a grant goes on to the
    // second switch, which gives the reason found by the vote rule.
    switch (a.step) {
    case NcVoteStep::kIgnore: return;
    case NcVoteStep::kRefuseAsLeader:
        NC_MSG(LOG, nc, "Voting against this Candidate because we might become a leader");
        return;
    case NcVoteStep::kStepDownFirst:
        NC_LOG(NodeControllerDetails, nc, "Found better CANDIDATE: switching to FOLLOWER");
        return;
    case NcVoteStep::kRefuseRival:
        if (a.rival == NcRival::kSame)
            NC_MSG(LOG, nc, "Voting against this candidate because it has the same lsn and term");
        else
            NC_MSG(LOG, nc, "Voting against this candidate because he is worse than us");
        return;
    case NcVoteStep::kAbstain:
        NC_MSG(LOG, nc,
               "No vote for node %d: its history does not contain this node's, but no "
               "acknowledged commit can be in what it lacks",
               nc->pending_vote_sender);
        return;
    case NcVoteStep::kRefuse:
    case NcVoteStep::kGrant: break;
    }
    switch (a.vote) {
    // With an own term of 5 and an expected difference of 2, a request for term 6 is refused
    // because 6 < 7.
    case NcVote::kAgainstTerm:
        NC_MSG(LOG, nc,
               "Vote against because candidate term (%d) < current term (%d) + expected term "
               "diff (%d)",
               req->term, nc->self->term, in.vote.expected_diff);
        break;
    case NcVote::kAgainstLsn:
        NC_MSG(LOG, nc,
               "Vote against this Candidate because its history (timeline %u, LSN %X/%X) does "
               "not contain this node's (timeline %u, LSN %X/%X)",
               in.vote.candidate.nhistory > 0 ? in.vote.candidate.history[0].tli : 0,
               KEEL_LSN(req->candidate_lsn), nc->position_tli, KEEL_LSN(nc->self->current_lsn));
        break;
    case NcVote::kAgainstElection:
        NC_MSG(LOG, nc,
               "Vote against this Candidate because requested term not higher than "
               "new_term(%d)",
               nc->election_term);
        break;
    // The term printed is that of the earlier vote, since answers are logged before a new vote is
    // recorded.
    case NcVote::kAgainstVoted:
        NC_MSG(LOG, nc, "Vote against this Candidate because this node already voted in term %d",
               ks_get_vote_term());
        break;
    case NcVote::kGrant: NC_MSG(LOG, nc, "Voting for this Candidate"); break;
    }
}

// The inputs of the answer as this node's records hold them.
NcVoteRequestInput vote_request_input(NodeController *nc, NcVoterRole role) {
    const KcpVoteRequest *req = nc->pending_vote;
    KeelNode *candidate = nc_find_peer(nc, nc->pending_vote_sender);
    // In these three roles the answer does not rest on WAL, so the LSN refresh and the scan of the
    // peers are skipped and the expected difference stays 1.
    bool judged_by_wal = role != NcVoterRole::kCandidate && role != NcVoterRole::kNodeError &&
                         role != NcVoterRole::kOffered;
    int32 expected_diff = 1;
    if (judged_by_wal) {
        if (offered_node_went_offline(nc)) {
            NC_MSG(LOG, nc,
                   "expected term difference is set to 2 because there was leader offered");
            expected_diff = 2;
        }
        // Must come before own_position is taken below, or the candidate's fresh LSN would be
        // compared with an outdated one of this node.
        nc_refresh_own_lsn(nc);
    }
    // The candidate may no longer be in the peer list when the request is answered; it is then
    // judged by its LSN with an empty history.
    NcPosition theirs = candidate != nullptr ? peer_position(candidate, req->candidate_lsn)
                                             : NcPosition{0, req->candidate_lsn, nullptr, 0};
    NcVoteRequestInput in{};
    in.role = role;
    in.vote = {req->term,         nc->self->term,
               expected_diff,     theirs,
               own_position(nc),  nc->state->number == NODE_ERROR,
               nc->election_term, ks_get_vote_term()};
    in.leads = i_am_leader(nc);
    in.candidate_in_own_term = candidate != nullptr && candidate->term == nc->self->term;
    // Defaults to true, the cautious side, when WAL is not judged or the candidate is unknown. The
    // order of the tests also keeps a null candidate from reaching lacked_wal_matters.
    in.lacked_wal_may_matter = !judged_by_wal || candidate == nullptr ||
                               lacked_wal_matters(nc, candidate, req->candidate_lsn);
    return in;
}

// Answers the pending vote request as a node in `role` does, and carries out
// what the answer asks of the state.
void answer_vote_request(NodeController *nc, NcVoterRole role) {
    // The order matters: gather, decide, log, then act. A grant is recorded and followed before
    // the reply goes out, so the candidate never counts a vote this node has not yet saved.
    const KcpVoteRequest *req = nc->pending_vote;
    NcVoteRequestInput in = vote_request_input(nc, role);
    NcVoteAnswer a = nc_vote_answer(in);
    // Cleared before acting, so a request is answered once; only the step-down-first branch sets
    // it again.
    nc->vote_request_pending = false;
    log_vote(nc, req, in, a);
    if (a.step == NcVoteStep::kStepDownFirst) {
        switch_state_to_follower(nc);
        // The request stays pending for the follower's answer, and the
        // peers hear of the step down at once.
        nc->vote_request_pending = true;
        nc->next_hb = nc_now();
        return;
    }
    if (a.step == NcVoteStep::kGrant) {
        // Raising election_term makes the vote rule refuse another request for this term or a
        // lower one.
        nc->election_term = req->term;
        // The vote is on disk before it leaves: a restarted node does not
        // vote again in the same term.
        ks_record_vote(req->term);
        // Announced before follow_vote, so that the callbacks get the start of the change ahead of
        // the leader change itself.
        if (KeelNode *candidate = nc_find_peer(nc, nc->pending_vote_sender))
            keel_event_leader_change_started(nc->callbacks, candidate->id, candidate->host,
                                             candidate->pg_port);
        follow_vote(nc, req->term, nc->pending_vote_sender);
    }
    // The reply carries the requested term, not the own one, so that the candidate can match it to
    // its election.
    if (nc_vote_replies(a.step))
        send_vote_reply(nc, nc->pending_vote_sender, req->term, a.step == NcVoteStep::kGrant);
    // Only this path reports LEADER_TO_FOLLOWER; the earlier step-down-first branch queues no
    // event.
    if (a.steps_down) {
        keel_callbacks_queue_event(nc->callbacks, LEADER_TO_FOLLOWER);
        switch_state_to_follower(nc);
    }
    if (a.stops_streaming)
        nc_stop_replication(nc);
    // While voted is set, the follower's pass neither plans a timer nor stands. The wait gives the
    // candidate time to win before this node competes with it.
    if (a.waits) {
        nc->voted = true;
        nc->deadline = nc_now() + nc->vote_wait_ms;
    }
    if (a.resets_election)
        nc_reset_election(nc);
}

}  // namespace

// Changes the term in memory and reports it, whatever the direction of the change. Saving it is
// left to nc_set_term_and_leader.
void nc_set_term(NodeController *nc, int32 term) {
    if (term == nc->self->term)
        return;
    NC_LOG(NodeControllerDetails, nc, "term changed from %d to %d", nc->self->term, term);
    // Reported before the assignment, because the event needs the old term as well.
    keel_event_term_changed(nc->callbacks, nc->self->term, term);
    nc->self->term = term;
}

// Brings the node's record, the callbacks and the saved state to one term and leader. A leader_id
// of -1 stands for no leader.
void nc_set_term_and_leader(NodeController *nc, int32 term, int32 leader_id) {
    nc_set_term(nc, term);
    if (leader_id != nc->self->leader_id) {
        // The former leader's recorded state is dropped, so that it does not go on looking like a
        // leader beside the new one. The node's own record is left alone, as its state is changed
        // by the state switches.
        if (nc->self->leader_id != -1 && nc->self->leader_id != nc->self->id) {
            if (KeelNode *old = nc_find_peer(nc, nc->self->leader_id))
                old->state = kNodeStateNone;
        }
        nc->self->leader_id = leader_id;
        KeelNode *leader = leader_id == nc->self->id ? nc->self : nc_find_peer(nc, leader_id);
        // A leader missing from the peer list counts as not alive until something shows otherwise.
        nc->self->leader_alive = leader != nullptr && leader->online;
        NC_MSG(LOG, nc, "leader changed to node %d", leader_id);
        if (leader != nullptr)
            keel_event_leader_changed(nc->callbacks, leader->id, leader->host, leader->pg_port);
    }
    // Both setters must run. The second call stands left of the `||`, since `changed ||
    // ks_set_leader_id(...)` would skip it whenever the term had changed. One save then covers
    // both values.
    bool changed = ks_set_term(nc->self->term);
    changed = ks_set_leader_id(nc->self->leader_id) || changed;
    if (changed)
        ks_save();
}

void switch_state_to_follower(NodeController *nc) {
    NcServerHost host(nc);
    nc_switch_to_follower(host);
}

// Looks for a peer with a term above this node's and follows what the adoption rule makes of it;
// nothing changes if there is none or the rule declines.
void nc_adopt_higher_term(NodeController *nc) {
    int n = list_length(nc->peers);
    auto *terms = static_cast<int32 *>(palloc(sizeof(int32) * (n + 1)));
    int i = 0;
    // Every peer gets an entry, in list order, because the index found is used on the list again.
    // With an own term of 5 and peer terms 4, 7, 6 the index is 1, the second peer.
    foreach_ptr(KeelNode, p, nc->peers) terms[i++] = p->term;
    int at = nc_highest_term(terms, n, nc->self->term);
    pfree(terms);
    if (at < 0)
        return;
    auto *best = static_cast<KeelNode *>(list_nth(nc->peers, at));
    int32 state = nc->state->number;
    NcTermAdoption a = nc_adopt_term({nc->self->id, nc->self->term, state, i_am_referee(nc),
                                      nc->election_term, best->term, best->leader_id});
    if (!a.adopts)
        return;
    // Taken before the adoption, so that the comparison afterwards shows whether it ended this
    // node's leadership.
    bool was_leader = i_am_leader(nc);
    NC_LOG(NodeControllerDetails, nc, "updating to term %d: best_node_id = %d, leader_id = %d",
           best->term, best->id, best->leader_id);
    nc_set_term_and_leader(nc, best->term, a.leader);
    if (a.streams_from_leader)
        nc_set_source_desired(nc, a.leader);
    nc_take_over_cluster(nc, best);
    if (was_leader && !i_am_leader(nc))
        keel_callbacks_queue_event(nc->callbacks, LEADER_TO_FOLLOWER);
    // Stepping down and resetting the election are alternatives: the reset is requested only of a
    // node that keeps its state.
    if (a.steps_down)
        switch_state_to_follower(nc);
    else if (a.resets_election)
        nc_reset_election(nc);
}

void nc_follower_process(NodeController *nc) {
    // Each return below needs its own measure_end, or the measurement stays open.
    measure_start("nc_follower_process");
    if (nc->state->number != FOLLOWER) {
        measure_end("nc_follower_process");
        return;
    }
    // The test also clears the flag, so this pass is the one that must act on it. It comes first,
    // because a node that misses WAL must not go on to an election.
    if (crv::host::keel_wal_missing_test_and_clear()) {
        NC_MSG(LOG, nc, "WalReceiver error, should switch the node to NODE ERROR");
        nc_enter_node_error_now(nc, WAL_IS_MISSING);
        measure_end("nc_follower_process");
        return;
    }
    // Follower reads: the flag the executor-start hook reads.
    if (pg_atomic_read_u32(&keel_shared->follower_read) != (keel_flw_ro ? 1u : 0u)) {
        // Reached only when the setting and the shared flag differ, so the warning appears once
        // per change and not on every pass.
        NC_MSG(WARNING, nc, "%s", keel_flw_ro ? "enable RO mode" : "disable RO mode");
        pg_atomic_write_u32(&keel_shared->follower_read, keel_flw_ro ? 1 : 0);
    }
    nc_advance_replication_slots(nc);
    // After a vote the pass ends here until the wait is over. Then the node streams from its
    // recorded leader, which is the candidate it voted for unless another was adopted meanwhile.
    if (nc->voted) {
        if (nc_passed(nc->deadline)) {
            nc_reset_election(nc);
            nc_set_source_desired(nc, nc->self->leader_id);
        }
        measure_end("nc_follower_process");
        return;
    }
    if (nc->self->leader_alive) {
        nc_set_source_desired(nc, nc->self->leader_id);
        // An old timer must not survive the leader's return: at the next loss it would already
        // have run out and the node would stand at once.
        nc->deadline = kNcUnset;
        if (leader_lost) {
            NC_MSG(LOG, nc, "leader (id %d) was found (%d)", nc->self->leader_id,
                   standing_blockers(nc).lost);
            leader_lost = false;
        }
        // The catch-up source is dropped now that there is a leader. The desired source is set
        // again because the stop comes after the setting above.
        if (nc->catching_up) {
            nc_stop_replication(nc);
            nc->catching_up = false;
            nc_set_source_desired(nc, nc->self->leader_id);
        }
    }
    if (test_walrecv_spec_divergence(nc))
        try_allow_replication(nc);
    KeelNode *offered = find_offered(nc);
    if (nc->state->number == FOLLOWER && nc->self->leader_alive) {
        if (offered != nullptr && offered->online) {
            // Announces an offer once while it lasts; the flag falls when the offered node is gone
            // or offline, so a later offer is announced anew.
            if (!nc->offered_change_announced)
                keel_event_leader_change_started(nc->callbacks, offered->id, offered->host,
                                                 offered->pg_port);
            nc->offered_change_announced = true;
        } else {
            nc->offered_change_announced = false;
        }
    }
    // The state is tested again, as the steps above may have taken the node out of FOLLOWER, and
    // only a follower without a live leader may go on to stand.
    if (nc->state->number != FOLLOWER || nc->self->leader_alive) {
        measure_end("nc_follower_process");
        return;
    }
    // An offered node that is online is expected to take over, so no timer runs. Once it goes
    // offline the election proceeds, and the candidacy then uses the larger term step.
    if (offered != nullptr && offered->online) {
        NC_MSG(LOG, nc, "election is blocked by process of leader offering");
        nc->deadline = kNcUnset;
        measure_end("nc_follower_process");
        return;
    }

    NcStandingBlockers blockers = standing_blockers(nc);
    bool electable = nc_can_be_elected(nc);
    if (!leader_lost) {
        NC_MSG(LOG, nc, "leader (id %d) was lost (%d)", nc->self->leader_id, blockers.lost);
        if (!electable)
            NC_MSG(LOG, nc, "This node is not allowed to be elected");
        leader_lost = true;
    }
    // When nothing blocks, an unset deadline leads to planning, a running one to waiting and a
    // passed one to standing, so standing takes more than one pass.
    NcStandingStep step = nc_standing_step(blockers, nc->self->nquorum, electable,
                                           nc->deadline != kNcUnset, nc_passed(nc->deadline));
    switch (step) {
    // Here, as in the other blocked cases, the timer is cleared, so that a fresh random delay is
    // drawn once the obstacle is gone.
    case NcStandingStep::kNotElectable: nc->deadline = kNcUnset; break;
    case NcStandingStep::kTooFewLost:
        NC_MSG(LOG, nc, "Cannot start new election");
        nc->deadline = kNcUnset;
        break;
    case NcStandingStep::kLeftTo:
        NC_LOG(NodeControllerLog, nc,
               "Node can't start new election: node %d holds another branch, and no "
               "acknowledged commit can be in this node's",
               blockers.left_to);
        nc->deadline = kNcUnset;
        break;
    // The peer ahead cannot lead, so waiting for it to stand would wait forever. This node fetches
    // the missing WAL from it first and can stand on a later pass.
    case NcStandingStep::kCatchUp:
        NC_LOG(NodeControllerLog, nc,
               "Node catching up from node %d which has a bigger LSN and can't start new "
               "election now",
               blockers.ahead_cannot_lead);
        nc->catching_up = true;
        nc_set_source_desired(nc, blockers.ahead_cannot_lead);
        NC_MSG(LOG, nc, "Cannot start new election");
        nc->deadline = kNcUnset;
        break;
    // Unlike in the case above, the peer ahead is not marked as unable to lead, so this node
    // leaves the election to it.
    case NcStandingStep::kBehind:
        NC_LOG(NodeControllerLog, nc,
               "Node can't start new election because node %d has a bigger LSN", blockers.ahead);
        NC_MSG(LOG, nc, "Cannot start new election");
        nc->deadline = kNcUnset;
        break;
    case NcStandingStep::kPlanTimer: {
        NcTime now = nc_now();
        int64 timeout = nc_election_timeout(random_unit(), nc->random_spread_ms,
                                            static_cast<int64>(nc->self->hb_send_period));
        // A priority of -1 switches the addition off. Otherwise each unit delays the node by 1000
        // ms: priority 3 adds 3 seconds, so lower numbers tend to stand first. It applies only
        // when the count of synchronous standbys equals the node count.
        if (keel_node_priority != -1 && kc_is_sync_mode_on()) {
            if (kc_count_sync_standbys() == kc_node_count())
                timeout += static_cast<int64>(keel_node_priority) * 1000;
            else
                NC_MSG(WARNING, nc,
                       "keel.node_priority parameter cannot be used because the cluster is not "
                       "synchronous");
        }
        nc->deadline = now + timeout;
        // Times are kept in milliseconds; the division prints the deadline and the present time in
        // seconds.
        NC_MSG(LOG, nc, "Timeout %ld Planning time %.3f; now %.3f", static_cast<long>(timeout),
               nc->deadline / 1000.0, now / 1000.0);
        break;
    }
    // A running timer is left as it is; drawing it again on each pass would keep pushing the
    // election away.
    case NcStandingStep::kWaitTimer: break;
    case NcStandingStep::kStand: switch_state_to_candidate(nc); break;
    }
    measure_end("nc_follower_process");
}

void nc_candidate_process(NodeController *nc) {
    measure_start("nc_candidate_process");
    if (nc->state->number == CANDIDATE)
        nc_advance_replication_slots(nc);
    // A node that is no longer a candidate gets kWait, which does nothing below, so a leftover
    // tally cannot make it a leader.
    NcCandidateStep step = nc->state->number != CANDIDATE
                               ? NcCandidateStep::kWait
                               : nc_candidate_step(nc_passed(nc->deadline), nc->tally.votes_for,
                                                   nc->tally.votes_against, nc->self->nquorum);
    if (step == NcCandidateStep::kLost) {
        NC_MSG(LOG, nc, "election for term %d lost: %d for, %d against", nc->election_term,
               nc->tally.votes_for, nc->tally.votes_against);
        switch_state_to_follower(nc);
    } else if (step == NcCandidateStep::kWon) {
        if (nc->self->leader_id != -1 && nc->self->leader_id != nc->self->id) {
            if (KeelNode *old = nc_find_peer(nc, nc->self->leader_id))
                old->state = kNodeStateNone;
        }
        // Slot positions are refreshed while the node is still a candidate, before the leader
        // record and the state change.
        nc_refresh_slot_positions(nc);
        NC_MSG(LOG, nc, "election for term %d won: %d for", nc->election_term, nc->tally.votes_for);
        // Until the win the requested term is held in election_term. It becomes the node's own
        // term and is saved, with the node as leader, before the switch to the leader state.
        nc_set_term_and_leader(nc, nc->election_term, nc->self->id);
        switch_state_to_leader_ro(nc);
        keel_callbacks_queue_event(nc->callbacks, CANDIDATE_TO_LEADER);
    }
    measure_end("nc_candidate_process");
}

// Only registers the request; the answer comes later from the function for the node's role. There
// is one slot, so a newer request replaces one not yet answered.
void nc_register_vote_request(NodeController *nc, int32 sender, const KcpVoteRequest *req) {
    if (!nc->self->can_vote) {
        NC_MSG(LOG, nc, "ignoring VOTE REQUEST because the node cannot vote");
        return;
    }
    if (nc->state->number == NODE_ERROR) {
        NC_MSG(LOG, nc, "ignoring VOTE REQUEST because the node is in the NODE_ERROR state");
        return;
    }
    // The candidate named in the body must be the node that sent it.
    if (nc_find_peer(nc, sender) == nullptr || req->candidate_id != sender) {
        NC_MSG(LOG, nc, "received VOTE REQUEST from unknown node %d: ignoring it",
               req->candidate_id);
        return;
    }
    *nc->pending_vote = *req;
    // The body has been copied, so the caller's message need not outlive this call. The flag is
    // raised last, once the slot is complete.
    nc->pending_vote_sender = sender;
    nc->vote_request_pending = true;
    NC_MSG(LOG, nc,
           "received VOTE REQUEST from node %d with requested term %d (cur term %d) and LSN "
           "%X/%X (this Node LSN %X/%X)",
           req->candidate_id, req->term, nc->self->term, KEEL_LSN(req->candidate_lsn),
           KEEL_LSN(nc->self->current_lsn));
}

void nc_on_vote_reply(NodeController *nc, int32 sender, const KcpVoteReply *reply) {
    NcServerHost host(nc);
    // A reply that the rule does not count is dropped without a log line. A counted one only
    // changes the tally; winning or losing is decided in nc_candidate_process.
    if (!nc_count_vote_reply(host, sender, reply->term, reply->granted))
        return;
    NC_MSG(LOG, nc, "received VOTE REPLY from node %d, term %d: vote granted '%s'", sender,
           reply->term, reply->granted ? "yes" : "no");
}

// This and the functions below differ only in the role they pass. Each needs a registered request,
// since the pending slot is read without testing the flag.
void nc_cstate_forming_process_vote_request(NodeController *nc) {
    answer_vote_request(nc, NcVoterRole::kForming);
}

void nc_follower_process_vote_request(NodeController *nc) {
    answer_vote_request(nc, NcVoterRole::kFollower);
}

// Used with the offered role, which is answered without refreshing the LSN or weighing WAL.
void nc_vote_against_candidate(NodeController *nc) {
    answer_vote_request(nc, NcVoterRole::kOffered);
}

void nc_referee_process_vote_request(NodeController *nc) {
    answer_vote_request(nc, NcVoterRole::kReferee);
}

void nc_leader_process_vote_request(NodeController *nc) {
    answer_vote_request(nc, NcVoterRole::kLeader);
}

// New requests are turned away at registration in NODE_ERROR, so this answers one registered
// before the node entered that state.
void nc_node_error_process_vote_request(NodeController *nc) {
    answer_vote_request(nc, NcVoterRole::kNodeError);
}

// If the candidate steps down first, no reply leaves here: the request stays pending and is
// answered again in the follower's role.
void nc_candidate_process_vote_request(NodeController *nc) {
    answer_vote_request(nc, NcVoterRole::kCandidate);
}

}  // namespace keel
