// Layout of the "ramtab_engine" shared segment: six regions one after the
// other.  Pure arithmetic, shared by the start-up code and the unit tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ramtab {

inline constexpr uint64_t kSettingBlockSize = 8192;  // unit of the size settings
inline constexpr uint64_t kPageSize = 1024;          // pool page
inline constexpr size_t kTxnEntrySize = 3112;        // BackendTxnEntry
inline constexpr size_t kUndoHeaderSize = 128;       // UndoRingHeader
inline constexpr size_t kDescriptorRootSize = 28;    // DescriptorRoot
inline constexpr size_t kDebugSlotCount = 16;
inline constexpr size_t kDebugSlotSize = 196;  // DebugSlot
inline constexpr size_t kDebugRegionSize = kDebugSlotCount * kDebugSlotSize;

inline constexpr size_t round_up_128(size_t n) { return (n + 127) / 128 * 128; }

// Entries of the transaction array: one per process record of the server,
// plus room for autonomous transactions.
inline constexpr uint32_t txn_array_length(int max_prepared, int max_backends, int max_atx) {
    return uint32_t(max_prepared + max_backends + max_atx + 7);
}

struct SegmentLayout {
    size_t fsm = 0;  // offsets from the segment start
    size_t txn = 0;
    size_t pool = 0;
    size_t undo = 0;
    size_t descr = 0;
    size_t debug = 0;
    size_t total = 0;  // the size asked of the server
};

inline SegmentLayout segment_layout(size_t fsm_bytes, uint32_t txn_entries, uint64_t pool_bytes,
                                    uint64_t undo_bytes) {
    SegmentLayout l;
    l.fsm = 0;
    l.txn = l.fsm + fsm_bytes;
    l.pool = l.txn + round_up_128(size_t(txn_entries) * kTxnEntrySize);
    l.undo = l.pool + pool_bytes;
    l.descr = l.undo + kUndoHeaderSize + undo_bytes;
    l.debug = l.descr + kDescriptorRootSize;
    l.total = l.debug + kDebugRegionSize;
    return l;
}

}  // namespace ramtab
