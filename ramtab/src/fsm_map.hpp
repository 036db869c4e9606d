// The free-page map of the page pool: a bitmap with one bit per 1 KB page,
// topped by a 16-ary tree of 32-bit counters of free pages.  This header and
// its .cpp use no server code, so the map can be exercised on its own; the
// server glue (fsm.cpp) only hands it the region of the shared segment.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ramtab {

// Shape of the map for a pool of `pages` pages.  Counter words come first,
// then the leaf bitmap words.
struct FsmGeometry {
    uint64_t pages = 0;          // P
    uint32_t leaf_words = 0;     // L: ceil(P / 32), rounded up to 16
    uint32_t counter_words = 0;  // C: a full 16-ary tree over the leaves
    uint64_t words() const { return uint64_t(leaf_words) + counter_words; }
    // The region, rounded up to whole 128-byte lines.
    size_t bytes() const { return (words() * 4 + 127) / 128 * 128; }
};

FsmGeometry fsm_geometry(uint64_t pages);

// Returned by get_page when the pool is full.
inline constexpr uint32_t kNoPage = 0xFFFFFFFFu;

// The map over one region.  Every backend builds its own FreePageMap over the
// same shared words; all state lives in the words, changed only by atomic
// instructions, so the object itself is just two pointers' worth of facts.
class FreePageMap {
public:
    FreePageMap() = default;
    FreePageMap(uint32_t *words, const FsmGeometry &geometry) : words_(words), g_(geometry) {}

    // Fills a new region: pages beyond the pool marked used, counters summed.
    void initialise();

    // A free page, now marked used, or kNoPage when none is left.
    uint32_t get_page();

    // Marks the page free again.  Returns false, and changes nothing, when
    // the page was not in use: a second free must not add to the counters,
    // or an allocator could later claim a page that does not exist and spin
    // at the leaf level forever.
    bool free_page(uint32_t page);

    // Sum of the top-level counters: a snapshot, not exact while others work.
    uint64_t count_free_pages() const;

    const FsmGeometry &geometry() const { return g_; }
    bool attached() const { return words_ != nullptr; }

private:
    uint32_t load(uint64_t index) const;
    uint32_t subtree_free(uint64_t index);

    uint32_t *words_ = nullptr;
    FsmGeometry g_;
};

}  // namespace ramtab
