// Slot arithmetic of the changed-block map (see dirtmap_core.hpp).
#include "dirtmap_core.hpp"

uint64_t dirtmap_mix(uint64_t x) {
    uint64_t t = x * 0xFF51AFD7ED558CCDull;
    t ^= t >> 33;
    t *= 0xC4CEB9FE1A85EC53ull;
    return t ^ (t >> 33);
}

uint64_t dirtmap_slot_count(uint64_t megabytes) {
    return (megabytes * 1048576 - kDirtmapHeaderBytes - kDirtmapTrailerBytes) / 8;
}

// Blocks 0 to 7 use h itself as g, so s1 equals s2; dirtmap_scan must derive the same slots. Block
// 13 hashes group start 8, then 13 ^ g.
DirtmapSlots dirtmap_block_slots(uint64_t h, uint32_t block, uint64_t nslots) {
    uint64_t g = block < 8 ? h : dirtmap_mix((block & ~7u) ^ h);
    return DirtmapSlots{h % nslots, g % nslots, dirtmap_mix(block ^ g) % nslots};
}
