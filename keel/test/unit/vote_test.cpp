// The node controller's vote decisions: a table of single decisions, and
// two candidates racing for one term with every delivery order of their
// vote requests, sent through the codec.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <vector>

#include "core/protocol_codec.hpp"
#include "protocol_test_writer.hpp"
#include "core/term_rules.hpp"
#include "core/vote.hpp"
#include "core/fence_rules.hpp"
#include "core/heartbeat_rules.hpp"
#include "core/standing.hpp"
#include "core/vote_answer.hpp"

namespace {

using namespace keel;

// Every node of the tables below is on timeline 1.
const KcpTimelineEntry kTl1[] = {{1, 0, 0}};
NcPosition at(uint64_t lsn) { return {1, lsn, kTl1, 1}; }

struct VoteCase {
    const char *name;
    NcVoteInput in;
    NcVote want;
};

TEST(NcVote, Decisions) {
    // requested, own term, diff, candidate lsn, own lsn, node error, election, voted
    const VoteCase cases[] = {
        {"next term, equal wal", {8, 7, 1, at(100), at(100), false, -1, -1}, NcVote::kGrant},
        {"candidate ahead", {8, 7, 1, at(200), at(100), false, -1, -1}, NcVote::kGrant},
        {"same term", {7, 7, 1, at(100), at(100), false, -1, -1}, NcVote::kAgainstTerm},
        {"older term", {3, 7, 1, at(100), at(100), false, -1, -1}, NcVote::kAgainstTerm},
        {"offered node offline needs +2",
         {8, 7, 2, at(100), at(100), false, -1, -1},
         NcVote::kAgainstTerm},
        {"+2 when asked", {9, 7, 2, at(100), at(100), false, -1, -1}, NcVote::kGrant},
        {"candidate behind", {8, 7, 1, at(99), at(100), false, -1, -1}, NcVote::kAgainstLsn},
        {"behind but this node in error", {8, 7, 1, at(99), at(100), true, -1, -1}, NcVote::kGrant},
        {"second candidate of term 8",
         {8, 7, 1, at(100), at(100), false, 8, 8},
         NcVote::kAgainstElection},
        {"term 9 after a vote for 8", {9, 7, 1, at(100), at(100), false, 8, 8}, NcVote::kGrant},
        // After the vote wait (or a restart) the election term is gone; the
        // kept vote still refuses a second candidate of the same term.
        {"term 8 again after the wait",
         {8, 7, 1, at(100), at(100), false, -1, 8},
         NcVote::kAgainstVoted},
        {"lsn compared unsigned",
         {8, 7, 1, at(0x8000000000000000ull), at(1), false, -1, -1},
         NcVote::kGrant},
    };
    for (const auto &c : cases)
        EXPECT_EQ(nc_vote_decide(c.in), c.want) << c.name;
}

// Histories newest first: timeline 2 forked from 1 at 1000; timeline 3
// forked from 1 at 900 (beside 2); a second "timeline 2" that began at 2000.
const KcpTimelineEntry kTl2[] = {{2, 1000, 0}, {1, 0, 1000}};
const KcpTimelineEntry kTl3Beside2[] = {{3, 900, 0}, {1, 0, 900}};
const KcpTimelineEntry kOtherTl2[] = {{2, 2000, 0}, {1, 0, 2000}};
const KcpTimelineEntry kTl1Only[] = {{1, 0, 0}};

TEST(NcVote, AVoterGrantsOnlyAHistoryContainingItsOwn) {
    // A candidate's position as its heartbeats show it: its newest timeline.
    auto cand = [](const KcpTimelineEntry *h, int n, uint64_t lsn) {
        return NcPosition{0, lsn, h, n};
    };
    struct Case {
        const char *name;
        NcPosition candidate, own;
        NcVote want;
    };
    const Case cases[] = {
        // The old leader wrote far ahead on timeline 1, the others moved on.
        {"far more wal on a timeline the voter left",
         cand(kTl1Only, 1, 50000),
         {2, 1050, kTl2, 2},
         NcVote::kAgainstLsn},
        {"the newer timeline, behind on the old one's LSN",
         cand(kTl2, 2, 1060),
         {1, 50000, kTl1Only, 1},
         NcVote::kGrant},
        {"same timeline, further", cand(kTl2, 2, 1060), {2, 1050, kTl2, 2}, NcVote::kGrant},
        {"same timeline, behind", cand(kTl2, 2, 1040), {2, 1050, kTl2, 2}, NcVote::kAgainstLsn},
        {"a later timeline beside the voter's",
         cand(kTl3Beside2, 2, 99999),
         {2, 1050, kTl2, 2},
         NcVote::kAgainstLsn},
        {"two histories under one number",
         cand(kOtherTl2, 2, 99999),
         {2, 1050, kTl2, 2},
         NcVote::kAgainstLsn},
        {"candidate history unknown",
         cand(nullptr, 0, 99999),
         {2, 1050, kTl2, 2},
         NcVote::kAgainstLsn},
    };
    for (const Case &c : cases) {
        NcVoteInput in{8, 7, 1, c.candidate, c.own, false, -1, -1};
        EXPECT_EQ(nc_vote_decide(in), c.want) << c.name;
        // The same order makes a follower wait for a peer, and a candidate
        // step down before a rival of its own term.
        bool ahead = nc_history_order(c.candidate, c.own) == NcHistoryOrder::kAhead;
        EXPECT_EQ(ahead, c.want == NcVote::kGrant) << c.name;
        EXPECT_EQ(nc_candidate_judge(8, c.own, 8, c.candidate) == NcRival::kBetter, ahead)
            << c.name;
    }
    // A node in error does not judge by its own WAL.
    NcVoteInput error{8, 7, 1, cand(kTl1Only, 1, 50000), {2, 1050, kTl2, 2}, true, -1, -1};
    EXPECT_EQ(nc_vote_decide(error), NcVote::kGrant);
}

// What a candidate for term T with WAL l answers a rival asking for term t
// with WAL L.  The rule: it has given its own vote for T already.  A rival
// that would make a better leader (a later term, or the same term with more
// WAL) makes it step down and answer as a follower; every other rival is
// refused, one as good as itself included: left without an answer, two
// equal candidates with nquorum 1 would both win T.
enum class Answer { kStepDown, kRefuse };

Answer rule(int32_t T, uint64_t l, int32_t t, uint64_t L) {
    return t > T || (t == T && L > l) ? Answer::kStepDown : Answer::kRefuse;
}

TEST(NcVote, CandidateAnswersARivalByTheRule) {
    struct Case {
        const char *name;
        int32_t T;
        uint64_t l;
        int32_t t;
        uint64_t L;
        Answer want;
    };
    const Case cases[] = {
        {"later term, less wal", 8, 100, 9, 50, Answer::kStepDown},
        {"later term, same wal", 8, 100, 9, 100, Answer::kStepDown},
        {"same term, more wal", 8, 100, 8, 101, Answer::kStepDown},
        {"same term, same wal", 8, 100, 8, 100, Answer::kRefuse},
        {"same term, less wal", 8, 100, 8, 99, Answer::kRefuse},
        {"older term, more wal", 8, 100, 7, 500, Answer::kRefuse},
        {"wal compared unsigned", 8, 1, 8, 0x8000000000000000ull, Answer::kStepDown},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(rule(c.T, c.l, c.t, c.L), c.want) << "the rule itself: " << c.name;
        Answer code = nc_rival_refused(nc_candidate_judge(c.T, at(c.l), c.t, at(c.L)))
                          ? Answer::kRefuse
                          : Answer::kStepDown;
        EXPECT_EQ(code, c.want) << c.name;
    }
}

void *test_alloc(void *, size_t n) { return calloc(1, n); }
void test_log(void *, KcpLogLevel, const char *) {}
const KcpEnv kEnv{test_alloc, test_log, nullptr};

KcpHeader header_of(std::vector<uint8_t> &bytes, size_t *cursor) {
    KcpHeader h;
    *cursor = 0;
    EXPECT_EQ(decode_header(kEnv, &h, bytes.data(), bytes.size(), cursor), kKcpValid);
    return h;
}

KcpVoteRequest wire_request(int32_t sender, uint64_t lsn, int32_t term) {
    VecWriter w;
    encode_vote_request(w, sender, sender, lsn, term);
    size_t cursor;
    KcpHeader h = header_of(w.v, &cursor);
    KcpVoteRequest req;
    KcpError err;
    EXPECT_EQ(decode_vote_request(h, w.v.data(), w.v.size(), &cursor, &req, &err), nullptr);
    return req;
}

KcpVoteReply wire_reply(int32_t sender, int32_t term, bool granted) {
    VecWriter w;
    encode_vote_reply(w, sender, term, granted);
    size_t cursor;
    KcpHeader h = header_of(w.v, &cursor);
    KcpVoteReply reply;
    KcpError err;
    EXPECT_EQ(decode_vote_reply(h, w.v.data(), w.v.size(), &cursor, &reply, &err), nullptr);
    return reply;
}

// A node in one election: a follower answers with the controller's
// decision; a candidate answers rivals by the rule above (the table checks
// the controller against it), so the races below test the rule.
struct SimNode {
    explicit SimNode(int32_t node_id) : id(node_id) {}
    int32_t id;
    int32_t term = 7;
    uint64_t lsn = 100;
    bool candidate = false;
    int32_t election_term = -1;
    int32_t voted_term = -1;  // on disk
    int votes_for = 0, votes_against = 0;
    std::set<int32_t> voters;

    void stand() {
        candidate = true;
        election_term = term + 1;
        votes_for = 1;
    }

    // The reply to a request, or none.
    bool answer(const KcpVoteRequest &req, KcpVoteReply *reply) {
        if (candidate) {
            if (rule(election_term, lsn, req.term, req.candidate_lsn) == Answer::kRefuse) {
                *reply = wire_reply(id, req.term, false);
                return true;
            }
            candidate = false;  // steps down; the request is answered as a follower
            election_term = -1;
        }
        NcVoteInput in{req.term, term,          1,         at(req.candidate_lsn), at(lsn),
                       false,    election_term, voted_term};
        bool granted = nc_vote_decide(in) == NcVote::kGrant;
        if (granted)
            election_term = voted_term = req.term;
        *reply = wire_reply(id, req.term, granted);
        return true;
    }

    void count(int32_t from, const KcpVoteReply &reply) {
        if (!candidate || reply.term != election_term || !voters.insert(from).second)
            return;
        (reply.granted ? votes_for : votes_against)++;
    }
};

struct Race {
    uint64_t lsn_a, lsn_b;
    int nquorum;
    bool voter_restarts;  // the voter restarts between the requests it gets
    bool partitioned;     // the candidates do not reach each other
};

// Two candidates (1, 2) ask for the same term; node 3 only votes.  Returns
// the number of winners for one delivery order of the four requests.
int winners(const Race &race, const std::vector<int> &order) {
    SimNode nodes[3] = {SimNode(1), SimNode(2), SimNode(3)};
    nodes[0].lsn = race.lsn_a;
    nodes[1].lsn = race.lsn_b;
    nodes[0].stand();
    nodes[1].stand();
    // Requests: (from, to); every one is sent before any is delivered.
    const std::pair<int, int> requests[4] = {{1, 2}, {1, 3}, {2, 1}, {2, 3}};
    KcpVoteRequest wire[2] = {wire_request(1, race.lsn_a, nodes[0].election_term),
                              wire_request(2, race.lsn_b, nodes[1].election_term)};
    std::vector<std::pair<int, KcpVoteReply>> replies;  // (to, reply)
    int delivered_to_voter = 0;
    for (int i : order) {
        auto [from, to] = requests[i];
        if (race.partitioned && to != 3)
            continue;
        SimNode &receiver = nodes[to - 1];
        if (to == 3 && delivered_to_voter++ == 1 && race.voter_restarts) {
            // Only the term and the vote on disk survive a restart.
            SimNode restarted(3);
            restarted.term = receiver.term;
            restarted.lsn = receiver.lsn;
            restarted.voted_term = receiver.voted_term;
            receiver = restarted;
        }
        KcpVoteReply reply;
        if (receiver.answer(wire[from - 1], &reply))
            replies.emplace_back(from, reply);
    }
    for (auto &[to, reply] : replies)
        nodes[to - 1].count(reply.header.sender_id, reply);
    int won = 0;
    for (auto &n : nodes)
        won += n.candidate && nc_election_won(n.votes_for, n.votes_against, race.nquorum);
    return won;
}

TEST(NcVote, ConcurrentCandidatesNeverBothWinATerm) {
    const Race races[] = {
        {100, 100, 1, false, false},
        {100, 100, 2, false, false},
        {100, 100, 2, true, false},
        {200, 100, 1, false, false},
        {200, 100, 2, false, false},
        {100, 200, 2, true, false},
        {100, 200, 1, true, false},
        // Only the voter decides: its vote, kept across its restart, goes
        // to one of them.
        {100, 100, 2, false, true},
        {100, 100, 2, true, true},
        {200, 100, 2, true, true},
    };
    for (const Race &race : races) {
        std::vector<int> order = {0, 1, 2, 3};
        int orders = 0;
        do {
            EXPECT_LE(winners(race, order), 1)
                << "lsn " << race.lsn_a << "/" << race.lsn_b << " nquorum " << race.nquorum
                << " restart " << race.voter_restarts << " order " << order[0] << order[1]
                << order[2] << order[3];
            orders++;
        } while (std::next_permutation(order.begin(), order.end()));
        EXPECT_EQ(orders, 24);
    }
}

TEST(NcVote, TheCandidateWithMoreWalCanWin) {
    // Liveness check of the model: with node 2 ahead and nquorum 2, some
    // orders elect it.
    std::vector<int> order = {0, 1, 2, 3};
    int elected = 0;
    do
        elected += winners({100, 200, 2, false, false}, order);
    while (std::next_permutation(order.begin(), order.end()));
    EXPECT_GT(elected, 0);
}

}  // namespace

namespace {

// A voter gave its vote for term 1 to a candidate that then lost (another
// node voted against).  When the leader really dies, that candidate must ask
// for a term the voter can still grant, or no election ever succeeds.
TEST(NcVote, ALostElectionDoesNotBlockTheNext) {
    using namespace keel;
    const int32_t own_term = 0;
    int32_t candidate_voted = -1, voter_voted = -1;
    int32_t first = nc_next_election_term(own_term, candidate_voted, 1);
    candidate_voted = first;  // its own vote
    NcVoteInput in{first, own_term, 1, at(100), at(100), false, -1, voter_voted};
    ASSERT_EQ(nc_vote_decide(in), NcVote::kGrant);
    voter_voted = first;
    // Lost: the terms of both stay 0.  The next candidacy:
    int32_t second = nc_next_election_term(own_term, candidate_voted, 1);
    EXPECT_GT(second, first);
    NcVoteInput again{second, own_term, 1, at(100), at(100), false, -1, voter_voted};
    EXPECT_EQ(nc_vote_decide(again), NcVote::kGrant);
    // A node that voted for term 5 and stands itself asks for 6.
    EXPECT_EQ(nc_next_election_term(2, 5, 1), 6);
    EXPECT_EQ(nc_next_election_term(7, 5, 2), 9);
}

}  // namespace

namespace {

// Leaders of different terms never begin one timeline number, whatever
// timelines each has seen; a leader promoting again within its term moves on
// inside its block, and a node whose timelines outran its terms gets 0 until
// it asks for a term above them.
TEST(NcPromotionTimeline, EachTermBeginsItsOwnNumbers) {
    using namespace keel;
    struct Case {
        uint32_t newest;
        int32_t term;
        uint32_t want;
    } cases[] = {
        {1, 0, 2},           // a new cluster's first failover within term 0
        {1, 1, 9},           // a leader that never saw term 0's timeline 2
        {2, 1, 9},           // one that did
        {9, 1, 10},          // the same leader promoting again after a restart
        {15, 1, 16},         // the last number of its block
        {16, 1, 0},          // the block used up
        {40, 2, 0},          // timelines ahead of the terms
        {40, 5, 41},         // the term asked for above them
        {1, -1, 0},          // no term
        {1, 0x7fffffff, 0},  // past the last number a timeline can have
    };
    for (const auto &c : cases)
        EXPECT_EQ(nc_promotion_timeline(c.newest, c.term), c.want)
            << "newest " << c.newest << ", term " << c.term;
    for (uint32_t newest : {1u, 7u, 8u, 16u, 40u, 1000u}) {
        int32_t term = nc_term_above_timeline(newest);
        EXPECT_GT(nc_promotion_timeline(newest, term), newest) << newest;
        EXPECT_TRUE(term == 0 || nc_promotion_timeline(newest, term - 1) == 0) << newest;
    }
}

}  // namespace

namespace {

// Three nodes, nquorum 2, parted at LSN 100: a on timeline 9 (begun at
// 100), b on timeline 1 past the fork, c as given.
const KcpTimelineEntry kOn9[] = {{9, 100, 0}, {1, 0, 100}};
NcPosition on9(uint64_t lsn) { return {9, lsn, kOn9, 2}; }

// A node alone on a dead branch neither refuses the others' candidate nor
// stands against it; WAL that nquorum nodes may hold still does both, a node
// not heard from counting as one that may hold it.
TEST(NcDeadBranch, OnlyWalNquorumNodesMayHoldIsDefended) {
    using namespace keel;
    NcPosition a = on9(150), b = at(120);
    EXPECT_EQ(nc_common_end(a, b), 100u);
    EXPECT_EQ(nc_common_end(a, on9(140)), 140u);
    EXPECT_EQ(nc_common_end(b, at(110)), 110u);
    struct Case {
        const char *name;
        NcPosition own, candidate, peer;
        int unheard;
        bool matters;
    } cases[] = {
        {"b alone past the fork", b, a, on9(140), 0, false},
        {"b with c behind it on its branch", b, a, at(110), 0, true},
        {"b with c not heard", b, a, on9(140), 1, true},
        {"a with c on its branch", a, b, on9(140), 0, true},
        {"a with c at the fork", a, b, at(100), 0, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(nc_lacked_wal_may_be_acknowledged(c.own, c.candidate, &c.peer, 1, c.unheard, 2),
                  c.matters)
            << c.name;
    }
    NcPosition c9 = on9(140), c1 = at(100);
    // b leaves the election to a, never a to b.
    EXPECT_TRUE(nc_leaves_election_to(b, 2, a, 1, &c9, 1, 0, 2));
    EXPECT_FALSE(nc_leaves_election_to(a, 1, b, 2, &c9, 1, 0, 2));
    // Both branches dead: the lower id stands.
    EXPECT_TRUE(nc_leaves_election_to(b, 2, a, 1, &c1, 1, 0, 2));
    EXPECT_FALSE(nc_leaves_election_to(a, 1, b, 2, &c1, 1, 0, 2));
    // b finds a ahead (a later timeline begun on its own): b never stands,
    // so a, though on the dead branch, must.
    NcPosition c_b = at(110);
    EXPECT_FALSE(nc_leaves_election_to(a, 1, b, 2, &c_b, 1, 0, 2));
}

}  // namespace

namespace {

// The read-only leader's next step: a late vote holds both the promotion
// and the read-write switch; a fenced primary below minnodes waits; a
// promotion the server already has is not asked for again.
TEST(NcLeaderRoStep, Steps) {
    using namespace keel;
    using S = NcLeaderRoStep;
    struct Case {
        const char *name;
        NcLeaderRoInput in;  // recovery, promoting, signalled, live, settled
        S want;
    } cases[] = {
        {"standby with followers", {true, false, false, true, true}, S::kPromote},
        {"late vote", {true, false, false, true, false}, S::kWait},
        {"too few followers", {true, false, false, false, true}, S::kWait},
        {"promotion under way", {true, true, true, true, true}, S::kWait},
        {"promotion signalled by another", {true, false, true, true, true}, S::kWait},
        {"promotion finished", {false, true, false, false, true}, S::kReadWrite},
        {"fenced primary, followers back", {false, false, true, true, true}, S::kReadWrite},
        {"fenced primary, too few", {false, false, true, false, true}, S::kWait},
        {"primary, late vote", {false, true, false, true, false}, S::kWait},
    };
    for (const auto &c : cases)
        EXPECT_EQ(nc_leader_ro_step(c.in), c.want) << c.name;
}

}  // namespace

namespace {

// The answer to a vote request in each state: who answers, how, and what a
// grant does to the state.  A candidate's own election term is judged
// against the rival's; forming leaders and offered nodes refuse; a node in
// error never answers.
TEST(NcVoteAnswer, EachState) {
    using namespace keel;
    using R = NcVoterRole;
    using S = NcVoteStep;
    // requested 8, own term 7, no election, nothing voted, equal WAL.
    const NcVoteInput grantable{8, 7, 1, at(100), at(100), false, -1, -1};
    NcVoteInput behind = grantable;
    behind.candidate = at(50);
    NcVoteInput candidate_of_8 = grantable;
    candidate_of_8.election_term = 8;
    NcVoteInput rival_of_9 = candidate_of_8;
    rival_of_9.requested_term = 9;
    struct Case {
        const char *name;
        NcVoteRequestInput in;  // role, vote, leads, candidate in own term, lacked WAL matters
        S step;
        bool steps_down, stops_streaming, waits, resets;
    } cases[] = {
        {"follower grants",
         {R::kFollower, grantable, false, false, true},
         S::kGrant,
         false,
         true,
         true,
         false},
        {"follower, candidate behind",
         {R::kFollower, behind, false, false, true},
         S::kRefuse,
         false,
         false,
         false,
         false},
        {"follower, lacked WAL unacknowledged",
         {R::kFollower, behind, false, false, false},
         S::kAbstain,
         false,
         false,
         false,
         false},
        {"referee grants, streams nothing",
         {R::kReferee, grantable, false, false, true},
         S::kGrant,
         false,
         false,
         true,
         false},
        {"leader grants and steps down",
         {R::kLeader, grantable, true, false, true},
         S::kGrant,
         true,
         true,
         true,
         false},
        {"leader refuses a candidate behind",
         {R::kLeader, behind, true, false, true},
         S::kRefuse,
         false,
         false,
         false,
         false},
        {"forming leader of the candidate's term",
         {R::kForming, grantable, true, true, true},
         S::kRefuseAsLeader,
         false,
         false,
         false,
         true},
        {"forming leader, candidate of an older term",
         {R::kForming, grantable, true, false, true},
         S::kGrant,
         false,
         false,
         false,
         true},
        {"forming follower",
         {R::kForming, grantable, false, true, true},
         S::kGrant,
         false,
         false,
         false,
         true},
        {"forming, lacked WAL unacknowledged",
         {R::kForming, behind, false, false, false},
         S::kAbstain,
         false,
         false,
         false,
         true},
        {"offered node",
         {R::kOffered, grantable, false, false, true},
         S::kRefuseAsLeader,
         false,
         false,
         false,
         true},
        {"node error",
         {R::kNodeError, grantable, false, false, true},
         S::kIgnore,
         false,
         false,
         false,
         true},
        {"candidate, rival of its own term",
         {R::kCandidate, candidate_of_8, false, false, true},
         S::kRefuseRival,
         false,
         false,
         false,
         false},
        {"candidate, rival of a later term",
         {R::kCandidate, rival_of_9, false, false, true},
         S::kStepDownFirst,
         false,
         false,
         false,
         false},
    };
    for (const auto &c : cases) {
        NcVoteAnswer a = nc_vote_answer(c.in);
        EXPECT_EQ(a.step, c.step) << c.name;
        EXPECT_EQ(a.steps_down, c.steps_down) << c.name;
        EXPECT_EQ(a.stops_streaming, c.stops_streaming) << c.name;
        EXPECT_EQ(a.waits, c.waits) << c.name;
        EXPECT_EQ(a.resets_election, c.resets) << c.name;
    }
    // The reply goes out for every answer but an ignored, abstained or
    // deferred one.
    for (S s : {S::kIgnore, S::kAbstain, S::kStepDownFirst})
        EXPECT_FALSE(nc_vote_replies(s));
    for (S s : {S::kRefuseAsLeader, S::kRefuseRival, S::kRefuse, S::kGrant})
        EXPECT_TRUE(nc_vote_replies(s));
}

}  // namespace

namespace {

// A peer's position as the follower's records hold it: the timeline comes
// from its history.
NcPosition peer_at(uint64_t lsn) { return {0, lsn, kTl1, 1}; }
NcPosition peer_on9(uint64_t lsn) { return {0, lsn, kOn9, 2}; }
// A sibling of timeline 9, begun at the same fork.
const KcpTimelineEntry kOn17[] = {{17, 100, 0}, {1, 0, 100}};
NcPosition peer_on17(uint64_t lsn) { return {0, lsn, kOn17, 2}; }

struct StandingPeer {
    bool online = true, in_error = false, can_vote = true, leader_alive = false;
    bool cannot_lead = false;
    NcPosition pos = peer_at(100);
};

// What keeps a follower that lost its leader from standing: who counts as
// having lost it, which node is ahead (the furthest), which node that
// cannot lead it catches up from, and the other branch it leaves the
// election to.  Node 1 judges, nquorum 2 (3 with four peers).
TEST(NcStanding, Blockers) {
    using namespace keel;
    StandingPeer off, err, mute, sees, ahead, further, ahead_ref, further_ref, on_a;
    StandingPeer sibling, sibling_holder, on_a_holder;
    off.online = false;
    err.in_error = true;
    mute.can_vote = false;
    sees.leader_alive = true;
    ahead.pos = peer_at(200);
    further.pos = peer_at(300);
    ahead_ref.pos = peer_at(200);
    ahead_ref.cannot_lead = true;
    further_ref.pos = peer_at(300);
    further_ref.cannot_lead = true;
    on_a.pos = peer_on9(150);  // a later timeline begun at the fork: ahead
    sibling.pos = peer_on17(130);
    sibling_holder.pos = peer_on17(120);
    on_a_holder.pos = peer_on9(140);
    struct Case {
        const char *name;
        NcPosition own;
        std::vector<StandingPeer> peers;  // ids 2, 3, ...
        bool catching_up;
        NcStandingBlockers want;  // lost, left_to, ahead, ahead_cannot_lead
    } cases[] = {
        {"all lost the leader, equal WAL", at(100), {{}, {}}, false, {3, -1, -1, -1}},
        {"one still sees it", at(100), {sees, {}}, false, {2, -1, -1, -1}},
        {"offline, in error, not a voter: not counted",
         at(100),
         {off, err, mute, {}},
         false,
         {2, -1, -1, -1}},
        {"a peer ahead", at(100), {{}, ahead}, false, {3, -1, 3, -1}},
        {"ahead in error is not",
         at(100),
         {{},
          [&] {
              StandingPeer p = ahead;
              p.in_error = true;
              return p;
          }()},
         false,
         {2, -1, -1, -1}},
        {"the furthest of two ahead", at(100), {ahead, further}, false, {3, -1, 3, -1}},
        {"the furthest of two, found first", at(100), {further, ahead}, false, {3, -1, 2, -1}},
        {"ahead, cannot lead: catch up", at(100), {ahead_ref, {}}, false, {3, -1, 2, 2}},
        {"the furthest that cannot lead", at(100), {ahead_ref, further_ref}, false, {3, -1, 3, 3}},
        {"already catching up", at(100), {ahead_ref, {}}, true, {3, -1, 2, -1}},
        {"a later timeline from the fork is ahead", at(100), {on_a, {}}, false, {3, -1, 2, -1}},
        {"alone on a dead branch: left to the other's",
         on9(150),
         {sibling, sibling_holder},
         false,
         {3, 2, -1, -1}},
        {"its branch has a holder: stands its ground",
         on9(150),
         {sibling, on_a_holder},
         false,
         {3, -1, -1, -1}},
    };
    for (const auto &c : cases) {
        std::vector<NcStandingPeer> peers;
        for (size_t i = 0; i < c.peers.size(); i++) {
            const StandingPeer &p = c.peers[i];
            peers.push_back({static_cast<int32_t>(i + 2), p.online, p.in_error, p.can_vote,
                             p.leader_alive, p.cannot_lead, p.pos});
        }
        std::vector<NcPosition> scratch(peers.size());
        int32_t nquorum = peers.size() >= 4 ? 3 : 2;
        NcStandingBlockers b =
            nc_standing_blockers({1, c.own, peers.data(), static_cast<int>(peers.size()), nquorum,
                                  c.catching_up, scratch.data()});
        EXPECT_EQ(b.lost, c.want.lost) << c.name;
        EXPECT_EQ(b.left_to, c.want.left_to) << c.name;
        EXPECT_EQ(b.ahead, c.want.ahead) << c.name;
        EXPECT_EQ(b.ahead_cannot_lead, c.want.ahead_cannot_lead) << c.name;
    }
}

// The follower's step from its blockers and timer, in the order the rules
// apply; the candidate's window; the term a candidacy asks for.
TEST(NcStanding, Steps) {
    using namespace keel;
    using S = NcStandingStep;
    struct Case {
        const char *name;
        NcStandingBlockers b;
        bool electable, timer_set, timer_passed;
        S want;
    } cases[] = {
        {"not electable", {3, -1, -1, -1}, false, false, false, S::kNotElectable},
        {"too few lost", {1, -1, -1, -1}, true, true, true, S::kTooFewLost},
        {"too few lost before a node ahead", {1, -1, 2, 2}, true, false, false, S::kTooFewLost},
        {"left to another branch", {2, 3, -1, -1}, true, true, true, S::kLeftTo},
        {"ahead wins over left to", {2, 3, 2, -1}, true, true, true, S::kBehind},
        {"ahead, cannot lead", {2, -1, 2, 2}, true, false, false, S::kCatchUp},
        {"no timer yet", {2, -1, -1, -1}, true, false, true, S::kPlanTimer},
        {"timer running", {2, -1, -1, -1}, true, true, false, S::kWaitTimer},
        {"timer ran out", {2, -1, -1, -1}, true, true, true, S::kStand},
    };
    for (const auto &c : cases)
        EXPECT_EQ(nc_standing_step(c.b, 2, c.electable, c.timer_set, c.timer_passed), c.want)
            << c.name;

    EXPECT_EQ(nc_election_timeout(0.0, 2000, 500), 1500);
    EXPECT_EQ(nc_election_timeout(0.5, 2000, 500), 2500);

    using C = NcCandidateStep;
    EXPECT_EQ(nc_candidate_step(false, 3, 0, 2), C::kWait);
    EXPECT_EQ(nc_candidate_step(true, 2, 0, 2), C::kWon);
    EXPECT_EQ(nc_candidate_step(true, 3, 1, 2), C::kLost);  // one against is enough
    EXPECT_EQ(nc_candidate_step(true, 1, 0, 2), C::kLost);

    // Above the own term and the vote given; above the newest timeline's block.
    EXPECT_EQ(nc_candidacy_term(4, 6, 1, 9), 7);
    EXPECT_EQ(nc_candidacy_term(4, 3, 2, 9), 6);
    EXPECT_EQ(nc_candidacy_term(1, 1, 1, 9 * kNcTimelinesPerTerm + 3), 9);
}

}  // namespace

namespace {

// The write fence's counts and windows: who counts as following leader 1 of
// term 5, over which window; when the fence comes down.
TEST(NcFenceRules, CountsAndWindows) {
    using namespace keel;
    // term, leader, online, usable, answered at, answered term; in error,
    // vote granted at, vote term.
    const NcFenceRecord answered{{5, 1, true, true, 1000, 5}, false, -1, -1};
    struct Case {
        const char *name;
        NcFenceRecord peer;
        int want;  // since 900, votes since 800
    } cases[] = {
        {"answered in the window", answered, 2},
        {"answered before it", {{5, 1, true, true, 800, 5}, false, -1, -1}, 1},
        {"answered an older term's heartbeat", {{5, 1, true, true, 1000, 4}, false, -1, -1}, 1},
        {"names another leader", {{5, 2, true, true, 1000, 5}, false, -1, -1}, 1},
        {"offline", {{5, 1, false, true, 1000, 5}, false, -1, -1}, 1},
        {"vote granted lately", {{6, 2, false, true, -1, -1}, false, 850, 5}, 2},
        {"vote granted too long ago", {{6, 2, false, true, -1, -1}, false, 700, 5}, 1},
        {"vote of another term", {{6, 2, false, true, -1, -1}, false, 850, 4}, 1},
        {"voter now in error", {{5, 1, true, false, 1000, 5}, true, 850, 5}, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(nc_count_following(&c.peer, 1, 1, 5, 900, 800), c.want) << c.name;

    // loss 1500, period 500; the vote credit starts 10 s back.
    EXPECT_EQ(nc_vote_credit_start(20000, 5000, 5000), 10000);
    NcFenceWindow q = nc_quorum_fence_window(20000, 1500, 500, 10000);
    EXPECT_EQ(q.since, 18000);
    EXPECT_EQ(q.votes_since, 10000);
    // Just fenced: answers to heartbeats a period after the fence.
    NcFenceWindow fresh = nc_fence_lift_window(20000, 19800, 1500, 500, 10000);
    EXPECT_EQ(fresh.since, 20300);
    EXPECT_EQ(fresh.votes_since, 20300);
    // Fenced long ago: recent answers only.
    NcFenceWindow old = nc_fence_lift_window(20000, 5000, 1500, 500, 10000);
    EXPECT_EQ(old.since, 18000);
    EXPECT_EQ(old.votes_since, 18000);

    struct Lift {
        const char *name;
        int heard;
        int32_t minnodes, nquorum;
        bool has_peers;
        int64_t fenced_since;  // now 20000, loss 1500
        bool lifts;
    } lifts[] = {
        {"quorum and minnodes", 2, 2, 2, true, 19000, true},
        {"below minnodes", 2, 3, 2, true, 10000, false},
        {"below the quorum", 2, 2, 3, true, 10000, false},
        {"alone, peers silent only briefly", 1, 1, 1, true, 19000, false},
        {"alone, peers silent a loss time", 1, 1, 1, true, 18000, true},
        {"a single node", 1, 1, 1, false, 19999, true},
    };
    for (const auto &c : lifts)
        EXPECT_EQ(nc_fence_lifts(c.heard, c.minnodes, c.nquorum, c.has_peers, 20000, c.fenced_since,
                                 1500),
                  c.lifts)
            << c.name;

    EXPECT_TRUE(nc_loop_stalled(-1, 20000, 1500));  // never ran here
    EXPECT_TRUE(nc_loop_stalled(18000, 20000, 1500));
    EXPECT_FALSE(nc_loop_stalled(18500, 20000, 1500));
}

}  // namespace

namespace {

// What a node makes of heartbeats: answers, their dates, online and alive,
// live followers, and a peer's higher term in each state.
TEST(NcHeartbeatRules, AnswersOnlineAndTerms) {
    using namespace keel;
    EXPECT_TRUE(nc_heartbeat_answers(true, true, false));
    EXPECT_FALSE(nc_heartbeat_answers(false, false, false));  // leads, or no leader
    EXPECT_FALSE(nc_heartbeat_answers(true, false, false));   // nothing heard to answer
    EXPECT_FALSE(nc_heartbeat_answers(true, true, true));     // a candidate stays silent

    struct Answer {
        const char *name;
        bool answers;
        int32_t named;
        int64_t sent;
        int64_t at0;
        int32_t term0;
        int64_t at;
        int32_t term;  // after, node 1 in term 5
    } answers[] = {
        {"first answer of the term", true, 1, 700, 900, 4, 700, 5},
        {"newer answer", true, 1, 1000, 900, 5, 1000, 5},
        {"older answer released late", true, 1, 800, 900, 5, 900, 5},
        {"names another leader", true, 2, 1000, 900, 5, 900, 5},
        {"heartbeat not remembered", true, 1, -1, 900, 4, 900, 4},
        {"no answer", false, 1, 1000, 900, 5, 900, 5},
    };
    for (const auto &c : answers) {
        int64_t at = c.at0;
        int32_t term = c.term0;
        nc_note_answer(c.answers, c.named, 1, c.sent, 5, &at, &term);
        EXPECT_EQ(at, c.at) << c.name;
        EXPECT_EQ(term, c.term) << c.name;
    }

    EXPECT_TRUE(nc_peer_silent(-1, 1000, 1500));
    EXPECT_FALSE(nc_peer_silent(0, 1500, 1500));
    EXPECT_TRUE(nc_peer_silent(0, 1501, 1500));
    for (int32_t s : {CSTATE_FORMING, LEADER_RO, LEADER_RW, STARTUP, PRESTARTUP})
        EXPECT_TRUE(nc_leader_serving_state(s)) << s;
    for (int32_t s : {FOLLOWER, FOLLOWER_OFFERED, CANDIDATE, NODE_ERROR, REFEREE})
        EXPECT_FALSE(nc_leader_serving_state(s)) << s;

    struct Live {
        const char *name;
        NcLiveReport r;  // online, state, can vote, leader, term; leader 1 of term 5
        bool live;
    } lives[] = {
        {"follower", {true, FOLLOWER, true, 1, 5}, true},
        {"referee", {true, REFEREE, true, 1, 5}, true},
        {"offline", {false, FOLLOWER, true, 1, 5}, false},
        {"not a voter", {true, FOLLOWER, false, 1, 5}, false},
        {"follows another", {true, FOLLOWER, true, 2, 5}, false},
        {"waits for its rewind in this term", {true, NODE_ERROR, true, 1, 5}, true},
        {"in error from an older term", {true, NODE_ERROR, true, 1, 4}, false},
        {"candidate", {true, CANDIDATE, true, 1, 5}, false},
    };
    for (const auto &c : lives)
        EXPECT_EQ(nc_live_follower(c.r, 1, 5), c.live) << c.name;

    const int32_t terms[] = {4, 7, 7, 6};
    EXPECT_EQ(nc_highest_term(terms, 4, 5), 1);
    EXPECT_EQ(nc_highest_term(terms, 4, 7), -1);

    struct Adopt {
        const char *name;
        NcTermAdoptionInput in;  // self 1, own term 5; state, referee, election, term, leader
        bool adopts;
        int32_t leader;
        bool streams, steps_down, resets;
    } adopts[] = {
        {"follower", {1, 5, FOLLOWER, false, -1, 6, 2}, true, 2, true, false, true},
        {"leader steps down", {1, 5, LEADER_RW, false, -1, 6, 2}, true, 2, true, true, false},
        {"a term naming this node leaves it leaderless",
         {1, 5, LEADER_RO, false, -1, 6, 1},
         true,
         -1,
         true,
         true,
         false},
        {"candidate hears its own election's term",
         {1, 5, CANDIDATE, false, 6, 6, 1},
         false,
         -1,
         false,
         false,
         false},
        {"candidate hears a later term",
         {1, 5, CANDIDATE, false, 6, 7, 3},
         true,
         3,
         true,
         true,
         false},
        {"forming keeps forming",
         {1, 5, CSTATE_FORMING, false, -1, 6, 2},
         true,
         2,
         true,
         false,
         false},
        {"referee forgets its election",
         {1, 5, REFEREE, true, -1, 6, 2},
         true,
         2,
         true,
         false,
         true},
        {"node error does not stream",
         {1, 5, NODE_ERROR, false, -1, 6, 2},
         true,
         2,
         false,
         false,
         true},
        {"starting up does not stream",
         {1, 5, STARTUP, false, -1, 6, 2},
         true,
         2,
         false,
         true,
         false},
    };
    for (const auto &c : adopts) {
        NcTermAdoption a = nc_adopt_term(c.in);
        EXPECT_EQ(a.adopts, c.adopts) << c.name;
        if (!a.adopts)
            continue;
        EXPECT_EQ(a.leader, c.leader) << c.name;
        EXPECT_EQ(a.streams_from_leader, c.streams) << c.name;
        EXPECT_EQ(a.steps_down, c.steps_down) << c.name;
        EXPECT_EQ(a.resets_election, c.resets) << c.name;
    }
}

}  // namespace

namespace {

// The read-write leader's next step, and which leaving servers restart as
// standbys.
TEST(NcLeaderRwStep, StepsAndDemotion) {
    using namespace keel;
    using S = NcLeaderRwStep;
    EXPECT_EQ(nc_leader_rw_step(false, 2, 2), S::kStay);
    EXPECT_EQ(nc_leader_rw_step(false, 1, 2), S::kFenceRead);
    EXPECT_EQ(nc_leader_rw_step(true, 3, 2), S::kHandOver);  // the offering goes first
    EXPECT_EQ(nc_leader_rw_step(true, 1, 2), S::kHandOver);
    EXPECT_TRUE(nc_demotes(false, false));  // a primary
    EXPECT_TRUE(nc_demotes(true, true));    // a standby whose promotion began
    EXPECT_FALSE(nc_demotes(true, false));
}

}  // namespace
