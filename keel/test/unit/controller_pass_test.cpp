// The node controller's skeleton (its pass, its state switches, its
// candidacy) on a host that writes down each step it is asked to take.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/candidacy.hpp"
#include "core/controller_pass.hpp"
#include "core/node_states.hpp"
#include "core/state_switches.hpp"

using namespace keel;

namespace {

// Where the worker stops (its server restarted) in a pass.
enum class StopAt { kNever, kTermAdoption, kVote, kStateStep };

// One scripted pass: what the host answers, where it stops, and the exact steps the pass must then
// have taken. Steps are compared as one string, so an extra, missing or swapped step fails the
// case.
struct PassCase {
    const char *name;
    NcPassMode mode;
    int32_t state;
    bool heartbeat_due;
    bool vote_pending;
    int32_t state_after_vote;  // the vote's outcome; -1: unchanged
    StopAt stop;
    const char *steps;
};

// Actions append a word to steps while most queries stay silent, so a test reads the order of the
// actions without seeing how often the code looked at the state or the clock.
class ScriptHost final : public NcHost {
public:
    // The case is kept by reference and must outlive the host, so pass a named one and not a
    // temporary. The state is copied, because the run changes it.
    explicit ScriptHost(const PassCase &c, bool in_recovery = true, bool promoting = false)
        : c_(c), state_(c.state), in_recovery_(in_recovery), promoting_(promoting) {}

    // The clock stands still, which makes the times computed from it exact: a start is dated 1000,
    // and a wait of 5000 ends at 6000.
    int64_t now() override { return 1000; }
    int32_t state() override { return state_; }
    bool stopped() override { return stopped_; }
    NcPassMode begin_pass() override {
        note("begin");
        return c_.mode;
    }
    // Against a clock of 1000, a heartbeat planned for 1000 is due and one planned for 1001 is not
    // yet.
    int64_t next_heartbeat() override { return c_.heartbeat_due ? 1000 : 1001; }
    void send_heartbeat() override { note("heartbeat"); }
    void note_online() override { note("online"); }
    void adopt_higher_term() override {
        note("term");
        // Assigned, not or-ed: a later vote or state step would set the flag back to false. The
        // pass has to ask stopped() straight after a step, or the scripted stop is lost and
        // further steps show up in the string.
        stopped_ = c_.stop == StopAt::kTermAdoption;
    }
    void before_votes() override { note("upkeep"); }
    bool vote_request_pending() override { return c_.vote_pending; }
    void answer_vote_request() override {
        note("vote");
        // The vote's outcome is written straight to state_, without set_state, so the switch
        // leaves no word of its own in steps.
        if (c_.state_after_vote >= 0)
            state_ = c_.state_after_vote;
        stopped_ = c_.stop == StopAt::kVote;
    }
    // Notes the state it is given, not state_. After a vote that turned LEADER_RW into FOLLOWER
    // the two differ, and the expected string has LEADER_RW.
    void state_step(int32_t state) override {
        note(std::string("step ") + node_state_name(state));
        stopped_ = c_.stop == StopAt::kStateStep;
    }
    void end_pass() override { note("end"); }
    void fence_checks() override { note("fence"); }
    void forget_election() override { note("forget"); }
    void set_state(int32_t state) override {
        state_ = state;
        note(node_state_name(state));
    }
    void mark_leader_alive() override { note("alive"); }
    bool in_recovery() override { return in_recovery_; }
    bool promotion_triggered() override { return promoting_; }
    void request_demotion() override { note("demote"); }
    void reload_own_history() override { note("history"); }
    void stop_streaming() override { note("unstream"); }
    NcTally &tally() override { return tally_; }
    int32_t election_term() override { return election_term_; }
    // The recorded term becomes election_term(), the number against which a reply's term can be
    // compared.
    void record_own_vote(int32_t term) override {
        election_term_ = term;
        note("own vote " + std::to_string(term));
    }
    bool voter_counted(int32_t voter) override { return voters_.find(voter) != voters_.end(); }
    void note_voter(int32_t voter) override { voters_.insert(voter); }
    void forget_voters() override {
        voters_.clear();
        note("forget voters");
    }
    void note_vote_granted(int32_t voter, int32_t term) override {
        note("granted " + std::to_string(voter) + " in " + std::to_string(term));
    }
    void send_vote_request(int32_t term) override { note("request " + std::to_string(term)); }
    void set_deadline(int64_t at) override { note("deadline " + std::to_string(at)); }

    std::string steps;

private:
    // Joins the words with single blanks and puts none in front of the first, so the expected
    // strings need no padding.
    void note(const std::string &s) { steps += steps.empty() ? s : " " + s; }

    const PassCase &c_;
    int32_t state_;
    bool in_recovery_, promoting_;
    // Starts with values that no fresh election has, so a field that nc_stand failed to reset
    // would still show its 7 or 5.
    NcTally tally_{7, 7, 5, 5};
    int32_t election_term_ = -1;
    std::set<int32_t> voters_;
    bool stopped_ = false;
};

}  // namespace

TEST(NcControllerPass, Order) {
    using M = NcPassMode;
    // The cases differ in what is left out. kKeepInTouch skips the term, the votes and the state
    // step; kHeld goes from begin to the fence checks without even end. A node in error keeps its
    // step but sends no heartbeat. A stop leads directly to end, and the fence checks are then
    // skipped.
    const PassCase cases[] = {
        {"a whole pass", M::kDecide, FOLLOWER, true, true, -1, StopAt::kNever,
         "begin heartbeat online term upkeep vote step FOLLOWER end fence"},
        {"no heartbeat due, no vote", M::kDecide, LEADER_RW, false, false, -1, StopAt::kNever,
         "begin online term upkeep step LEADER_RW end fence"},
        // The step is the one of the state the pass began in: it looks
        // itself whether the vote moved the node on.
        {"a vote that steps a leader down", M::kDecide, LEADER_RW, false, true, FOLLOWER,
         StopAt::kNever, "begin online term upkeep vote step LEADER_RW end fence"},
        {"callbacks running", M::kKeepInTouch, LEADER_RW, true, true, -1, StopAt::kNever,
         "begin heartbeat online end fence"},
        {"a restart under way", M::kHeld, LEADER_RW, true, true, -1, StopAt::kNever, "begin fence"},
        {"a node in error", M::kDecide, NODE_ERROR, true, true, -1, StopAt::kNever,
         "begin step NODE_ERROR end fence"},
        {"stopped by a higher term", M::kDecide, LEADER_RW, true, true, -1, StopAt::kTermAdoption,
         "begin heartbeat online term end"},
        {"stopped by the vote", M::kDecide, LEADER_RO, false, true, -1, StopAt::kVote,
         "begin online term upkeep vote end"},
        {"stopped in the step", M::kDecide, LEADER_RO, false, false, -1, StopAt::kStateStep,
         "begin online term upkeep step LEADER_RO end"},
    };
    // A fresh host for each case, since the state, the stop flag and the steps carry over within
    // one.
    for (const auto &c : cases) {
        ScriptHost host(c);
        nc_run_pass(host);
        EXPECT_EQ(host.steps, c.steps) << c.name;
    }
}

// A server that took or may take writes restarts as a standby, whichever
// way the node leaves; the election is forgotten before the new state shows.
TEST(NcStateSwitches, DemoteWhatMayWrite) {
    struct Case {
        const char *name;
        bool leader_ro, in_recovery, promoting;
        const char *steps;
    };
    // A demotion is requested when the server is out of recovery, or when it is still in recovery
    // but its promotion was triggered. A plain standby changes its role without one.
    const Case cases[] = {
        {"a standby turns follower", false, true, false, "forget FOLLOWER"},
        {"a primary turns follower", false, false, false, "forget FOLLOWER demote"},
        {"a standby whose promotion began", false, true, true, "forget FOLLOWER demote"},
        {"a standby leads", true, true, false, "forget alive history unstream LEADER_RO"},
        {"a primary leads anew", true, false, false,
         "forget alive history unstream LEADER_RO demote"},
    };
    // The switches run without a pass, so just the state matters here. CANDIDATE is neither of the
    // two targets, so the state check below fails if a switch sets nothing.
    const PassCase none{"", NcPassMode::kHeld, CANDIDATE, false, false, -1, StopAt::kNever, ""};
    for (const auto &c : cases) {
        ScriptHost host(none, c.in_recovery, c.promoting);
        if (c.leader_ro)
            nc_switch_to_leader_ro(host);
        else
            nc_switch_to_follower(host);
        EXPECT_EQ(host.steps, c.steps) << c.name;
        EXPECT_EQ(host.state(), c.leader_ro ? LEADER_RO : FOLLOWER) << c.name;
    }
}

// A candidacy counts itself, asks every peer, and then each voter once, in
// its own election only; a granted vote is dated by the request.
TEST(NcCandidacy, StandAndCount) {
    const PassCase follower{"", NcPassMode::kHeld, FOLLOWER, false, false, -1, StopAt::kNever, ""};
    ScriptHost host(follower);
    // The host is a follower with no election of its own, so the reply is dropped and the tally
    // keeps its initial 7.
    nc_count_vote_reply(host, 2, 4, true);  // not standing: nothing counted
    EXPECT_EQ(host.tally().votes_for, 7);
    // Stands in term 4 with 5000 to wait. The node records its own vote before it asks the others,
    // and turns CANDIDATE last.
    nc_stand(host, 4, 5000);
    EXPECT_EQ(host.steps, "own vote 4 forget voters request 4 deadline 6000 CANDIDATE");
    EXPECT_EQ(host.state(), CANDIDATE);
    // The single vote is the node's own; -1 says that no peer has granted one yet.
    NcTally t = host.tally();
    EXPECT_EQ(t.votes_for, 1);
    EXPECT_EQ(t.votes_against, 0);
    EXPECT_EQ(t.started_at, 1000);
    EXPECT_EQ(t.last_vote_at, -1);
    // Emptied so that the last check sees just what the replies caused.
    host.steps.clear();
    struct Reply {
        int32_t voter, term;
        bool granted, counted;
    };
    const Reply replies[] = {
        {2, 3, true, false},   // an older election's reply
        {2, 4, true, true},    // granted
        {2, 4, false, false},  // the same voter again
        {3, 4, false, true},   // refused
        {3, 4, true, false},   // a refusal is not taken back
    };
    for (const auto &r : replies)
        EXPECT_EQ(nc_count_vote_reply(host, r.voter, r.term, r.granted), r.counted)
            << r.voter << " in " << r.term;
    // Two in favour are the node's own vote and voter 2's; voter 3's refusal is the one against,
    // and its later grant changed neither number.
    EXPECT_EQ(host.tally().votes_for, 2);
    EXPECT_EQ(host.tally().votes_against, 1);
    EXPECT_EQ(host.tally().last_vote_at, 1000);
    // Of the five replies just the counted grant leaves a step; the counted refusal shows in the
    // tally alone.
    EXPECT_EQ(host.steps, "granted 2 in 4");
}
