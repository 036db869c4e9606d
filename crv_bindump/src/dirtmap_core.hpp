// The arithmetic of the changed-block map: slot numbers of a block and the
// scan that finds the changed blocks of one segment file.  Free of server
// calls; the block identity hash H comes from the caller.
#pragma once

#include <cstdint>

constexpr uint32_t kDirtmapBlocksPerSegment = 131072;  // 1 GiB of 8 KiB blocks
constexpr uint32_t kDirtmapHeaderBytes = 16;           // magic, version, init_lsn
constexpr uint32_t kDirtmapTrailerBytes = 4;           // CRC-32C

uint64_t dirtmap_mix(uint64_t x);

// Number of slots of a map of `megabytes`.
uint64_t dirtmap_slot_count(uint64_t megabytes);

struct DirtmapSlots {
    uint64_t s1, s2, s3;
};

// The three slots a write of `block` raises (block: number within the relation).
DirtmapSlots dirtmap_block_slots(uint64_t h, uint32_t block, uint64_t nslots);

// Visits the blocks first_block .. first_block + nblocks - 1 (first_block a
// segment's first block) and calls changed(block mod 131072) for each whose
// slot is at least `since`.  A group of eight blocks whose group slot is
// older than `since` is skipped with one read.
template <class ReadSlot, class Changed>
void dirtmap_scan(uint64_t h, uint64_t nslots, uint32_t first_block, uint64_t nblocks,
                  uint64_t since, ReadSlot read_slot, Changed changed) {
    uint64_t g = h;
    const uint64_t end = static_cast<uint64_t>(first_block) + nblocks;
    for (uint64_t b = first_block; b < end;) {
        if (b % 8 == 0 && b != 0) {
            g = dirtmap_mix(b ^ h);
            if (read_slot(g % nslots) < since) {
                b += 8;
                continue;
            }
        }
        if (read_slot(dirtmap_mix(b ^ g) % nslots) >= since)
            changed(static_cast<uint32_t>(b % kDirtmapBlocksPerSegment));
        b++;
    }
}
