// Layout of the "ramtab_engine" shared segment: six regions one after the
// other.  Pure arithmetic, shared by the start-up code and the unit tests.
// The page pool starts on a page of the operating system, so that no pool
// page straddles two of them: a process's first touch of a pool page then
// maps all of it, and a writer that touched a page's header before locking
// it takes no fault while holding the lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ramtab {

inline constexpr uint64_t kSettingBlockSize = 8192;  // unit of the size settings
inline constexpr uint64_t kPageSize = 1024;          // pool page
inline constexpr uint64_t kOsPageSize = 4096;        // a page of the operating system
inline constexpr size_t kTxnEntrySize = 3112;        // BackendTxnEntry
inline constexpr size_t kUndoHeaderSize = 128;       // UndoRingHeader
inline constexpr size_t kDescriptorRootSize = 28;    // DescriptorRoot
inline constexpr size_t kDebugSlotCount = 16;
inline constexpr size_t kDebugSlotSize = 196;  // DebugSlot
inline constexpr size_t kDebugRegionSize = kDebugSlotCount * kDebugSlotSize;

inline constexpr size_t round_up_128(size_t n) { return (n + 127) / 128 * 128; }
inline constexpr size_t round_up_os_page(size_t n) {
    return (n + kOsPageSize - 1) / kOsPageSize * kOsPageSize;
}
static_assert(kOsPageSize % kPageSize == 0);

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
    size_t total = 0;  // the size asked of the server, with room to align the start
};

// Where the segment starts in the memory the server gave: the next page of
// the operating system (the server aligns its allocations to a cache line).
inline char *segment_start(char *given) {
    auto p = reinterpret_cast<uintptr_t>(given);
    return reinterpret_cast<char *>((p + kOsPageSize - 1) & ~uintptr_t(kOsPageSize - 1));
}

inline SegmentLayout segment_layout(size_t fsm_bytes, uint32_t txn_entries, uint64_t pool_bytes,
                                    uint64_t undo_bytes) {
    SegmentLayout l;
    l.fsm = 0;
    l.txn = l.fsm + fsm_bytes;
    l.pool = round_up_os_page(l.txn + size_t(txn_entries) * kTxnEntrySize);
    l.undo = l.pool + pool_bytes;
    l.descr = l.undo + kUndoHeaderSize + undo_bytes;
    l.debug = l.descr + kDescriptorRootSize;
    l.total = l.debug + kDebugRegionSize + kOsPageSize;
    return l;
}

}  // namespace ramtab
