// The lock-free free-page map.  Allocation claims counters top-down and sets
// the page's bit last; release clears the bit first and adds to the counters
// bottom-up.  A counter therefore never exceeds the free pages beneath it, and
// a backend that has decremented a counter is owed one free page below it.
#include "fsm_map.hpp"

#include <atomic>
#include <bit>

namespace ramtab {

namespace {

constexpr uint32_t kFanout = 16;
constexpr uint32_t kAllUsed = 0xFFFFFFFFu;
// Consecutive scans of the top level finding every counter at zero before the
// pool is declared full; a zero can be a moment between a free and its
// counter update, so one scan is not proof.
constexpr int kIdleScansBeforeFull = 16;

std::atomic_ref<uint32_t> word_ref(uint32_t *words, uint64_t index) {
    return std::atomic_ref<uint32_t>(words[index]);
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

FsmGeometry fsm_geometry(uint64_t pages) {
    FsmGeometry g;
    g.pages = pages;
    uint64_t leaves = (pages + 31) / 32;
    leaves = (leaves + kFanout - 1) / kFanout * kFanout;
    g.leaf_words = uint32_t(leaves);
    uint64_t counters = 0;
    if (leaves > kFanout) {
        uint64_t n = leaves;
        uint64_t t;
        do {
            counters = (counters + 1) * kFanout;
            t = n + 15;
            n = t / kFanout;
        } while (t > 271);
    }
    g.counter_words = uint32_t(counters);
    return g;
}

uint32_t FreePageMap::load(uint64_t index) const {
    if (index >= g_.words())
        return 0;
    return word_ref(words_, index).load();
}

// Value of a word for the initial sums: free pages under a counter, zero bits
// of a leaf.  Indices past the region are empty subtrees.
uint32_t FreePageMap::subtree_free(uint64_t index) {
    if (index >= g_.words())
        return 0;
    if (index >= g_.counter_words)
        return uint32_t(std::popcount(~words_[index]));
    return words_[index];
}

void FreePageMap::initialise() {
    const uint64_t c = g_.counter_words;
    for (uint64_t j = c; j < g_.words(); j++) {
        uint64_t off = 32 * (j - c);
        if (off + 32 <= g_.pages)
            words_[j] = 0;
        else if (off < g_.pages)
            words_[j] = kAllUsed << (g_.pages - off);
        else
            words_[j] = kAllUsed;
    }
    // Children of counter i are (i + 1) * 16 .. + 15, always above i, so going
    // downwards sums every child before its parent.
    for (uint64_t i = c; i-- > 0;) {
        uint64_t sum = 0;
        for (uint64_t k = 0; k < kFanout; k++)
            sum += subtree_free((i + 1) * kFanout + k);
        words_[i] = uint32_t(sum);
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

uint32_t FreePageMap::get_page() {
    const uint64_t c = g_.counter_words;
    const uint64_t w = g_.words();
    uint64_t lo = 0;
    uint64_t hi = kFanout;
    int idle = 0;

    while (lo < c) {
        bool disturbed = false;
        bool claimed = false;
        for (uint64_t j = lo; j < hi && j < w; j++) {
            auto ref = word_ref(words_, j);
            uint32_t value = ref.load();
            if (value == 0)
                continue;
            if (ref.compare_exchange_strong(value, value - 1)) {
                lo = (j + 1) * kFanout;
                hi = lo + kFanout;
                idle = 0;
                claimed = true;
                break;
            }
            disturbed = true;
        }
        if (claimed || disturbed)
            continue;
        // Below the top level a counter above is already claimed: giving up
        // would lose that claim (and the page it stands for) for good.  The
        // empty scan is a free whose counters are not all updated yet.
        if (lo != 0) {
            cpu_relax();
            continue;
        }
        if (++idle >= kIdleScansBeforeFull)
            return kNoPage;
    }

    // A pool too small for a counter level (never configurable: the smallest
    // pool has 1024 pages) has no claim to rely on: one pass over the leaves.
    if (c == 0) {
        for (uint64_t j = 0; j < w; j++) {
            auto ref = word_ref(words_, j);
            for (uint32_t value = ref.load(); value != kAllUsed; value = ref.load()) {
                uint32_t bit = ~value & (value + 1);
                if (!(ref.fetch_or(bit) & bit))
                    return uint32_t(32 * j) + uint32_t(std::countr_zero(bit));
            }
        }
        return kNoPage;
    }

    // The claimed counter guarantees a free bit in [lo, hi): the only way out
    // is taking one.  Other backends may race us for the same word.
    for (;;) {
        for (uint64_t j = lo; j < hi && j < w; j++) {
            auto ref = word_ref(words_, j);
            uint32_t value = ref.load();
            if (value == kAllUsed)
                continue;
            uint32_t bit = ~value & (value + 1);
            uint32_t before = ref.fetch_or(bit);
            if (before & bit)
                continue;
            return uint32_t(32 * (j - c)) + uint32_t(std::countr_zero(bit));
        }
        cpu_relax();
    }
}

bool FreePageMap::free_page(uint32_t page) {
    if (page >= g_.pages)
        return false;
    uint64_t j = g_.counter_words + page / 32;
    uint32_t bit = 1u << (page % 32);
    uint32_t before = word_ref(words_, j).fetch_and(~bit);
    if (!(before & bit))
        return false;
    while (j >= kFanout) {
        j = j / kFanout - 1;
        word_ref(words_, j).fetch_add(1);
    }
    return true;
}

uint64_t FreePageMap::count_free_pages() const {
    uint64_t sum = 0;
    for (uint64_t j = 0; j < kFanout; j++)
        sum += load(j);
    return sum;
}

}  // namespace ramtab
