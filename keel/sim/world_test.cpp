// The node controller's rules in the simulated world: random schedules by
// the thousand, and the sequences that once lost acknowledged writes or let
// two nodes take writes, each also run with its rule switched off to show
// that it still finds the fault.
//
// KEEL_SIM_SEED=n replays one seed and prints its schedule;
// KEEL_SIM_SEEDS=n sets how many seeds the random run explores (from
// KEEL_SIM_FIRST, default 1); KEEL_SIM_FAULT_MS the length of each seed's
// faults.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "core/node_states.hpp"
#include "world.hpp"

namespace {

using keel::sim::Settings;
using keel::sim::World;

int64_t env_or(const char *name, int64_t fallback) {
    const char *v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtoll(v, nullptr, 10) : fallback;
}

// A writable leader must come this long after the faults end: the loss
// time, an election timer, a vote window, a vote wait, a restart and a
// rewind, twice over, with room.
constexpr int64_t kSettleMs = 90000;

TEST(KeelSim, RandomSchedules) {
    int64_t one = env_or("KEEL_SIM_SEED", -1);
    int64_t first = one >= 0 ? one : env_or("KEEL_SIM_FIRST", 1);
    int64_t count = one >= 0 ? 1 : env_or("KEEL_SIM_SEEDS", 3000);
    int64_t fault_ms = env_or("KEEL_SIM_FAULT_MS", 40000);
    int64_t steps = 0, failures = 0, ran = 0;
    size_t acked = 0;
    auto started = std::chrono::steady_clock::now();
    for (int64_t seed = first; seed < first + count && failures < 3; seed++) {
        Settings s;
        s.nodes = seed % 4 == 0 ? 5 : 3;
        s.nquorum = s.minnodes = s.nodes / 2 + 1;
        World w(static_cast<uint64_t>(seed), s);
        bool ok = w.run_random(fault_ms, kSettleMs);
        ran++;
        steps += w.steps();
        acked += w.acknowledged();
        if (one >= 0 || !ok)
            std::printf("seed %lld (%d nodes): %s\n%s", static_cast<long long>(seed), s.nodes,
                        ok ? "held" : w.why().c_str(), w.schedule().c_str());
        if (!ok) {
            failures++;
            ADD_FAILURE() << "seed " << seed << ": " << w.why()
                          << " (replay: KEEL_SIM_SEED=" << seed << ")";
        }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("keel_sim: %lld schedules, %lld steps, %zu acknowledged commits in %.1f s\n",
                static_cast<long long>(ran), static_cast<long long>(steps), acked, secs);
}

// The sequences found on real clusters, scripted.  Each names the rule that
// keeps it safe; with that rule off the world must break an invariant.
struct Sequence {
    const char *name;
    std::function<void(World &)> off;  // the rule switched off
    std::function<void(World &)> script;
    Settings settings;
};

// Until some node is in `state`, at most `ms`; its id, or -1.
int wait_for_state(World &w, int32_t state, int64_t ms, int nodes) {
    for (int64_t waited = 0; waited < ms; waited += 20) {
        for (int i = 1; i <= nodes; i++)
            if (w.node(i).up && w.node(i).state == state)
                return i;
        w.run_for(20);
    }
    return -1;
}

void settle(World &w) { (void)w.settle(kSettleMs); }

// A sequence's name as a test's: letters and digits, the rest '_'.
std::string test_name(std::string name) {
    for (char &c : name)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

// The leader is cut long enough for another to take over, then healed.
void cut_leader_then_heal(World &w) {
    w.cut(1);
    w.run_for(14000);
    w.heal_all();
    w.run_for(6000);
    settle(w);
}

Settings with_minnodes(int32_t minnodes) {
    Settings s;
    s.minnodes = minnodes;
    return s;
}

const Sequence kSequences[] = {
    // The leader is cut until a follower stands; the candidate is cut as the
    // leader heals; the voter must not stream from the old leader again.
    {"vote given back", [](World &w) { w.vote_moves_term = false; },
     [](World &w) {
         w.cut(1);
         int c = wait_for_state(w, keel::CANDIDATE, 20000, 3);
         if (c < 0)
             return;
         w.run_for(100);
         w.heal_all();
         w.cut(c);
         w.run_for(12000);
         settle(w);
     },
     Settings{}},
    // Heartbeats the cut held reach the old leader after the heal.
    {"queued heartbeats", [](World &w) { w.answers_date_followers = false; }, cut_leader_then_heal,
     Settings{}},
    // A leader that steps down keeps its clients until its restart.
    {"stepped-down leader with clients",
     [](World &w) {
         w.fence_on_leaving_rw = false;
         w.answers_date_followers = false;
     },
     cut_leader_then_heal, Settings{}},
    // A cut-off leader's clients write on; another node takes over.
    {"cut-off leader",
     [](World &w) {
         w.quorum_fence = false;
         w.fence_on_leaving_rw = false;
     },
     [](World &w) {
         w.cut(1);
         w.run_for(20000);
         settle(w);
     },
     Settings{}},
    // The old leader comes back with WAL nobody acknowledged, and is
    // rewound; with minnodes the node count it is the follower the new
    // leader needs, and its rewind takes it below minnodes again.
    {"every follower needing a rewind",
     [](World &w) {
         w.fence_below_minnodes = false;
         w.rewind_waiters_live = false;
     },
     [](World &w) {
         w.cut(1);
         w.run_for(20000);
         w.heal_all();
         settle(w);
     },
     with_minnodes(3)},
    // The old leader is cut with WAL nobody acknowledged; the next leader
    // acknowledges a few commits on a new timeline and dies; the old leader,
    // with the longer WAL, must not win over the node holding them.
    {"diverged old leader", [](World &w) { w.votes_by_history = false; },
     [](World &w) {
         w.cut(1);
         w.run_for(2500);
         w.write_load(0);
         int c = -1;
         for (int64_t waited = 0; waited < 30000 && c < 0; waited += 100) {
             w.run_for(100);
             c = w.writable_leader();
         }
         if (c < 0)
             return;
         w.write_load(0.1);
         w.run_for(1000);
         w.write_load(0);
         w.run_for(500);
         w.crash(c, 200000);  // and stays down
         w.heal_all();
         settle(w);
     },
     Settings{}},
};

// Seeds of the random run that once broke an invariant, each with the rule
// that mended it.
struct FoundSeed {
    uint64_t seed;
    int nodes;
    int64_t fault_ms;
    std::function<void(World &)> off;
};

const FoundSeed kFoundSeeds[] = {
    // A fence lifted by answers to heartbeats sent before a cut, held by
    // it and released 11 s later beside a new leader.
    {100176, 5, 90000, [](World &w) { w.lift_needs_recent_answers = false; }},
    // Both followers' rewinds failed while their leader was a standby: they
    // wait for it to take writes, it waited for them to follow.
    {100970, 3, 90000, [](World &w) { w.rewind_waiters_live = false; }},
    // A leader promoted and was cut off before any follower streamed its
    // timeline; the next leader began its own under the same number.
    {7, 3, 40000, [](World &w) { w.timeline_follows_term = false; }},
    // The same with 5 nodes, and the two histories under one number then
    // refused each other's votes: no leader after the faults.
    {211480, 5, 120000, [](World &w) { w.timeline_follows_term = false; }},
    // A leader promoted twice in its term and was cut off; the other two
    // went on on a later timeline.  Alone on its branch, it refused every
    // candidate of theirs and stood against them: no leader after the faults.
    {200663, 3, 120000, [](World &w) { w.dead_branch_abstains = false; }},
    // A voter paused through most of the candidate's window answered its old
    // leader's heartbeats on waking and then voted: the old leader lifted its
    // fence on that answer, and the candidate won and promoted beside it.
    {201583, 3, 120000, [](World &w) { w.writes_wait_for_votes = false; }},
};

TEST(KeelSim, FoundSeedsHoldAndBreakWithoutTheirRule) {
    for (const auto &f : kFoundSeeds) {
        for (bool with_rule : {true, false}) {
            Settings s;
            s.nodes = f.nodes;
            s.nquorum = s.minnodes = s.nodes / 2 + 1;
            World w(f.seed, s);
            if (!with_rule)
                f.off(w);
            bool ok = w.run_random(f.fault_ms, kSettleMs);
            EXPECT_EQ(ok, with_rule) << "seed " << f.seed << (with_rule ? "" : " without its rule")
                                     << ": " << w.why() << "\n"
                                     << w.schedule();
        }
    }
}

class KeelSimSequence : public ::testing::TestWithParam<Sequence> {};

TEST_P(KeelSimSequence, HoldsWithItsRule) {
    for (uint64_t seed = 1; seed <= 20; seed++) {
        World w(seed, GetParam().settings);
        w.write_load(0.5);
        GetParam().script(w);
        EXPECT_TRUE(w.ok()) << GetParam().name << ", seed " << seed << ": " << w.why() << "\n"
                            << w.schedule();
        if (!w.ok())
            return;
    }
}

TEST_P(KeelSimSequence, BreaksWithoutIt) {
    bool broke = false;
    for (uint64_t seed = 1; seed <= 20 && !broke; seed++) {
        World w(seed, GetParam().settings);
        GetParam().off(w);
        w.write_load(0.5);
        GetParam().script(w);
        broke = !w.ok();
        if (broke && std::getenv("KEEL_SIM_SHOW") != nullptr)
            std::printf("%s, seed %llu: %s\n%s", GetParam().name,
                        static_cast<unsigned long long>(seed), w.why().c_str(),
                        w.schedule().c_str());
    }
    EXPECT_TRUE(broke) << GetParam().name << ": no seed of 20 found the fault";
}

// The old leader, diverged under write load, rewinds from the node that
// took over, and that node dies while it does.  A rewind whose dry run
// failed changed nothing: the node follows as it did, votes and is counted
// by the others.  One that failed once it may have written keeps the node in
// NODE_ERROR, where it never votes.
namespace rewind_source {

// Cuts node 1 until another node leads read-write, then heals; the new
// leader, or -1.  With `isolate_third` it stops at the election's winner,
// before its promotion, and cuts the third node from then on.
int take_over(World &w, bool isolate_third = false) {
    w.cut(1);
    int c = -1;
    for (int64_t waited = 0; waited < 30000 && c <= 1; waited += 20) {
        w.run_for(20);
        c = w.writable_leader();
        for (int i = 2; i <= 3 && isolate_third; i++)
            if (w.node(i).leader_id == i && w.node(i).state == keel::LEADER_RO)
                c = i;
    }
    if (c <= 1)
        return -1;
    w.heal_all();
    if (isolate_third)
        w.cut(5 - c);
    return c;
}

// Until node `n` begins a rewind, at most 30 s; false when it did not.
bool wait_for_rewind(World &w, int n) {
    for (int64_t waited = 0; waited < 30000; waited += 20) {
        if (!w.node(n).up && w.node(n).restart == keel::sim::Node::Restart::kRewind)
            return true;
        w.run_for(20);
    }
    return false;
}

constexpr int64_t kForGood = 10 * kSettleMs;
constexpr int64_t kAWhile = 8000;

struct Case {
    const char *name;
    // The whole script; false when the world never reached the state it
    // meant to test (a broken set-up, not a finding).
    std::function<bool(World &)> script;
    int leader;       // after the settle: kNone, kAny or that node
    bool rule_shown;  // the sequence also stalls with the rule off
};
constexpr int kNone = -1, kAny = 0;

// The new leader dies as the old one's rewind begins: before its dry run.
bool source_dies(World &w, int64_t down_ms) {
    int c = take_over(w);
    if (c < 0 || !wait_for_rewind(w, 1))
        return false;
    w.crash(c, down_ms);
    return true;
}

// The dry run passed: the source dies while pg_rewind writes.
bool source_dies_mid_run(World &w, int64_t down_ms) {
    int c = take_over(w);
    if (c < 0 || !wait_for_rewind(w, 1))
        return false;
    w.run_for(Settings{}.dry_run_ms + 200);
    w.crash(c, down_ms);
    w.run_for(Settings{}.rewind_ms);
    return w.node(1).state == keel::NODE_ERROR;
}

// The two nodes left elect one of them; with a failed dry run taken for a
// run that may have written, they wait for each other for good.
TEST(KeelSim, TheTwoNodesLeftElectWhenTheRewindSourceDiesForGood) {
    for (bool with_rule : {true, false}) {
        bool stalled = false;
        for (uint64_t seed = 1; seed <= 20 && !(stalled && !with_rule); seed++) {
            World w(seed);
            w.unchanged_rewind_follows = with_rule;
            w.write_load(0.5);
            ASSERT_TRUE(source_dies(w, kForGood)) << "seed " << seed << ": node 1 was not rewound\n"
                                                  << w.schedule();
            bool led = w.settle(kSettleMs);
            stalled = stalled || !led;
            if (with_rule) {
                ASSERT_TRUE(led) << "seed " << seed << ": " << w.why() << "\n" << w.schedule();
            }
        }
        if (!with_rule) {
            EXPECT_TRUE(stalled) << "no seed of 20 stalled with the rule off";
        }
    }
}

// Five nodes: the old leader and the follower that took its last,
// unacknowledged writes both diverge, and both fail their dry runs against
// the node that took over, which then dies for good.  The three nodes left
// (two of them diverged) must elect one that holds every acknowledged
// commit; with the two held in NODE_ERROR, too few are left to elect.
bool two_dry_runs_fail(World &w) {
    for (int a : {1, 2})
        for (int b : {3, 4, 5})
            w.cut_link(a, b);
    int c = -1;
    for (int64_t waited = 0; waited < 30000 && c < 3; waited += 20) {
        w.run_for(20);
        c = w.writable_leader();
    }
    if (c < 3)
        return false;
    w.run_for(1000);
    w.heal_all();
    bool cut[3] = {false, false, false};
    for (int64_t waited = 0; waited < 30000 && !(cut[1] && cut[2]); waited += 20) {
        w.run_for(20);
        for (int n : {1, 2})
            if (!cut[n] && !w.node(n).up &&
                w.node(n).restart == keel::sim::Node::Restart::kRewind) {
                w.cut_link(n, c);
                cut[n] = true;
            }
    }
    if (!(cut[1] && cut[2]))
        return false;
    w.run_for(Settings{}.rewind_ms + 500);
    for (int n : {1, 2}) {
        bool held = w.node(n).state == keel::NODE_ERROR;
        if (w.unchanged_rewind_follows ? held || !w.node(n).rewind_failed_unchanged : !held)
            return false;
    }
    w.crash(c, kForGood);
    return true;
}

TEST(KeelSim, TwoNodesFailTheirDryRunsAtOnce) {
    Settings five;
    five.nodes = 5;
    five.nquorum = 3;
    five.minnodes = 3;
    for (bool with_rule : {true, false}) {
        bool stalled = false;
        for (uint64_t seed = 1; seed <= 20 && !(stalled && !with_rule); seed++) {
            World w(seed, five);
            w.unchanged_rewind_follows = with_rule;
            w.write_load(0.5);
            ASSERT_TRUE(two_dry_runs_fail(w)) << "seed " << seed << ": set-up not reached\n"
                                              << w.why() << "\n"
                                              << w.schedule();
            bool led = w.settle(kSettleMs);
            stalled = stalled || !led;
            if (with_rule) {
                ASSERT_TRUE(led) << "seed " << seed << ": " << w.why() << "\n" << w.schedule();
                int l = w.writable_leader();
                EXPECT_TRUE(l != 1 && l != 2) << "seed " << seed << ": node " << l << " leads";
            }
        }
        if (!with_rule) {
            EXPECT_TRUE(stalled) << "no seed of 20 stalled with the rule off";
        }
    }
}

const Case kCases[] = {
    {"source dies and comes back", [](World &w) { return source_dies(w, kAWhile); }, kAny, false},
    // Node 1 fails its rewind from whichever node leads next as well.
    {"second failed rewind in a row",
     [](World &w) {
         if (!source_dies(w, kAWhile))
             return false;
         w.run_for(Settings{}.rewind_ms + 500);
         if (!wait_for_rewind(w, 1))
             return false;
         const auto &n = w.node(1);
         w.crash(n.rewind_source, kAWhile);
         w.run_for(Settings{}.rewind_ms + 500);
         return n.state != keel::NODE_ERROR && n.rewind_failed_unchanged;
     },
     kAny, false},
    // The third node never streams the new leader's timeline: node 1, whose
    // rewind failed, holds the most WAL and must lead.
    {"the failed node is the most advanced",
     [](World &w) {
         int c = take_over(w, true);
         if (c < 0 || !wait_for_rewind(w, 1))
             return false;
         w.crash(c, kForGood);
         const auto &third = w.node(5 - c).wal;
         return third.prefix_of(w.node(1).wal) && third.log.size() < w.node(1).wal.log.size();
     },
     1, true},
    // Out of service for good: the third node alone elects no one.
    {"failed after writing", [](World &w) { return source_dies_mid_run(w, kForGood); }, kNone,
     false},
    // Node 1's retry pause runs when the node that now leads dies for good:
    // the two left elect only with node 1's vote, and it is rewound from
    // the winner.
    {"the retry pause overlaps the next election",
     [](World &w) {
         int c = take_over(w);
         if (c < 0 || !wait_for_rewind(w, 1))
             return false;
         w.crash(c, 4000);
         const auto &n = w.node(1);
         for (int64_t waited = 0; waited < 30000; waited += 20) {
             w.run_for(20);
             bool pausing = n.up && n.state != keel::NODE_ERROR && n.rewind_failed_unchanged &&
                            n.rewind_retry_at >= 0;
             int l = w.writable_leader();
             if (pausing && l > 1 && w.node(5 - l).up) {
                 w.crash(l, kForGood);
                 return true;
             }
         }
         return false;
     },
     kAny, false},
    // After a run that may have written, a retry whose dry run fails leaves
    // the node in error.
    {"failed after writing, then a dry run",
     [](World &w) {
         if (!source_dies_mid_run(w, kAWhile) || !wait_for_rewind(w, 1))
             return false;
         w.crash(w.node(1).rewind_source, kForGood);
         w.run_for(Settings{}.rewind_ms + 500);
         return w.node(1).state == keel::NODE_ERROR;
     },
     kNone, false},
};

class KeelSimRewindSource : public ::testing::TestWithParam<Case> {};

TEST_P(KeelSimRewindSource, HoldsOnTwentySeeds) {
    const Case &c = GetParam();
    for (uint64_t seed = 1; seed <= 20; seed++) {
        World w(seed);
        w.write_load(0.5);
        ASSERT_TRUE(c.script(w)) << c.name << ", seed " << seed << ": set-up not reached\n"
                                 << w.why() << "\n"
                                 << w.schedule();
        int32_t vote_term = w.node(1).vote_term;
        bool led = w.settle(kSettleMs);
        if (c.leader != kNone) {
            EXPECT_TRUE(led) << c.name << ", seed " << seed << ": " << w.why() << "\n"
                             << w.schedule();
            if (c.leader != kAny) {
                EXPECT_EQ(w.writable_leader(), c.leader) << c.name << ", seed " << seed << "\n"
                                                         << w.schedule();
            }
        } else {
            // Only the liveness bound may break: node 1 stays out, voting
            // for no one.
            EXPECT_NE(w.why().find("no writable leader"), std::string::npos)
                << c.name << ", seed " << seed << ": " << w.why() << "\n"
                << w.schedule();
            EXPECT_EQ(w.node(1).state, keel::NODE_ERROR) << c.name << ", seed " << seed;
            EXPECT_EQ(w.node(1).vote_term, vote_term) << c.name << ", seed " << seed;
        }
        if (HasFailure())
            return;
    }
    if (!c.rule_shown)
        return;
    // With a failed dry run taken for a run that may have written, the two
    // nodes left wait for each other for good.
    bool broke = false;
    for (uint64_t seed = 1; seed <= 20 && !broke; seed++) {
        World w(seed);
        w.unchanged_rewind_follows = false;
        w.write_load(0.5);
        broke = c.script(w) && !w.settle(kSettleMs);
    }
    EXPECT_TRUE(broke) << c.name << ": no seed of 20 stalled with the rule off";
}

INSTANTIATE_TEST_SUITE_P(Sequences, KeelSimRewindSource, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return test_name(info.param.name); });

}  // namespace rewind_source

INSTANTIATE_TEST_SUITE_P(Known, KeelSimSequence, ::testing::ValuesIn(kSequences),
                         [](const auto &info) { return test_name(info.param.name); });

}  // namespace
