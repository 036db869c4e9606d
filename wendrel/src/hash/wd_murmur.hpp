// Hashes of pool keys and string maps, and the 64-bit mixer shared with the
// futex table.
#pragma once

#include <stddef.h>
#include <stdint.h>

// MurmurHash1 with 0x5bd1e995 as its seed.
uint32_t wd_murmur1(const void *data, size_t length);

// SplitMix64 finaliser.
constexpr uint64_t wd_splitmix64_mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}
