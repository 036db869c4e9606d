// MurmurHash1 (little-endian block reads).
#include "hash/wd_murmur.hpp"

#include <string.h>

// Folds the bytes into a 32-bit value four at a time, adds the one to three left over, then mixes
// once more; an empty input gets only the final mixing.
uint32_t wd_murmur1(const void *data, size_t length) {
    const uint32_t m = 0xc6a4a793u;
    const unsigned char *p = static_cast<const unsigned char *>(data);
    uint32_t h = 0x5bd1e995u ^ (uint32_t)(length * m);

    while (length >= 4) {
        uint32_t k = (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
                     ((uint32_t)p[3] << 24);
        h += k;
        h *= m;
        h ^= h >> 16;
        p += 4;
        length -= 4;
    }
    switch (length) {
    // The cases fall through so that the whole tail is summed before one multiply.
    case 3: h += (uint32_t)p[2] << 16; [[fallthrough]];
    case 2: h += (uint32_t)p[1] << 8; [[fallthrough]];
    case 1:
        h += p[0];
        h *= m;
        h ^= h >> 16;
    }
    h *= m;
    h ^= h >> 10;
    h *= m;
    h ^= h >> 17;
    return h;
}
