// The replication gate's comparison of timeline histories.
#include <gtest/gtest.h>

#include <vector>

#include "crv_test_names.hpp"
#include "core/history.hpp"

namespace {

using keel::KcpTimelineEntry;
using keel::NcHistoryVerdict;
using H = std::vector<KcpTimelineEntry>;

// Timeline 1 until 0x5000, then 2 until 0x9000, then 3 (newest first).
const H kOne = {{1, 0, 0}};
// An entry holds the timeline, where it begins and where it ends; an end of 0 marks the newest,
// still open one. Neighbours share the switchpoint: timeline 2 begins at 0x5000, where 1 ends.
const H kTwo = {{2, 0x5000, 0}, {1, 0, 0x5000}};
const H kThree = {{3, 0x9000, 0}, {2, 0x5000, 0x9000}, {1, 0, 0x5000}};

struct Case {
    // Also turned into the test's name by crv_test_name. GoogleTest wants those names unique
    // within the suite, so no two cases may share a description.
    const char *what;
    H own;
    uint64_t own_lsn;
    // Kept apart from the own history because its newest entry may be a timeline the node has not
    // replayed yet: with kTwo held and replay still on 1, the position is judged as one on
    // timeline 1.
    uint32_t own_replay_tli;
    H source;
    uint64_t source_lsn;
    NcHistoryVerdict verdict;
};

class NcHistory : public testing::TestWithParam<Case> {};

TEST_P(NcHistory, Verdict) {
    const Case &c = GetParam();
    // The histories go in as pointer and length, own side first; swapping the sides would turn a
    // node that is behind into one that is ahead.
    auto check = keel::nc_can_start_replication(c.own.data(), static_cast<int>(c.own.size()),
                                                c.own_lsn, c.own_replay_tli, c.source.data(),
                                                static_cast<int>(c.source.size()), c.source_lsn);
    EXPECT_EQ(check.verdict, c.verdict) << c.what;
}

// On a shared newest timeline the limit is the source's position: 0x6000 against 0x6000 streams,
// 0x4001 against 0x4000 is ahead. On an older one it is the place where the source's history ends
// that timeline: with kThree and replay on timeline 1, 0x6000 is past the fork at 0x5000 although
// the source stands at 0xa000. A fork point that differs and a timeline the source lacks have
// verdicts of their own.
INSTANTIATE_TEST_SUITE_P(
    Cases, NcHistory,
    testing::Values(
        Case{"same timeline, behind the source", kOne, 0x3000, 1, kOne, 0x4000,
             NcHistoryVerdict::kStream},
        Case{"same timeline, level with the source", kTwo, 0x6000, 2, kTwo, 0x6000,
             NcHistoryVerdict::kStream},
        Case{"same timeline, past the source", kOne, 0x4001, 1, kOne, 0x4000,
             NcHistoryVerdict::kAheadOnSameTli},
        Case{"old timeline, stopped before the fork", kOne, 0x4000, 1, kTwo, 0x8000,
             NcHistoryVerdict::kStream},
        Case{"old timeline, stopped at the fork", kOne, 0x5000, 1, kTwo, 0x8000,
             NcHistoryVerdict::kStream},
        // The old leader that wrote on after its follower was promoted.
        Case{"old timeline, past the fork", kOne, 0x5001, 1, kTwo, 0x8000,
             NcHistoryVerdict::kPastForkPoint},
        Case{"two timelines behind, before the first fork", kOne, 0x4000, 1, kThree, 0xa000,
             NcHistoryVerdict::kStream},
        Case{"two timelines behind, past the first fork", kOne, 0x6000, 1, kThree, 0xa000,
             NcHistoryVerdict::kPastForkPoint},
        Case{"middle timeline past its end", kTwo, 0x9100, 2, kThree, 0xa000,
             NcHistoryVerdict::kPastForkPoint},
        // It already fetched the new timeline's history, but its own WAL on
        // the old timeline goes past the fork.
        Case{"newer history file held, replay past its fork", kTwo, 0x5001, 1, kTwo, 0x8000,
             NcHistoryVerdict::kPastForkPoint},
        Case{"newer history file held, replay before its fork", kTwo, 0x4000, 1, kTwo, 0x8000,
             NcHistoryVerdict::kStream},
        Case{"source on an older timeline", kTwo, 0x6000, 2, kOne, 0x9000,
             NcHistoryVerdict::kSourceOlder},
        // Both promoted to timeline 2, at different points.
        Case{"same timeline number, another fork point",
             {{2, 0x4000, 0}, {1, 0, 0x4000}},
             0x4800,
             2,
             kTwo,
             0x8000,
             NcHistoryVerdict::kEntriesDiffer},
        Case{"another fork point under the newest",
             {{2, 0x4000, 0}, {1, 0, 0x4000}},
             0x4800,
             2,
             kThree,
             0xa000,
             NcHistoryVerdict::kEntriesDiffer},
        Case{"own timeline missing from the source's history",
             {{4, 0x5000, 0}, {1, 0, 0x5000}},
             0x5000,
             4,
             {{5, 0x6000, 0}, {3, 0x5000, 0x6000}, {1, 0, 0x5000}},
             0x7000,
             NcHistoryVerdict::kNoCommonTli},
        // Timeline numbers may be skipped: the entry is found by number.
        Case{"history that skips a timeline number",
             {{3, 0x5000, 0}, {1, 0, 0x5000}},
             0x5800,
             3,
             {{5, 0x6000, 0}, {3, 0x5000, 0x6000}, {1, 0, 0x5000}},
             0x7000,
             NcHistoryVerdict::kStream},
        Case{"no own history", {}, 0x1000, 1, kOne, 0x1000, NcHistoryVerdict::kEmpty},
        Case{"no source history", kOne, 0x1000, 1, {}, 0x1000, NcHistoryVerdict::kEmpty}),
    [](const testing::TestParamInfo<Case> &info) { return crv_test_name(info.param.what); });

// The count runs from the newest entry down to the timeline holding the position, plus one older
// entry if there is one. In kThree, 0x9000 is already on timeline 3, so 3 and 2 are kept; 0x8fff
// is on 2, so 1 is needed too.
TEST(NcHistoryEntries, KeepsOneEntryBeforeTheTimelineOfThePosition) {
    struct {
        uint64_t lsn;
        int entries;
    } rows[] = {{0xa000, 2}, {0x9000, 2}, {0x8fff, 3}, {0x5000, 3}, {0x4fff, 3}, {0, 3}};
    for (const auto &r : rows)
        EXPECT_EQ(keel::nc_history_entries_for(kThree.data(), 3, r.lsn), r.entries)
            << std::hex << r.lsn;
    // With a single entry there is no older one to add, so the count stays at 1.
    EXPECT_EQ(keel::nc_history_entries_for(kOne.data(), 1, 0x10), 1);
}

}  // namespace
