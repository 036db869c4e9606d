// The shared segment's layout: wherever the server's allocation lands (it is
// aligned to a cache line only), the page pool starts on a page of the
// operating system and every region stays inside the size asked for.
#include <gtest/gtest.h>

#include <cstdint>

#include "segment_layout.hpp"

using namespace ramtab;

TEST(RamtabSegmentLayout, PoolStartsOnAnOsPageInsideTheAllocation) {
    struct Case {
        size_t fsm_bytes;
        uint32_t txn_entries;
        uint64_t pool_bytes;
        uint64_t undo_bytes;
    };
    const Case cases[] = {
        {4, 1, 1024 * kPageSize, 128 * kSettingBlockSize},     // smallest settings
        {2212, 167, 32768 * kPageSize, 8192 * kSettingBlockSize},  // the benchmark's
        {4096, 7, 8192, 8192},                                 // regions already page-sized
        {132, 1000, 1 << 20, 1 << 20},
    };
    for (const Case &c : cases) {
        SegmentLayout l = segment_layout(c.fsm_bytes, c.txn_entries, c.pool_bytes, c.undo_bytes);
        EXPECT_LE(l.txn + c.txn_entries * kTxnEntrySize, l.pool);
        EXPECT_LE(l.pool + c.pool_bytes, l.undo);
        // Every cache-line offset within an OS page, as the server may hand out.
        for (uintptr_t given = 0x10000; given < 0x10000 + kOsPageSize; given += 128) {
            char *start = segment_start(reinterpret_cast<char *>(given));
            auto pool = reinterpret_cast<uintptr_t>(start + l.pool);
            EXPECT_EQ(pool % kOsPageSize, 0u) << "fsm " << c.fsm_bytes << " given " << given;
            EXPECT_GE(reinterpret_cast<uintptr_t>(start), given);
            EXPECT_LE(reinterpret_cast<uintptr_t>(start + l.debug + kDebugRegionSize),
                      given + l.total)
                << "fsm " << c.fsm_bytes << " given " << given;
        }
    }
}
