// The free-page map on its own: its shape for a pool size, what a new map
// holds, allocation to exhaustion, frees, and many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "fsm_map.hpp"

using ramtab::FreePageMap;
using ramtab::fsm_geometry;
using ramtab::FsmGeometry;
using ramtab::kNoPage;

namespace {

// A map with its own words, as the shared segment would hold them.
struct Map {
    explicit Map(uint64_t pages)
        : geometry(fsm_geometry(pages)),
          words(geometry.bytes() / 4, 0xA5A5A5A5u),
          map(words.data(), geometry) {
        map.initialise();
    }
    FsmGeometry geometry;
    std::vector<uint32_t> words;
    FreePageMap map;
};

struct ShapeCase {
    uint64_t pages;
    uint32_t leaf_words;
    uint32_t counter_words;
    size_t bytes;
};

void PrintTo(const ShapeCase &c, std::ostream *os) { *os << c.pages << " pages"; }

class RamtabFsmShape : public testing::TestWithParam<ShapeCase> {};

TEST_P(RamtabFsmShape, LeavesCountersAndRoundedSize) {
    const ShapeCase &c = GetParam();
    FsmGeometry g = fsm_geometry(c.pages);
    EXPECT_EQ(g.leaf_words, c.leaf_words);
    EXPECT_EQ(g.counter_words, c.counter_words);
    EXPECT_EQ(g.bytes(), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RamtabFsmShape,
                         testing::Values(
                             // The smallest pool: 32 leaf words under one level of 16 counters,
                             // 192 bytes rounded to 256.
                             ShapeCase{1024, 32, 16, 256},
                             // One page more needs one leaf word more, rounded up to 16 words.
                             ShapeCase{1025, 48, 16, 256}, ShapeCase{8192, 256, 16, 1152},
                             // Past 256 leaf words a second counter level appears.
                             ShapeCase{8193, 272, 272, 2176}, ShapeCase{131072, 4096, 272, 17536},
                             ShapeCase{131073, 4112, 4368, 33920}),
                         [](const testing::TestParamInfo<ShapeCase> &info) {
                             return std::to_string(info.param.pages) + "_pages";
                         });

TEST(RamtabFsmMap, NewMapHasEveryPageOfThePoolFree) {
    for (uint64_t pages : {1024u, 1000u, 8193u, 40000u}) {
        Map m(pages);
        EXPECT_EQ(m.map.count_free_pages(), pages) << pages << " pages";
    }
}

// A pool that is not a multiple of 512 pages has leaf bits past its last
// page: they must never be handed out.
TEST(RamtabFsmMap, AllocatesEveryPageOnceThenReportsFull) {
    for (uint64_t pages : {1000u, 1024u, 8193u}) {
        Map m(pages);
        std::set<uint32_t> seen;
        for (uint64_t i = 0; i < pages; i++) {
            uint32_t p = m.map.get_page();
            ASSERT_NE(p, kNoPage) << "only " << i << " of " << pages << " pages";
            ASSERT_LT(p, pages);
            ASSERT_TRUE(seen.insert(p).second) << "page " << p << " handed out twice";
        }
        EXPECT_EQ(m.map.count_free_pages(), 0u);
        EXPECT_EQ(m.map.get_page(), kNoPage);
        EXPECT_EQ(m.map.get_page(), kNoPage);
    }
}

TEST(RamtabFsmMap, FreedPageComesBackAndCountersFollow) {
    Map m(1024);
    std::vector<uint32_t> pages;
    for (int i = 0; i < 1024; i++)
        pages.push_back(m.map.get_page());
    EXPECT_TRUE(m.map.free_page(pages[700]));
    EXPECT_EQ(m.map.count_free_pages(), 1u);
    EXPECT_EQ(m.map.get_page(), pages[700]);
    EXPECT_EQ(m.map.get_page(), kNoPage);
}

TEST(RamtabFsmMap, SecondFreeOfAPageChangesNothing) {
    Map m(1024);
    uint32_t p = m.map.get_page();
    EXPECT_TRUE(m.map.free_page(p));
    std::vector<uint32_t> before = m.words;
    EXPECT_FALSE(m.map.free_page(p));
    EXPECT_FALSE(m.map.free_page(5000));  // beyond the pool
    EXPECT_EQ(m.words, before);
    EXPECT_EQ(m.map.count_free_pages(), 1024u);
}

// Many threads allocating and freeing at random: no page may ever be held by
// two of them, and once all is given back the map is as new.
TEST(RamtabFsmMapConcurrent, RandomAllocateAndFreeNeverSharesAPage) {
    constexpr uint64_t kPages = 9000;  // two counter levels, partial last word
    constexpr int kThreads = 8;
    constexpr int kRounds = 200000;
    Map m(kPages);
    const std::vector<uint32_t> fresh = m.words;
    std::vector<std::atomic<int>> owner(kPages);
    std::atomic<int> conflicts{0};

    auto worker = [&](int id) {
        std::mt19937 rng(unsigned(id) * 7919u);
        std::vector<uint32_t> slots(2000, kNoPage);
        for (int r = 0; r < kRounds; r++) {
            uint32_t &slot = slots[rng() % slots.size()];
            if (slot == kNoPage) {
                slot = m.map.get_page();
                if (slot != kNoPage) {
                    int none = 0;
                    if (!owner[slot].compare_exchange_strong(none, id + 1))
                        conflicts++;
                }
            } else {
                owner[slot].store(0);
                m.map.free_page(slot);
                slot = kNoPage;
            }
        }
        for (uint32_t p : slots)
            if (p != kNoPage) {
                owner[p].store(0);
                m.map.free_page(p);
            }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++)
        threads.emplace_back(worker, i);
    for (auto &t : threads)
        t.join();

    EXPECT_EQ(conflicts.load(), 0);
    EXPECT_EQ(m.map.count_free_pages(), kPages);
    EXPECT_EQ(m.words, fresh);
}

// Threads racing for the last pages of a full pool: each page goes to
// exactly one of them and the rest are told the pool is full.
TEST(RamtabFsmMapConcurrent, ExhaustionHandsOutEachPageOnce) {
    constexpr uint64_t kPages = 4100;
    constexpr int kThreads = 8;
    Map m(kPages);
    std::vector<std::vector<uint32_t>> got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++)
        threads.emplace_back([&, i] {
            for (uint32_t p; (p = m.map.get_page()) != kNoPage;)
                got[i].push_back(p);
        });
    for (auto &t : threads)
        t.join();

    std::set<uint32_t> all;
    size_t total = 0;
    for (auto &pages : got) {
        total += pages.size();
        all.insert(pages.begin(), pages.end());
    }
    EXPECT_EQ(total, kPages);
    EXPECT_EQ(all.size(), kPages);
    EXPECT_EQ(*all.rbegin(), kPages - 1);
    EXPECT_EQ(m.map.count_free_pages(), 0u);
}

}  // namespace

namespace {

// A free in flight: the page's bit is clear and the top counter counts it,
// but the counter below it is not updated yet.  An allocator that claimed the
// top counter must wait for it, not report a full pool and lose its claim.
TEST(RamtabFsm, ClaimBelowTheTopIsNeverAbandoned) {
    Map m(64 * 1024);  // two counter levels
    ASSERT_EQ(m.geometry.counter_words, 272u);
    std::vector<uint32_t> taken;
    for (uint32_t p; (p = m.map.get_page()) != kNoPage;)
        taken.push_back(p);
    ASSERT_EQ(m.map.count_free_pages(), 0u);

    uint32_t page = taken[12345];
    uint64_t leaf = m.geometry.counter_words + page / 32;
    uint64_t child = leaf / 16 - 1;
    uint64_t top = child / 16 - 1;
    std::atomic_ref<uint32_t>(m.words[leaf]).fetch_and(~(1u << (page % 32)));
    std::atomic_ref<uint32_t>(m.words[top]).fetch_add(1);

    std::atomic<uint32_t> got{0};
    std::thread allocator([&] { got = m.map.get_page(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::atomic_ref<uint32_t>(m.words[child]).fetch_add(1);
    allocator.join();
    EXPECT_EQ(got.load(), page);
    EXPECT_EQ(m.map.count_free_pages(), 0u);
}

}  // namespace
