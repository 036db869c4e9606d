// The two-lane hash: each lane absorbs 64-bit words with a rotation and a
// multiplication of its own; the tail of a byte string is folded into one
// word together with its length, so strings that differ only in trailing
// zero bytes hash apart.
#include "cachedb/wd_rc_hash.hpp"

#include <string.h>

namespace {

constexpr uint64_t k_c1 = 0xacd5ad43274593b9ULL;
constexpr uint64_t k_c2 = 0x6956ab76ed268a3dULL;

inline uint64_t internal__rotl32(uint64_t x) { return (x << 32) | (x >> 32); }

inline uint64_t internal__u64le(const unsigned char *p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

inline uint64_t internal__u32le(const unsigned char *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

}  // namespace

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the key hash reads words little-endian");

void wd_rc_lanes_absorb_word(wd_rc_lanes *lanes, uint64_t word) {
    lanes->a = internal__rotl32(lanes->a ^ word) * k_c1;
    lanes->b = (internal__rotl32(lanes->b) ^ word) * k_c2;
}

void wd_rc_lanes_absorb_bytes(wd_rc_lanes *lanes, const void *bytes, size_t length) {
    const auto *p = static_cast<const unsigned char *>(bytes);
    size_t full = length / 8;
    for (size_t i = 0; i < full; ++i)
        wd_rc_lanes_absorb_word(lanes, internal__u64le(p + 8 * i));
    uint64_t r = length % 8;
    const unsigned char *tail = p + 8 * full;
    uint64_t t = 0;
    if (r >= 1 && r <= 3)
        t = tail[0] | static_cast<uint64_t>(tail[r / 2]) << 8 |
            static_cast<uint64_t>(tail[r - 1]) << 16;
    else if (r >= 4)
        t = internal__u32le(tail) | internal__u32le(tail + r - 4) << 32;
    lanes->a = internal__rotl32(lanes->a ^ r ^ t) * k_c1;
    lanes->b = (internal__rotl32(lanes->b ^ r) ^ t) * k_c2;
}

uint64_t wd_rc_lanes_finish(wd_rc_lanes lanes) {
    uint64_t a = lanes.a;
    uint64_t b = lanes.b;
    a ^= (a >> 23) ^ (a >> 40);
    a *= k_c1;
    b ^= (b >> 23) ^ (b >> 40);
    b *= k_c2;
    return (a ^ (a >> 32)) + (b ^ (b >> 32));
}

uint64_t wd_rc_key_hash(uint32_t table_id, const void *key, size_t length) {
    wd_rc_lanes lanes = {0xcafebad1ULL, 0xcafebad0ULL};
    wd_rc_lanes_absorb_word(&lanes, table_id);
    wd_rc_lanes_absorb_bytes(&lanes, key, length);
    return wd_rc_lanes_finish(lanes);
}
